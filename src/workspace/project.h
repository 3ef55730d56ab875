// Project preparation: makes a folder safe to work in. A folder inside a Git work tree keeps its
// history and only gains local exclusions and `.trelvo/project.json`; a plain folder becomes a
// repository whose baseline commit is made after the exclusions are written, so secrets,
// dependencies and build output never enter it. The commit identity is given per command: no Git
// configuration is read for it or changed. project.json is replaced atomically.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "workspace/repo.h"

namespace vantle::workspace {

// The sixteen local exclusion rules, in the order they are added.
extern const std::vector<std::string> LOCAL_EXCLUDES;
// Cap on Git output read during preparation.
constexpr size_t PREPARE_GIT_OUTPUT_CAP = 20 * 1024 * 1024;
// The placeholder address of the baseline commit's author (names no mailbox).
extern const char* const BASELINE_EMAIL;

struct ProjectCommands {
  std::optional<std::string> test;
  std::optional<std::string> build;
  std::optional<std::string> lint;
  std::optional<std::string> typecheck;
  std::optional<std::string> profile;
};

struct ProjectMetadata {
  int schemaVersion = 2;
  std::string createdAt;
  std::string repository;
  ProjectCommands commands;
  std::vector<std::string> localExclusions;
};

struct ProjectPreparation {
  std::string action;  // "existing" or "prepared"
  bool prepared = false;
  bool baselineCreated = false;
  int64_t baselineFiles = 0;  // "prepared" only
  std::string cwd;
  std::string path;
  ProjectMetadata data;
  RepoSummary repo;
  std::vector<std::string> safetyExclusions;  // "prepared" only
};

// The result of initProject.
struct ProjectInit {
  std::string path;
  ProjectMetadata data;
  RepoSummary repo;
  std::string cwd;
};

void to_json(Json& j, const ProjectCommands& c);
void from_json(const Json& j, ProjectCommands& c);
void to_json(Json& j, const ProjectMetadata& m);
void from_json(const Json& j, ProjectMetadata& m);
// Member order depends on the action ("existing" omits baselineFiles and safetyExclusions).
void to_json(Json& j, const ProjectPreparation& p);
void to_json(Json& j, const ProjectInit& p);

// Prepares `cwd` (relative paths resolve against the current folder). Throws vantle::Error
// "Project directory not found: {path}" or a Git step's error.
ProjectPreparation prepareProject(const std::string& cwd);
// Throws "Vantle init requires a Git repository: {path}" outside a work tree.
ProjectInit initProject(const std::string& cwd);
ProjectCommands detectProjectCommands(const std::string& cwd);
// Appends the missing LOCAL_EXCLUDES rules to {cwd}/.git/info/exclude; returns the rules added.
std::vector<std::string> ensureLocalGitExclusions(const std::string& cwd);
// {cwd}/.trelvo/project.json, or nullopt when missing or not valid JSON.
std::optional<ProjectMetadata> readProject(const std::string& cwd);

struct WrittenProject {
  std::string path;
  ProjectMetadata data;
};
WrittenProject writeProjectMetadata(const std::string& root, const std::vector<std::string>& rules);

}  // namespace vantle::workspace
