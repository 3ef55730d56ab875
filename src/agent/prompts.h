// Prompt construction: the scout prompt (a staged plan with independent difficulty ratings) and the
// stage prompt (one execution step, with the adversarial verification protocol for verify steps).
// Pure text assembly; no I/O. Sections are an empty line, a capitalised heading with a colon, then
// the body; bullet rules start with "- ".
#pragma once
#include <string>
#include <vector>

#include "base/json.h"

namespace vantle::agent {

struct ScoutPromptOptions {
  std::vector<std::string> explicitStages;  // the user's stage headings, possibly empty
  bool objectiveMode = false;
  std::string objectiveKind;  // accepted, not used in the text
};

// `repo` is the RepoSummary as JSON (its to_json), written into the prompt in the record's order.
std::string scoutPrompt(const std::string& task, const Json& repo, const ScoutPromptOptions& options);

struct StagePromptContext {
  std::string phase = "initial";  // initial, diagnostic, retry, evidence_retry, reverify
  std::string reason;             // previous quality reason, possibly empty
  std::string sharedContext;      // the explicit plan's shared context, possibly empty
  bool objectiveMode = false;
  std::string objectiveKind;  // accepted, not used in the text
  std::string workspaceKind;  // accepted, not used in the text
};

// `stage` is the ExecutionStep (or a scout stage) as JSON: name, goal, action, the scores, and the
// optional productStageNumber and sourceText. Values are printed as the step holds them.
std::string stagePrompt(const std::string& task, const Json& stage, int index, int total,
                        const StagePromptContext& context);

// The verification protocol section, or empty text when the stage's action is not "verify".
std::string verificationProtocol(const Json& stage, const StagePromptContext& context);

// The pattern whose match in a verify step's sourceText and goal asks for same-key coverage.
inline constexpr const char* CONCURRENCY_PATTERN = "race|concurr|async|cache|state|stale|interleav";
inline constexpr const char* SECURITY_PATTERN = "auth|security|permission|credential|secret";

}  // namespace vantle::agent
