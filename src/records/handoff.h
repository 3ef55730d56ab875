// The continuation hand-off: <project>/.trelvo/HANDOFF.md, a self-contained Markdown summary of
// where a stopped job stands (Git checkpoint, objective, position, provider capacity, local state
// files) and a continuation prompt to paste into ChatGPT. It never copies the repository.
// There is one hand-off per project: every write replaces the file whole (atomically), so it always
// describes the latest stop. Git failures give fallback texts; a failed folder creation or file
// write raises the file system's error.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "capacity/usage.h"
#include "records/run_state.h"

namespace vantle::records {

struct HandoffRecord {
  std::string path;
  std::string projectPath;
  std::string prompt;
  std::string reason;
  std::string generatedAt;
  std::string currentStage;
  int64_t nextIndex = 0;
  bool exists = false;
};
void to_json(Json& j, const HandoffRecord& r);
void from_json(const Json& j, HandoffRecord& r);

// The project's Git state as the document records it. The caller inspects the project
// (workspace::handoffCheckpoint) and passes it in, so the records do not depend on the workspace.
struct GitCheckpoint {
  bool isGitRepo = false;
  std::optional<std::string> gitHead;
  int64_t dirtyFiles = 0;
};

struct HandoffOptions {
  std::string reason;
  // The usage to report; none: the state's pause usage.
  std::optional<capacity::UsageSnapshot> usage;
};

// <cwd as absolute path>/.trelvo/HANDOFF.md
std::string handoffPath(const std::string& cwd);

// The six-line continuation prompt; `handoffFile` defaults to handoffPath of the state's folder.
std::string buildChatGptHandoffPrompt(const RunState& state,
                                      const std::optional<std::string>& handoffFile = std::nullopt);

// Writes the document and returns its record.
HandoffRecord writeHandoff(const std::string& cwd, const RunState& state, const GitCheckpoint& repo,
                           const HandoffOptions& options);

}  // namespace vantle::records
