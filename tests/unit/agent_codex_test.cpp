// The Codex adapter against the scriptable fake CLI (tests/fixtures/fake-codex): arguments, the event
// stream, every field of the result, failures, thread integrity and thread usage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "../support/support.h"
#include "agent/codex.h"
#include "agent/provider.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"

namespace vantle::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A private temp folder (TMPDIR points into it, so the adapter's own "trelvo-*" folders land there
// and can be counted), a project folder and a scenario for the fake CLI.
class CodexTest : public ::testing::Test {
 protected:
  // Gives each test its own TMPDIR inside the root folder, and points the fake CLI at this test's
  // scenario and call log through the environment. FAKE_CODEX_COUNTER is unset so that no value
  // from an earlier test reaches the fake.
  void SetUp() override {
    tmpRoot = root.path() + "/tmp";
    project = root.path() + "/project";
    files::ensureDir(tmpRoot);
    files::ensureDir(project);
    scenario = root.path() + "/scenario.json";
    log = root.path() + "/calls.jsonl";
    // An unset TMPDIR is saved as an empty string, and TearDown then unsets the variable again.
    oldTmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", tmpRoot.c_str(), 1);
    setenv("FAKE_CODEX_SCENARIO", scenario.c_str(), 1);
    setenv("FAKE_CODEX_LOG", log.c_str(), 1);
    unsetenv("FAKE_CODEX_COUNTER");
  }
  // Only TMPDIR is put back here; the FAKE_CODEX_* variables stay as SetUp left them.
  void TearDown() override {
    if (oldTmp.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", oldTmp.c_str(), 1);
  }

  // Each element of turns scripts one run of the fake CLI, and successive runCodex calls in a test
  // take successive elements, as the multi-turn tests below rely on.
  void script(const Json& turns) { testing::writeText(scenario, json::dumpFile(Json{{"turns", turns}})); }

  // Every field that buildCodexArgs turns into a flag is filled, so the fake's logged argv and cwd
  // can be checked against these values.
  ProviderRequest request() const {
    ProviderRequest r;
    r.cwd = project;
    r.prompt = "Do the stage";
    r.model = "gpt-test";
    r.effort = "high";
    r.sandbox = "workspace-write";
    r.approvalPolicy = "never";
    return r;
  }

  // The fake appends one JSON object per run to the log. A log that was never written reads as an
  // empty string, so a run that never reached the fake gives an empty vector.
  std::vector<Json> calls() const {
    std::vector<Json> out;
    for (const auto& line : vantle::text::splitLines(files::readFile(log).value_or("")))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }

  // Holds only when the adapter removed its own "trelvo-*" folder, which is created under TMPDIR.
  bool tmpEmpty() const { return fs::is_empty(tmpRoot); }

  // Declared before the strings and the fixture path; SetUp builds every path from root.path().
  files::TempDir root{"vantle-codex-test-"};
  std::string tmpRoot, project, scenario, log, oldTmp;
  const std::string fake = testing::fixture("fake-codex");
};

// Every option comes before "resume", and "--" comes before the thread id and the prompt. That way
// a prompt that starts with "--" is read as a positional argument, not as a flag.
TEST(CodexArgs, FullTurnPutsEveryOptionBeforeResume) {
  ProviderRequest r;
  r.cwd = "/tmp/project";
  r.prompt = "--prompt that looks like an option";
  r.model = "m1";
  r.effort = "xhigh";
  r.sandbox = "workspace-write";
  r.approvalPolicy = "never";
  r.outputSchema = "/s/stage.schema.json";
  r.threadId = "th-1";
  EXPECT_THAT(buildCodexArgs(r, "/tmp/x/last-message.txt"),
              ElementsAre("exec", "--json", "--color", "never", "--model", "m1", "--config",
                          "model_reasoning_effort=\"xhigh\"", "--config", "approval_policy=\"never\"",
                          "--sandbox", "workspace-write", "-C", "/tmp/project", "--output-schema",
                          "/s/stage.schema.json", "--output-last-message", "/tmp/x/last-message.txt",
                          "resume", "--", "th-1", "--prompt that looks like an option"));
}

// There is no thread id, so no "resume", and no schema, so no --output-schema. The two boolean
// flags follow -C. approvalPolicy is never set, yet approval_policy="never" still appears.
TEST(CodexArgs, ProbeGetsOptionalFlagsOnlyWhenSet) {
  ProviderRequest r;
  r.cwd = "/p";
  r.prompt = "Reply OK";
  r.model = "m";
  r.effort = "low";
  r.sandbox = "read-only";
  r.skipGitRepoCheck = true;
  r.ephemeral = true;
  EXPECT_THAT(buildCodexArgs(r, "/o"),
              ElementsAre("exec", "--json", "--color", "never", "--model", "m", "--config",
                          "model_reasoning_effort=\"low\"", "--config", "approval_policy=\"never\"",
                          "--sandbox", "read-only", "-C", "/p", "--skip-git-repo-check", "--ephemeral",
                          "--output-last-message", "/o", "--", "Reply OK"));
}

TEST_F(CodexTest, SuccessfulTurnFillsEveryField) {
  // The marker line is 25 characters plus a newline, so 26 + 9974 = 10000 bytes exactly. Only the
  // last 4000 are kept, but the marker in the first line is still found, so markers are taken from
  // the whole output before it is cut.
  std::string longOutput = "TRELVO_CHECK:early-1:PASS\n" + std::string(10000 - 26, 'x');
  ASSERT_EQ(longOutput.size(), 10000u);
  script(Json::array(
      {{{"threadId", "th-A"},
        {"events", Json::array({Json{{"type", "thread.started"}, {"thread_id", "th-B"}},
                                Json{{"type", "item.completed"},
                                     {"item", {{"type", "agent_message"}, {"text", "hi"}}}}})},
        {"commands",
         Json::array({Json{{"command", "/bin/bash -lc 'make test'"}, {"output", longOutput}, {"exitCode", 0}},
                      Json{{"command", "run checks"},
                           {"output",
                            "TRELVO_CHECK:a.b_c-9:PASS\nTRELVO_CHECK:x:FAIL_REPRODUCED\n"
                            "TRELVO_CHECK:a.b_c-9:PASS\nTRELVO_CHECK:low:pass\n"
                            "TRELVO_CHECK:has blank:PASS\n"},
                           {"exitCode", nullptr},
                           {"status", "failed"}}})},
        {"usage",
         {{"input_tokens", 1200},
          {"cached_input_tokens", 200},
          {"output_tokens", 300},
          {"reasoning_output_tokens", 50}}},
        {"stderr", "Reading additional input from stdin...\n"},
        {"lastMessage", "{\"status\":\"completed\"}"}}}));
  auto r = runCodex(fake, request());

  EXPECT_EQ(r.exitCode, 0);
  // The fake emits the scenario's threadId before the scripted events, so th-A precedes the
  // scripted th-B.
  EXPECT_EQ(r.threadId, "th-A");  // the first thread.started wins
  EXPECT_EQ(r.finalMessage, "{\"status\":\"completed\"}");
  ASSERT_EQ(r.events.size(), 7u);  // thread.started x2, turn.started, message, 2 commands, turn.completed
  EXPECT_EQ(r.events[1]["type"], "turn.started");
  EXPECT_EQ(r.events[2]["thread_id"], "th-B");
  EXPECT_EQ(r.events[3]["item"]["text"], "hi");
  // The second command shows the marker rules. The repeated a.b_c-9 PASS is kept once, the
  // lowercase "pass" and the id containing a space are dropped, and order of first appearance is
  // kept.
  ASSERT_EQ(r.commandExecutions.size(), 2u);
  const auto& big = r.commandExecutions[0];
  EXPECT_EQ(big.command, "/bin/bash -lc 'make test'");
  EXPECT_EQ(big.exitCode, 0);
  EXPECT_EQ(big.status, "completed");
  EXPECT_EQ(big.outputLength, 10000);
  EXPECT_EQ(big.output, longOutput.substr(6000));
  EXPECT_THAT(big.evidenceMarkers, ElementsAre("TRELVO_CHECK:early-1:PASS"));
  const auto& checks = r.commandExecutions[1];
  EXPECT_EQ(checks.exitCode, std::nullopt);
  EXPECT_EQ(checks.status, "failed");
  EXPECT_THAT(checks.evidenceMarkers,
              ElementsAre("TRELVO_CHECK:a.b_c-9:PASS", "TRELVO_CHECK:x:FAIL_REPRODUCED"));
  ASSERT_TRUE(r.usage);
  EXPECT_EQ(r.usage->input_tokens, 1200);
  EXPECT_EQ(r.usage->cached_input_tokens, 200);
  EXPECT_EQ(r.usage->output_tokens, 300);
  EXPECT_EQ(
      json::dumpCompact(Json(*r.usage)),
      R"({"input_tokens":1200,"cached_input_tokens":200,"output_tokens":300,"reasoning_output_tokens":50})");
  // For a turn with no thread id and no earlier total, the thread total equals the turn's own
  // usage.
  EXPECT_EQ(json::dumpCompact(Json(*r.threadUsageTotal)), json::dumpCompact(Json(*r.usage)));
  // A failed command item leaves a failure text even though the turn exits 0.
  EXPECT_EQ(r.failureMessage, "Codex item failed");
  // The fixed text "Codex item failed" matches no specific pattern, so it classifies as "other".
  EXPECT_EQ(r.failureKind, "other");
  EXPECT_EQ(r.stderrText, "Reading additional input from stdin...\n");
  EXPECT_THAT(r.stdoutText, HasSubstr("\"thread_id\":\"th-B\""));
  EXPECT_GE(r.durationMs, 0);
  EXPECT_EQ(r.costUsd, std::nullopt);
  // 19 = the fake's path + 18 arguments: the base options, -C, --output-last-message with its
  // path, "--" and the prompt. There is no resume or schema, because request() sets neither.
  ASSERT_EQ(r.command.size(), 19u);
  EXPECT_EQ(r.command.front(), fake);
  EXPECT_EQ(r.command.back(), "Do the stage");
  EXPECT_EQ(r.command[r.command.size() - 2], "--");
  // The output-last-message path sits just before "--" and the prompt, inside a fresh trelvo-
  // folder under TMPDIR.
  const std::string lastMessage = r.command[r.command.size() - 3];
  EXPECT_THAT(lastMessage, HasSubstr(tmpRoot + "/trelvo-"));
  EXPECT_THAT(lastMessage, ::testing::EndsWith("/last-message.txt"));
  EXPECT_TRUE(tmpEmpty()) << "the temporary folder must be removed";

  // A single run of the CLI: the adapter does not retry.
  auto seen = calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["stdin"], "");  // stdin was closed at once
  EXPECT_EQ(seen[0]["cwd"], project);
}

// A prompt longer than one argument may be (128 KiB on Linux) reaches the CLI on its standard input,
// named by `-` where the prompt would stand; shorter ones stay arguments.
TEST_F(CodexTest, APromptTooLongForOneArgumentGoesToStandardInput) {
  // Two scripted turns, one for each run below. 200 KiB exceeds the 128 KiB limit for one
  // argument, while 100 KiB stays below it.
  script(Json::array({{{"threadId", "th-L"}, {"lastMessage", "{}"}}, {{"lastMessage", "{}"}}}));
  auto req = request();
  req.prompt = std::string(200 * 1024, 'p');
  auto r = runCodex(fake, req);
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.finalMessage, "{}");
  req.prompt = std::string(100 * 1024, 'q');
  ASSERT_EQ(runCodex(fake, req).exitCode, 0);
  auto log = calls();
  ASSERT_EQ(log.size(), 2u);
  // For the long prompt the last argument is "-" and all 204800 bytes arrive on stdin.
  EXPECT_EQ(log[0]["argv"].back(), "-");
  EXPECT_EQ(log[0]["stdin"].get<std::string>().size(), 200u * 1024);
  // The shorter prompt is passed as the final argument, and stdin stays empty.
  EXPECT_EQ(log[1]["argv"].back(), req.prompt);
  EXPECT_EQ(log[1]["stdin"], "");
}

