// The Claude Code adapter: its argument list, the stream-json parser, and whole turns against the
// fake CLI (tests/fixtures/fake-claude), which like the real one needs "--" before the prompt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "../support/support.h"
#include "agent/claude.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"

namespace vantle::agent {
namespace {

using ::testing::ElementsAre;

// The request sets skipGitRepoCheck, ephemeral and effort "xhigh", yet the expected argument lists
// carry no flag for any of them, so the Claude adapter drops these three.
ProviderRequest baseRequest(const std::string& cwd = "/p") {
  ProviderRequest r;
  r.cwd = cwd;
  r.prompt = "Plan it";
  r.model = "claude-test";
  r.effort = "xhigh";
  r.sandbox = "read-only";
  r.skipGitRepoCheck = true;
  r.ephemeral = true;
  return r;
}

// Joins events as the stream does: one compact JSON object per line, each ending in a newline.
std::string lines(std::initializer_list<Json> events) {
  std::string out;
  for (const auto& e : events) out += json::dumpCompact(e) + "\n";
  return out;
}

// An assistant event in the session "s-1"; its message id is what the parser uses to count a
// message's usage once.
Json assistant(const std::string& id, Json content, Json usage) {
  return Json{
      {"type", "assistant"},
      {"message", {{"id", id}, {"role", "assistant"}, {"content", std::move(content)}, {"usage", usage}}},
      {"session_id", "s-1"}};
}

// The is_error member is written only when given, so both an absent flag and an explicit false are
// exercised.
Json toolResult(const std::string& useId, Json content, std::optional<bool> isError = std::nullopt) {
  Json block{{"type", "tool_result"}, {"tool_use_id", useId}, {"content", std::move(content)}};
  if (isError) block["is_error"] = *isError;
  return Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", Json::array({block})}}}};
}

// "read-only" maps to plan mode with Read, Glob and Grep only, and "workspace-write" to
// acceptEdits with Edit, Write and Bash added. A thread id adds --resume before the permission
// mode, and "--" always precedes the prompt so one starting with a dash is not read as an option.
TEST(ClaudeArgs, SandboxBecomesPermissionModeAndTools) {
  auto readOnly = baseRequest();
  EXPECT_THAT(buildClaudeArgs(readOnly),
              ElementsAre("-p", "--output-format", "stream-json", "--verbose", "--model", "claude-test",
                          "--permission-mode", "plan", "--allowedTools", "Read,Glob,Grep", "--", "Plan it"));
  auto write = baseRequest();
  write.sandbox = "workspace-write";
  write.threadId = "sess-9";
  write.prompt = "-starts with a dash";
  EXPECT_THAT(buildClaudeArgs(write),
              ElementsAre("-p", "--output-format", "stream-json", "--verbose", "--model", "claude-test",
                          "--resume", "sess-9", "--permission-mode", "acceptEdits", "--allowedTools",
                          "Read,Glob,Grep,Edit,Write,Bash", "--", "-starts with a dash"));
}

// The schema file's text is appended to the prompt after a fixed heading; when the file cannot be
// read the prompt goes out unchanged and no error is raised.
TEST(ClaudeArgs, SchemaTravelsInsideThePrompt) {
  files::TempDir dir;
  testing::writeText(dir.path() + "/s.json", "{\"type\":\"object\"}\n");
  auto r = baseRequest();
  r.outputSchema = dir.path() + "/s.json";
  EXPECT_EQ(
      buildClaudeArgs(r).back(),
      "Plan it\n\nOUTPUT JSON SCHEMA (return only JSON matching this schema):\n{\"type\":\"object\"}\n");
  r.outputSchema = dir.path() + "/missing.json";
  EXPECT_EQ(buildClaudeArgs(r).back(), "Plan it");
}

TEST(ClaudeEvents, EachMessageCountsOnceAndCommandsPairUp) {
  const Json usage{{"input_tokens", 10},
                   {"cache_creation_input_tokens", 5},
                   {"cache_read_input_tokens", 100},
                   {"output_tokens", 7}};
  // The stream opens with a line that is not JSON and ends with a half line; neither is counted
  // among the events.
  auto s = parseClaudeEvents(
      "not json\n" +
      lines({
          Json{{"type", "system"}, {"subtype", "init"}, {"session_id", ""}},
          Json{{"type", "system"}, {"subtype", "init"}, {"session_id", "s-1"}},
          // one message, two content blocks: two events with the same id and usage
          assistant("msg_1", Json::array({Json{{"type", "text"}, {"text", "Running"}}}), usage),
          assistant("msg_1",
                    Json::array({Json{{"type", "tool_use"},
                                      {"id", "tu1"},
                                      {"name", "Bash"},
                                      {"input", {{"command", "npm test"}}}},
                                 Json{{"type", "tool_use"},
                                      {"id", "tu2"},
                                      {"name", "Read"},
                                      {"input", {{"file_path", "/a"}}}}}),
                    usage),
          toolResult("tu2", "file text"),
          toolResult("tu1",
                     Json::array({Json{{"type", "text"}, {"text", "a"}}, "b", Json{{"type", "image"}}}),
                     false),
          assistant("msg_2",
                    Json::array({Json{{"type", "tool_use"},
                                      {"id", "tu3"},
                                      {"name", "Bash"},
                                      {"input", {{"command", "make check"}}}}}),
                    Json{{"input_tokens", 3}, {"output_tokens", 2}}),
          toolResult("tu3", "TRELVO_CHECK:k:FAIL_REPRODUCED boom", true),
          toolResult("tu3", "a second result for a forgotten call"),
          Json{{"type", "rate_limit_event"}, {"whatever", 1}},
      }) +
      "{\"type\":\"result\",\"subtype\":\"succ");  // a half line at the end
  // The init event with an empty session id is passed over for the later "s-1".
  EXPECT_EQ(s.threadId, "s-1");
  ASSERT_TRUE(s.usage);
  // msg_1 once (10 + 5 + 100 input, 100 cached) plus msg_2
  EXPECT_EQ(s.usage->input_tokens, 118);
  EXPECT_EQ(s.usage->cached_input_tokens, 100);
  EXPECT_EQ(s.usage->output_tokens, 9);
  // Only the two Bash calls become executions; the Read call is ignored, and the second result for
  // tu3 does not add a third.
  ASSERT_EQ(s.commandExecutions.size(), 2u);
  EXPECT_EQ(s.commandExecutions[0].command, "npm test");
  // Text blocks and plain strings of the result are joined, each ending in a newline, and the
  // image block is dropped.
  EXPECT_EQ(s.commandExecutions[0].output, "a\nb\n");
  // A result without an error flag, or with false, reads as exit 0 "completed"; is_error true
  // reads as exit 1 "failed".
  EXPECT_EQ(s.commandExecutions[0].exitCode, 0);
  EXPECT_EQ(s.commandExecutions[0].status, "completed");
  EXPECT_EQ(s.commandExecutions[1].exitCode, 1);
  EXPECT_EQ(s.commandExecutions[1].status, "failed");
  // The marker is taken up to the first whitespace, so " boom" is not part of it.
  EXPECT_THAT(s.commandExecutions[1].evidenceMarkers, ElementsAre("TRELVO_CHECK:k:FAIL_REPRODUCED"));
  // Two system, three assistant, four tool results and the rate-limit event make 10.
  EXPECT_EQ(s.events.size(), 10u);
  EXPECT_EQ(s.finalMessage, "");
  EXPECT_EQ(s.costUsd, std::nullopt);
  EXPECT_EQ(s.failureMessage, std::nullopt);
}

TEST(ClaudeEvents, ResultEventGivesMessageCostUsageAndFailures) {
  auto ok = parseClaudeEvents(lines({
      Json{{"type", "assistant"},
           {"message", {{"content", Json::array()}, {"usage", {{"input_tokens", 100}}}}}},
      Json{{"type", "assistant"},
           {"message", {{"content", Json::array()}, {"usage", {{"input_tokens", 50}}}}}},
  }));
  // Messages without an id cannot be matched, so 100 and 50 are both counted.
  EXPECT_EQ(ok.usage->input_tokens, 150);  // messages without an id each count

  auto withResult = parseClaudeEvents(lines({
      assistant("m", Json::array(), Json{{"input_tokens", 1}, {"output_tokens", 1}}),
      Json{{"type", "result"},
           {"subtype", "success"},
           {"result", "{\"ok\":true}"},
           {"total_cost_usd", 0.125},
           {"usage", {{"input_tokens", 20}, {"cache_read_input_tokens", 300}, {"output_tokens", 40}}}},
  }));
  // The result event's usage replaces the summed messages: input 20 + 300 cached = 320 and output
  // 40, not 41.
  EXPECT_EQ(withResult.finalMessage, "{\"ok\":true}");
  EXPECT_EQ(withResult.costUsd, 0.125);
  EXPECT_EQ(withResult.usage->input_tokens, 320);
  EXPECT_EQ(withResult.usage->cached_input_tokens, 300);
  EXPECT_EQ(withResult.usage->output_tokens, 40);
  EXPECT_EQ(withResult.failureMessage, std::nullopt);

  // Counters round half up; a negative one reads as 0 and a huge one is limited.
  auto odd = parseClaudeEvents(lines({Json{
      {"type", "result"},
      {"subtype", "success"},
      {"usage", {{"input_tokens", 2.5}, {"cache_creation_input_tokens", -7}, {"output_tokens", 1e300}}}}}));
  // 2.5 rounds to 3 and -7 reads as 0, so input is 3 + 0; 1e300 output is held at MAX_SAFE_WHOLE.
  EXPECT_EQ(odd.usage->input_tokens, 3);
  EXPECT_EQ(odd.usage->output_tokens, json::MAX_SAFE_WHOLE);

  // An empty stream gives no usage at all, not a usage of zero.
  auto none = parseClaudeEvents("");
  EXPECT_EQ(none.usage, std::nullopt);
  EXPECT_TRUE(none.events.empty());

  struct Row {
    Json result;
    std::optional<std::string> failure;
  };
  // The failure text comes from the result when is_error is set, then from an "error" member, then
  // from a subtype other than "success", and otherwise falls back to a fixed phrase; a successful,
  // non-error result has none.
  const Row rows[] = {
      {{{"type", "result"},
        {"subtype", "success"},
        {"is_error", true},
        {"result", "API Error: 401 invalid x-api-key"}},
       "API Error: 401 invalid x-api-key"},
      {{{"type", "result"}, {"subtype", "error_max_turns"}, {"error", "too many turns"}}, "too many turns"},
      {{{"type", "result"}, {"subtype", "error_during_execution"}}, "error_during_execution"},
      {{{"type", "result"}, {"is_error", true}}, "Claude Code turn failed"},
      {{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "fine"}}, std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(parseClaudeEvents(json::dumpCompact(row.result)).failureMessage, row.failure) << row.result;
}

TEST(ClaudeClassify, Table) {
  // Each text maps to the failure kind the classifier should pick; empty text has no kind, and
  // text matching no known kind is "other".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"Credit balance is too low", "usage_limit"},
      {"Claude AI usage limit reached|1760000000", "usage_limit"},
      {"Invalid API key · Please run /login", "auth"},
      {"API Error: 401 {\"type\":\"authentication_error\"}", "auth"},
      {"API Error: 404 model: claude-nope not found", "model_unavailable"},
      {R"(API Error: 404 {"type":"error","error":{"type":"not_found_error","message":"model: claude-nope"}})",
       "model_unavailable"},
      {"There's an issue with the selected model (claude-nope). It may not exist or you may not have access "
       "to it.",
       "model_unavailable"},
      {"API Error: 429 rate_limit_error", "rate_limit"},
      {"Permission denied", "permissions"},
      {"error: unknown option '--foo'", "cli_invocation"},
      {"Usage: claude [options] [command] [prompt]", "cli_invocation"},
      {"Something else broke", "other"},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(classifyClaudeFailure(text), kind) << text;
}

// The fake logs each call's argv, stdin and cwd to the log file, which the tests read back.
class ClaudeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    scenario = dir.path() + "/scenario.json";
    log = dir.path() + "/calls.jsonl";
    setenv("FAKE_CLAUDE_SCENARIO", scenario.c_str(), 1);
    setenv("FAKE_CLAUDE_LOG", log.c_str(), 1);
    unsetenv("FAKE_CLAUDE_COUNTER");
  }
  // Written as a bare array of turns, one per call of the fake.
  void script(const Json& turns) { testing::writeText(scenario, json::dumpFile(turns)); }
  files::TempDir dir{"vantle-claude-test-"};
  std::string scenario, log;
  const std::string fake = testing::fixture("fake-claude");
};

TEST_F(ClaudeRun, WholeTurnFillsTheResult) {
  script(Json::array({{{"events", Json::array({Json{{"type", "system"}, {"session_id", "s-7"}},
                                               assistant("m1",
                                                         Json::array({Json{{"type", "tool_use"},
                                                                           {"id", "t"},
                                                                           {"name", "Bash"},
                                                                           {"input", {{"command", "ls"}}}}}),
                                                         Json{{"input_tokens", 4}, {"output_tokens", 2}}),
                                               toolResult("t", "out"),
                                               Json{{"type", "result"},
                                                    {"subtype", "success"},
                                                    {"result", "{}"},
                                                    {"total_cost_usd", 0.5},
                                                    {"session_id", "s-7"}}})},
                       {"stderr", "note\n"}}}));
  // The working folder given in the request reaches the fake as its cwd, checked from the log
  // below.
  auto r = runClaude(fake, baseRequest(dir.path()));
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.threadId, "s-7");
  EXPECT_EQ(r.finalMessage, "{}");
  // System, assistant, tool result and result events: 4.
  EXPECT_EQ(r.events.size(), 4u);
  ASSERT_EQ(r.commandExecutions.size(), 1u);
  EXPECT_EQ(r.commandExecutions[0].command, "ls");
  EXPECT_EQ(r.usage->input_tokens, 4);
  EXPECT_EQ(r.failureMessage, std::nullopt);
  EXPECT_EQ(r.failureKind, "other");  // stderr is classified when the stream reports no failure
  EXPECT_EQ(r.stderrText, "note\n");
  EXPECT_FALSE(r.stdoutText.empty());
  EXPECT_GE(r.durationMs, 0);
  EXPECT_EQ(r.costUsd, 0.5);
  // Without a cost before this turn, the thread total equals the turn's own cost.
  EXPECT_EQ(r.threadCostTotal, 0.5);
  EXPECT_EQ(r.command.front(), fake);
  EXPECT_EQ(r.command.back(), "Plan it");
  auto call = json::parse(files::readFile(log).value_or("{}"));
  // With the prompt in argv, nothing is sent on standard input.
  EXPECT_EQ(call["stdin"], "");
  EXPECT_EQ(call["cwd"], dir.path());
}

