/*
 * Implements the provider-neutral side of an agent turn: JSON conversion of the request, usage and
 * result records, the shared CLI launch with bounded output buffering and an idle limit, live
 * command activity with its display line, thread-id and resume checks, failure-kind predicates and
 * the dispatch to the Claude or Codex adapter. An adapter starts its CLI through runCliTurn and
 * gets each stdout line as it arrives. It reads events from the kept output with parseEventLines
 * and builds CommandExecution records with makeCommandExecution. subtractUsage turns a thread's
 * running totals into one turn's usage. ActivityTracker keeps the map of unfinished commands that
 * pairs ends with starts across calls.
 */
#include "agent/provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "agent/claude.h"
#include "agent/codex.h"
#include "agent/provider_cli.h"
#include "base/error.h"
#include "base/patterns.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "config/config.h"

namespace vantle::agent {

namespace {

// UTF-16 units of a command's output kept in CommandExecution.output: an output of 10000 units
// keeps its last 4000, with outputLength 10000.
constexpr size_t OUTPUT_TAIL = 4000;

// What a turn keeps of the CLI's output, whatever it prints (an agent's command can print
// gigabytes): event lines are kept whole up to SMALL_BUDGET; beyond it only lines short enough to be
// control events (thread, turn and result events, errors) are kept, up to FULL_BUDGET; a single line
// longer than MAX_EVENT_LINE is never buffered. Standard error keeps its first STDERR_CAP bytes.
constexpr size_t MAX_EVENT_LINE = size_t{16} << 20;
constexpr size_t SMALL_BUDGET = size_t{32} << 20;
constexpr size_t FULL_BUDGET = size_t{48} << 20;
// Past SMALL_BUDGET only lines up to this size are kept. With 40 MiB kept, a 1 KiB line is
// appended (total stays under 48 MiB), while a 100 KiB line is dropped.
constexpr size_t SHORT_LINE = size_t{64} << 10;
constexpr size_t STDERR_CAP = size_t{1} << 20;

// Cap on the commands ActivityTracker times at once; starts beyond it are still shown but get no
// duration.
constexpr size_t MAX_RUNNING_COMMANDS = 256;
constexpr size_t MAX_KEPT_COMMAND = size_t{64} << 10;
constexpr size_t MAX_SHOWN_COMMAND = 160;

// How long a CLI was silent: seconds with one decimal below a minute, else minutes.
std::string silenceText(int64_t ms) {
  // 1234 ms gives "1.2 s", 90000 ms gives "1.5 min".
  if (ms < 60000) return text::toFixed(static_cast<double>(ms) / 1000.0, 1) + " s";
  return text::plainNumber(static_cast<double>(ms) / 60000.0, 1) + " min";
}

// The text of `word` when it is one shell word (plain characters, '…' and "…" parts, \x escapes,
// no blank or shell operator outside quotes); nullopt otherwise.
std::optional<std::string> shellWord(std::string_view word) {
  std::string out;
  size_t i = 0;
  while (i < word.size()) {
    const char c = word[i];
    // Single quotes take everything up to the next quote literally; an unclosed quote means the
    // text is not one word.
    if (c == '\'') {
      const size_t end = word.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(word.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= word.size()) return std::nullopt;
        if (word[i] == '"') break;
        if (word[i] == '\\' && i + 1 < word.size() &&
            std::string_view("\"\\$`").find(word[i + 1]) != std::string_view::npos)
          ++i;
        out.push_back(word[i]);
      }
      ++i;
    } else if (c == '\\' && i + 1 < word.size()) {
      out.push_back(word[i + 1]);
      i += 2;
    } else if (std::string_view(" \t\n;&|<>()").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// The script of a command that Codex reports wrapped in a shell call (`bash -lc 'npm test'`), else
// the command unchanged.
std::string unwrapShell(const std::string& command) {
  // Matches sh, bash, zsh or dash, with an optional /bin/ or /usr/bin/ prefix, then -c or -lc.
  // (?s) lets the script span lines. "/bin/bash -lc 'npm test'" captures "'npm test'", which
  // shellWord turns into "npm test".
  static const auto wrapped = patterns::cs("(?s)^(?:/usr)?(?:/bin/)?(?:ba|z|da)?sh -l?c (.+)$");
  std::string script;
  if (!RE2::FullMatch(command, *wrapped, &script)) return command;
  auto word = shellWord(script);
  // An unquoted multi-word script or an empty one such as "bash -c ''" leaves the command as
  // reported.
  return word && !word->empty() ? *word : command;
}

// A command as one printable line of at most MAX_SHOWN_COMMAND characters (UTF-16 units, never a
// UTF-8 sequence cut): its first line, tabs as blanks, "…" where anything was left out.
std::string displayCommand(const std::string& command) {
  // The shell wrapper is removed first, then invalid UTF-8 is repaired and the text made
  // printable, so the wrapper pattern sees the command as the CLI sent it.
  std::string shown = text::printable(text::sanitizeUtf8(unwrapShell(command)));
  shown = text::trim(shown);
  bool cut = false;
  // Only the first line is shown, and the ellipsis is added even when that line is short: "npm
  // test\nnpm run lint" becomes "npm test…".
  if (size_t nl = shown.find('\n'); nl != std::string::npos) {
    cut = true;
    shown = text::trimEnd(shown.substr(0, nl));
  }
  std::replace(shown.begin(), shown.end(), '\t', ' ');
  if (cut || text::utf16Length(shown) > MAX_SHOWN_COMMAND)
    shown = text::utf16Head(shown, MAX_SHOWN_COMMAND - 1) + "…";
  return shown;
}

}  // namespace

void to_json(Json& j, const TokenUsage& u) {
  j = Json::object();
  j["input_tokens"] = u.input_tokens;
  j["cached_input_tokens"] = u.cached_input_tokens;
  j["output_tokens"] = u.output_tokens;
  if (u.extra.is_object())
    for (const auto& [key, value] : u.extra.items()) j[key] = value;
}

int64_t tokenCount(const Json& usage, const char* key) {
  return json::optWhole(usage, key, json::Rounding::halfUp, 0, json::MAX_SAFE_WHOLE).value_or(0);
}

// Trimming lets CRLF lines parse. A line that is not JSON, such as a half line or plain progress
// text, is skipped without ending the scan.
Json parseEventLines(std::string_view stdoutText) {
  Json events = Json::array();
  for (const auto& raw : text::splitLines(stdoutText)) {
    auto line = text::trim(raw);
    if (line.empty()) continue;
    if (auto parsed = json::tryParse(line)) events.push_back(std::move(*parsed));
  }
  return events;
}

// Reset first so that a non-object gives zero counters and an empty extra. The known keys are kept
// out of extra, so to_json cannot write them twice.
void from_json(const Json& j, TokenUsage& u) {
  u = TokenUsage{};
  if (!j.is_object()) return;
  u.input_tokens = tokenCount(j, "input_tokens");
  u.cached_input_tokens = tokenCount(j, "cached_input_tokens");
  u.output_tokens = tokenCount(j, "output_tokens");
  for (const auto& [key, value] : j.items())
    if (key != "input_tokens" && key != "cached_input_tokens" && key != "output_tokens") u.extra[key] = value;
}

// Example: a total of 1500 input, 1000 cached and 300 output, minus a before of 1000, 800 and 100,
// gives 500, 200 and 200.
std::optional<TokenUsage> subtractUsage(const TokenUsage& total, const TokenUsage& before) {
  if (total.input_tokens < before.input_tokens || total.cached_input_tokens < before.cached_input_tokens ||
      total.output_tokens < before.output_tokens)
    return std::nullopt;
  TokenUsage turn = total;
  turn.input_tokens -= before.input_tokens;
  turn.cached_input_tokens -= before.cached_input_tokens;
  turn.output_tokens -= before.output_tokens;
  // Extra counters are subtracted only when both sides have extra objects; otherwise they carry
  // the total's values.
  if (!turn.extra.is_object() || !before.extra.is_object()) return turn;
  for (auto& [key, value] : turn.extra.items()) {
    auto it = before.extra.find(key);
    if (it == before.extra.end() || !value.is_number() || !it->is_number()) continue;
    // Both sides go through tokenCount, so they are rounded and limited first. A negative
    // difference, or a key that is missing or non-numeric on either side, keeps the total's value.
    int64_t diff = tokenCount(turn.extra, key.c_str()) - tokenCount(before.extra, key.c_str());
    if (diff >= 0) value = diff;
  }
  return turn;
}

void to_json(Json& j, const ProviderRequest& r) {
  j = Json::object();
  j["cwd"] = r.cwd;
  j["prompt"] = r.prompt;
  j["model"] = r.model;
  j["effort"] = r.effort;
  j["sandbox"] = r.sandbox;
  j["approvalPolicy"] = r.approvalPolicy;
  if (r.outputSchema) j["outputSchema"] = *r.outputSchema;
  if (r.threadId) j["threadId"] = *r.threadId;
  j["skipGitRepoCheck"] = r.skipGitRepoCheck;
  // ephemeral is written only when true and optional members only when present; from_json falls
  // back to the struct's own defaults, so a request survives a round trip.
  if (r.ephemeral) j["ephemeral"] = true;
  if (r.threadUsageBefore) j["threadUsageBefore"] = *r.threadUsageBefore;
  if (r.threadCostBefore) j["threadCostBefore"] = json::number(*r.threadCostBefore);
}

void from_json(const Json& j, ProviderRequest& r) {
  r = ProviderRequest{};
  r.cwd = json::getString(j, "cwd");
  r.prompt = json::getString(j, "prompt");
  r.model = json::getString(j, "model");
  r.effort = json::getString(j, "effort");
  r.sandbox = json::getString(j, "sandbox", "read-only");
  r.approvalPolicy = json::getString(j, "approvalPolicy", "never");
  r.outputSchema = json::optString(j, "outputSchema");
  r.threadId = json::optString(j, "threadId");
  r.skipGitRepoCheck = json::getBool(j, "skipGitRepoCheck");
  r.ephemeral = json::getBool(j, "ephemeral");
  // A threadUsageBefore that is not an object is ignored rather than read as zero usage.
  if (j.is_object() && j.contains("threadUsageBefore") && j.at("threadUsageBefore").is_object())
    r.threadUsageBefore = j.at("threadUsageBefore").get<TokenUsage>();
  r.threadCostBefore = json::optNumber(j, "threadCostBefore");
}

void to_json(Json& j, const CommandExecution& c) {
  j = Json::object();
  j["command"] = c.command;
  // A missing exit code is written as null, so a reader can tell "no number" from 0.
  j["exitCode"] = c.exitCode ? Json(*c.exitCode) : Json(nullptr);
  j["status"] = c.status;
  j["output"] = c.output;
  j["outputLength"] = c.outputLength;
  j["evidenceMarkers"] = c.evidenceMarkers;
}

void from_json(const Json& j, CommandExecution& c) {
  c = CommandExecution{};
  c.command = json::getString(j, "command");
  c.exitCode = json::optWhole(j, "exitCode", json::Rounding::halfUp);
  c.status = json::getString(j, "status");
  c.output = json::getString(j, "output");
  c.outputLength = json::optWhole(j, "outputLength", json::Rounding::halfUp).value_or(0);
  if (j.is_object() && j.contains("evidenceMarkers") && j.at("evidenceMarkers").is_array())
    for (const auto& m : j.at("evidenceMarkers"))
      if (m.is_string()) c.evidenceMarkers.push_back(m.get<std::string>());
}

void to_json(Json& j, const ProviderResult& r) {
  j = Json::object();
  j["exitCode"] = r.exitCode;
  j["threadId"] = json::optional(r.threadId);
  j["finalMessage"] = r.finalMessage;
  j["events"] = r.events;
  j["commandExecutions"] = r.commandExecutions;
  j["usage"] = r.usage ? Json(*r.usage) : Json(nullptr);
  j["failureMessage"] = json::optional(r.failureMessage);
  j["failureKind"] = json::optional(r.failureKind);
  j["stderr"] = r.stderrText;
  j["stdout"] = r.stdoutText;
  j["durationMs"] = r.durationMs;
  j["command"] = r.command;
  j["costUsd"] = r.costUsd ? json::number(*r.costUsd) : Json(nullptr);
  j["threadUsageTotal"] = r.threadUsageTotal ? Json(*r.threadUsageTotal) : Json(nullptr);
  j["threadCostTotal"] = r.threadCostTotal ? json::number(*r.threadCostTotal) : Json(nullptr);
}

void from_json(const Json& j, ProviderResult& r) {
  r = ProviderResult{};
  // The exit code is rounded and limited to -255..255; a missing one reads as 0.
  r.exitCode = static_cast<int>(json::optWhole(j, "exitCode", json::Rounding::halfUp, -255, 255).value_or(0));
  r.threadId = json::optString(j, "threadId");
  r.finalMessage = json::getString(j, "finalMessage");
  if (j.is_object() && j.contains("events") && j.at("events").is_array()) r.events = j.at("events");
  if (j.is_object() && j.contains("commandExecutions") && j.at("commandExecutions").is_array())
    for (const auto& c : j.at("commandExecutions")) r.commandExecutions.push_back(c.get<CommandExecution>());
  if (j.is_object() && j.contains("usage") && j.at("usage").is_object())
    r.usage = j.at("usage").get<TokenUsage>();
  r.failureMessage = json::optString(j, "failureMessage");
  r.failureKind = json::optString(j, "failureKind");
  r.stderrText = json::getString(j, "stderr");
  r.stdoutText = json::getString(j, "stdout");
  r.durationMs = json::optWhole(j, "durationMs", json::Rounding::halfUp).value_or(0);
  if (j.is_object() && j.contains("command") && j.at("command").is_array())
    for (const auto& a : j.at("command"))
      if (a.is_string()) r.command.push_back(a.get<std::string>());
  r.costUsd = json::optNumber(j, "costUsd");
  if (j.is_object() && j.contains("threadUsageTotal") && j.at("threadUsageTotal").is_object())
    r.threadUsageTotal = j.at("threadUsageTotal").get<TokenUsage>();
  r.threadCostTotal = json::optNumber(j, "threadCostTotal");
}

namespace {
// A limit of 0 skips the check. An argument of exactly `limit` bytes is rejected, and the message
// gives limit - 1 as the largest allowed.
void checkArgumentSizes(const std::vector<std::string>& args) {
  const size_t limit = process::argumentLimit();
  for (const auto& arg : args)
    if (limit && arg.size() >= limit)
      throw Error("An argument for the provider CLI is " + std::to_string(arg.size()) +
                  " bytes; the system limits one to " + std::to_string(limit - 1) + " bytes.");
}
}  // namespace

// Uses the same threshold as checkArgumentSizes, so a prompt moved to stdin never trips that
// check; a limit of 0 sends every prompt to stdin.
bool promptGoesToStdin(std::string_view prompt) {
  const size_t limit = process::argumentLimit();
  return limit == 0 || prompt.size() >= limit;
}

ProviderResult runCliTurn(std::string_view provider, const std::string& executable,
                          const std::vector<std::string>& args, const std::string& cwd, std::string_view cli,
                          int64_t idleLimitMs, const std::function<void(std::string_view)>& onLine,
                          std::optional<std::string> input) {
  // Checked before the child is started, so an oversized argument throws a readable Error instead
  // of failing at launch.
  checkArgumentSizes(args);
  process::Options options = providerProcess(provider, executable, args);
  options.cwd = cwd;
  options.stdinData = std::move(input);
  options.outputCap = STDERR_CAP;  // standard output is kept by the line handler below
  options.maxLineBytes = MAX_EVENT_LINE;
  options.idleTimeoutMs = idleLimitMs;
  // The CLI ends with this process (its death signal), a stop request ends it even as it starts,
  // and what it and its commands leave when this process is killed is found by the owner tag.
  options.endsOnStop = true;
  options.env[process::OWNER_ENV] = process::processTag();
  std::string kept;
  // onLine sees every line, including the ones the budget drops, so live activity does not depend
  // on what is kept.
  auto onStdout = [&kept, &onLine](std::string_view line) {
    if (onLine) onLine(line);
    const bool fits = kept.size() + line.size() < SMALL_BUDGET ||
                      (line.size() <= SHORT_LINE && kept.size() + line.size() < FULL_BUDGET);
    if (!fits) return;
    kept.append(line);
    kept.push_back('\n');
  };
  // Standard error needs no line handler; it is collected in child.err up to outputCap.
  auto child = process::runStreaming(options, onStdout, [](std::string_view) {});
  ProviderResult result;
  result.exitCode = child.exitCode;
  // Invalid UTF-8 is replaced so both texts can go into JSON results.
  result.stdoutText = text::sanitizeUtf8(kept);
  result.stderrText = text::sanitizeUtf8(child.err);
  // options is not used after the run, so its argv can be moved into the result.
  result.command = std::move(options.argv);
  result.stopped = child.stopped;
  if (child.idledOut) {
    result.failureKind = std::string(failure_kind::OTHER);
    // With idleLimitMs 900000 and 912345 ms of silence, the message reads "… printed nothing for
    // 15.2 min, longer than the idle limit of 15 min …".
    result.failureMessage = fmt::format(
        "{} printed nothing for {}, longer than the idle limit of {} min (TRELVO_TURN_IDLE_MINUTES); the "
        "turn was stopped with every process it started.",
        cli, silenceText(child.silentMs), text::jsNumber(static_cast<double>(idleLimitMs) / 60000.0));
  }
  return result;
}

int64_t turnIdleLimitMs(const config::Config& config) {
  const double minutes = config.turnIdleMinutes;
  // NaN, infinite, zero or negative minutes turn the limit off. 0.5 minutes gives 30000 ms, and
  // 1e-9 minutes rounds to 0 and is raised to 1.
  if (!std::isfinite(minutes) || minutes <= 0) return 0;
  // At least a millisecond, at most some thousand years: never 0 (off) by rounding, never overflowing.
  return std::clamp<int64_t>(std::llround(std::min(minutes * 60000.0, 1e14)), 1, int64_t{100000000000000});
}

void ActivityTracker::started(const std::string& id, const std::string& command) {
  // Without a handler nothing is tracked. A start with an empty command is neither shown nor
  // timed.
  if (!handler_ || command.empty()) return;
  // Only what a line can show is kept of a command, and only so many unfinished ones: a stream of
  // starts without ends cannot grow this without bound.
  if (running_.size() < MAX_RUNNING_COMMANDS || running_.count(id))
    running_[id] = Start{command.substr(0, MAX_KEPT_COMMAND), timeutil::nowMillis()};
  CommandActivity activity;
  activity.command = command;
  handler_(activity);
}

void ActivityTracker::finished(const std::string& id, const std::string& command,
                               std::optional<int64_t> exitCode, bool failed) {
  if (!handler_) return;
  CommandActivity activity;
  activity.finished = true;
  activity.exitCode = exitCode;
  // A failed status or a non-zero exit marks failure; a missing exit code on its own does not.
  activity.failed = failed || (exitCode && *exitCode != 0);
  activity.command = command;
  // Only ends whose start was seen get a duration. The entry is erased so the map shrinks as
  // commands finish.
  if (auto it = running_.find(id); it != running_.end()) {
    if (activity.command.empty()) activity.command = it->second.command;
    activity.durationMs = timeutil::nowMillis() - it->second.atMs;
    running_.erase(it);
  }
  // An end with no command of its own and no recorded start has nothing to show and is dropped.
  if (activity.command.empty()) return;
  handler_(activity);
}

std::string activityLine(const CommandActivity& activity) {
  std::string line = "  · ";
  if (!activity.finished) return line + "$ " + displayCommand(activity.command);
  line += activity.failed ? "✗ " : "✓ ";
  line += displayCommand(activity.command);
  if (activity.exitCode) line += " · exit " + std::to_string(*activity.exitCode);
  // A negative duration, for example after the clock steps back, is shown as 0.0 s.
  if (activity.durationMs)
    line += " · " +
            text::toFixed(static_cast<double>(std::max<int64_t>(*activity.durationMs, 0)) / 1000.0, 1) + " s";
  return line;
}

void checkResumeIntegrity(std::string_view cli, std::string_view noun, const ProviderRequest& request,
                          const std::optional<std::string>& reported) {
  // Checks only when both ids exist; a resumed turn whose stream reports no id passes.
  if (request.threadId && reported && *reported != *request.threadId)
    throw Error(std::string(cli) + " resume integrity failure: requested " + std::string(noun) + " " +
                *request.threadId + " but " + std::string(cli) + " started " + *reported +
                ". Refusing to continue.");
}

bool isValidThreadId(std::string_view id) {
  // A leading '-' is rejected so the id cannot be read as a flag: "--help" fails, "a b" fails on
  // the blank, "abc-123:x" passes.
  if (id.empty() || id.size() > 200 || id.front() == '-') return false;
  for (char c : id) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '_' && c != '.' && c != ':') return false;
  }
  return true;
}

void checkThreadId(const ProviderRequest& request) {
  if (request.threadId && !isValidThreadId(*request.threadId))
    throw Error("Refusing to continue provider thread " + json::dumpCompact(Json(*request.threadId)) +
                ": it is not a thread id that the provider CLI gives.");
}

ProviderResult runProvider(const config::Config& config, const ProviderRequest& request,
                           const ActivityHandler& onActivity) {
  // The idle limit is read from the configuration once per turn.
  const TurnWatch watch{onActivity, turnIdleLimitMs(config)};
  if (config.provider == "claude") return runClaude(config.providerBinary, request, watch);
  // Any provider other than "claude" runs Codex.
  return runCodex(config.providerBinary.empty() ? config.codexBinary : config.providerBinary, request, watch);
}

std::string providerLabel(const config::Config& config) {
  const auto& spec = config.providerSpec;
  // Empty labels fall through to the next candidate.
  if (spec.shortLabel && !spec.shortLabel->empty()) return *spec.shortLabel;
  if (spec.label && !spec.label->empty()) return *spec.label;
  if (!config.provider.empty()) return config.provider;
  return "Provider";
}

bool isGlobalProviderBlocker(std::string_view kind) {
  // Both kinds also count as non-task failures below.
  return kind == failure_kind::USAGE_LIMIT || kind == failure_kind::AUTH;
}

bool isGlobalProviderBlocker(const std::optional<std::string>& kind) {
  return kind && isGlobalProviderBlocker(std::string_view(*kind));
}

bool isNonTaskProviderFailure(std::string_view kind) {
  return kind == failure_kind::USAGE_LIMIT || kind == failure_kind::AUTH ||
         kind == failure_kind::MODEL_UNAVAILABLE || kind == failure_kind::EFFORT_UNAVAILABLE ||
         kind == failure_kind::RATE_LIMIT || kind == failure_kind::CLI_INVOCATION ||
         kind == failure_kind::WORKSPACE_UNTRUSTED || kind == failure_kind::PERMISSIONS;
}

bool isNonTaskProviderFailure(const std::optional<std::string>& kind) {
  return kind && isNonTaskProviderFailure(std::string_view(*kind));
}

std::vector<std::string> findEvidenceMarkers(std::string_view text) {
  // The pattern is wrapped in one capture group so that FindAndConsume returns the whole marker
  // text.
  static const auto re = patterns::cs("(" + std::string(EVIDENCE_MARKER_PATTERN) + ")");
  std::vector<std::string> markers;
  std::set<std::string> seen;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (RE2::FindAndConsume(&input, *re, &match)) {
    std::string marker(match.data(), match.size());
    // The set drops repeats while the vector keeps first-seen order: "TRELVO_CHECK:a:PASS
    // TRELVO_CHECK:a:PASS TRELVO_CHECK:b:FAIL_REPRODUCED" yields two markers.
    if (seen.insert(marker).second) markers.push_back(std::move(marker));
  }
  return markers;
}

CommandExecution makeCommandExecution(std::string command, std::optional<int64_t> exitCode,
                                      std::string status, std::string_view output) {
  CommandExecution c;
  c.command = std::move(command);
  c.exitCode = exitCode;
  c.status = std::move(status);
  // The length and the markers come from the whole output before it is cut, so a marker printed
  // early in a long output still counts.
  c.outputLength = static_cast<int64_t>(text::utf16Length(output));
  c.output = static_cast<size_t>(c.outputLength) > OUTPUT_TAIL ? text::utf16Tail(output, OUTPUT_TAIL)
                                                               : std::string(output);
  c.evidenceMarkers = findEvidenceMarkers(output);
  return c;
}

}  // namespace vantle::agent
