// A turn watched while it runs: activity lines for the agent's commands (Codex command items, Claude
// Code Bash calls) delivered as the stream arrives and leaving the result untouched, and the idle
// limit that stops a silent CLI with every process it started, keeping what it reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../support/support.h"
#include "agent/claude.h"
#include "agent/codex.h"
#include "agent/provider.h"
#include "base/files.h"
#include "base/json.h"
#include "base/patterns.h"
#include "base/text.h"
#include "base/time.h"
#include "config/config.h"

namespace vantle::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each row pairs a CommandActivity with the exact line activityLine prints; going by the rows, its
// fields are whether the command ended, the command, the exit code, whether it failed, and the
// duration in milliseconds. An unended command shows "$", an ended one "✓" or "✗" by the failed
// flag, and exit code and duration appear only when present; 4200 ms reads "4.2 s" and 1250 ms
// reads "1.3 s", so the tenth rounds half up.
TEST(ActivityLine, Table) {
  struct Case {
    CommandActivity activity;
    std::string line;
  };
  // 300 characters is over the 160-unit cap, so the expected line keeps 159 of them and adds the
  // ellipsis, 160 in all.
  const std::string longWord(300, 'x');
  // A "-lc" wrapper around one quoted script is unwrapped, undoing '\'' and backslash escapes, but
  // a command with anything after the closing quote, or a quote that never closes, shows as
  // written; a multi-line command stops at its first newline with an ellipsis, control characters
  // are dropped or become one space, and an invalid byte becomes U+FFFD.
  const std::vector<Case> cases = {
      {{false, "npm test", {}, false, {}}, "  · $ npm test"},
      {{true, "npm test", 0, false, 4200}, "  · ✓ npm test · exit 0 · 4.2 s"},
      {{true, "pytest -q", 2, true, 1250}, "  · ✗ pytest -q · exit 2 · 1.3 s"},
      {{true, "make", std::nullopt, true, std::nullopt}, "  · ✗ make"},
      // Codex wraps commands in a shell call; the line shows the script.
      {{false, "/bin/bash -lc 'npm test'", {}, false, {}}, "  · $ npm test"},
      {{false, "bash -lc 'echo '\\''hi'\\'''", {}, false, {}}, "  · $ echo 'hi'"},
      {{false, "bash -lc \"echo \\\"x\\\" \\$HOME\"", {}, false, {}}, "  · $ echo \"x\" $HOME"},
      {{false, "bash -lc 'a' && b", {}, false, {}}, "  · $ bash -lc 'a' && b"},
      {{false, "bash -lc 'unclosed", {}, false, {}}, "  · $ bash -lc 'unclosed"},
      // One line, no control characters.
      {{false, "cat <<EOF\nsecret\nEOF", {}, false, {}}, "  · $ cat <<EOF…"},
      {{false, "echo \x1b[31mred\x07\r\tdone", {}, false, {}}, "  · $ echo [31mred done"},
      {{false, "printf '\xff'", {}, false, {}}, "  · $ printf '\xef\xbf\xbd'"},
      {{false, longWord, {}, false, {}}, "  · $ " + longWord.substr(0, 159) + "…"},
  };
  // Streaming the command into the failure output names the row that differs.
  for (const auto& c : cases) EXPECT_EQ(activityLine(c.activity), c.line) << c.activity.command;
}

// Units of two bytes, four bytes (two UTF-16 units) and a mix, repeated past the cap: the cut must
// fall between characters, so sanitizing the shown text changes nothing. With the emoji, 159 units
// would split a pair, so the line can stop at 158 plus the ellipsis, hence the range 159 to 160.
TEST(ActivityLine, LongCommandsAreCutByCharactersNeverInsideOne) {
  for (const std::string& unit : {std::string("é"), std::string("😀"), std::string("a€")}) {
    std::string command;
    for (int i = 0; i < 200; ++i) command += unit;
    const std::string line = activityLine({false, command, {}, false, {}});
    // The fixed prefix is removed so only the command text and its ellipsis are measured.
    const std::string shown = line.substr(std::string("  · $ ").size());
    EXPECT_EQ(text::sanitizeUtf8(shown), shown) << unit;
    EXPECT_LE(text::utf16Length(shown), 160u) << unit;
    EXPECT_GE(text::utf16Length(shown), 159u) << unit;
    EXPECT_TRUE(text::endsWith(shown, "…")) << unit;
  }
}

