// The built command line: help, exit codes, the error line and the required-option errors.
#include <gtest/gtest.h>

#include "../support/support.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/cli.h"

namespace vantle::testing {
namespace {

class Cli : public ::testing::Test {
 protected:
  // A private home and per-user folder, and no catalogue downloads.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path()},
            {"TRELVO_HOME", home.path() + "/.trelvo"},
            {"TRELVO_DISABLE_CATALOG_NETWORK", "1"}};
  }
  process::Result run(const std::vector<std::string>& args) { return runCli(args, project.path(), env()); }

  files::TempDir home{"vantle-cli-home-"};
  files::TempDir project{"vantle-cli-project-"};
};

TEST_F(Cli, HelpInEveryFormExitsZero) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"help"}, {"--help"}, {"-h"}, {""}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, cli::helpText());
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Cli, LegacyNameBehavesTheSame) {
  std::string trelvo = std::string(binary());
  trelvo = trelvo.substr(0, trelvo.rfind('/') + 1) + "trelvo";
  process::Options o;
  o.argv = {trelvo, "-h"};
  o.env = env();
  auto r = process::run(o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, cli::helpText());
}

TEST_F(Cli, ArgumentAndRequiredOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"approve", "--cwd", ".", "--run-id"}, "--run-id requires a value"},
      {{"approve", "--cwd", "--run-id", "x"}, "--cwd requires a value"},
      {{"approve", "--run-id", "x"}, "--cwd is required to approve a forecast."},
      {{"approve", "--cwd", "."}, "--run-id is required to approve a forecast."},
      {{"handoff", "--run-id", "x"}, "--cwd is required to prepare a handoff."},
      {{"resume"}, "--cwd is required to resume a job."},
      {{"forecast", "--cwd", "."},
       "An objective is required. Example: vantle-ai forecast \"Build and deploy an Astro site, connect "
       "GitHub and "
       "verify production\""},
      {{"go"},
       "An objective is required. Example: vantle-ai forecast \"Build and deploy an Astro site, connect "
       "GitHub and "
       "verify production\""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.message;
    EXPECT_EQ(r.err, "\nVantle error: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Cli, HandoffNeedsExplicitCwdEvenWithRunStatesHere) {
  writeText(project.path() + "/.trelvo/runs/x.json", R"({"runId":"x","status":"paused"})");
  auto r = run({"handoff", "--run-id", "x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "\nVantle error: --cwd is required to prepare a handoff.\n");
}

TEST_F(Cli, UnknownCommands) {
  auto bare = run({"frobnicate"});
  EXPECT_EQ(bare.exitCode, 1);
  EXPECT_EQ(bare.err, "\nVantle error: A task is required.\n");
  EXPECT_EQ(bare.out, "");

  auto withWords = run({"frobnicate", "the", "widget"});
  EXPECT_EQ(withWords.exitCode, 1);
  EXPECT_EQ(withWords.out, cli::helpText());
  EXPECT_EQ(withWords.err, "");
}

TEST_F(Cli, LegacyProviderErrorsComeFromTheConfiguration) {
  auto r = run({"history", "--provider", "nobody"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("\nVantle error: Unknown provider 'nobody'. Available: ", 0), 0u) << r.err;
}

TEST_F(Cli, FailedCatalogueDownloadNeverStopsTheCommand) {
  auto e = env();
  e.erase("TRELVO_DISABLE_CATALOG_NETWORK");
  // Nothing listens on this loopback port: the forced refresh fails and is recorded.
  auto r =
      runCli({"history", "--refresh", "--catalog-url", "http://127.0.0.1:9/models.json"}, project.path(), e);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Vantle history · ", 0), 0u) << r.out;
  auto meta = json::readObjectFile(home.path() + "/.trelvo/catalog-meta.json");
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["updated"], false);
  EXPECT_TRUE(meta->contains("error"));
}

TEST_F(Cli, UnrecordableCatalogueCheckEndsTheCommand) {
  auto e = env();
  e.erase("TRELVO_DISABLE_CATALOG_NETWORK");
  writeText(home.path() + "/blocker", "not a folder");
  e["TRELVO_HOME"] = home.path() + "/blocker";
  auto r =
      runCli({"history", "--refresh", "--catalog-url", "http://127.0.0.1:9/models.json"}, project.path(), e);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("\nVantle error: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Cli, UsageOfAProviderWithoutTelemetry) {
  auto r = run({"usage", "--provider", "claude"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "\nProvider capacity\n  Usage telemetry unavailable: Live remaining-usage telemetry is not available "
      "for this provider yet.\n");
}

TEST_F(Cli, UsageReadFromTheCodexAppServer) {
  std::string script = home.path() + "/app-server.json";
  writeText(script, R"({"rateLimits": {"rateLimits": {"planType": "pro",
      "primary": {"usedPercent": 62.4, "windowDurationMins": 300},
      "secondary": {"usedPercent": 10, "windowDurationMins": 10080}}}})");
  auto e = env();
  e["TRELVO_CODEX_BIN"] = fixture("fake-app-server");
  e["FAKE_APP_SERVER_SCRIPT"] = script;
  auto r = runCli({"usage"}, project.path(), e);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\n  5-hour: 38% remaining\n  Weekly: 90% remaining\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("\nCodex capacity", 0), 0u) << r.out;
}

TEST_F(Cli, DashboardPortMustBeAPortNumber) {
  for (const char* port : {"70000", "-1", "80.5", "http"}) {
    auto r = run({"ui", "--port", port, "--no-open"});
    EXPECT_EQ(r.exitCode, 1) << port;
    EXPECT_EQ(r.err, "\nVantle error: --port must be a whole number from 0 to 65535\n") << port;
  }
}

// A Codex CLI made of the two fixtures: `app-server` answers usage readings, everything else plays
// scripted turns.
class CliForecast : public Cli {
 protected:
  void SetUp() override {
    gitInit(project.path());
    writeText(project.path() + "/src/app.py", "print('hi')\n");
    gitCommitAll(project.path());
    writeText(
        home.path() + "/usage.json",
        R"({"rateLimits": {"rateLimits": {"primary": {"usedPercent": 20, "windowDurationMins": 300}}}})");
    Json stage = {{"name", "Add the parser"}, {"goal", "parse"},
                  {"action", "edit"},         {"complexity", 40},
                  {"reasoning", 40},          {"risk", 30},
                  {"ambiguity", 20},          {"scope", 30},
                  {"mechanical", 40},         {"verificationDifficulty", 40}};
    Json reply = {{"summary", "one stage"},
                  {"complexity", 40},
                  {"risk", 30},
                  {"ambiguity", 20},
                  {"scope", 30},
                  {"requiresDeepReasoning", false},
                  {"stages", {stage}},
                  {"successCriteria", {"tests pass"}}};
    Json turn = {{"threadId", "thread-1"},
                 {"usage", {{"input_tokens", 20000}, {"cached_input_tokens", 0}, {"output_tokens", 2000}}},
                 {"lastMessage", reply}};
    writeText(home.path() + "/scenario.json", json::dumpCompact(Json{{"turns", {turn}}}));
    writeText(codex, "#!/bin/sh\nif [ \"$1\" = app-server ]; then exec \"" + fixture("fake-app-server") +
                         "\" \"$@\"; fi\nexec \"" + fixture("fake-codex") + "\" \"$@\"\n");
    mustRun({"chmod", "+x", codex}, home.path());
  }
  std::map<std::string, std::string> forecastEnv() const {
    auto e = env();
    e["TRELVO_CODEX_BIN"] = codex;
    e["FAKE_APP_SERVER_SCRIPT"] = home.path() + "/usage.json";
    e["FAKE_CODEX_SCENARIO"] = home.path() + "/scenario.json";
    e["CODEX_HOME"] = home.path() + "/codex-home";
    return e;
  }
  std::string codex = home.path() + "/codex";
};

TEST_F(CliForecast, GoPrintsTheIntakeAndForecastAndStopsBeforeApproval) {
  auto r = runCli({"go", "--cwd", project.path(), "Add", "the", "parser"}, home.path(), forecastEnv());
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  std::string intake = "\nObjective intake → Existing project\nContext selected: " + project.path() +
                       "\n\nVANTLE JOB FORECAST\nAdd the parser\n\nExpected: ";
  EXPECT_EQ(r.out.rfind(intake, 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nCodex capacity\n  5-hour: 80% remaining\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nIntelligence plan:\n  • Add the parser · "), std::string::npos) << r.out;

  auto states = files::readFile(project.path() + "/.trelvo/ledger.jsonl");
  ASSERT_TRUE(states);
  Json ready;
  for (const auto& line : text::splitLines(*states))
    if (!line.empty() && json::parse(line)["kind"] == "forecast_ready") ready = json::parse(line);
  std::string runId = ready["runId"];
  EXPECT_NE(r.out.find("\nForecast ID: " + runId + "\nApprove: vantle-ai approve --cwd \"" + project.path() +
                       "\" --run-id " + runId + "\n"),
            std::string::npos)
      << r.out;
  auto state = json::readObjectFile(project.path() + "/.trelvo/runs/" + runId + ".json");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["status"], "awaiting_approval");  // go never approves
  EXPECT_TRUE((*state)["objectiveKind"].is_string());
  EXPECT_EQ((*state)["workspaceKind"], "existing");
}

TEST_F(CliForecast, PausedRunEndsWithOnePausedMarkerLine) {
  writeText(
      home.path() + "/usage.json",
      R"({"rateLimits": {"rateLimits": {"primary": {"usedPercent": 100, "windowDurationMins": 300}}}})");
  auto r = runCli({"run", "--cwd", project.path(), "Fix", "the", "parser"}, home.path(), forecastEnv());
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  auto lines = text::splitLines(r.out);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  ASSERT_FALSE(lines.empty());
  const std::string marker = "__VANTLE_PAUSED__:";
  int markers = 0;
  for (const auto& line : lines) markers += text::startsWith(line, marker) ? 1 : 0;
  EXPECT_EQ(markers, 1) << r.out;
  ASSERT_TRUE(text::startsWith(lines.back(), marker)) << r.out;
  Json record = json::parse(lines.back().substr(marker.size()));
  std::vector<std::string> keys;
  for (auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"runId", "cwd", "usage", "pause"}));
  EXPECT_EQ(record["cwd"], project.path());
  EXPECT_EQ(record["pause"]["reason"], "usage_limit");
  EXPECT_EQ(record["usage"]["provider"], "codex");
  std::string runId = record["runId"];
  EXPECT_TRUE(files::exists(project.path() + "/.trelvo/runs/" + runId + ".json"));

  // Capacity is still gone: the resume waits, writes nothing and ends with the waiting marker.
  auto waiting = runCli({"resume", "--cwd", project.path()}, home.path(), forecastEnv());
  ASSERT_EQ(waiting.exitCode, 0) << waiting.err << waiting.out;
  EXPECT_EQ(waiting.out.rfind(
                "\n⏸ Codex capacity is still unavailable.\n\nCodex capacity\n  5-hour: 0% remaining\n", 0),
            0u)
      << waiting.out;
  auto waitLines = text::splitLines(waiting.out);
  while (!waitLines.empty() && waitLines.back().empty()) waitLines.pop_back();
  const std::string waitMarker = "__VANTLE_WAITING_CAPACITY__:";
  ASSERT_TRUE(text::startsWith(waitLines.back(), waitMarker)) << waiting.out;
  Json wait = json::parse(waitLines.back().substr(waitMarker.size()));
  keys.clear();
  for (auto& [k, v] : wait.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"runId", "cwd", "usage", "reserve", "pause"}));
  EXPECT_EQ(wait["runId"], runId);
  EXPECT_EQ(wait["reserve"]["shouldPause"], true);
  EXPECT_EQ(wait["pause"]["reason"], "usage_limit");

  // The hand-off of the paused run, picked without --run-id.
  auto handoff = runCli({"handoff", "--cwd", project.path()}, home.path(), forecastEnv());
  ASSERT_EQ(handoff.exitCode, 0) << handoff.err;
  EXPECT_EQ(handoff.out.rfind("\nVantle continuation handoff\n\nProject: " + project.path() + "\nHandoff: " +
                                  project.path() + "/.trelvo/HANDOFF.md\n\nChatGPT continuation prompt:\n",
                              0),
            0u)
      << handoff.out;
  EXPECT_TRUE(files::exists(project.path() + "/.trelvo/HANDOFF.md"));
}