// The first turn reports the thread's cumulative usage. The turn's own usage is that total less
// threadUsageBefore: 5000-3000=2000, 3000-1000=2000, 700-500=200, and in extra 90-40=50. The total
// itself stays at 5000.
TEST_F(CodexTest, ResumedTurnRecordsItsOwnTokensAndKeepsTheThreadTotal) {
  script(
      Json::array({{{"expectResume", "th-1"},
                    {"threadId", "${RESUMED}"},
                    {"usage",
                     {{"input_tokens", 5000},
                      {"cached_input_tokens", 3000},
                      {"output_tokens", 700},
                      {"reasoning_output_tokens", 90}}},
                    {"lastMessage", "{}"}},
                   {{"usage", {{"input_tokens", 100}, {"cached_input_tokens", 0}, {"output_tokens", 10}}}}}));
  auto req = request();
  req.threadId = "th-1";
  TokenUsage before;
  before.input_tokens = 3000;
  before.cached_input_tokens = 1000;
  before.output_tokens = 500;
  before.extra["reasoning_output_tokens"] = 40;
  req.threadUsageBefore = before;

  auto r = runCodex(fake, req);
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  // The result carries the requested thread, th-1.
  EXPECT_EQ(r.threadId, "th-1");
  ASSERT_TRUE(r.usage);
  EXPECT_EQ(
      json::dumpCompact(Json(*r.usage)),
      R"({"input_tokens":2000,"cached_input_tokens":2000,"output_tokens":200,"reasoning_output_tokens":50})");
  EXPECT_EQ(r.threadUsageTotal->input_tokens, 5000);
  EXPECT_THAT(r.command, ::testing::Contains("resume"));

  // A total smaller than the stored one belongs to another history: taken as it is.
  auto again = runCodex(fake, req);
  EXPECT_EQ(again.threadId, std::nullopt);  // no thread reported passes the integrity check
  EXPECT_EQ(again.usage->input_tokens, 100);
  EXPECT_EQ(again.threadUsageTotal->input_tokens, 100);
}