// A prompt longer than one argument may be (128 KiB on Linux) reaches the CLI on its standard input.
TEST_F(ClaudeRun, APromptTooLongForOneArgumentGoesToStandardInput) {
  script(Json::array(
      {{{"events", Json::array({Json{{"type", "result"}, {"subtype", "success"}, {"result", "{}"}}})}}}));
  auto request = baseRequest(dir.path());
  // 200 KiB is past the 128 KiB argument limit, so the arguments end at "--" and the prompt is
  // sent on stdin instead.
  request.prompt = std::string(200 * 1024, 'p');
  EXPECT_EQ(buildClaudeArgs(request).back(), "--");
  auto r = runClaude(fake, request);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.finalMessage, "{}");
  auto call = json::parse(files::readFile(log).value_or("{}"));
  EXPECT_EQ(call["stdin"], request.prompt);
  EXPECT_EQ(call["argv"].back(), "--");
}

TEST_F(ClaudeRun, ResumedTurnRecordsItsOwnCost) {
  // The first turn reports the session it was asked to resume; the second reports a different one.
  script(Json::array({{{"events", Json::array({Json{{"type", "result"},
                                                    {"subtype", "success"},
                                                    {"result", "{}"},
                                                    {"total_cost_usd", 0.75},
                                                    {"session_id", "${RESUMED}"}}})}},
                      {{"events", Json::array({Json{{"type", "result"},
                                                    {"subtype", "success"},
                                                    {"result", "{}"},
                                                    {"session_id", "other-session"}}})}}}));
  auto req = baseRequest(dir.path());
  req.threadId = "s-1";
  req.threadCostBefore = 0.5;
  auto r = runClaude(fake, req);
  EXPECT_EQ(r.threadId, "s-1");
  // The reported total of 0.75 is the thread's running cost; subtracting threadCostBefore of 0.5
  // leaves 0.25 for this turn.
  EXPECT_DOUBLE_EQ(*r.costUsd, 0.25);
  EXPECT_DOUBLE_EQ(*r.threadCostTotal, 0.75);
  // A reply from a session other than the requested one throws rather than returning a result.
  try {
    runClaude(fake, req);
    FAIL() << "expected the integrity error";
  } catch (const Error& e) {
    EXPECT_STREQ(
        e.what(),
        "Claude resume integrity failure: requested session s-1 but Claude started other-session. Refusing "
        "to continue.");
  }
}

