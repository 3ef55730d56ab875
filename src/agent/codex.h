// The OpenAI Codex CLI adapter: `codex exec --json` for one turn, its argument list, its JSONL event
// stream and the classification of its failure texts. See provider.h for the promises every adapter
// keeps; the Codex-specific ones: a private temporary folder ("trelvo-*") holds the last-message
// file and is removed in every case; a resumed turn that reports a foreign thread throws.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/provider.h"

namespace vantle::agent {

// The arguments after the executable; every option stands before "resume".
std::vector<std::string> buildCodexArgs(const ProviderRequest& request, const std::string& outputFile);

// What the event stream says (threadUsageTotal is the last turn.completed usage, unchanged).
struct CodexStream {
  Json events = Json::array();
  std::optional<std::string> threadId;
  std::optional<TokenUsage> reportedUsage;
  std::optional<std::string> failureMessage;
  std::vector<CommandExecution> commandExecutions;
};
CodexStream parseCodexEvents(std::string_view stdoutText);

ProviderResult runCodex(const std::string& executable, const ProviderRequest& request,
                        const TurnWatch& watch = {});
// Hands the command an event line starts or finishes (`item.started` / `item.completed` of a
// `command_execution`) to the tracker.
void readCodexActivity(std::string_view line, ActivityTracker& tracker);

std::optional<std::string> classifyCodexFailure(std::string_view message);
bool isGlobalCodexBlocker(std::string_view kind);
bool isNonTaskCodexFailure(std::string_view kind);  // without permissions

}  // namespace vantle::agent