// The only usage is a string "9" and the run exits 1. The turn therefore has no usage of its own,
// and the resumed thread's stored total of 42 is carried into the result unchanged.
TEST_F(CodexTest, TurnWithoutUsageCarriesTheThreadTotalForward) {
  script(Json::array(
      {{{"events", Json::array({Json{{"type", "turn.completed"}, {"usage", {{"input_tokens", "9"}}}}})},
        {"exitCode", 1}}}));
  auto req = request();
  req.threadId = "th-1";
  TokenUsage before;
  before.input_tokens = 42;
  req.threadUsageBefore = before;
  auto r = runCodex(fake, req);
  EXPECT_EQ(r.usage, std::nullopt);  // input_tokens that is not a number is no usage
  ASSERT_TRUE(r.threadUsageTotal);
  EXPECT_EQ(r.threadUsageTotal->input_tokens, 42);

  req.threadId.reset();  // a new thread never inherits a total
  EXPECT_EQ(runCodex(fake, req).threadUsageTotal, std::nullopt);
}

// Resuming th-mine while the CLI reports th-other throws the exact message below instead of
// returning a result. The check after the catch shows the temp folder is still removed on that
// path.
TEST_F(CodexTest, ForeignThreadOnResumeIsRefused) {
  script(Json::array({{{"threadId", "th-other"}, {"lastMessage", "{}"}}}));
  auto req = request();
  req.threadId = "th-mine";
  try {
    runCodex(fake, req);
    FAIL() << "expected the integrity error";
  } catch (const Error& e) {
    EXPECT_STREQ(
        e.what(),
        "Codex resume integrity failure: requested thread th-mine but Codex started th-other. Refusing to "
        "continue.");
  }
  EXPECT_TRUE(tmpEmpty());
}

