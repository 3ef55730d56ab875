// One agent turn through a coding-agent command-line tool: the provider-neutral request and result
// records, the dispatch between the Codex and Claude Code adapters, the provider label, the failure
// kinds and the two predicates that decide whether a failure stops the job.
//
// Promises:
// - A failed turn is a ProviderResult with a non-zero exitCode, never an exception. Only a child
//   that cannot be started, or a resumed turn that reports a foreign thread, throws vantle::Error.
// - Every adapter closes the child's stdin at once and reads stdout and stderr completely. A child
//   ended by a signal yields exitCode 1. There is no time-out: only a CLI that prints nothing for
//   the turn's idle limit (TurnWatch) is stopped, with every process it started; the turn is then
//   a failure of kind "other" whose failureMessage says how long the CLI was silent, and what the
//   stream reported before the stop (thread, tokens, commands) is kept.
// - Activity (TurnWatch::onActivity) is a live view of the stream as it arrives, for display only:
//   the result is parsed from the whole output as if nobody watched.
// - Garbage, half lines, empty output and megabytes of output give a normal result.
//
// Thread usage contract (both CLIs report running totals for a whole thread/session):
// - Codex's `turn.completed` usage is the running total of the thread, not of the turn. A result's
//   `usage` is always this turn's own tokens: the adapter subtracts `request.threadUsageBefore`
//   (when the request continues a thread and every counter of the new total is at least the
//   earlier one) from the reported total.
// - Claude Code's `total_cost_usd` after `--resume` is the session's running cost; `costUsd` is
//   this turn's cost: the reported total minus `request.threadCostBefore` (when not larger).
// - `result.threadUsageTotal` / `result.threadCostTotal` are the thread's running totals after the
//   turn (the newly reported ones, else the request's `...Before` carried forward). The caller keeps
//   them with the thread id (the run state) and passes them as `threadUsageBefore` /
//   `threadCostBefore` with the next turn on the same thread. A turn that starts a new thread must
//   pass neither; they are ignored without `threadId`.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vantle::config {
struct Config;
}