TEST_F(ClaudeRun, FailuresSignalsAndMissingCli) {
  // One turn per call: an error result with exit 1, a stream cut by signal 9 after naming its
  // session, and an unknown-option message on stderr alone.
  script(Json::array({{{"events", Json::array({Json{{"type", "result"},
                                                    {"subtype", "success"},
                                                    {"is_error", true},
                                                    {"result", "API Error: 429 Too Many Requests"}}})},
                       {"exitCode", 1}},
                      {{"stdout", "{\"type\":\"system\",\"session_id\":\"s-x\"}\n"}, {"signal", 9}},
                      {{"stderr", "error: unknown option '--bogus'\n"}, {"exitCode", 1}}}));
  auto limited = runClaude(fake, baseRequest(dir.path()));
  EXPECT_EQ(limited.exitCode, 1);
  EXPECT_EQ(limited.failureMessage, "API Error: 429 Too Many Requests");
  EXPECT_EQ(limited.failureKind, "rate_limit");
  // The failed result's text also stays as the final message.
  EXPECT_EQ(limited.finalMessage, "API Error: 429 Too Many Requests");

  auto killed = runClaude(fake, baseRequest(dir.path()));
  // A turn killed by a signal still reports exit 1 and keeps the session id it printed before
  // dying.
  EXPECT_EQ(killed.exitCode, 1);
  EXPECT_EQ(killed.threadId, "s-x");

  auto invocation = runClaude(fake, baseRequest(dir.path()));
  EXPECT_EQ(invocation.failureKind, "cli_invocation");

  // A CLI path that does not exist throws instead of returning a failed result.
  EXPECT_THROW(runClaude(dir.path() + "/no-claude", baseRequest(dir.path())), Error);
}

}  // namespace
}  // namespace vantle::agent
