// Objective intake: classifies an objective, notes the outside services it mentions, and settles
// the folder the work happens in (the chosen project, or a new managed workspace under the home
// folder), prepared for safe work, with `.trelvo/objective.json` written atomically into it.
// Classification, slug and preview are pure and never fail on any text.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "workspace/project.h"
#include "workspace/repo.h"

namespace vantle::workspace {

struct ObjectiveClassification {
  std::string kind;               // software, reasoning, research, analysis, general
  std::string workspaceStrategy;  // greenfield or managed-scratch
  std::string label;
  std::vector<std::string> externalActions;
};

struct ObjectiveContext {
  std::string kind;
  std::string workspaceStrategy;
  std::string label;  // "Existing project" for a chosen folder
  std::vector<std::string> externalActions;
  std::string cwd;
  std::string workspaceKind;  // existing, greenfield, managed-scratch
  bool managed = false;
  bool created = false;
  ProjectPreparation prepared;
  std::string objectivePath;
  std::string displayName;
};

struct ObjectivePreview {
  ObjectiveClassification classification;
  RepoSummary repo;
  std::string contextKind;                // "existing" or the workspace strategy
  std::optional<std::string> contextCwd;  // null without a folder
};

struct ObjectiveMetadata {
  int schemaVersion = 1;
  std::string createdAt;
  std::string objective;
  std::string objectiveKind;
  std::string workspaceKind;
  bool managedByVantle = false;
  std::vector<std::string> externalActions;
};

void to_json(Json& j, const ObjectiveClassification& c);
void to_json(Json& j, const ObjectiveContext& c);
void to_json(Json& j, const ObjectivePreview& p);
void to_json(Json& j, const ObjectiveMetadata& m);
void from_json(const Json& j, ObjectiveMetadata& m);

ObjectiveClassification classifyObjective(const std::string& task);
std::string objectiveSlug(const std::string& task);
// base/name, or base/name-2, -3 ... when taken.
std::string uniqueFolder(const std::string& base, const std::string& name);
// cwd: the chosen folder or nullopt; home: empty means the user's home folder.
ObjectiveContext prepareObjectiveContext(const std::string& task, const std::optional<std::string>& cwd,
                                         const std::string& home = "");
ObjectivePreview previewObjective(const std::string& task, const std::optional<std::string>& cwd);

}  // namespace vantle::workspace
