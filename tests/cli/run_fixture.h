// The engine's command-line tests: the built `vantle-ai` runs against the scriptable fake Codex CLI
// (one scripted turn per call) in a real Git repository, with a private home and per-user folder and
// a cleared environment, so nothing on the machine (settings, Git identity, variables) matters.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../support/scripted_turns.h"
#include "../support/support.h"
#include "base/json.h"
#include "base/text.h"
#include "records/ledger.h"

namespace vantle::testing {

class RunFixture : public ::testing::Test, public ScriptedTurns {
 public:
  void SetUp() override {
    gitInit(project.path());
    writeText(project.path() + "/app.py", "def greet(name):\n    return 'hi ' + name\n");
    writeText(project.path() + "/tests/test_app.py", "from app import greet\n");
    gitCommitAll(project.path());
  }

  std::string scenarioPath() const { return scratch.path() + "/scenario.json"; }
  std::string logPath() const { return scratch.path() + "/codex-log.jsonl"; }

  // Scripts the fake Codex CLI: one entry per provider turn, in order.
  void script(const Json& turns) { writeText(scenarioPath(), json::dumpFile(Json{{"turns", turns}})); }

  // The environment of every run: only what the test sets.
  std::map<std::string, std::string> baseEnv() const {
    // The system's programs first: a version manager's shims in front of python3 would cost every
    // fake provider turn a shell start-up or two.
    const char* path = std::getenv("PATH");
    return {{"PATH", std::string("/usr/bin:/bin") + (path ? std::string(":") + path : "")},
            {"HOME", home.path()},
            {"TRELVO_HOME", home.path() + "/.trelvo"},
            {"CODEX_HOME", home.path() + "/.codex"},
            {"TRELVO_CODEX_BIN", fixture("engine/codex")},
            {"FAKE_CODEX_SCENARIO", scenarioPath()},
            {"FAKE_CODEX_LOG", logPath()},
            {"TRELVO_DISABLE_CATALOG_NETWORK", "1"},
            {"VANTLE_HANDOFF_RESERVE", "0"},
            {"VANTLE_CODEX_USAGE_URL", "http://127.0.0.1:9/backend-api/codex/usage"},
            {"LANG", "C.UTF-8"}};
  }

  process::Result vantle(const std::vector<std::string>& args) {
    process::Options o;
    o.argv.push_back(binary());
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = project.path();
    o.clearEnv = true;
    o.env = baseEnv();
    for (const auto& [k, v] : env) o.env[k] = v;
    o.timeoutMs = 120000;
    return process::run(o);
  }

  // `vantle-ai run --cwd <project> <task>`
  process::Result run(const std::string& task) { return vantle({"run", "--cwd", project.path(), task}); }

  static std::vector<Json> jsonLines(const std::string& path) {
    std::vector<Json> out;
    auto content = files::readFile(path);
    if (!content) return out;
    for (const auto& line : text::splitLines(*content))
      if (!text::trim(line).empty()) out.push_back(json::parse(line));
    return out;
  }
  std::vector<Json> ledger() const {
    return records::parseLedgerText(files::readFile(records::ledgerPath(project.path())).value_or(""));
  }
  // Every call of the fake Codex CLI: {"turn", "argv", "cwd", "stdin"}.
  std::vector<Json> codexCalls() const { return jsonLines(logPath()); }
  Json state(const std::string& runId) const {
    return json::parse(*files::readFile(project.path() + "/.trelvo/runs/" + runId + ".json"));
  }

  static std::vector<std::string> kinds(const std::vector<Json>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.value("kind", ""));
    return out;
  }
  static std::vector<std::string> keys(const Json& entry) {
    std::vector<std::string> out;
    for (const auto& item : entry.items()) out.push_back(item.key());
    return out;
  }
  static std::vector<Json> ofKind(const std::vector<Json>& entries, const std::string& kind) {
    std::vector<Json> out;
    for (const auto& e : entries)
      if (e.value("kind", "") == kind) out.push_back(e);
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

  // The run id named by the run's first ledger entry.
  std::string runIdOfLedger() const {
    auto entries = ledger();
    return entries.empty() ? "" : entries.front().value("runId", "");
  }

  files::TempDir home{"vantle-run-home-"};
  files::TempDir project{"vantle-run-repo-"};
  files::TempDir scratch{"vantle-run-scratch-"};
  std::map<std::string, std::string> env;  // per-test additions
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