// The default is 20 minutes, 1,200,000 ms. Fractions convert exactly (0.02 → 1200, 1.5 → 90000), 0
// means no limit, and 1e-9 minutes (0.00006 ms) gives 1, so a positive setting never rounds down
// to "off".
TEST(TurnIdleLimit, MinutesWithFractionsAndZeroForOff) {
  config::Config c;
  EXPECT_EQ(turnIdleLimitMs(c), 20 * 60000);
  for (auto [minutes, ms] : {std::pair{0.02, int64_t{1200}}, std::pair{1.5, int64_t{90000}},
                             std::pair{0.0, int64_t{0}}, std::pair{1e-9, int64_t{1}}}) {
    c.turnIdleMinutes = minutes;
    EXPECT_EQ(turnIdleLimitMs(c), ms) << minutes;
  }
  // An enormous setting must still come out as a large positive limit, above 2^40 ms, and not
  // wrap.
  c.turnIdleMinutes = 1e300;
  EXPECT_GT(turnIdleLimitMs(c), int64_t{1} << 40);
}

// Polls every 20 ms until done() holds or the timeout passes; a process stopped by the adapter may
// take a moment to disappear from /proc.
bool eventually(const std::function<bool()>& done, int64_t timeoutMs = 30000) {
  const int64_t deadline = timeutil::nowMillis() + timeoutMs;
  while (!done()) {
    if (timeutil::nowMillis() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Durations differ from run to run: "· 0.3 s" reads "· N s".
std::string withoutDuration(const std::string& line) {
  // Only a trailing " · <digits>.<digit> s" is replaced, so "· exit 0" stays and a line without a
  // duration, such as an ended "ls" with no start, is unchanged.
  static const auto re = patterns::cs(" · [0-9]+\\.[0-9] s$");
  std::string out = line;
  RE2::Replace(&out, *re, " · N s");
  return out;
}

// Both adapters against their fake CLIs, with the fake's scenario in a private folder.
class WatchedTurn : public ::testing::Test {
 protected:
  // Both fakes read the one scenario file. The counter and log variables are cleared so values set
  // by another test in this process do not carry over, and TMPDIR points at a private folder so
  // the silent-CLI test can check that nothing is left in it.
  void SetUp() override {
    project = root.path() + "/project";
    files::ensureDir(project);
    files::ensureDir(root.path() + "/tmp");
    scenario = root.path() + "/scenario.json";
    for (const char* name : {"FAKE_CODEX_SCENARIO", "FAKE_CLAUDE_SCENARIO"})
      setenv(name, scenario.c_str(), 1);
    for (const char* name :
         {"FAKE_CODEX_COUNTER", "FAKE_CLAUDE_COUNTER", "FAKE_CODEX_LOG", "FAKE_CLAUDE_LOG"})
      unsetenv(name);
    setenv("TMPDIR", (root.path() + "/tmp").c_str(), 1);
  }
  // Unset so later tests do not write temporary files into a folder that is about to be removed.
  void TearDown() override { unsetenv("TMPDIR"); }

  void script(const Json& turns) {
    // The .count file beside the scenario is removed before the new turns are written, so each
    // script starts from a clean state.
    files::removeAll(scenario + ".count");
    testing::writeText(scenario, json::dumpFile(Json{{"turns", turns}}));
  }
  ProviderRequest request() const {
    ProviderRequest r;
    r.cwd = project;
    r.prompt = "Do the stage";
    r.model = "m";
    r.effort = "medium";
    r.sandbox = "workspace-write";
    return r;
  }
  // Gate files sit in the test's temporary root; a scenario's "waitBefore" names these paths.
  std::string gate(const std::string& name) const { return root.path() + "/" + name; }

  // Watches a turn: every activity's line, and the gates the fake waits on opened by the activity
  // itself, so the turn can only go on if its activity arrives while it runs.
  TurnWatch watching(std::vector<std::string>& lines, std::map<std::string, std::string> gates) const {
    // The callback keeps lines by reference, so that vector must outlive the turn, and copies the
    // gate map. When the line just recorded is a gate's key, writing the empty gate file lets the
    // fake go on. The fake waits on that gate before a later event, so the turn ends early only if
    // activity is delivered while the stream is still arriving.
    TurnWatch watch;
    watch.idleLimitMs = 120000;  // a turn whose activity is held back waits on its gate; stop it then
    watch.onActivity = [&lines, gates](const CommandActivity& a) {
      lines.push_back(withoutDuration(activityLine(a)));
      if (auto it = gates.find(lines.back()); it != gates.end()) testing::writeText(it->second, "");
    };
    return watch;
  }

  files::TempDir root{"vantle-watch-"};
  std::string project;
  std::string scenario;
};

// What the watched and the unwatched turn must share.
Json recorded(const ProviderResult& r) {
  // Only what must match between a watched and a plain run is gathered; the duration differs
  // between runs and is left out.
  return {{"exitCode", r.exitCode},
          {"threadId", r.threadId ? Json(*r.threadId) : Json()},
          {"events", r.events},
          {"commandExecutions", r.commandExecutions},
          {"usage", Json(r.usage ? Json(*r.usage) : Json())},
          {"stdout", r.stdoutText},
          {"finalMessage", r.finalMessage},
          {"failureMessage", r.failureMessage ? Json(*r.failureMessage) : Json()}};
}

TEST_F(WatchedTurn, CodexCommandsShowAsTheyStartAndEndAndTheResultIsUnchanged) {
  // Builds one event of the fake's JSON line stream for a command_execution item.
  auto item = [](const std::string& type, const std::string& id, const std::string& command, Json exit,
                 const std::string& status, const std::string& output) {
    return Json{{"type", type},
                {"item",
                 {{"id", id},
                  {"type", "command_execution"},
                  {"command", command},
                  {"aggregated_output", output},
                  {"exit_code", exit},
                  {"status", status}}}};
  };
  // Events count from 0: the fake waits for gate "one" before event 1, c1's completion, and for
  // gate "two" before event 3, c2's completion. The watcher opens these on the start lines of npm
  // test and pytest, so each completion can only follow a start line that has already arrived.
  const Json turn = {
      {"threadId", "t-1"},
      {"events", Json::array({item("item.started", "c1", "bash -lc 'npm test'", nullptr, "in_progress", ""),
                              item("item.completed", "c1", "bash -lc 'npm test'", 0, "completed",
                                   "ok TRELVO_CHECK:a:PASS"),
                              item("item.started", "c2", "pytest -q", nullptr, "in_progress", ""),
                              item("item.completed", "c2", "pytest -q", 1, "failed", "1 failed"),
                              item("item.completed", "c3", "ls", 0, "completed", "")})},
      {"waitBefore", {{"1", gate("one")}, {"3", gate("two")}}},
      {"usage", {{"input_tokens", 10}, {"cached_input_tokens", 0}, {"output_tokens", 2}}},
      {"lastMessage", "{}"}};
  // The same turn runs twice, watched and then plain; by the plain run both gate files exist, so
  // it does not wait.
  script(Json::array({turn, turn}));
  const std::string fake = testing::fixture("fake-codex");

  std::vector<std::string> lines;
  auto watched = runCodex(
      fake, request(), watching(lines, {{"  · $ npm test", gate("one")}, {"  · $ pytest -q", gate("two")}}));
  ASSERT_EQ(watched.exitCode, 0) << watched.stderrText << watched.failureMessage.value_or("");
  // c3 has only a completed event, so it yields a single line with no duration; the bash wrapper
  // around npm test is unwrapped.
  EXPECT_THAT(lines, ElementsAre("  · $ npm test", "  · ✓ npm test · exit 0 · N s", "  · $ pytest -q",
                                 "  · ✗ pytest -q · exit 1 · N s", "  · ✓ ls · exit 0"));
  auto plain = runCodex(fake, request());
  // Watching must leave every recorded member of the result as an unwatched run produces it.
  EXPECT_EQ(recorded(watched), recorded(plain));
}

TEST_F(WatchedTurn, ClaudeBashCallsShowAsTheyStartAndEnd) {
  // An assistant event carrying one tool_use block; only Bash calls should become activity lines,
  // so the Read call makes none.
  auto use = [](const std::string& id, const std::string& name, const std::string& command) {
    return Json{{"type", "assistant"},
                {"session_id", "s-1"},
                {"message",
                 {{"id", "m-" + id},
                  {"content", Json::array({{{"type", "tool_use"},
                                            {"id", id},
                                            {"name", name},
                                            {"input", {{"command", command}, {"file_path", "a.py"}}}}})}}}};
  };
  auto result = [](const std::string& id, bool error) {
    return Json{
        {"type", "user"},
        {"message",
         {{"content",
           Json::array(
               {{{"type", "tool_result"}, {"tool_use_id", id}, {"is_error", error}, {"content", "out"}}})}}}};
  };
  // Event 1 is b1's result and event 5 is b2's result, each held behind the gate that the matching
  // start line opens; b2's error result shows as "✗" with exit 1.
  const Json turn = {
      {"events", Json::array({use("b1", "Bash", "npm test"), result("b1", false), use("r1", "Read", ""),
                              result("r1", false), use("b2", "Bash", "npm run lint"), result("b2", true),
                              Json{{"type", "result"}, {"subtype", "success"}, {"result", "{}"}}})},
      {"waitBefore", {{"1", gate("one")}, {"5", gate("two")}}}};
  script(Json::array({turn, turn}));
  const std::string fake = testing::fixture("fake-claude");

  std::vector<std::string> lines;
  auto watched =
      runClaude(fake, request(),
                watching(lines, {{"  · $ npm test", gate("one")}, {"  · $ npm run lint", gate("two")}}));
  ASSERT_EQ(watched.exitCode, 0) << watched.stderrText;
  EXPECT_THAT(lines, ElementsAre("  · $ npm test", "  · ✓ npm test · exit 0 · N s", "  · $ npm run lint",
                                 "  · ✗ npm run lint · exit 1 · N s"));
  auto plain = runClaude(fake, request());
  EXPECT_EQ(recorded(watched), recorded(plain));
}

// A CLI that hangs after reporting its thread and tokens: stopped once silent for the limit, with
// its helper child (in a session of its own, out of reach of a signal to the CLI's group), as a
// failed turn that says how long it was silent and keeps what was reported.
TEST_F(WatchedTurn, ASilentCliIsStoppedWithItsChildrenAndKeepsWhatItReported) {
  // The fake writes its own process id and its helper's here; both must be gone once the turn is
  // stopped.
  const std::string pids = gate("pids");
  struct Case {
    std::string cli;
    Json turn;
    std::function<ProviderResult(const TurnWatch&)> run;
  };
  // Each fake reports a thread and 1000 input and 50 output tokens, then sleeps for 600000 ms, far
  // past the 3000 ms idle limit.
  const std::vector<Case> cases = {
      {"Codex",
       {{"threadId", "t-1"},
        {"usage", {{"input_tokens", 1000}, {"cached_input_tokens", 0}, {"output_tokens", 50}}},
        {"pidFile", pids},
        {"helperOwnGroup", true},
        {"sleepMs", 600000}},
       [&](const TurnWatch& w) { return runCodex(testing::fixture("fake-codex"), request(), w); }},
      {"Claude",
       {{"events", Json::array({{{"type", "assistant"},
                                 {"session_id", "s-1"},
                                 {"message",
                                  {{"id", "m1"},
                                   {"usage", {{"input_tokens", 1000}, {"output_tokens", 50}}},
                                   {"content", Json::array()}}}}})},
        {"pidFile", pids},
        {"helperOwnGroup", true},
        {"sleepMs", 600000}},
       [&](const TurnWatch& w) { return runClaude(testing::fixture("fake-claude"), request(), w); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cli);
    files::removeAll(pids);
    script(Json::array({c.turn}));
    TurnWatch watch;
    watch.idleLimitMs = 3000;  // room for the fake CLI to start and report on a loaded machine
    const int64_t start = timeutil::nowMillis();
    auto r = c.run(watch);
    // The turn cannot be stopped before the idle limit has passed.
    EXPECT_GE(timeutil::nowMillis() - start, 3000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.failureKind, "other");
    ASSERT_TRUE(r.failureMessage);
    EXPECT_THAT(*r.failureMessage, HasSubstr(c.cli + " printed nothing for "));
    // 3000 ms is 0.05 minutes, the form the message gives the limit in.
    EXPECT_THAT(*r.failureMessage, HasSubstr("idle limit of 0.05 min"));
    EXPECT_TRUE(r.threadId);
    ASSERT_TRUE(r.usage);
    EXPECT_EQ(r.usage->input_tokens, 1000);
    EXPECT_EQ(r.usage->output_tokens, 50);
    // Two ids: the CLI and its helper; the helper leads its own session, so it only dies if the
    // adapter reaches it directly.
    auto ids = text::split(text::trim(files::readFile(pids).value_or("")), ' ');
    ASSERT_EQ(ids.size(), 2u);
    for (const auto& id : ids)
      EXPECT_TRUE(eventually([&] { return !testing::processAlive(std::stoi(id)); })) << id;
    // Neither the adapter nor the fake may leave temporary files behind once stopped.
    EXPECT_TRUE(std::filesystem::is_empty(root.path() + "/tmp"));
  }
}

}  // namespace
}  // namespace vantle::agent
