// Command-line tests of whole runs and jobs (run, forecast, approve, resume, handoff, history) with
// the built binary: a real Git repository, the scriptable fake Codex CLI for turns and the scriptable
// fake app-server for usage readings, behind one `codex` executable (tests/fixtures/engine/codex).
// Every process gets a cleared environment with a private home, so nothing on the machine (settings,
// Git identity, variables) matters. Usage readings say 80% remaining until a test scripts others.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "json_keys.h"
#include "records/ledger.h"
#include "records/run_state.h"
#include "scripted_turns.h"
#include "support.h"

namespace vantle::testing {

// Commands of the built binary in an empty folder with a private home and per-user folder and no
// catalogue downloads; the rest of the environment is inherited.
class PrivateHomeTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path()},
            {"TRELVO_HOME", home.path() + "/.trelvo"},
            {"TRELVO_DISABLE_CATALOG_NETWORK", "1"}};
  }
  process::Result run(const std::vector<std::string>& args) { return runCli(args, project.path(), env()); }

  files::TempDir home{"vantle-cli-home-"};
  files::TempDir project{"vantle-cli-project-"};
};

inline constexpr const char* PAUSED = "__VANTLE_PAUSED__:";
inline constexpr const char* WAITING = "__VANTLE_WAITING_CAPACITY__:";
inline constexpr const char* THREAD = "thread-job";

class CliFixture : public ::testing::Test, public ScriptedTurns {
 protected:
  void SetUp() override {
    gitInit(project());
    writeText(project() + "/app.py", "def greet(name):\n    return 'hi ' + name\n");
    writeText(project() + "/tests/test_app.py", "from app import greet\n");
    gitCommitAll(project());
    files::ensureDir(home());
    usage({remaining(80)});
  }

  std::string project() const { return tmp.path() + "/project"; }
  std::string home() const { return tmp.path() + "/home"; }
  std::string logPath() const { return tmp.path() + "/codex.log"; }

  // One reading of the app-server: a 5-hour window with `left` percent remaining (so no web reading
  // is attempted) and a roomy weekly window.
  static Json remaining(double left) {
    Json limits = {
        {"primary", {{"usedPercent", 100 - left}, {"windowDurationMins", 300}, {"resetsAt", 1790000000}}},
        {"secondary", {{"usedPercent", 10}, {"windowDurationMins", 10080}}},
        {"planType", "plus"}};
    return {{"rateLimits", limits}, {"ordinaryUsageAllowed", true}};
  }
  // Successive usage readings of the next command (the last one repeats).
  void usage(const std::vector<Json>& readings) {
    files::removeAll(tmp.path() + "/usage.json.count");
    writeText(tmp.path() + "/usage.json", json::dumpCompact(Json{{"sequence", readings}}));
  }
  using ScriptedTurns::usage;
  // The fake Codex CLI's turns from its next call on, one per call.
  void script(const Json& turns, bool repeatLast = false) {
    files::removeAll(tmp.path() + "/scenario.json.count");
    writeText(tmp.path() + "/scenario.json",
              json::dumpCompact(Json{{"turns", turns}, {"repeatLast", repeatLast}}));
  }

  std::map<std::string, std::string> environment() const {
    // The system's programs first: a version manager's shims in front of python3 would cost every
    // fake provider turn a shell start-up or two.
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env = {
        {"PATH", std::string("/usr/bin:/bin") + (path ? std::string(":") + path : "")},
        {"HOME", home()},
        {"TRELVO_HOME", home() + "/.trelvo"},
        {"CODEX_HOME", home() + "/.codex"},
        {"TRELVO_CODEX_BIN", codex},
        {"TRELVO_DISABLE_CATALOG_NETWORK", "1"},
        {"VANTLE_CODEX_USAGE_URL", "http://127.0.0.1:9/backend-api/codex/usage"},
        {"FAKE_CODEX_SCENARIO", tmp.path() + "/scenario.json"},
        {"FAKE_CODEX_LOG", logPath()},
        {"FAKE_APP_SERVER_SCRIPT", tmp.path() + "/usage.json"},
        {"LANG", "C.UTF-8"}};
    for (const auto& [k, v] : extraEnv) env[k] = v;
    return env;
  }
  process::Options options(const std::vector<std::string>& args) const {
    process::Options o;
    o.argv.push_back(binary());
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = project();
    o.clearEnv = true;
    o.env = environment();
    o.timeoutMs = 120000;
    return o;
  }
  process::Result vantle(const std::vector<std::string>& args) const { return process::run(options(args)); }
  // A running command whose output is read line by line (and which a test may kill).
  std::unique_ptr<process::Child> start(const std::vector<std::string>& args) const {
    auto o = options(args);
    o.timeoutMs = 0;
    return std::make_unique<process::Child>(o);
  }

