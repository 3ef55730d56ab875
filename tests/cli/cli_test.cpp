// The built command line: help, exit codes, the error line and the required-option errors.
#include <gtest/gtest.h>

#include "../support/cli_fixture.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/cli.h"

namespace vantle::testing {
namespace {

using Cli = PrivateHomeTest;

// An empty-string argument counts as asking for help, just like giving no argument at all.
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
  // The legacy-named binary is expected beside the built one. rfind keeps the folder with its
  // trailing slash; if there is no slash, npos + 1 wraps to 0 and the bare name is used.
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
  // In the second case the value-taking --cwd is followed by another option. That is reported as a
  // missing value instead of taking "--run-id" as the folder. Each required-option message names
  // what the command was meant to do.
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
  // Every argument error exits 1, leaves stdout empty and puts the error alone on stderr.
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.message;
    EXPECT_EQ(r.err, "\nVantle error: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// The dashboard hands an objective longer than one argument may be to its child on standard input.
TEST_F(Cli, TheTaskCanComeFromStandardInput) {
  // Runs the binary in the project folder with the given text on stdin. The 60-second timeout
  // bounds the large-input case.
  auto withInput = [&](const std::vector<std::string>& args, const std::string& input) {
    process::Options o;
    o.argv = {binary()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = project.path();
    o.env = env();
    o.stdinData = input;
    o.timeoutMs = 60000;
    return process::run(o);
  };
  // An objective of 200 × 1,024 = 204,800 characters, padded with spaces and a newline, is
  // accepted and planned.
  auto planned = withInput({"plan", "--task-stdin"}, "  " + std::string(200 * 1024, 'x') + "\n");
  EXPECT_EQ(planned.exitCode, 0) << planned.err;
  EXPECT_EQ(json::parse(planned.out)["mode"], "balanced");
  // Input made only of whitespace counts as no task at all.
  auto empty = withInput({"plan", "--task-stdin"}, " \n");
  EXPECT_EQ(empty.err, "\nVantle error: A task is required.\n");
  // The NUL sits in the middle of the objective, and the command refuses the whole input with exit
  // 1.
  std::string cut = "Fix it";
  cut += '\0';
  cut += " and then delete everything";
  auto nul = withInput({"forecast", "--task-stdin"}, cut);
  EXPECT_EQ(nul.exitCode, 1);
  EXPECT_EQ(nul.err, "\nVantle error: The objective must not contain a NUL character.\n");
}

TEST_F(Cli, HandoffNeedsExplicitCwdEvenWithRunStatesHere) {
  // A paused run state sits in the project folder the command runs in, yet handoff still demands
  // --cwd.
  writeText(project.path() + "/.trelvo/runs/x.json", R"({"runId":"x","status":"paused"})");
  auto r = run({"handoff", "--run-id", "x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "\nVantle error: --cwd is required to prepare a handoff.\n");
}

TEST_F(Cli, UnknownCommands) {
  // A single unknown word ends with the missing-task error. An unknown word followed by more words
  // prints the help text on stdout with exit 1 and nothing on stderr.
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
  // rfind at position 0 can only match at the start, so this checks a prefix and leaves the list
  // of available providers unchecked.
  EXPECT_EQ(r.err.rfind("\nVantle error: Unknown provider 'nobody'. Available: ", 0), 0u) << r.err;
}

TEST_F(Cli, FailedCatalogueDownloadNeverStopsTheCommand) {
  auto e = env();
  // Removing this variable lets the catalogue refresh try the network.
  e.erase("TRELVO_DISABLE_CATALOG_NETWORK");
  // Nothing listens on this loopback port: the forced refresh fails and is recorded.
  auto r =
      runCli({"history", "--refresh", "--catalog-url", "http://127.0.0.1:9/models.json"}, project.path(), e);
  // The download failure is recorded in catalog-meta.json, with updated false plus an error, while
  // history still prints normally.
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
  // TRELVO_HOME points at a regular file, so the catalogue result cannot be written under it.
  // Unlike a failed download, this ends the command with exit 1 and no stdout.
  writeText(home.path() + "/blocker", "not a folder");
  e["TRELVO_HOME"] = home.path() + "/blocker";
  auto r =
      runCli({"history", "--refresh", "--catalog-url", "http://127.0.0.1:9/models.json"}, project.path(), e);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("\nVantle error: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Cli, UsageOfAProviderWithoutTelemetry) {
  // For a provider without usage telemetry the command still exits 0 and prints the unavailable
  // notice.
  auto r = run({"usage", "--provider", "claude"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "\nProvider capacity\n  Usage telemetry unavailable: Live remaining-usage telemetry is not available "
      "for this provider yet.\n");
}

TEST_F(Cli, UsageReadFromTheCodexAppServer) {
  std::string script = home.path() + "/app-server.json";
  // Worked numbers: 62.4% used leaves 37.6%, printed as 38%, and 10% used leaves 90%. Windows of
  // 300 minutes and 10,080 minutes (7 × 1,440) are labelled 5-hour and Weekly.
  writeText(script, R"({"rateLimits": {"rateLimits": {"planType": "pro",
      "primary": {"usedPercent": 62.4, "windowDurationMins": 300},
      "secondary": {"usedPercent": 10, "windowDurationMins": 10080}}}})");
  auto e = env();
  // TRELVO_CODEX_BIN points at the fake app server, which gets the JSON file above through
  // FAKE_APP_SERVER_SCRIPT.
  e["TRELVO_CODEX_BIN"] = fixture("fake-app-server");
  e["FAKE_APP_SERVER_SCRIPT"] = script;
  auto r = runCli({"usage"}, project.path(), e);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\n  5-hour: 38% remaining\n  Weekly: 90% remaining\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("\nCodex capacity", 0), 0u) << r.out;
}

TEST_F(Cli, DashboardPortMustBeAPortNumber) {
  // A value above 65535, a negative one, a fractional one and a non-numeric one all get the same
  // message and exit 1.
  for (const char* port : {"70000", "-1", "80.5", "http"}) {
    auto r = run({"ui", "--port", port, "--no-open"});
    EXPECT_EQ(r.exitCode, 1) << port;
    EXPECT_EQ(r.err, "\nVantle error: --port must be a whole number from 0 to 65535\n") << port;
  }
}

// `go` and `run` end to end on the command-line fixture, with one scripted scout turn.
class CliForecast : public CliFixture {
 protected:
  void SetUp() override {
    CliFixture::SetUp();
    // 20% of the 5-hour window is used, which the forecast later shows as 80% remaining.
    usage({fiveHourUsed(20)});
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
    // Only one turn is scripted: the scout's one-stage reply on thread-1.
    script(Json::array({Json{
        {"threadId", "thread-1"}, {"usage", ScriptedTurns::usage(20000, 0, 2000)}, {"lastMessage", reply}}}));
  }
  // A usage reading with a 5-hour window only.
  static Json fiveHourUsed(double used) {
    // Only the primary window is given; the reading has no secondary window.
    return {{"rateLimits", {{"primary", {{"usedPercent", used}, {"windowDurationMins", 300}}}}}};
  }
  // The command run from the home folder: the working folder never stands in for --cwd.
  process::Result fromHome(const std::vector<std::string>& args) const {
    // Running from the home folder means any project path in the output must come from --cwd.
    auto o = options(args);
    o.cwd = home();
    return process::run(o);
  }
};

TEST_F(CliForecast, GoPrintsTheIntakeAndForecastAndStopsBeforeApproval) {
  // The objective arrives as three separate words and is shown joined by spaces.
  auto r = fromHome({"go", "--cwd", project(), "Add", "the", "parser"});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  std::string intake = "\nObjective intake → Existing project\nContext selected: " + project() +
                       "\n\nVANTLE JOB FORECAST\nAdd the parser\n\nExpected: ";
  EXPECT_EQ(r.out.rfind(intake, 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nCodex capacity\n  5-hour: 80% remaining\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nIntelligence plan:\n  • Add the parser · "), std::string::npos) << r.out;

  // The run id is read from the ledger, then matched against the printed Forecast ID and approve
  // command.
  auto ready = ofKind("forecast_ready");
  ASSERT_EQ(ready.size(), 1u);
  std::string runId = ready[0]["runId"];
  EXPECT_NE(r.out.find("\nForecast ID: " + runId + "\nApprove: vantle-ai approve --cwd \"" + project() +
                       "\" --run-id " + runId + "\n"),
            std::string::npos)
      << r.out;
  auto state = json::readObjectFile(project() + "/.trelvo/runs/" + runId + ".json");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["status"], "awaiting_approval");  // go never approves
  EXPECT_TRUE((*state)["objectiveKind"].is_string());
  EXPECT_EQ((*state)["workspaceKind"], "existing");
}

TEST_F(CliForecast, PausedRunEndsWithOnePausedMarkerLine) {
  // 100% used leaves 0% remaining, so the run pauses on capacity instead of going ahead.
  usage({fiveHourUsed(100)});
  auto r = fromHome({"run", "--cwd", project(), "Fix", "the", "parser"});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  Json record = lastMarker(r.out, PAUSED);
  // The paused marker carries exactly these four keys.
  EXPECT_EQ(keysOf(record), (std::vector<std::string>{"runId", "cwd", "usage", "pause"}));
  EXPECT_EQ(record["cwd"], project());
  EXPECT_EQ(record["pause"]["reason"], "usage_limit");
  EXPECT_EQ(record["usage"]["provider"], "codex");
  std::string runId = record["runId"];
  EXPECT_TRUE(files::exists(project() + "/.trelvo/runs/" + runId + ".json"));

  // Capacity is still gone: the resume waits, writes nothing and ends with the waiting marker.
  auto waiting = fromHome({"resume", "--cwd", project()});
  // The resume without --run-id finds the paused run. Its stdout starts with the waiting notice
  // and a 0% reading.
  ASSERT_EQ(waiting.exitCode, 0) << waiting.err << waiting.out;
  EXPECT_EQ(waiting.out.rfind(
                "\n⏸ Codex capacity is still unavailable.\n\nCodex capacity\n  5-hour: 0% remaining\n", 0),
            0u)
      << waiting.out;
  Json wait = lastMarker(waiting.out, WAITING);
  // The waiting marker adds the reserve decision to the keys the paused marker has.
  EXPECT_EQ(keysOf(wait), (std::vector<std::string>{"runId", "cwd", "usage", "reserve", "pause"}));
  EXPECT_EQ(wait["runId"], runId);
  EXPECT_EQ(wait["reserve"]["shouldPause"], true);
  EXPECT_EQ(wait["pause"]["reason"], "usage_limit");

  // The hand-off of the paused run, picked without --run-id.
  auto handoff = fromHome({"handoff", "--cwd", project()});
  // Handoff without --run-id picks the paused run and writes HANDOFF.md under the project's
  // .trelvo folder.
  ASSERT_EQ(handoff.exitCode, 0) << handoff.err;
  EXPECT_EQ(handoff.out.rfind("\nVantle continuation handoff\n\nProject: " + project() + "\nHandoff: " +
                                  project() + "/.trelvo/HANDOFF.md\n\nChatGPT continuation prompt:\n",
                              0),
            0u)
      << handoff.out;
  EXPECT_TRUE(files::exists(project() + "/.trelvo/HANDOFF.md"));
}

TEST_F(Cli, HandoffNeedsARunState) {
  // With no run state at all, the message differs from the one for an id that is not found.
  auto none = run({"handoff", "--cwd", project.path()});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err, "\nVantle error: No Vantle run state found in this workspace.\n");
  auto unknown = run({"handoff", "--cwd", project.path(), "--run-id", "nope"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.err, "\nVantle error: Vantle run state not found: nope\n");
}

TEST_F(Cli, HistoryListsTheProjectLedger) {
  // With no ledger, the listing is a header naming the working folder followed by "No Vantle runs
  // found."
  auto empty = run({"history"});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "Vantle history · " + project.path() + "\nNo Vantle runs found.\n");

  Json startEntry = {
      {"at", "2026-01-01T10:00:00.000Z"}, {"runId", "r1"}, {"kind", "run_start"}, {"task", "Ship it"}};
  // The ledger holds a start and one turn but no completion, so history shows the run as running.
  // The turn's model and effort form the route, and its 1.25 credits print with three decimals as
  // 1.250.
  Json turnEntry = {{"at", "2026-01-01T10:00:01.000Z"},
                    {"runId", "r1"},
                    {"kind", "run"},
                    {"model", "gpt-6-luna"},
                    {"effort", "medium"},
                    {"estimatedCredits", 1.25}};
  writeText(project.path() + "/.trelvo/ledger.jsonl",
            json::dumpCompact(startEntry) + "\n" + json::dumpCompact(turnEntry) + "\n");
  // Even with --limit 0 the run is still listed.
  auto listed = run({"history", "--cwd", project.path(), "--limit", "0"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find(" · running · automatic · codex\n   Ship it\n   Route: gpt-6-luna·medium\n"
                            "   Actual: 1.250 credits\n"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("\nLedger: " + project.path() + "/.trelvo/ledger.jsonl\n"), std::string::npos);

  // One malformed line before a valid entry makes the whole history fail with exit 1.
  writeText(project.path() + "/.trelvo/ledger.jsonl", "{broken\n" + json::dumpCompact(startEntry) + "\n");
  auto broken = run({"history"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_EQ(broken.err.rfind("\nVantle error: ", 0), 0u);
}

}  // namespace
}  // namespace vantle::testing