namespace vantle::agent {

// Failure kinds (lower snake case texts; null = no failure text was seen).
namespace failure_kind {
inline constexpr std::string_view USAGE_LIMIT = "usage_limit";
inline constexpr std::string_view AUTH = "auth";
inline constexpr std::string_view EFFORT_UNAVAILABLE = "effort_unavailable";
inline constexpr std::string_view MODEL_UNAVAILABLE = "model_unavailable";
inline constexpr std::string_view RATE_LIMIT = "rate_limit";
inline constexpr std::string_view WORKSPACE_UNTRUSTED = "workspace_untrusted";
inline constexpr std::string_view CLI_INVOCATION = "cli_invocation";
inline constexpr std::string_view PERMISSIONS = "permissions";
inline constexpr std::string_view OTHER = "other";
}  // namespace failure_kind

// Token counts of a turn. Counters the program does not know travel along in `extra`.
struct TokenUsage {
  int64_t input_tokens = 0;         // all input tokens, cached ones included
  int64_t cached_input_tokens = 0;  // the part served from the provider's cache
  int64_t output_tokens = 0;
  Json extra = Json::object();  // further numeric or other members, in the stream's order
  bool operator==(const TokenUsage&) const = default;
};
void to_json(Json& j, const TokenUsage& u);
void from_json(const Json& j, TokenUsage& u);
// The counter `key` of a usage record as a whole number: rounded half up and limited to
// 0..2^53-1; missing, negative or not a number reads as 0.
int64_t tokenCount(const Json& usage, const char* key);

// The JSON values of a CLI's event stream, one a line, in order; blank and unparsable lines are
// left out.
Json parseEventLines(std::string_view stdoutText);
// total - before, counter by counter (extra numeric counters too); nullopt when any known counter
// of `total` is smaller than in `before` (the two do not belong to one thread's history).
std::optional<TokenUsage> subtractUsage(const TokenUsage& total, const TokenUsage& before);

struct ProviderRequest {
  std::string cwd;
  std::string prompt;
  std::string model;
  std::string effort;                 // low, medium, high, xhigh; Claude Code ignores it
  std::string sandbox = "read-only";  // read-only or workspace-write
  std::string approvalPolicy = "never";
  std::optional<std::string> outputSchema;  // schema file path
  std::optional<std::string> threadId;      // thread/session to continue
  bool skipGitRepoCheck = false;
  bool ephemeral = false;
  // Running totals of the thread before this turn (see the contract above).
  std::optional<TokenUsage> threadUsageBefore;
  std::optional<double> threadCostBefore;
};
void to_json(Json& j, const ProviderRequest& r);
void from_json(const Json& j, ProviderRequest& r);

struct CommandExecution {
  std::string command;
  std::optional<int64_t> exitCode;           // null when the provider gave no number (read like 0)
  std::string status;                        // the provider's status, unchanged; may be empty
  std::string output;                        // the last 4000 UTF-16 units of the output
  int64_t outputLength = 0;                  // length of the whole output in UTF-16 units
  std::vector<std::string> evidenceMarkers;  // distinct markers of the whole output, first-seen order
};
void to_json(Json& j, const CommandExecution& c);
void from_json(const Json& j, CommandExecution& c);

struct ProviderResult {
  int exitCode = 0;
  std::optional<std::string> threadId;
  std::string finalMessage;
  Json events = Json::array();
  std::vector<CommandExecution> commandExecutions;
  std::optional<TokenUsage> usage;  // this turn's own tokens
  std::optional<std::string> failureMessage;
  std::optional<std::string> failureKind;
  std::string stderrText;  // JSON member "stderr"
  std::string stdoutText;  // JSON member "stdout"
  int64_t durationMs = 0;
  std::vector<std::string> command;
  std::optional<double> costUsd;  // this turn's cost (Claude Code only)
  // Running totals of the thread after this turn (see the contract above).
  std::optional<TokenUsage> threadUsageTotal;
  std::optional<double> threadCostTotal;
  // The turn was cut short by a stop request (Ctrl-C, a stop of the dashboard job); not a JSON member.
  bool stopped = false;
};
void to_json(Json& j, const ProviderResult& r);
void from_json(const Json& j, ProviderResult& r);

// A shell command of the agent as the stream reports it while the turn runs: once when it starts
// and once when it ends (an end whose start the stream never showed comes alone).
struct CommandActivity {
  bool finished = false;
  std::string command;
  std::optional<int64_t> exitCode;    // finished: the command's exit code, when the CLI gave one
  bool failed = false;                // finished: a non-zero exit or a failed status
  std::optional<int64_t> durationMs;  // finished: from the start seen in the stream
};
using ActivityHandler = std::function<void(const CommandActivity&)>;

// How a running turn is watched.
struct TurnWatch {
  ActivityHandler onActivity;  // empty: no activity is read
  int64_t idleLimitMs = 0;     // 0: the CLI may stay silent for ever
};

// The idle limit of Config.turnIdleMinutes in milliseconds (0: off).
int64_t turnIdleLimitMs(const config::Config& config);

// Runs one turn with the configured provider: Claude Code when Config.provider is "claude",
// otherwise Codex (Config.providerBinary, or Config.codexBinary when that is empty). The idle limit
// is the configuration's; `onActivity` sees the agent's commands as they start and end.
ProviderResult runProvider(const config::Config& config, const ProviderRequest& request,
                           const ActivityHandler& onActivity = {});

// The line printed for an activity: "  · $ {command}" when it starts, "  · ✓ {command} · exit 0 ·
// 4.2 s" when it ends (✗ when it failed; no exit part without an exit code, no duration without a
// start). The command is made one printable line of at most 160 characters.
std::string activityLine(const CommandActivity& activity);

// Turns the starts and ends an adapter reads from the event lines of a running turn into
// CommandActivity: ends are paired with their starts by item id and timed from them.
class ActivityTracker {
 public:
  explicit ActivityTracker(ActivityHandler handler) : handler_(std::move(handler)) {}
  explicit operator bool() const { return static_cast<bool>(handler_); }
  void started(const std::string& id, const std::string& command);
  // `command` is used when the start was not seen; an unknown id without a command is ignored.
  void finished(const std::string& id, const std::string& command, std::optional<int64_t> exitCode,
                bool failed);

