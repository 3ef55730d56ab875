// The Anthropic Claude Code adapter (experimental): `claude -p --output-format stream-json` for one
// turn. The output schema travels inside the prompt, the sandbox becomes a permission mode and a list
// of allowed tools, and command executions are paired from Bash tool uses and their results.
// See provider.h for the promises every adapter keeps and for the cost contract after --resume.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/provider.h"

namespace vantle::agent {

// The arguments after the executable; the options end with "--" so that the prompt is never taken
// as one more value of the multi-valued --allowedTools.
// The prompt Claude Code gets: the request's, with the reply schema appended when one is asked for.
std::string claudePrompt(const ProviderRequest& request);
std::vector<std::string> buildClaudeArgs(const ProviderRequest& request);

struct ClaudeStream {
  Json events = Json::array();
  std::vector<CommandExecution> commandExecutions;
  std::optional<std::string> threadId;
  std::string finalMessage;
  std::optional<TokenUsage> usage;  // this turn's tokens, each message counted once
  std::optional<double> costUsd;    // as reported (a running total after --resume)
  std::optional<std::string> failureMessage;
};
ClaudeStream parseClaudeEvents(std::string_view stdoutText);

ProviderResult runClaude(const std::string& executable, const ProviderRequest& request,
                         const TurnWatch& watch = {});
// Hands the Bash call an event line starts (an assistant `tool_use`) or finishes (a user
// `tool_result`) to the tracker.
void readClaudeActivity(std::string_view line, ActivityTracker& tracker);

std::optional<std::string> classifyClaudeFailure(std::string_view message);

}  // namespace vantle::agent