// A path that does not exist and a plain written file both fail to start. Each raises Error rather
// than returning a result with a nonzero exit code, and neither leaves a temp folder behind.
TEST_F(CodexTest, CliThatCannotBeStartedRaisesAndLeavesNothingBehind) {
  EXPECT_THROW(runCodex(root.path() + "/no-such-codex", request()), Error);
  testing::writeText(root.path() + "/not-executable", "#!/bin/sh\n");
  EXPECT_THROW(runCodex(root.path() + "/not-executable", request()), Error);
  EXPECT_TRUE(tmpEmpty());
}

// With no stream events there is no failure message, but the kind is still taken from stderr,
// where "401 Unauthorized" maps to "auth".
TEST_F(CodexTest, FailureOnlyOnStderrIsClassified) {
  script(Json::array({{{"stderr", "Error: unexpected status 401 Unauthorized: Missing bearer\n"},
                       {"lastMessage", ""},
                       {"exitCode", 1}}}));
  auto r = runCodex(fake, request());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.failureMessage, std::nullopt);
  EXPECT_EQ(r.failureKind, "auth");
  EXPECT_EQ(r.finalMessage, "");  // an empty last-message file
  EXPECT_EQ(r.usage, std::nullopt);
  EXPECT_EQ(r.threadId, std::nullopt);
}

