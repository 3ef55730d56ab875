#include "agent/codex.h"

#include <filesystem>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"

namespace vantle::agent {

namespace {

// The text of obj[key] when it is a non-empty string.
std::optional<std::string> nonEmptyText(const Json* obj, const char* key) {
  auto v = obj ? json::optString(*obj, key) : std::nullopt;
  return v && !v->empty() ? v : std::nullopt;
}

// A command item's exit code (a fraction is cut toward zero); nullopt when the CLI gave no number.
std::optional<int64_t> exitCodeOf(const Json& item) {
  return json::optWhole(item, "exit_code");
}

template <typename... Options>
std::optional<std::string> firstOf(Options... options) {
  std::optional<std::string> found;
  ((found ? void() : void(found = options)), ...);
  return found;
}

constexpr size_t MAX_LAST_MESSAGE = size_t{16} << 20;

}  // namespace

std::vector<std::string> buildCodexArgs(const ProviderRequest& request, const std::string& outputFile) {
  std::vector<std::string> args = {"exec",      "--json",
                                   "--color",   "never",
                                   "--model",   request.model,
                                   "--config",  "model_reasoning_effort=\"" + request.effort + "\"",
                                   "--config",  "approval_policy=\"" + request.approvalPolicy + "\"",
                                   "--sandbox", request.sandbox,
                                   "-C",        request.cwd};
  if (request.skipGitRepoCheck) args.push_back("--skip-git-repo-check");
  if (request.ephemeral) args.push_back("--ephemeral");
  if (request.outputSchema) {
    args.push_back("--output-schema");
    args.push_back(*request.outputSchema);
  }
  args.push_back("--output-last-message");
  args.push_back(outputFile);
  // The thread id (read back from a run state) and the prompt follow the end of the options, so
  // neither can ever be taken for a flag.
  if (request.threadId) args.push_back("resume");
  args.push_back("--");
  if (request.threadId) args.push_back(*request.threadId);
  args.push_back(promptGoesToStdin(request.prompt) ? "-" : request.prompt);
  return args;
}

CodexStream parseCodexEvents(std::string_view stdoutText) {
  CodexStream s;
  // An `error` event can be a transient notice ("Reconnecting... 1/5") in a turn that still
  // succeeds; its text is kept all the same. Callers read failure texts only after a non-zero exit,
  // where such a text is the only word of what went wrong, and a model probe counts any as a failure.
  s.events = parseEventLines(stdoutText);
  for (const Json& event : s.events) {
    if (!event.is_object()) continue;
    const std::string type = json::getString(event, "type");

    if (type == "thread.started" && !s.threadId) s.threadId = json::optString(event, "thread_id");

    if (type == "turn.completed") {
      const Json* usage = json::member(event, "usage");
      if (usage && usage->is_object() && json::member(*usage, "input_tokens") &&
          json::member(*usage, "input_tokens")->is_number())
        s.reportedUsage = usage->get<TokenUsage>();
    }

    if (type == "turn.failed") {
      s.failureMessage =
          firstOf(nonEmptyText(json::member(event, "error"), "message"), nonEmptyText(&event, "message"),
                  s.failureMessage, std::optional<std::string>("Codex turn failed"));
    }

    if (type == "error") {
      s.failureMessage =
          firstOf(nonEmptyText(json::member(event, "error"), "message"), nonEmptyText(&event, "message"),
                  nonEmptyText(&event, "error"), s.failureMessage, std::optional<std::string>("Codex error"));
    }

    if (type == "item.completed") {
      const Json* item = json::member(event, "item");
      if (!item || !item->is_object()) continue;
      if (json::getString(*item, "type") == "command_execution") {
        s.commandExecutions.push_back(makeCommandExecution(
            json::getString(*item, "command"), exitCodeOf(*item), json::getString(*item, "status"),
            json::getString(*item, "aggregated_output")));
      }
      if (json::getString(*item, "status") == "failed") {
        s.failureMessage =
            firstOf(nonEmptyText(json::member(*item, "error"), "message"), nonEmptyText(item, "message"),
                    s.failureMessage, std::optional<std::string>("Codex item failed"));
      }
    }
  }
  return s;
}

std::optional<std::string> classifyCodexFailure(std::string_view message) {
  const std::string t = text::toLower(message);
  if (text::trim(t).empty()) return std::nullopt;
  auto kind = [](std::string_view k) { return std::optional<std::string>(std::string(k)); };
  if (text::containsAny(t, {"usage limit", "purchase more credits", "upgrade to pro", "insufficient quota",
                            "quota exceeded"}))
    return kind(failure_kind::USAGE_LIMIT);
  if (text::containsAny(
          t, {"not logged in", "authentication", "unauthorized", "invalid api key", "login required"}))
    return kind(failure_kind::AUTH);
  if (text::containsAny(t, {"reasoning effort", "model_reasoning_effort"}) &&
      text::containsAny(t, {"not supported", "unsupported", "invalid", "unknown"}))
    return kind(failure_kind::EFFORT_UNAVAILABLE);
  if ((text::contains(t, "model") &&
       text::containsAny(t, {"not found", "not available", "not supported", "does not exist", "access"})) ||
      text::contains(t, "unknown model"))
    return kind(failure_kind::MODEL_UNAVAILABLE);
  if (text::containsAny(t, {"rate limit", "too many requests", "429"})) return kind(failure_kind::RATE_LIMIT);
  if (text::containsAny(t,
                        {"not inside a trusted directory", "--skip-git-repo-check", "untrusted directory"}))
    return kind(failure_kind::WORKSPACE_UNTRUSTED);
  if (text::contains(t, "unexpected argument") ||
      (text::contains(t, "usage: codex exec") && text::contains(t, "for more information")))
    return kind(failure_kind::CLI_INVOCATION);
  return kind(failure_kind::OTHER);
}

bool isGlobalCodexBlocker(std::string_view kind) {
  return isGlobalProviderBlocker(kind);
}

bool isNonTaskCodexFailure(std::string_view kind) {
  return kind != failure_kind::PERMISSIONS && isNonTaskProviderFailure(kind);
}

void readCodexActivity(std::string_view line, ActivityTracker& tracker) {
  if (line.find("command_execution") == std::string_view::npos) return;
  auto event = json::tryParse(line);
  if (!event || !event->is_object()) return;
  const std::string type = json::getString(*event, "type");
  if (type != "item.started" && type != "item.completed") return;
  const Json* item = json::member(*event, "item");
  if (!item || !item->is_object() || json::getString(*item, "type") != "command_execution") return;
  const std::string id = json::getString(*item, "id");
  const std::string command = json::getString(*item, "command");
  if (type == "item.started") return tracker.started(id, command);
  tracker.finished(id, command, exitCodeOf(*item), json::getString(*item, "status") == "failed");
}

// Below this much free space in the temporary folder the CLI cannot be relied on to write its reply.
constexpr uint64_t MIN_TEMP_FREE_BYTES = 1024 * 1024;

// Fails with a message naming the full temporary folder, instead of the empty reply it would cause
// ("did not return valid JSON").
void checkTempSpace(const std::string& where) {
  const auto free = files::freeBytes(where);
  if (!free || *free >= MIN_TEMP_FREE_BYTES) return;
  throw Error(
      "No space left in the temporary folder " + where +
      ": the Codex CLI cannot write its reply there. Free some space (or set TMPDIR to another folder) "
      "and try again.");
}

ProviderResult runCodex(const std::string& executable, const ProviderRequest& request,
                        const TurnWatch& watch) {
  // The folder (and the last-message file in it) goes away on every path out, errors included.
  checkThreadId(request);
  // Named after this process, so a later start can tell a folder whose owner was killed.
  checkTempSpace(files::fromPath(std::filesystem::temp_directory_path()));
  files::TempDir tmp("trelvo-" + process::processTag() + "-");
  const std::string lastMessagePath = tmp.path() + "/last-message.txt";
  const int64_t start = timeutil::nowMillis();
  ActivityTracker tracker(watch.onActivity);
  std::function<void(std::string_view)> onLine;
  if (tracker) onLine = [&tracker](std::string_view line) { readCodexActivity(line, tracker); };
  ProviderResult result = runCliTurn(
      "codex", executable, buildCodexArgs(request, lastMessagePath), request.cwd, "Codex", watch.idleLimitMs,
      onLine, promptGoesToStdin(request.prompt) ? std::optional(request.prompt) : std::nullopt);
  auto stream = parseCodexEvents(result.stdoutText);
  if (!result.failureKind) {  // a CLI stopped for silence keeps the watchdog's word
    result.failureMessage = stream.failureMessage;
    result.failureKind =
        classifyCodexFailure(result.failureMessage ? *result.failureMessage : result.stderrText);
  }
  // The CLI (and the agent in it) writes this file: never a link followed, never read without bound.
  std::string lastMessage;
  try {
    lastMessage = files::readRegularFile(lastMessagePath, MAX_LAST_MESSAGE).value_or("");
  } catch (const Error&) {
    // an unreadable reply reads as no reply
  }
  if (lastMessage.empty() && !result.stopped) checkTempSpace(tmp.path());
  result.finalMessage = text::sanitizeUtf8(lastMessage);
  checkResumeIntegrity("Codex", "thread", request, stream.threadId);

  result.threadId = stream.threadId;
  result.events = std::move(stream.events);
  result.commandExecutions = std::move(stream.commandExecutions);
  // The reported usage is the thread's running total; this turn's share is what it added.
  const bool continues = request.threadId.has_value();
  result.threadUsageTotal = stream.reportedUsage ? stream.reportedUsage
                            : continues          ? request.threadUsageBefore
                                                 : std::nullopt;
  if (stream.reportedUsage) {
    result.usage = stream.reportedUsage;
    if (continues && request.threadUsageBefore)
      if (auto own = subtractUsage(*stream.reportedUsage, *request.threadUsageBefore)) result.usage = own;
  }
  result.durationMs = timeutil::nowMillis() - start;
  return result;
}

}  // namespace vantle::agent
