// `forecast` and `go` through the built binary: objective intake, the scout turn on a scripted Codex
// CLI, usage from a scripted app-server, the printed forecast layout and the capacity refusals.
#include <gtest/gtest.h>

#include <map>

#include "../support/support.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "records/ledger.h"
#include "records/run_state.h"

namespace vantle {
namespace {

const std::string kObjective =
    "Keep the public API stable.\nStage 1 — Add the parser\nImplement it.\nStage 2 — Review only\nRead-only "
    "review.";

// Builds the reply the scripted Codex CLI gives as the scout's last message. Stage i is named "S"
// plus i+1, and only the first stage is an "edit" stage; every later one is "read". All stages
// share the same scores, so the plan differs between stages only by action.
Json scoutReply(int stages) {
  Json list = Json::array();
  for (int i = 0; i < stages; ++i) {
    list.push_back({{"name", "S" + std::to_string(i + 1)},
                    {"goal", "G"},
                    {"action", i == 0 ? "edit" : "read"},
                    {"complexity", 45},
                    {"reasoning", 50},
                    {"risk", 25},
                    {"ambiguity", 20},
                    {"scope", 35},
                    {"mechanical", 30},
                    {"verificationDifficulty", 30}});
  }
  return Json{{"summary", "plan"}, {"complexity", 45},
              {"risk", 25},        {"ambiguity", 20},
              {"scope", 35},       {"requiresDeepReasoning", false},
              {"stages", list},    {"successCriteria", Json::array()}};
}

// The app-server script: rate limits with a 5-hour window (so no web reading is attempted) and a
// weekly one.
Json rateLimits(double fiveHourUsed, double weeklyUsed) {
  // The 300-minute primary window is the 5-hour limit and the 10080-minute secondary window is the
  // weekly one. The printed remaining share is 100 minus usedPercent: with the SetUp values 20 and
  // 30, that gives "80% remaining" and "70% remaining".
  Json limits = {
      {"primary", {{"usedPercent", fiveHourUsed}, {"windowDurationMins", 300}, {"resetsAt", 1790000000}}},
      {"secondary", {{"usedPercent", weeklyUsed}, {"windowDurationMins", 10080}}},
      {"planType", "plus"}};
  // The limits sit under a nested "rateLimits" key next to ordinaryUsageAllowed, in the shape the
  // usage fake serves.
  return Json{{"rateLimits", {{"rateLimits", limits}, {"ordinaryUsageAllowed", true}}}};
}

class ForecastCli : public ::testing::Test {
 protected:
  // Each test starts from a committed Git repository with one file, so intake sees an existing
  // project. The defaults are comfortable capacity (20% and 30% used) and a single scout turn with
  // token usage and a two-stage plan. A test that needs other turns or limits overwrites them
  // before calling run.
  void SetUp() override {
    testing::gitInit(project());
    testing::writeText(project() + "/main.py", "print('hello')\n");
    testing::gitCommitAll(project());
    usage(rateLimits(20, 30));
    scenario(Json::array(
        {Json{{"threadId", "thread-cli"},
              {"usage", {{"input_tokens", 50000}, {"cached_input_tokens", 20000}, {"output_tokens", 3000}}},
              {"lastMessage", scoutReply(2)}}}));
  }
  std::string project() const { return tmp.path() + "/project"; }
  std::string home() const { return tmp.path() + "/home"; }
  // Rewrites the file that FAKE_APP_SERVER_SCRIPT points at, so the next run reads these limits.
  void usage(const Json& limits) {
    testing::writeText(tmp.path() + "/usage.json", json::dumpCompact(limits));
  }
  void scenario(const Json& turns) {
    // Removes the .count file beside the scenario before writing new turns, so state left from the
    // previous script does not carry over.
    files::removeAll(tmp.path() + "/scenario.json.count");
    testing::writeText(tmp.path() + "/scenario.json", json::dumpCompact(Json{{"turns", turns}}));
  }
  // Every run points HOME, TRELVO_HOME and CODEX_HOME into the temporary folder and turns off
  // catalogue network access. Both fake providers read the same scenario file, so a script written
  // once serves either provider.
  process::Result run(const std::vector<std::string>& args) {
    files::ensureDir(home());
    return testing::runCli(args, project(),
                           {{"HOME", home()},
                            {"TRELVO_HOME", home() + "/.trelvo"},
                            {"CODEX_HOME", home() + "/.codex"},
                            {"TRELVO_CODEX_BIN", codex},
                            {"TRELVO_DISABLE_CATALOG_NETWORK", "1"},
                            {"FAKE_CODEX_SCENARIO", tmp.path() + "/scenario.json"},
                            {"FAKE_CODEX_LOG", tmp.path() + "/codex.log"},
                            {"FAKE_APP_SERVER_SCRIPT", tmp.path() + "/usage.json"},
                            {"TRELVO_CLAUDE_BIN", testing::fixture("fake-claude")},
                            {"FAKE_CLAUDE_SCENARIO", tmp.path() + "/scenario.json"}});
  }
  files::TempDir tmp{"vantle-forecast-cli-"};
  // One Codex executable for both turns and usage: app-server goes to the usage fake.
  const std::string codex = testing::fixture("engine/codex");
};

// Formats a credit value with one decimal place, so expected text is built from the saved numbers
// rather than from fixed figures.
std::string credits1(const Json& value) {
  return text::toFixed(value.get<double>(), 1);
}

// The output is checked as an exact head and an exact tail built from the saved run state. Between
// them only the weekly line is looked for.
TEST_F(ForecastCli, PrintsTheIntakeAndTheForecastLayoutOfTheSavedRun) {
  auto r = run({"forecast", "--cwd", project(), kObjective});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto states = records::listRunStates(project());
  ASSERT_EQ(states.size(), 1u);
  const Json& s = states[0];
  const Json& f = s["forecast"];
  const std::string runId = s["runId"];
  EXPECT_EQ(s["status"], "awaiting_approval");
  EXPECT_EQ(s["objectiveKind"], "software");
  EXPECT_EQ(s["workspaceKind"], "existing");

  // Stage 1 edits (with its verification step), stage 2 only reads.
  ASSERT_EQ(s["planned"].size(), 3u);
  // Rebuilds the printed plan lines from the saved planned entries. A verification step prints as
  // "↳ verify" and any other step prints as "•". For example, stage 1's edit stage is followed by
  // its verification step, which is why two scout stages yield three planned entries.
  std::string plan;
  for (const auto& p : s["planned"]) {
    plan += std::string("  ") + (p["internalVerification"] == true ? "↳ verify" : "•") + " " +
            p["productStageName"].get<std::string>() + " · " + p["model"].get<std::string>() + " · " +
            p["effort"].get<std::string>() + " · ~" + credits1(p["estimatedCredits"]) + "\n";
  }
  EXPECT_NE(plan.find("↳ verify Stage 1 — Add the parser · gpt-6-luna"), std::string::npos) << plan;

  // The head starts with a blank line, then the intake and context lines, then the objective
  // verbatim. A cold estimate always shows LOW confidence here.
  const std::string head =
      "\nObjective intake → Existing project\nContext selected: " + project() + "\n\nVANTLE JOB FORECAST\n" +
      kObjective + "\n\nExpected: " + credits1(f["expectedCredits"]) +
      " credit-equivalent\nLikely range: " + credits1(f["lowCredits"]) + "–" + credits1(f["highCredits"]) +
      "\nForecast confidence: LOW · cold estimate\n\nCodex capacity · plus\n  5-hour: 80% remaining";
  EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
  EXPECT_NE(r.out.find("\n  Weekly: 70% remaining\n"), std::string::npos) << r.out;

  const Json& fit = s["capacityFit"];
  EXPECT_EQ(fit["state"], "good");
  // The score is printed as a whole number and the coverage through plainNumber with two places,
  // followed by "× capacity index".
  const std::string tail = "\nCapacity fit: " + std::to_string(fit["score"].get<int>()) +
                           "/100 · Good to run · " + text::plainNumber(fit["coverage"].get<double>(), 2) +
                           "× capacity index\n\nIntelligence plan:\n" + plan + "\nForecast ID: " + runId +
                           "\nApprove: vantle-ai approve --cwd \"" + project() + "\" --run-id " + runId +
                           "\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;

  // The ledger holds three entries. The second one carries the scout's cost, which must equal
  // forecast.scoutCredits, and the last one marks the forecast as ready.
  auto entries = records::parseLedgerText(*files::readFile(records::ledgerPath(project())));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2]["kind"], "forecast_ready");
  EXPECT_EQ(entries[1]["estimatedCredits"], f["scoutCredits"]);
}