TEST_F(Cli, HandoffNeedsARunState) {
  auto none = run({"handoff", "--cwd", project.path()});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err, "\nVantle error: No Vantle run state found in this workspace.\n");
  auto unknown = run({"handoff", "--cwd", project.path(), "--run-id", "nope"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.err, "\nVantle error: Vantle run state not found: nope\n");
}

TEST_F(Cli, HistoryListsTheProjectLedger) {
  auto empty = run({"history"});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "Vantle history · " + project.path() + "\nNo Vantle runs found.\n");

  Json startEntry = {
      {"at", "2026-01-01T10:00:00.000Z"}, {"runId", "r1"}, {"kind", "run_start"}, {"task", "Ship it"}};
  Json turnEntry = {{"at", "2026-01-01T10:00:01.000Z"},
                    {"runId", "r1"},
                    {"kind", "run"},
                    {"model", "gpt-6-luna"},
                    {"effort", "medium"},
                    {"estimatedCredits", 1.25}};
  writeText(project.path() + "/.trelvo/ledger.jsonl",
            json::dumpCompact(startEntry) + "\n" + json::dumpCompact(turnEntry) + "\n");
  auto listed = run({"history", "--cwd", project.path(), "--limit", "0"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find(" · running · automatic · codex\n   Ship it\n   Route: gpt-6-luna·medium\n"
                            "   Actual: 1.250 credits\n"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("\nLedger: " + project.path() + "/.trelvo/ledger.jsonl\n"), std::string::npos);

  writeText(project.path() + "/.trelvo/ledger.jsonl", "{broken\n" + json::dumpCompact(startEntry) + "\n");
  auto broken = run({"history"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_EQ(broken.err.rfind("\nVantle error: ", 0), 0u);
}

}  // namespace
}  // namespace vantle::testing