  // `vantle-ai run --cwd <project> <task>`
  process::Result run(const std::string& task) const { return vantle({"run", "--cwd", project(), task}); }
  // Forecasts `objective` in the project and returns the run id.
  std::string forecast(const std::string& objective = "Tidy up the greeting module") {
    auto r = vantle({"forecast", "--cwd", project(), objective});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto states = records::listRunStates(project());
    EXPECT_FALSE(states.empty()) << r.out << r.err;
    return states.empty() ? "" : records::runId(states.front());
  }
  process::Result approve(const std::string& runId, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"approve", "--cwd", project(), "--run-id", runId};
    args.insert(args.end(), more.begin(), more.end());
    return vantle(args);
  }
  process::Result resume(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"resume", "--cwd", project()};
    args.insert(args.end(), more.begin(), more.end());
    return vantle(args);
  }

  std::vector<Json> ledger() const {
    auto text = files::readFile(records::ledgerPath(project()));
    return text ? records::parseLedgerText(*text) : std::vector<Json>{};
  }
  std::vector<Json> ofKind(const std::string& kind) const { return ofKind(ledger(), kind); }
  static std::vector<Json> ofKind(const std::vector<Json>& entries, const std::string& kind) {
    std::vector<Json> out;
    for (const auto& e : entries)
      if (e.value("kind", "") == kind) out.push_back(e);
    return out;
  }
  static std::vector<std::string> kinds(const std::vector<Json>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.value("kind", ""));
    return out;
  }
  // The run id named by the run's first ledger entry.
  std::string runIdOfLedger() const {
    auto entries = ledger();
    return entries.empty() ? "" : entries.front().value("runId", "");
  }
  Json state(const std::string& runId) const { return records::loadRunState(project(), runId); }
  std::string stateText(const std::string& runId) const {
    return files::readFile(records::runStatePath(project(), runId)).value_or("");
  }
  std::string handoffText() const { return files::readFile(project() + "/.trelvo/HANDOFF.md").value_or(""); }

  // Every call of the fake Codex CLI: {"turn", "argv", "cwd", "stdin"}.
  std::vector<Json> codexCalls() const {
    std::vector<Json> out;
    for (const auto& line : text::splitLines(files::readFile(logPath()).value_or("")))
      if (!text::trim(line).empty()) out.push_back(json::parse(line));
    return out;
  }
  // The value after `name` in a fake call's arguments ("" when absent).
  static std::string arg(const Json& call, const std::string& name) {
    const auto& argv = call.at("argv");
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == name) return argv[i + 1].get<std::string>();
    return "";
  }
  static std::string effortArg(const Json& call) {
    for (const auto& a : call.at("argv")) {
      std::string s = a.get<std::string>();
      if (text::startsWith(s, "model_reasoning_effort=")) return s.substr(24, s.size() - 25);
    }
    return "";
  }
  // The thread after `resume` (and the end of the options that precedes it).
  static std::string resumed(const Json& call) {
    std::string next = arg(call, "resume");
    return next == "--" ? arg(call, "--") : next;
  }

  static Json tokens(int input, int output) { return ScriptedTurns::usage(input, 0, output); }
  // The forecast's scout turn on the job's thread: a new thread and the plan (a scout turn on
  // another thread is ScriptedTurns::scoutTurn).
  static Json scoutTurn(const Json& stages, const Json& usage = nullptr) {
    return ScriptedTurns::scoutTurn(THREAD, stages, usage, "A short plan");
  }
  // A step turn that continues the job's thread and completes with `summary`.
  static Json stepTurn(const std::string& summary, const Json& extra = Json::object()) {
    return stageTurn(THREAD, reply("completed", summary), extra);
  }
  // A step turn whose provider process fails with a usage-limit message.
  static Json usageLimitTurn(const std::string& message) {
    return {{"expectResume", THREAD},
            {"events", Json::array({Json{{"type", "turn.failed"}, {"error", {{"message", message}}}}})},
            {"exitCode", 1}};
  }

  // The output ends with exactly one marker line (of either kind), the given one; returns its record.
  static Json lastMarker(const std::string& out, const std::string& marker) {
    auto all = lines(out);
    while (!all.empty() && all.back().empty()) all.pop_back();
    int markers = 0;
    for (const auto& l : all)
      if (text::startsWith(l, PAUSED) || text::startsWith(l, WAITING)) ++markers;
    EXPECT_EQ(markers, 1) << out;
    if (all.empty() || !text::startsWith(all.back(), marker)) {
      ADD_FAILURE() << "the output does not end with " << marker << ":\n" << out;
      return nullptr;
    }
    return json::parse(all.back().substr(marker.size()));
  }
  static bool hasMarker(const std::string& out) {
    return out.find(PAUSED) != std::string::npos || out.find(WAITING) != std::string::npos;
  }

  // stage_complete entries per execution step index.
  std::map<int64_t, int> completions() const {
    std::map<int64_t, int> out;
    for (const auto& e : ofKind("stage_complete")) ++out[e.value("executionStep", int64_t{-1})];
    return out;
  }

  files::TempDir tmp{"vantle-cli-"};
  const std::string codex = fixture("engine/codex");
  std::map<std::string, std::string> extraEnv;  // per-test additions to the environment
};

// The `run` entry's fields of a step turn, in order.
inline const std::vector<std::string> STEP_RUN_KEYS = {"at",
                                                       "runId",
                                                       "kind",
                                                       "provider",
                                                       "stage",
                                                       "action",
                                                       "phase",
                                                       "tier",
                                                       "model",
                                                       "effort",
                                                       "modelNeed",
                                                       "effortNeed",
                                                       "message",
                                                       "durationMs",
                                                       "usage",
                                                       "estimatedCredits",
                                                       "costUsd",
                                                       "threadId",
                                                       "requestedThreadId"};
// The `run` entry's fields of a run's scout turn, in order.
inline const std::vector<std::string> SCOUT_RUN_KEYS = {"at",
                                                        "runId",
                                                        "kind",
                                                        "provider",
                                                        "stage",
                                                        "phase",
                                                        "tier",
                                                        "model",
                                                        "effort",
                                                        "modelNeed",
                                                        "effortNeed",
                                                        "message",
                                                        "durationMs",
                                                        "usage",
                                                        "estimatedCredits",
                                                        "threadId",
                                                        "requestedThreadId",
                                                        "costUsd"};

}  // namespace vantle::testing
