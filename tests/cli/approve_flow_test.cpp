// `approve` end to end: a forecast approved and completed on the forecast scout's thread with its
// summary and history; the wrong-status and not-found errors; a usage-limit failure in the middle of
// a step that pauses with one marker, waits while capacity is short and continues once it is back.
#include "../support/cli_fixture.h"

namespace vantle::testing {
namespace {

// Adds no members. Each test relies on the fixture's scripted provider turns, project folder,
// ledger reader and run-state reader as they stand.
class ApproveFlow : public CliFixture {};

TEST_F(ApproveFlow, ForecastApprovedRunsToCompletionOnTheScoutsThread) {
  // The usage figures are running totals on the thread: 100,000, then 200,000, then 300,000 input
  // tokens. The difference between one total and the next gives each turn's own usage.
  script(Json::array(
      {scoutTurn(Json::array({stage("Inspect", "read"), stage("Summarise", "read")}), tokens(100000, 10000)),
       stepTurn("Inspected the module", {{"usage", tokens(200000, 20000)}}),
       stepTurn("Summarised the findings", {{"usage", tokens(300000, 30000)}})}));
  const std::string runId = forecast();
  ASSERT_FALSE(runId.empty());

  auto r = approve(runId);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_FALSE(hasMarker(r.out));
  // Worked numbers: each turn costs 1.125 / 3 = 0.375 credits, so the scout is 0.375 and the two
  // analysis steps are 0.750. The baseline prices the same tokens at 7.5 credits a turn, 22.500 in
  // all, and 1 − 1.125 / 22.500 = 0.95 gives the 95.0% saving.
  for (const std::string line :
       {"Vantle · continuing approved job", "Resume: execution step 1/2", "Complete · 2/2 product stages",
        "Tier trace: cheap → cheap → cheap", "Thread continuity: ✓ thread-job",
        "Quality control: 0 repair cycle(s) · 0 evidence/risk retry(s) · residual risk none",
        // Three turns of 100,000 input and 10,000 output tokens each, on luna and
        // at the strong tier's rates.
        "Estimated credit-equivalent usage: 1.125 credits", "Sol-only same-token baseline: 22.500 credits",
        "Estimated saving vs Sol-only: 95.0%",
        "Spend by phase: scout 0.375 · analysis 0.750 · implementation 0.000 · "
        "verification/QC 0.000 credits"})
    EXPECT_TRUE(hasLine(r.out, line)) << line << "\n" << r.out;
  EXPECT_TRUE(hasLine(r.out, "Ledger: " + project() + "/.trelvo/ledger.jsonl"));

  std::vector<std::string> kinds;
  for (const auto& e : ledger()) kinds.push_back(e["kind"]);
  // There is one "run" entry per provider turn, three in all, matching the three calls in the
  // provider log. The first three entries come from the forecast and the rest from the approval.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"run_start", "run", "forecast_ready", "run_approved", "downgrade",
                                      "run", "stage_complete", "run", "stage_complete", "run_complete"}));
  const Json complete = ofKind("run_complete").at(0);
  EXPECT_EQ(complete["stagesCompleted"], 2);
  EXPECT_EQ(complete["estimatedCredits"], 1.125);
  EXPECT_EQ(complete["baselineModel"], "gpt-6.1-sol");

  // Once every stage is done, nextIndex equals the stage count, and a finished run keeps no pause
  // record.
  const Json s = state(runId);
  EXPECT_EQ(s["status"], "complete");
  EXPECT_EQ(s["phase"], "complete");
  EXPECT_EQ(s["nextIndex"], 2);
  EXPECT_EQ(s["actual"]["estimatedCredits"], 1.125);
  EXPECT_EQ(s["completedProductStages"], (Json{"Inspect", "Summarise"}));
  EXPECT_FALSE(s.contains("pause"));
  EXPECT_FALSE(files::exists(project() + "/.trelvo/HANDOFF.md"));  // no pause, no hand-off

  // The turns continued the forecast scout's thread; calibration learnt the two step turns.
  auto calls = text::splitLines(text::trim(files::readFile(tmp.path() + "/codex.log").value_or("")));
  // The first call is the forecast's scout turn. The second, the first step, resumes the scout's
  // thread by its id instead of opening a new one.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[1].find("\"resume\", \"--\", \"thread-job\""), std::string::npos) << calls[1];
  // Only the two step turns add calibration lines; the scout turn adds none.
  auto calibration = files::readFile(home() + "/.vantle/forecast-calibration.jsonl");
  ASSERT_TRUE(calibration);
  EXPECT_EQ(text::splitLines(text::trim(*calibration)).size(), 2u);

  auto h = vantle({"history", "--cwd", project()});
  ASSERT_EQ(h.exitCode, 0) << h.err;
  EXPECT_NE(h.out.find(" · complete · automatic · codex\n"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("   Actual: 1.125 credits · variance "), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("   Thread continuity: ✓\n"), std::string::npos) << h.out;

  // A completed run can be neither approved nor resumed.
  struct Refusal {
    process::Result result;
    std::string message;
  };
  // Each call runs while the vector is built, in this order, against the completed run's
  // workspace. The "../escape" id is reported as not found, like any unknown id.
  const std::vector<Refusal> refusals = {
      {approve(runId), "Run " + runId + " is complete; expected awaiting_approval."},
      {resume({"--run-id", runId}),
       "Run " + runId +
           " is complete; only paused jobs can continue. Pass an explicit --run-id to "
           "recover an interrupted running state."},
      {resume(), "No paused or interrupted Vantle job found in this workspace."},
      {approve("no-such-run"), "Vantle run state not found: no-such-run"},
      {resume({"--run-id", "../escape"}), "Vantle run state not found: ../escape"},
  };
  for (const auto& refusal : refusals) {
    // Each refusal exits 1, puts the error on stderr after a leading blank line, and prints no
    // marker.
    EXPECT_EQ(refusal.result.exitCode, 1) << refusal.result.out;
    EXPECT_EQ(refusal.result.err, "\nVantle error: " + refusal.message + "\n");
    EXPECT_FALSE(hasMarker(refusal.result.out));
  }
  // None of the refusals appended a second completion entry.
  EXPECT_EQ(ofKind("run_complete").size(), 1u);
}