 private:
  struct Start {
    std::string command;
    int64_t atMs = 0;
  };
  ActivityHandler handler_;
  std::map<std::string, Start> running_;
};

// The part of a turn both adapters share: the CLI of `provider` found and started (providerProcess;
// a CLI that cannot be started throws the one missing-CLI message) in `cwd` with stdin closed (or
// holding `input`) and both
// streams read to their end, each stdout line handed to `onLine` as it arrives (when set). Returns a result
// with exitCode, stdoutText and stderrText (invalid UTF-8 replaced) and command set; the adapter
// parses the rest and sets durationMs. A CLI stopped by the idle limit gives exitCode 1,
// failureKind "other" and a failureMessage naming `cli` and how long it was silent.
ProviderResult runCliTurn(std::string_view provider, const std::string& executable,
                          const std::vector<std::string>& args, const std::string& cwd,
                          std::string_view cli = "Provider", int64_t idleLimitMs = 0,
                          const std::function<void(std::string_view)>& onLine = {},
                          std::optional<std::string> input = std::nullopt);
// A prompt too long for one command-line argument goes to the CLI on its standard input instead
// (`input` of runCliTurn); both CLIs read a prompt from there when the argument is absent or `-`.
bool promptGoesToStdin(std::string_view prompt);
// Throws "{cli} resume integrity failure: requested {noun} {id} but {cli} started {reported}.
// Refusing to continue." when the turn continued a thread and the stream reported another one.
void checkResumeIntegrity(std::string_view cli, std::string_view noun, const ProviderRequest& request,
                          const std::optional<std::string>& reported);

// True for a thread or session id of the form the CLIs give (a UUID, a name of letters, digits and
// `-_.:`): never empty, never beginning with `-`, no white space or control characters. A run state
// may come from anywhere; an id that could pass for a flag never reaches a command line.
bool isValidThreadId(std::string_view id);
// Throws "Refusing to continue provider thread {id}: it is not a thread id that the provider CLI
// gives." when the request names an invalid thread.
void checkThreadId(const ProviderRequest& request);

// usage_limit and auth: the account cannot serve any turn.
bool isGlobalProviderBlocker(std::string_view kind);
bool isGlobalProviderBlocker(const std::optional<std::string>& kind);
inline bool isGlobalProviderBlocker(const std::string& kind) {
  return isGlobalProviderBlocker(std::string_view(kind));
}
inline bool isGlobalProviderBlocker(const char* kind) {
  return isGlobalProviderBlocker(std::string_view(kind));
}
// The failure lies in the execution channel, not in the task.
bool isNonTaskProviderFailure(std::string_view kind);
bool isNonTaskProviderFailure(const std::optional<std::string>& kind);
inline bool isNonTaskProviderFailure(const std::string& kind) {
  return isNonTaskProviderFailure(std::string_view(kind));
}
inline bool isNonTaskProviderFailure(const char* kind) {
  return isNonTaskProviderFailure(std::string_view(kind));
}

// The catalogue's shortLabel, else label, else the provider id, else "Provider".
std::string providerLabel(const config::Config& config);

// Evidence markers "TRELVO_CHECK:{id}:PASS" / "TRELVO_CHECK:{id}:FAIL_REPRODUCED" (case matters).
inline constexpr std::string_view EVIDENCE_MARKER_PATTERN =
    "TRELVO_CHECK:[A-Za-z0-9._-]+:(?:PASS|FAIL_REPRODUCED)";
// Every distinct marker found anywhere in text, in order of first occurrence.
std::vector<std::string> findEvidenceMarkers(std::string_view text);
// A CommandExecution from a command's whole output: markers from all of it, output cut to its tail.
CommandExecution makeCommandExecution(std::string command, std::optional<int64_t> exitCode,
                                      std::string status, std::string_view output);

}  // namespace vantle::agent
