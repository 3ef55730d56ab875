/*
 * Runs one Claude Code turn and turns its stream-json output into a provider result. runClaude
 * builds the prompt and arguments, sends the prompt on standard input when promptGoesToStdin says
 * so, and runs the CLI through runCliTurn while readClaudeActivity passes Bash calls to the
 * tracker line by line. Once the CLI ends, parseClaudeEvents reads the whole output again for the
 * session id, final message, token usage, cost, failure text and paired Bash executions.
 * classifyClaudeFailure then names the failure kind, unless the watchdog already set one, and a
 * cost reported after --resume is cut down to this turn's share.
 */
#include "agent/claude.h"

#include <cmath>
#include <map>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"

namespace vantle::agent {

namespace {

// Claude's `input_tokens` leaves out the tokens read from or written to the prompt cache; the
// record's input counts all input, cached included.
TokenUsage usageOf(const Json& usage) {
  // Example: input_tokens 10, cache_creation_input_tokens 200 and cache_read_input_tokens 5000
  // give input 5210, of which 5000 are cached.
  TokenUsage u;
  u.cached_input_tokens = tokenCount(usage, "cache_read_input_tokens");
  u.input_tokens = tokenCount(usage, "input_tokens") + tokenCount(usage, "cache_creation_input_tokens") +
                   u.cached_input_tokens;
  u.output_tokens = tokenCount(usage, "output_tokens");
  return u;
}

// Content may be absent, a string, or an array of strings and blocks; a block adds its "text"
// member. Any other shape gives an empty text.
std::string toolResultText(const Json* content) {
  if (!content) return "";
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return "";
  std::vector<std::string> parts;
  for (const auto& part : *content) {
    if (part.is_string())
      parts.push_back(part.get<std::string>());
    else
      parts.push_back(json::getString(part, "text"));
  }
  return text::join(parts, "\n");
}

}  // namespace

std::string claudePrompt(const ProviderRequest& request) {
  std::string prompt = request.prompt;
  // A schema file that cannot be read leaves the prompt without a schema, and no error is raised.
  if (request.outputSchema) {
    if (auto schema = files::readFile(*request.outputSchema))
      prompt += "\n\nOUTPUT JSON SCHEMA (return only JSON matching this schema):\n" + *schema;
  }
  return prompt;
}

std::vector<std::string> buildClaudeArgs(const ProviderRequest& request) {
  std::string prompt = claudePrompt(request);
  // Only the exact value "read-only" gives plan mode with reading tools; any other sandbox value
  // allows edits and Bash.
  const bool readOnly = request.sandbox == "read-only";
  std::vector<std::string> args = {"-p",        "--output-format", "stream-json",
                                   "--verbose", "--model",         request.model};
  if (request.threadId) {
    args.push_back("--resume");
    args.push_back(*request.threadId);
  }
  args.push_back("--permission-mode");
  args.push_back(readOnly ? "plan" : "acceptEdits");
  args.push_back("--allowedTools");
  args.push_back(readOnly ? "Read,Glob,Grep" : "Read,Glob,Grep,Edit,Write,Bash");
  // --allowedTools takes several values: without the end of the options the prompt is swallowed.
  args.push_back("--");
  // runClaude makes the same promptGoesToStdin decision on the same claudePrompt text, so the
  // prompt goes either here or to standard input, never to both.
  if (!promptGoesToStdin(prompt)) args.push_back(std::move(prompt));  // else read from standard input
  return args;
}

ClaudeStream parseClaudeEvents(std::string_view stdoutText) {
  ClaudeStream s;
  // One assistant message arrives as one event per content block, each repeating the message's id
  // and usage: count each message once (the latest report of it wins).
  std::map<std::string, TokenUsage> byMessage;
  // Messages without an id cannot be told apart, so their usage is summed on every report.
  TokenUsage anonymous;
  bool usageSeen = false;
  // A usage on the result event replaces the per-message sum entirely.
  std::optional<TokenUsage> resultUsage;
  // Maps a Bash tool_use id to its command until the matching tool_result arrives.
  std::map<std::string, std::string> bashCalls;

  s.events = parseEventLines(stdoutText);
  for (const Json& event : s.events) {
    if (!event.is_object()) continue;

    // The first non-empty session_id is kept; later events cannot change it.
    if (!s.threadId) {
      auto session = json::optString(event, "session_id");
      if (session && !session->empty()) s.threadId = session;
    }
    const std::string type = json::getString(event, "type");
    const Json* message = json::member(event, "message");

    if (type == "assistant" && message) {
      const Json* usage = json::member(*message, "usage");
      if (usage && usage->is_object()) {
        usageSeen = true;
        auto id = json::optString(*message, "id");
        if (id && !id->empty()) {
          // Overwritten rather than added: if message m1 reports 3 output tokens and then 12, m1
          // counts 12.
          byMessage[*id] = usageOf(*usage);
        } else {
          auto u = usageOf(*usage);
          anonymous.input_tokens += u.input_tokens;
          anonymous.cached_input_tokens += u.cached_input_tokens;
          anonymous.output_tokens += u.output_tokens;
        }
      }
      const Json* content = json::member(*message, "content");
      if (content && content->is_array()) {
        for (const auto& block : *content) {
          if (json::getString(block, "type") != "tool_use" || json::getString(block, "name") != "Bash")
            continue;
          auto id = json::optString(block, "id");
          if (!id) continue;
          const Json* input = json::member(block, "input");
          bashCalls[*id] = input ? json::getString(*input, "command") : "";
        }
      }
    }

    if (type == "user" && message) {
      const Json* content = json::member(*message, "content");
      if (content && content->is_array()) {
        for (const auto& block : *content) {
          if (json::getString(block, "type") != "tool_result") continue;
          auto useId = json::optString(block, "tool_use_id");
          if (!useId) continue;
          auto call = bashCalls.find(*useId);
          // Results of other tools, or of ids never seen as a Bash tool_use, are skipped.
          if (call == bashCalls.end()) continue;
          // Claude gives no exit code, so is_error becomes exit code 1 and anything else 0; a call
          // with an empty command is dropped but still erased.
          if (!call->second.empty()) {
            const bool failed = json::getBool(block, "is_error");
            s.commandExecutions.push_back(
                makeCommandExecution(call->second, failed ? 1 : 0, failed ? "failed" : "completed",
                                     toolResultText(json::member(block, "content"))));
          }
          // Erasing the entry means a repeated tool_result for the same id records nothing a
          // second time.
          bashCalls.erase(call);
        }
      }
    }

    if (type == "result") {
      if (auto text = json::optString(event, "result")) s.finalMessage = *text;
      // A cost that is NaN or infinite is ignored, and any earlier cost stays.
      if (auto cost = json::optNumber(event, "total_cost_usd"); cost && std::isfinite(*cost))
        s.costUsd = cost;
      const Json* usage = json::member(event, "usage");
      if (usage && usage->is_object()) resultUsage = usageOf(*usage);
      const bool isError = json::getBool(event, "is_error");
      const Json* subtype = json::member(event, "subtype");
      const bool success = subtype && subtype->is_string() && subtype->get<std::string>() == "success";
      // A missing or non-string subtype also counts as a failure. The message falls back from
      // result to error to subtype, skipping empty strings.
      if (isError || !success) {
        auto pick = [&](const char* key) -> std::optional<std::string> {
          auto v = json::optString(event, key);
          if (v && !v->empty()) return v;
          return std::nullopt;
        };
        auto msg = pick("result");
        if (!msg) msg = pick("error");
        if (!msg) msg = pick("subtype");
        s.failureMessage = msg ? *msg : "Claude Code turn failed";
      }
    }
  }

  // With neither a result usage nor any assistant usage, usage stays unset rather than zero.
  if (resultUsage) {
    s.usage = resultUsage;
  } else if (usageSeen) {
    TokenUsage total = anonymous;
    for (const auto& [id, u] : byMessage) {
      total.input_tokens += u.input_tokens;
      total.cached_input_tokens += u.cached_input_tokens;
      total.output_tokens += u.output_tokens;
    }
    s.usage = total;
  }
  return s;
}

std::optional<std::string> classifyClaudeFailure(std::string_view message) {
  const std::string t = text::toLower(message);
  // A blank message means no failure. The checks run in order and the first match wins, so "usage
  // limit (429)" is a usage limit, not a rate limit.
  if (text::trim(t).empty()) return std::nullopt;
  auto kind = [](std::string_view k) { return std::optional<std::string>(std::string(k)); };
  if (text::containsAny(t, {"usage limit", "quota", "credit balance"}))
    return kind(failure_kind::USAGE_LIMIT);
  if (text::containsAny(t, {"authentication", "unauthorized", "not logged in", "api key"}))
    return kind(failure_kind::AUTH);
  // Claude Code passes API errors through as JSON ("not_found_error") or rewrites them ("may not exist").
  if (text::contains(t, "model") && text::containsAny(t, {"not found", "not available", "invalid model",
                                                          "unsupported", "not_found_error", "not exist"}))
    return kind(failure_kind::MODEL_UNAVAILABLE);
  if (text::containsAny(t, {"rate limit", "429", "too many requests"})) return kind(failure_kind::RATE_LIMIT);
  if (text::contains(t, "permission") && text::contains(t, "denied")) return kind(failure_kind::PERMISSIONS);
  if (text::containsAny(t, {"unknown option", "unexpected argument", "usage:"}))
    return kind(failure_kind::CLI_INVOCATION);
  return kind(failure_kind::OTHER);
}

void readClaudeActivity(std::string_view line, ActivityTracker& tracker) {
  // A cheap text test that skips JSON parsing for lines that cannot hold a tool block.
  if (line.find("\"tool_") == std::string_view::npos) return;
  auto event = json::tryParse(line);
  if (!event || !event->is_object()) return;
  const std::string type = json::getString(*event, "type");
  const Json* message = json::member(*event, "message");
  const Json* content = message ? json::member(*message, "content") : nullptr;
  if (!content || !content->is_array()) return;
  for (const auto& block : *content) {
    const std::string kind = json::getString(block, "type");
    const std::string id = json::getString(block, "id");
    // Only Bash tool_use blocks start a call, but every tool_result is passed on as finished, with
    // an empty command and exit code 1 when is_error is set, else 0.
    if (type == "assistant" && kind == "tool_use" && json::getString(block, "name") == "Bash") {
      const Json* input = json::member(block, "input");
      tracker.started(id, input ? json::getString(*input, "command") : "");
    } else if (type == "user" && kind == "tool_result") {
      const bool failed = json::getBool(block, "is_error");
      tracker.finished(json::getString(block, "tool_use_id"), "", failed ? 1 : 0, failed);
    }
  }
}

ProviderResult runClaude(const std::string& executable, const ProviderRequest& request,
                         const TurnWatch& watch) {
  checkThreadId(request);
  const int64_t start = timeutil::nowMillis();
  ActivityTracker tracker(watch.onActivity);
  std::function<void(std::string_view)> onLine;
  // Without a tracker no callback is set, so lines are not parsed during the run.
  if (tracker) onLine = [&tracker](std::string_view line) { readClaudeActivity(line, tracker); };
  std::string prompt = claudePrompt(request);
  std::optional<std::string> input;
  if (promptGoesToStdin(prompt)) input = std::move(prompt);
  ProviderResult result = runCliTurn("claude", executable, buildClaudeArgs(request), request.cwd, "Claude",
                                     watch.idleLimitMs, onLine, std::move(input));
  auto stream = parseClaudeEvents(result.stdoutText);
  if (!result.failureKind) {  // a CLI stopped for silence keeps the watchdog's word
    result.failureMessage = stream.failureMessage;
    // The stream's failure text is classified when there is one; otherwise the CLI's stderr is.
    result.failureKind =
        classifyClaudeFailure(result.failureMessage ? *result.failureMessage : result.stderrText);
  }
  // Checked against the session id from the stream before that id is stored in the result.
  checkResumeIntegrity("Claude", "session", request, stream.threadId);

  result.threadId = stream.threadId;
  result.finalMessage = std::move(stream.finalMessage);
  result.events = std::move(stream.events);
  result.commandExecutions = std::move(stream.commandExecutions);
  result.usage = stream.usage;
  // After --resume the reported cost is the session's running total; this turn's is what it added.
  const bool continues = request.threadId.has_value();
  // When no cost was reported, a resumed turn keeps the thread's previous total and a new session
  // has none.
  result.threadCostTotal = stream.costUsd ? stream.costUsd
                           : continues    ? request.threadCostBefore
                                          : std::nullopt;
  result.costUsd = stream.costUsd;
  // Example: before 0.40 and reported 0.55 give this turn 0.15. If the earlier total is above the
  // reported one, the reported value is kept as it is.
  if (stream.costUsd && continues && request.threadCostBefore && *request.threadCostBefore <= *stream.costUsd)
    result.costUsd = *stream.costUsd - *request.threadCostBefore;
  result.durationMs = timeutil::nowMillis() - start;
  return result;
}

}  // namespace vantle::agent