// With no --cwd, `go` makes a folder under HOME/"Vantle Projects" named from the words. Here
// "Build a tiny website" becomes "build-tiny-website": the "a" is dropped and the other words are
// lowercased and joined with hyphens.
TEST_F(ForecastCli, GoWithoutAFolderForecastsInANewManagedWorkspace) {
  scenario(Json::array({Json{{"threadId", "t"}, {"lastMessage", scoutReply(1)}}}));
  auto r = run({"go", "Build", "a", "tiny", "website"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string folder = home() + "/Vantle Projects/build-tiny-website";
  // rfind with a start position of 0 matches only at the beginning, so this is a prefix check on
  // the output.
  EXPECT_EQ(r.out.rfind("\nObjective intake → Greenfield project\nWorkspace prepared: " + folder + "\n", 0),
            0u)
      << r.out;
  auto states = records::listRunStates(folder);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["task"], "Build a tiny website");
  EXPECT_EQ(states[0]["workspaceKind"], "greenfield");
  EXPECT_NE(r.out.find("Approve: vantle-ai approve --cwd \"" + folder + "\""), std::string::npos);
  // `go` never approves: the run waits.
  EXPECT_EQ(states[0]["status"], "awaiting_approval");
}

// 96% used leaves 4% remaining, which falls inside the handoff reserve; 100% used is reported as
// exhaustion instead. Both cases exit 1 before the scout turn runs.
TEST_F(ForecastCli, CapacityRefusalsEndWithTheErrorAndWriteNothing) {
  struct Case {
    Json limits;
    std::string message;
  };
  const std::vector<Case> cases = {
      {rateLimits(96, 10),
       "Vantle handoff reserve is active at 4% remaining; forecast analysis would consume protected provider "
       "capacity."},
      {rateLimits(100, 10),
       "Provider capacity is currently exhausted; forecast analysis would consume provider capacity."},
  };
  for (const auto& c : cases) {
    usage(c.limits);
    auto r = run({"forecast", "--cwd", project(), "Fix the login page"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "\nVantle error: " + c.message + "\n");
  }
  // Both files are checked once, after every case has run: no ledger was written and the Codex log
  // was never started.
  EXPECT_FALSE(files::exists(records::ledgerPath(project())));
  EXPECT_FALSE(files::exists(tmp.path() + "/codex.log"));
}

TEST_F(ForecastCli, MissingObjectiveAndFailedScout) {
  auto missing = run({"forecast", "--cwd", project()});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err,
            "\nVantle error: An objective is required. Example: vantle-ai forecast \"Build and deploy an "
            "Astro site, "
            "connect GitHub and verify production\"\n");

  // The scout turn exits 1 with the provider's stderr. That text is carried into the error
  // message, and no run state is saved.
  scenario(
      Json::array({Json{{"threadId", "t"}, {"exitCode", 1}, {"stderr", "You've hit your usage limit."}}}));
  auto failed = run({"go", "--cwd", project(), "Fix the login page"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_NE(failed.err.find("Vantle error: Forecast analysis failed: You've hit your usage limit."),
            std::string::npos)
      << failed.err;
  EXPECT_TRUE(records::listRunStates(project()).empty());
}

// The Claude fake replays a stream of events. The scout reply travels as a JSON string in the
// result event, and the session_id becomes the run's threadId.
TEST_F(ForecastCli, ClaudeCodeForecastsWithoutLiveUsage) {
  scenario(
      Json::array({Json{{"events",
                         {Json{{"type", "system"}, {"subtype", "init"}, {"session_id", "claude-session"}},
                          Json{{"type", "result"},
                               {"subtype", "success"},
                               {"session_id", "claude-session"},
                               {"result", scoutReply(2).dump()},
                               {"total_cost_usd", 0.02}}}}}}));
  auto r = run({"forecast", "--provider", "claude", "--cwd", project(), "Fix the login page"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Without live usage for Claude there is nothing to compare against, so the fit prints a dash
  // instead of a score.
  EXPECT_NE(r.out.find("\nCapacity fit: — · Capacity comparison unavailable\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  • S1 · sonnet · medium · ~"), std::string::npos) << r.out;
  auto states = records::listRunStates(project());
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["threadId"], "claude-session");
  EXPECT_TRUE(states[0]["forecast"]["scoutCredits"].is_null());  // no rates for Claude models
}

}  // namespace
}  // namespace vantle