// A run keeps the provider it was forecast with: approved with another provider named on the command
// line, it still drives the saved provider's CLI with that provider's models.
TEST_F(ApproveFlow, ApprovalWithAnotherProviderNamedKeepsTheSavedProvidersCliAndModels) {
  // Two turns are scripted: the scout's one-stage plan, then its single step.
  script(Json::array({scoutTurn(Json::array({stage("Inspect", "read")})), stepTurn("Inspected the module")}));
  const std::string runId = forecast();
  ASSERT_FALSE(runId.empty());

  // The run was saved with codex, and this approval names a different provider on the command
  // line.
  auto r = approve(runId, {"--provider", "claude"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(hasLine(r.out, "Complete · 1/1 product stages")) << r.out;
  auto calls = text::splitLines(text::trim(files::readFile(tmp.path() + "/codex.log").value_or("")));
  ASSERT_EQ(calls.size(), 2u);
  // The step still goes through the codex CLI log with the codex model, so the flag changed
  // neither the CLI nor the model.
  EXPECT_NE(calls[1].find("\"--model\", \"gpt-6-luna\""), std::string::npos) << calls[1];
  EXPECT_EQ(ofKind("run_complete").at(0)["provider"], "codex");
}

TEST_F(ApproveFlow, UsageLimitMidStepPausesWaitsWhileShortAndContinuesOnceBack) {
  // The third scripted turn answers the first attempt at Summarise with a usage limit. The fourth
  // serves Summarise again after the resume.
  script(Json::array({scoutTurn(Json::array({stage("Inspect", "read"), stage("Summarise", "read")})),
                      stepTurn("Inspected the module"),
                      usageLimitTurn("You've hit your usage limit. Resets at 2026-03-01T10:00:00Z"),
                      stepTurn("Summarised the findings")}));
  const std::string runId = forecast();

  auto r = approve(runId);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The expected continuation command quotes the workspace path and names the run id.
  const std::string cont = "Continue later: vantle-ai resume --cwd \"" + project() + "\" --run-id " + runId;
  EXPECT_TRUE(hasLine(r.out, "⏸ Capacity paused · usage limit")) << r.out;
  EXPECT_TRUE(hasLine(r.out, "Handoff: " + project() + "/.trelvo/HANDOFF.md"));
  // The reset time from the provider's message is echoed in a normalised form with millisecond
  // precision.
  EXPECT_TRUE(hasLine(r.out, "Expected reset: 2026-03-01T10:00:00.000Z"));
  EXPECT_TRUE(hasLine(r.out, cont));
  const Json marker = lastMarker(r.out, PAUSED);
  ASSERT_TRUE(marker.is_object());
  EXPECT_EQ(marker["runId"], runId);
  EXPECT_EQ(marker["cwd"], project());
  EXPECT_EQ(marker["pause"]["reason"], "usage_limit");
  EXPECT_EQ(marker["pause"]["resetAt"], "2026-03-01T10:00:00.000Z");
  // The marker names the step that hit the limit, not the one that finished.
  EXPECT_EQ(marker["pause"]["executionStep"], "Summarise");

  // nextIndex 1 keeps Inspect as done and makes Summarise the next step to run. The thread id is
  // kept so the retry continues the same thread.
  const Json paused = state(runId);
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(paused["nextIndex"], 1);
  EXPECT_EQ(paused["threadId"], THREAD);
  EXPECT_EQ(paused["pause"]["handoff"]["reason"], "usage_limit");
  EXPECT_NE(handoffText().find("Reason: usage_limit\n"), std::string::npos);
  EXPECT_NE(handoffText().find("- Next execution step: Summarise (read)\n"), std::string::npos);
  EXPECT_EQ(ofKind("run_paused").at(0)["message"],
            "Provider capacity/auth blocker; local continuation handoff written.");

  auto h = vantle({"history", "--cwd", project()});
  EXPECT_NE(h.out.find(" · paused · automatic · codex\n"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("   Capacity pause: usage_limit · reset 2026-03-01T10:00:00.000Z\n"),
            std::string::npos);

  // Still exhausted: the resume waits and writes nothing.
  const std::string before = stateText(runId);
  const size_t entries = ledger().size();
  const std::string handoff = handoffText();
  // A reading with no remaining capacity makes the reserve check ask for a pause, so the resume
  // only reports and waits.
  usage({remaining(0)});
  auto waiting = resume({"--run-id", runId});
  ASSERT_EQ(waiting.exitCode, 0) << waiting.out << waiting.err;
  EXPECT_TRUE(hasLine(waiting.out, "⏸ Codex capacity is still unavailable.")) << waiting.out;
  EXPECT_TRUE(hasLine(waiting.out, "Codex capacity · plus"));
  const Json wait = lastMarker(waiting.out, WAITING);
  ASSERT_TRUE(wait.is_object());
  EXPECT_EQ(wait["reserve"]["shouldPause"], true);
  EXPECT_EQ(wait["pause"]["reason"], "usage_limit");
  EXPECT_EQ(stateText(runId), before);
  EXPECT_EQ(ledger().size(), entries);
  EXPECT_EQ(handoffText(), handoff);

  // Capacity is back: the paused step runs again on the same thread and the run completes.
  usage({remaining(60)});
  // With 60 remaining, a resume without --run-id finds the paused run by itself.
  auto done = resume();
  ASSERT_EQ(done.exitCode, 0) << done.out << done.err;
  EXPECT_FALSE(hasMarker(done.out));
  EXPECT_TRUE(hasLine(done.out, "Resume: execution step 2/2")) << done.out;
  EXPECT_TRUE(hasLine(done.out, "Complete · 2/2 product stages"));
  // fromStatus and nextIndex record the point where the continuation picked up.
  const Json resumed = ofKind("run_resumed").at(0);
  EXPECT_EQ(resumed["fromStatus"], "paused");
  EXPECT_EQ(resumed["nextIndex"], 1);
  EXPECT_EQ(state(runId)["status"], "complete");
  // Indices 0 and 1 each have a count of one, so the pause did not make Inspect run twice.
  EXPECT_EQ(completions(), (std::map<int64_t, int>{{0, 1}, {1, 1}}));

  // The run's history line now reads complete instead of paused.
  h = vantle({"history", "--cwd", project()});
  EXPECT_NE(h.out.find(" · complete · automatic · codex\n"), std::string::npos) << h.out;
}

}  // namespace
}  // namespace vantle::testing