// Five scripted turns, taken in order by first, second, notice, third and fourth below.
TEST_F(CodexTest, FailureMessagesFollowTheStream) {
  script(Json::array({
      // turn.failed without a message keeps the earlier error's text
      {{"events", Json::array({Json{{"type", "error"},
                                    {"message", "You\u2019ve hit your usage limit. Try again later"}},
                               Json{{"type", "turn.failed"}, {"error", Json::object()}}})},
       {"stderr", "unexpected argument"},
       {"exitCode", 1}},
      // an error event before turn.completed keeps its text: the exit code tells whether it mattered
      {{"events",
        Json::array({Json{{"type", "error"},
                          {"message", "The model gpt-x does not exist or you do not have access to it."}},
                     Json{{"type", "turn.completed"}, {"usage", {{"input_tokens", 10}}}}})},
       {"exitCode", 1}},
      {{"events",
        Json::array({Json{{"type", "error"},
                          {"message", "Reconnecting... 1/5 (stream disconnected before completion)"}},
                     Json{{"type", "turn.completed"}, {"usage", {{"input_tokens", 10}}}}})}},
      // bare error events and failed items get the fixed texts
      {{"events", Json::array({Json{{"type", "error"}}, Json{{"type", "turn.failed"}, {"message", ""}}})},
       {"exitCode", 1}},
      {{"events", Json::array({Json{{"type", "error"},
                                    {"error",
                                     "exceeded retry limit, last status: 429 Too Many "
                                     "Requests"}}})},
       {"exitCode", 1}},
  }));
  // The kind comes from the error event's message. The stderr "unexpected argument" would
  // otherwise classify as "cli_invocation", as in the classification table.
  auto first = runCodex(fake, request());
  EXPECT_EQ(first.failureMessage, "You\u2019ve hit your usage limit. Try again later");
  EXPECT_EQ(first.failureKind, "usage_limit");  // the message wins over stderr

  // Even though turn.completed follows the error, the exit code of 1 keeps the error's text as the
  // failure, classed as model_unavailable.
  auto second = runCodex(fake, request());
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.failureKind, "model_unavailable");
  // This turn exits 0 but still records the error text as its failure message.
  auto notice = runCodex(fake, request());
  EXPECT_EQ(notice.exitCode, 0);
  EXPECT_EQ(notice.failureMessage, "Reconnecting... 1/5 (stream disconnected before completion)");

  // An error event with no message, followed by a turn.failed with an empty message, falls back to
  // the fixed text "Codex error".
  auto third = runCodex(fake, request());
  EXPECT_EQ(third.failureMessage, "Codex error");

  // Here the text sits under "error" rather than "message", and "429 Too Many Requests" still
  // classifies it as rate_limit.
  auto fourth = runCodex(fake, request());
  EXPECT_EQ(fourth.failureKind, "rate_limit");
}

