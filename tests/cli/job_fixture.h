// Command-line tests of whole jobs (forecast, approve, resume, handoff, history) with the built
// binary: a real Git repository, the scriptable fake Codex CLI for turns and the scriptable fake
// app-server for usage readings, behind one `codex` executable. Every process gets a cleared
// environment with a private home, so nothing on the machine matters.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/scripted_turns.h"
#include "../support/support.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "records/ledger.h"
#include "records/run_state.h"

namespace vantle::testing {

inline constexpr const char* PAUSED = "__VANTLE_PAUSED__:";
inline constexpr const char* WAITING = "__VANTLE_WAITING_CAPACITY__:";
inline constexpr const char* THREAD = "thread-job";

class JobFixture : public ::testing::Test, public ScriptedTurns {
 protected:
  void SetUp() override {
    gitInit(project());
    writeText(project() + "/app.py", "def greet(name):\n    return 'hi ' + name\n");
    writeText(project() + "/tests/test_app.py", "from app import greet\n");
    gitCommitAll(project());
    files::ensureDir(home());
    codex = tmp.path() + "/codex";
    writeText(codex, "#!/bin/sh\nif [ \"$1\" = app-server ]; then exec \"" + fixture("fake-app-server") +
                         "\" \"$@\"; fi\nexec \"" + fixture("fake-codex") + "\" \"$@\"\n");
    mustRun({"chmod", "+x", codex}, tmp.path());
    usage({remaining(80)});
  }

  std::string project() const { return tmp.path() + "/project"; }
  std::string home() const { return tmp.path() + "/home"; }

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
  // The fake Codex CLI's turns from its next call on.
  void script(const Json& turns, bool repeatLast = false) {
    files::removeAll(tmp.path() + "/scenario.json.count");
    writeText(tmp.path() + "/scenario.json",
              json::dumpCompact(Json{{"turns", turns}, {"repeatLast", repeatLast}}));
  }

  std::map<std::string, std::string> environment() const {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env = {
        {"PATH", path ? path : "/usr/bin:/bin"},
        {"HOME", home()},
        {"TRELVO_HOME", home() + "/.trelvo"},
        {"CODEX_HOME", home() + "/.codex"},
        {"TRELVO_CODEX_BIN", codex},
        {"TRELVO_DISABLE_CATALOG_NETWORK", "1"},
        {"VANTLE_CODEX_USAGE_URL", "http://127.0.0.1:9/backend-api/codex/usage"},
        {"FAKE_CODEX_SCENARIO", tmp.path() + "/scenario.json"},
        {"FAKE_CODEX_LOG", tmp.path() + "/codex.log"},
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
  std::vector<Json> ofKind(const std::string& kind) const {
    std::vector<Json> out;
    for (const auto& e : ledger())
      if (e.value("kind", "") == kind) out.push_back(e);
    return out;
  }
  Json state(const std::string& runId) const { return records::loadRunState(project(), runId); }
  std::string stateText(const std::string& runId) const {
    return files::readFile(records::runStatePath(project(), runId)).value_or("");
  }
  std::string handoffText() const { return files::readFile(project() + "/.trelvo/HANDOFF.md").value_or(""); }

  static Json tokens(int input, int output) { return ScriptedTurns::usage(input, 0, output); }
  // The forecast's scout turn: a new thread and the plan.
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

  files::TempDir tmp{"vantle-job-"};
  std::string codex;
  std::map<std::string, std::string> extraEnv;
};

}  // namespace vantle::testing