// A child killed by signal 9 reports exit code 1. The thread id it emitted before dying is kept,
// and the last-message file yields "".
TEST_F(CodexTest, ChildKilledBySignalGivesExitCodeOne) {
  script(Json::array({{{"threadId", "th-k"}, {"signal", 9}}}));
  auto r = runCodex(fake, request());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.threadId, "th-k");
  EXPECT_EQ(r.finalMessage, "");
}

// Three scripted turns: unparseable output, more than a megabyte of non-JSON lines, and no output
// at all.
TEST_F(CodexTest, BadOutputGivesANormalResult) {
  std::string manyLines;
  for (int i = 0; i < 20000; ++i) manyLines += "not json at all, line " + std::to_string(i) + "\n";
  script(Json::array({
      {{"events", Json::array({"garbage {", "{\"type\":\"thread.started\",\"thread_id\":\"th-g\"}", "[1,2",
                               "\"just a string\""})},
       {"stdout", "\xff\xfe broken bytes\n{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":5"}},
      {{"stdoutRepeat", Json::array({manyLines, 3})}, {"lastMessage", "ok"}},
      {{"silent", true}},
  }));
  // Lines that are not valid JSON are skipped, including invalid UTF-8 and the final unterminated
  // turn.completed. Valid JSON lines are kept as events even when they are not objects, such as a
  // bare string.
  auto garbage = runCodex(fake, request());
  EXPECT_EQ(garbage.exitCode, 0);
  EXPECT_EQ(garbage.threadId, "th-g");
  EXPECT_EQ(garbage.usage, std::nullopt);  // the half line at the end is skipped
  ASSERT_EQ(garbage.events.size(), 3u);
  EXPECT_EQ(garbage.events[2], "just a string");

  // 20000 lines of 24 to 28 bytes, repeated three times, come to more than 1.5 MB. The whole
  // stdout is kept even though no line parses.
  auto huge = runCodex(fake, request());
  EXPECT_GT(huge.stdoutText.size(), 1500u * 1000);
  EXPECT_EQ(huge.events.size(), 1u);  // turn.started only
  EXPECT_EQ(huge.finalMessage, "ok");

  // A run with no output is an ordinary success: no events, no failure kind.
  auto silent = runCodex(fake, request());
  EXPECT_EQ(silent.exitCode, 0);
  EXPECT_EQ(silent.stdoutText, "");
  EXPECT_TRUE(silent.events.empty());
  EXPECT_EQ(silent.failureKind, std::nullopt);
  EXPECT_TRUE(tmpEmpty());
}

// A nullopt kind means the classifier returns no kind at all for that text.
struct ClassifyCase {
  const char* text;
  std::optional<std::string> kind;
};

// Empty or whitespace-only text gives no kind, and any other text with no known pattern gives
// "other". "Quota exceeded (429)" classes as usage_limit although it contains 429, while a
// retry-limit text with 429 is rate_limit.
TEST(CodexClassify, Table) {
  const ClassifyCase cases[] = {
      {"", std::nullopt},
      {"  \n\t", std::nullopt},
      {"429 Too Many Requests", "rate_limit"},
      {"exceeded retry limit, last status: 429 Too Many Requests", "rate_limit"},
      {"model_reasoning_effort xhigh is not supported", "effort_unavailable"},
      {"Reasoning effort 'max' is invalid for this model", "effort_unavailable"},
      {"The model does not exist or you do not have access to it", "model_unavailable"},
      {"The model `gpt-9` does not exist or you do not have access to it.", "model_unavailable"},
      {"unknown model gpt-x", "model_unavailable"},
      {"Not inside a trusted directory and --skip-git-repo-check was not specified.", "workspace_untrusted"},
      {"error: unexpected argument '--foo' found", "cli_invocation"},
      {"Usage: codex exec [OPTIONS] [PROMPT]\n\nFor more information, try '--help'.", "cli_invocation"},
      {"You've hit your usage limit", "usage_limit"},
      {"You\u2019ve hit your usage limit. Upgrade to Pro or try again at 3:05 PM.", "usage_limit"},
      {"Quota exceeded (429)", "usage_limit"},
      {"unexpected status 401 Unauthorized", "auth"},
      {"Not logged in. Run codex login", "auth"},
      {"Reconnecting... 1/5 (stream disconnected before completion)", "other"},
      {"Segmentation fault", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyCodexFailure(c.text), c.kind) << c.text;
}

// Only usage_limit and auth are global blockers, and the provider and Codex forms agree on them.
// "permissions" is a non-task failure for a provider in general but not for Codex. Both "other"
// and the empty kind are task failures.
TEST(ProviderPredicates, Table) {
  struct Row {
    const char* kind;
    bool global, nonTask, nonTaskCodex;
  };
  const Row rows[] = {
      {"usage_limit", true, true, true},
      {"auth", true, true, true},
      {"effort_unavailable", false, true, true},
      {"model_unavailable", false, true, true},
      {"rate_limit", false, true, true},
      {"workspace_untrusted", false, true, true},
      {"cli_invocation", false, true, true},
      {"permissions", false, true, false},
      {"other", false, false, false},
      {"", false, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(isGlobalProviderBlocker(r.kind), r.global) << r.kind;
    EXPECT_EQ(isGlobalCodexBlocker(r.kind), r.global) << r.kind;
    EXPECT_EQ(isNonTaskProviderFailure(r.kind), r.nonTask) << r.kind;
    EXPECT_EQ(isNonTaskCodexFailure(r.kind), r.nonTaskCodex) << r.kind;
  }
  // A missing kind is neither a global blocker nor a non-task failure.
  EXPECT_FALSE(isGlobalProviderBlocker(std::optional<std::string>()));
  EXPECT_FALSE(isNonTaskProviderFailure(std::optional<std::string>()));
}

// The label falls back from shortLabel, to label, to the provider id, and finally to "Provider"
// once the id is empty too.
TEST(ProviderLabel, FallsBackThroughTheCatalogueEntry) {
  config::Config c;
  c.provider = "codex";
  c.providerSpec.shortLabel = "Codex";
  c.providerSpec.label = "OpenAI Codex CLI";
  EXPECT_EQ(providerLabel(c), "Codex");
  c.providerSpec.shortLabel.reset();
  EXPECT_EQ(providerLabel(c), "OpenAI Codex CLI");
  c.providerSpec.label = "";
  EXPECT_EQ(providerLabel(c), "codex");
  c.provider = "";
  EXPECT_EQ(providerLabel(c), "Provider");
}

// With providerBinary empty, the codex provider runs codexBinary. The claude provider runs
// providerBinary against its own fake and scenario, and its session_id and result appear as
// threadId and finalMessage.
TEST_F(CodexTest, RunProviderDispatchesOnTheProvider) {
  script(Json::array({{{"threadId", "th-d"}, {"lastMessage", "done"}}}));
  config::Config c;
  c.provider = "codex";
  c.providerBinary = "";
  c.codexBinary = fake;
  auto r = runProvider(c, request());
  EXPECT_EQ(r.threadId, "th-d");
  EXPECT_EQ(r.command.front(), fake);

  c.provider = "claude";
  c.providerBinary = testing::fixture("fake-claude");
  const std::string claudeScenario = root.path() + "/claude.json";
  testing::writeText(
      claudeScenario,
      R"([{"events":[{"type":"result","subtype":"success","result":"hi","session_id":"s-1"}]}])");
  setenv("FAKE_CLAUDE_SCENARIO", claudeScenario.c_str(), 1);
  auto claude = runProvider(c, request());
  EXPECT_EQ(claude.exitCode, 0) << claude.stderrText;
  EXPECT_EQ(claude.threadId, "s-1");
  EXPECT_EQ(claude.finalMessage, "hi");
}

// Unset optionals serialize as JSON null, as with the command's exitCode and failureKind. Parsing
// the JSON back and serializing again gives identical text.
TEST(ProviderRecords, ResultRoundTripsThroughJson) {
  ProviderResult r;
  r.exitCode = 1;
  r.threadId = "t";
  r.commandExecutions.push_back(makeCommandExecution("c", std::nullopt, "", "TRELVO_CHECK:a:PASS"));
  TokenUsage u;
  u.input_tokens = 3;
  r.usage = u;
  r.costUsd = 0.25;
  Json j = r;
  EXPECT_EQ(j["commandExecutions"][0]["exitCode"], nullptr);
  EXPECT_EQ(j["failureKind"], nullptr);
  auto back = j.get<ProviderResult>();
  EXPECT_EQ(json::dumpCompact(Json(back)), json::dumpCompact(j));
}

// Numbers read from stream events and saved records: counters round half up and never go below 0,
// exit codes keep their sign, and nothing overflows into an undefined cast.
TEST(ProviderRecords, NumbersAreRoundedAndLimited) {
  constexpr int64_t MAX = json::MAX_SAFE_WHOLE;
  struct Row {
    const char* value;
    int64_t count;                       // a token counter
    std::optional<int64_t> commandExit;  // a saved command's exit code
    int resultExit;                      // a saved turn's exit code
    std::optional<int64_t> codexExit;    // a command item's exit_code in the Codex stream
  };
  // For example, "2.5" rounds up to 3 as a counter or a saved exit code, but comes out as 2 from
  // the stream. "-3" clamps to 0 only as a counter. "1e300" clamps to MAX_SAFE_WHOLE, except a
  // saved turn's exit, which stops at 255. Strings, booleans and null give 0 or nullopt.
  const Row rows[] = {
      {"42", 42, 42, 42, 42},
      {"2.5", 3, 3, 3, 2},
      {"2.4", 2, 2, 2, 2},
      {"-3", 0, -3, -3, -3},
      {"-0.4", 0, 0, 0, 0},
      {"1e300", MAX, MAX, 255, MAX},
      {"-1e300", 0, -MAX, -255, -MAX},
      {"\"7\"", 0, std::nullopt, 0, std::nullopt},
      {"true", 0, std::nullopt, 0, std::nullopt},
      {"null", 0, std::nullopt, 0, std::nullopt},
  };
  for (const auto& row : rows) {
    const Json value = json::parse(row.value);
    const Json counters = {{"input_tokens", value}};
    const Json saved = {{"exitCode", value}};
    EXPECT_EQ(counters.get<TokenUsage>().input_tokens, row.count) << row.value;
    EXPECT_EQ(tokenCount(counters, "input_tokens"), row.count) << row.value;
    EXPECT_EQ(saved.get<CommandExecution>().exitCode, row.commandExit) << row.value;
    EXPECT_EQ(saved.get<ProviderResult>().exitCode, row.resultExit) << row.value;
    Json item = {{"type", "command_execution"}, {"command", "true"}, {"status", "completed"}};
    item["exit_code"] = value;
    const Json event = {{"type", "item.completed"}, {"item", item}};
    auto stream = parseCodexEvents(json::dumpCompact(event));
    ASSERT_EQ(stream.commandExecutions.size(), 1u);
    EXPECT_EQ(stream.commandExecutions[0].exitCode, row.codexExit) << row.value;
  }
  // Durations and output lengths round half up as well (1.5 to 2, 9.5 to 10), and a missing
  // duration reads as 0.
  EXPECT_EQ(Json::parse(R"({"durationMs": 1.5})").get<ProviderResult>().durationMs, 2);
  EXPECT_EQ(Json::parse(R"({"outputLength": 9.5})").get<CommandExecution>().outputLength, 10);
  EXPECT_EQ(Json::object().get<ProviderResult>().durationMs, 0);

  // An extra counter of a thread total less its earlier total; a negative difference leaves the total.
  auto total = Json{{"input_tokens", 10}, {"reasoning_output_tokens", 7.5}, {"other", 3}}.get<TokenUsage>();
  auto before = Json{{"input_tokens", 4}, {"reasoning_output_tokens", 2}, {"other", 5}}.get<TokenUsage>();
  // input_tokens is 10-4=6 and reasoning_output_tokens is 7.5-2, rounded to 6. "other" would be
  // 3-5, which is negative, so the total's 3 is kept.
  auto turn = subtractUsage(total, before);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->input_tokens, 6);
  EXPECT_EQ(turn->extra, (Json{{"reasoning_output_tokens", 6}, {"other", 3}}));
}

}  // namespace
}  // namespace vantle::agent
