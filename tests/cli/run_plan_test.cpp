// `vantle-ai run` end to end: the scout, a plan run to completion on one provider thread, each turn's
// own token usage from Codex's running totals, the checkpoints, the Git check and the dry run.
#include "../support/cli_fixture.h"
#include "records/run_state.h"

namespace vantle::testing {
namespace {

using RunPlan = CliFixture;

// Runs the vantle CLI end to end against scripted provider turns and checks what each run leaves
// behind: the printed lines, the ledger entries in order with their exact key lists, the saved run
// state, and the argv and stdin of each recorded Codex call. Scripted turns are consumed one per
// provider call in script order, as the call counts show. A turn's position therefore decides
// whether the scout, a step, a retry or a resumed step receives it.
TEST_F(RunPlan, PlanCompletesOnOneThreadWithTheLedgerInOrder) {
  // The scout returns a read stage then an edit stage on thread-1, and each later turn resumes
  // that thread. Only the edit turn writes app.py and returns a deliverable and artifacts.
  script(Json::array({
      ScriptedTurns::scoutTurn("thread-1",
                               Json::array({stage("Investigate", "read"), stage("Implement", "edit")}),
                               usage(1000, 200, 100)),
      stageTurn("thread-1", reply("completed", "Looked around"), {{"usage", usage(3000, 1200, 300)}}),
      stageTurn(
          "thread-1",
          reply("completed", "Implemented greeting",
                {{"deliverable", "Greeting now trims names."},
                 {"artifacts", Json::array({"app.py", "README"})}}),
          {{"usage", usage(6000, 3000, 700)}, {"writeFiles", {{"app.py", "def greet(n):\n    return n\n"}}}}),
  }));
  auto r = run("Improve the greeting");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  EXPECT_TRUE(hasLine(r.out, "Vantle · automatic intelligence"));
  EXPECT_TRUE(hasLine(r.out, "Project: " + project()));
  // The project passes the Git check with nothing dirty, so no --skip-git-check is needed here.
  EXPECT_TRUE(hasLine(r.out, "Git: yes · 0 dirty file(s)"));
  // Outside objective mode no verification steps are added, so the plan line leaves out the
  // execution-step count that the objective-mode test below expects.
  EXPECT_TRUE(hasLine(r.out, "Plan: 2 product stage(s) · Two careful steps"));
  EXPECT_TRUE(hasLine(r.out, "[1/2] Investigate"));
  EXPECT_TRUE(hasLine(r.out, "[2/2] Implement"));
  EXPECT_TRUE(hasLine(r.out, "✓ Implemented greeting"));
  EXPECT_TRUE(hasLine(r.out, "Greeting now trims names."));
  EXPECT_TRUE(hasLine(r.out, "  Artifacts: app.py, README"));
  EXPECT_NE(r.out.find("Scout → gpt-6-luna · "), std::string::npos);
  EXPECT_NE(r.out.find("Route → gpt-6-luna · low  [cheap, model "), std::string::npos);
  EXPECT_EQ(r.out.find("__VANTLE_PAUSED__"), std::string::npos);

  auto entries = ledger();
  // Positions used below: 0 is run_start, 1 is route, 2 is the scout's run, 3 and 5 are the step
  // runs, 4 and 6 are their stage_complete entries, and 7 is run_complete. Routing is recorded
  // before any provider call.
  EXPECT_EQ(kinds(entries), (std::vector<std::string>{"run_start", "route", "run", "run", "stage_complete",
                                                      "run", "stage_complete", "run_complete"}));
  const std::string runId = runIdOfLedger();
  for (const auto& e : entries) EXPECT_EQ(e["runId"], runId);

  // Key lists are compared as exact ordered vectors, so adding, dropping or moving a field in a
  // ledger record breaks these checks.
  EXPECT_EQ(keysOf(entries[0]),
            (std::vector<std::string>{"at", "runId", "kind", "task", "mode", "provider", "repo",
                                      "objectiveMode", "objectiveKind", "workspaceKind", "baseline"}));
  EXPECT_EQ(entries[0]["repo"], project());
  EXPECT_EQ(keysOf(entries[1]),
            (std::vector<std::string>{"at", "runId", "kind", "stage", "tier", "model", "effort", "modelNeed",
                                      "effortNeed", "dimensions", "message"}));
  EXPECT_EQ(keysOf(entries[2]), SCOUT_RUN_KEYS);
  EXPECT_EQ(entries[2]["message"], "Scout attempt 1, exit 0");
  // The scout opens the thread, so it requests none; the first step then requests and reports
  // thread-1.
  EXPECT_TRUE(entries[2]["requestedThreadId"].is_null());
  EXPECT_EQ(keysOf(entries[3]), STEP_RUN_KEYS);
  EXPECT_EQ(entries[3]["phase"], "read");
  EXPECT_EQ(entries[3]["message"], "Attempt 1, exit 0");
  EXPECT_EQ(entries[3]["threadId"], "thread-1");
  EXPECT_EQ(entries[3]["requestedThreadId"], "thread-1");
  EXPECT_EQ(keysOf(entries[4]), (std::vector<std::string>{"at", "runId", "kind", "stage", "productStage",
                                                          "executionStep", "model", "effort", "message"}));
  // executionStep is zero-based: 0 for the first step, 1 for the second.
  EXPECT_EQ(entries[4]["executionStep"], 0);
  EXPECT_EQ(entries[6]["executionStep"], 1);
  EXPECT_EQ(entries[6]["message"], "Implemented greeting");

  // Codex reports running totals per thread; each turn's entry holds its own tokens.
  EXPECT_EQ(entries[2]["usage"], usage(1000, 200, 100));
  // Worked: the scout's total is 1000/200/100 and the first step's is 3000/1200/300, giving
  // 2000/1000/200. The next is 6000/3000/700 minus 3000/1200/300, giving 3000/1800/400. The first
  // number is input including cached tokens, since the credit check splits 2000 into 1000 uncached
  // and 1000 cached. At those rates that is 0.0025 + 0.00025 + 0.0025 = 0.00525.
  EXPECT_EQ(entries[3]["usage"], usage(2000, 1000, 200));
  EXPECT_EQ(entries[5]["usage"], usage(3000, 1800, 400));
  // 1000 uncached, 1000 cached and 200 output tokens on luna (2.5 / 0.25 / 12.5 per million).
  EXPECT_NEAR(entries[3]["estimatedCredits"].get<double>(), 0.00525, 1e-12);

  auto calls = codexCalls();
  // One scout call plus one call per step: no retries happened.
  ASSERT_EQ(calls.size(), 3u);
  // The scout runs read-only on a fresh thread and is held to the scout schema. The read step is
  // read-only too, while the edit step may write and answers to the stage schema.
  EXPECT_EQ(arg(calls[0], "--sandbox"), "read-only");
  EXPECT_EQ(resumed(calls[0]), "");
  EXPECT_NE(arg(calls[0], "--output-schema").find("schemas/scout.schema.json"), std::string::npos);
  EXPECT_EQ(arg(calls[1], "--sandbox"), "read-only");  // a read step
  EXPECT_EQ(arg(calls[2], "--sandbox"), "workspace-write");
  EXPECT_EQ(resumed(calls[2]), "thread-1");
  EXPECT_NE(arg(calls[2], "--output-schema").find("schemas/stage.schema.json"), std::string::npos);

  Json s = state(runId);
  EXPECT_EQ(s["status"], "complete");
  // nextIndex equals the step count once the plan is done. threadUsage keeps the thread's last
  // running total rather than a per-turn figure.
  EXPECT_EQ(s["nextIndex"], 2);
  EXPECT_EQ(s["threadId"], "thread-1");
  EXPECT_EQ(s["threadUsage"], usage(6000, 3000, 700));
  EXPECT_EQ(s["completedProductStages"], Json::array({"Investigate", "Implement"}));
  ASSERT_EQ(s["results"].size(), 2u);
  EXPECT_EQ(s["results"][1]["summary"], "Implemented greeting");
}

TEST_F(RunPlan, NotAGitRepositoryFailsAfterTheFirstEntries) {
  // A temporary directory outside any Git repository, given by --cwd without --skip-git-check.
  files::TempDir plain{"vantle-run-plain-"};
  script(Json::array());
  auto r = vantle({"run", "--cwd", plain.path(), "Write a poem"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(
      r.err.find("Vantle error: Project directory is not a Git repository: " + plain.path() +
                 ". Run Vantle from the intended repository, use --cwd <path>, or pass --skip-git-check if a "
                 "non-git project is intentional."),
      std::string::npos)
      << r.err;
  // The ledger lives under the --cwd directory, so it is read from the temporary one. run_start
  // and route are written before the Git check rejects the project, and no provider call follows.
  auto entries = records::parseLedgerText(files::readFile(records::ledgerPath(plain.path())).value_or(""));
  EXPECT_EQ(kinds(entries), (std::vector<std::string>{"run_start", "route"}));
  EXPECT_TRUE(records::listRunStates(plain.path()).empty());  // no state (only the run's lock file)
  EXPECT_TRUE(codexCalls().empty());
}

TEST_F(RunPlan, DryRunMakesNoTurnAndSavesNoState) {
  script(Json::array());
  // A dry run still routes and prints the scout route, but it calls no provider and saves no run
  // state.
  auto r = vantle({"run", "--dry-run", "--cwd", project(), "Fix the typo"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Scout → "), std::string::npos);
  EXPECT_EQ(kinds(ledger()), (std::vector<std::string>{"run_start", "route"}));
  EXPECT_TRUE(records::listRunStates(project()).empty());  // no state (only the run's lock file)
  EXPECT_TRUE(codexCalls().empty());
}

TEST_F(RunPlan, ScoutWithoutThreadAndUnknownScoutFailuresEndTheRun) {
  Json noThread = ScriptedTurns::scoutTurn("x", Json::array({stage("A", "read")}));
  // Dropping threadId leaves later steps nothing to resume, so the run fails before saving any
  // state.
  noThread.erase("threadId");
  script(Json::array({noThread}));
  auto r = run("Fix it");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Vantle error: no Codex thread/session ID"), std::string::npos) << r.err;
  EXPECT_TRUE(records::listRunStates(project()).empty());  // no state (only the run's lock file)

  // An exit code of 1 with stderr that matches no known failure is reported as an 'other' failure
  // that quotes the stderr.
  script(Json::array({{{"exitCode", 1}, {"stderr", "Segmentation fault"}}}));
  r = run("Fix it");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Vantle error: Codex other during scout: Segmentation fault"), std::string::npos)
      << r.err;
}

// A legacy run (objective mode off) resumed after a pause keeps its mode: no objective-mode prompt
// sections, and the state still says so.
TEST_F(RunPlan, AResumedLegacyRunStaysOutOfObjectiveMode) {
  // Resuming thread t, this turn fails with a usage-limit message and exit 1. The run pauses on it
  // instead of failing, so the first invocation still exits 0.
  Json limit = {{"expectResume", "t"},
                {"events", Json::array({Json{{"type", "turn.failed"},
                                             {"error", {{"message", "You've hit your usage limit."}}}}})},
                {"exitCode", 1}};
  // Calls in order: the scout, the first stage, the limit turn on the second stage, and after
  // resume the second stage again.
  script(Json::array(
      {ScriptedTurns::scoutTurn("t", Json::array({stage("Look", "read"), stage("Fix", "edit")})),
       stageTurn("t", reply("completed", "Looked")), limit, stageTurn("t", reply("completed", "Fixed"))}));
  auto paused = run("Improve the greeting");
  ASSERT_EQ(paused.exitCode, 0) << paused.out << paused.err;
  const std::string runId = runIdOfLedger();
  ASSERT_EQ(state(runId)["status"], "paused");
  ASSERT_EQ(state(runId)["objectiveMode"], false);

  // resume gets only --cwd and --run-id and no VANTLE_OBJECTIVE_MODE, so the mode has to come from
  // the saved state.
  auto resumedRun = vantle({"resume", "--cwd", project(), "--run-id", runId});
  ASSERT_EQ(resumedRun.exitCode, 0) << resumedRun.out << resumedRun.err;
  EXPECT_EQ(state(runId)["status"], "complete");
  EXPECT_EQ(state(runId)["objectiveMode"], false);
  auto calls = codexCalls();
  ASSERT_EQ(calls.size(), 4u);
  // The prompt is the last argument of the resumed call. The missing objective-mode section shows
  // the mode stayed off.
  const std::string prompt = calls[3]["argv"].back().get<std::string>();
  EXPECT_EQ(prompt.find("EXTERNAL ACTION RULE:"), std::string::npos) << prompt;
}

// An objective that makes the prompt longer than one argument may be (128 KiB on Linux) reaches
// the provider CLI on its standard input.
TEST_F(RunPlan, APromptTooLongForOneArgumentGoesToTheCliOnStandardInput) {
  script(Json::array({ScriptedTurns::scoutTurn("t", Json::array({stage("Look", "read")})),
                      stageTurn("t", reply("completed", "Looked"))}));
  // The objective alone is 22 + 130000 = 130022 characters, just under 128 KiB (131072 bytes); the
  // scout prompt's own wording adds to it.
  const std::string objective = "Improve the greeting. " + std::string(130000, 'x');
  auto r = run(objective);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto calls = codexCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The scout's prompt holds the whole objective; a step's holds a shortened one and stays an argument.
  EXPECT_EQ(calls[0]["argv"].back(), "-");
  // With the prompt on stdin the last argument is '-', and the recorded stdin contains the
  // objective in full.
  EXPECT_NE(calls[0]["stdin"].get<std::string>().find(objective), std::string::npos);
  EXPECT_EQ(calls[1]["stdin"], "");
}

TEST_F(RunPlan, ObjectiveModeAddsVerificationStepsAndThePlanLineCountsThem) {
  extraEnv["VANTLE_OBJECTIVE_MODE"] = "1";
  Json evidence = reply("completed", "Verified",
                        {{"tests", Json::array({"python3 -m pytest"})},
                         {"adversarialChecks", Json::array({{{"id", "c1"},
                                                             {"description", "empty name"},
                                                             {"command", "python3 check.py"},
                                                             {"outcome", "passed"},
                                                             {"observation", "ok"},
                                                             {"coverage", "edge"},
                                                             {"evidenceMarker", "TRELVO_CHECK:c1:PASS"}}})}});
  // Observed executions: the pytest command matches the reported test, and the check command's
  // output carries the claimed marker. These give the audit's 1/1 claim-match and 1/1 proof
  // matched.
  Json commands =
      Json::array({{{"command", "bash -lc 'python3 -m pytest'"}, {"output", "1 passed"}},
                   {{"command", "bash -lc 'python3 check.py'"}, {"output", "TRELVO_CHECK:c1:PASS"}}});
  // Three turns: the scout, the Implement step, and its verification step, which answers with the
  // evidence reply and the observed commands.
  script(Json::array({ScriptedTurns::scoutTurn("t", Json::array({stage("Implement", "edit")})),
                      stageTurn("t", reply("completed", "Done")),
                      stageTurn("t", evidence, {{"commands", commands}})}));
  auto r = run("Improve the greeting");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(hasLine(r.out, "Workspace: " + project()));
  EXPECT_TRUE(hasLine(r.out, "Plan: 1 product stage(s) · 2 execution step(s) · Two careful steps"));
  EXPECT_TRUE(hasLine(r.out, "  ↳ Verify Implement"));
  EXPECT_TRUE(hasLine(r.out,
                      "  Verification evidence: 1 adversarial check(s) · 1 reported test(s) · 0 "
                      "counterexample(s) · 0 regression test(s)"));
  EXPECT_TRUE(
      hasLine(r.out,
              "  Execution audit: 2 command(s) observed · tests 1/1 claim-match · 1 successful test "
              "command(s) observed · adversarial 1/1 proof matched · command text 1/1 · test evidence "
              "reported-command-match"));
  EXPECT_TRUE(hasLine(r.out, "  Residual risk: none"));
  auto entries = ledger();
  // Only the verification run is followed by quality_assessment and qc_spend before its
  // stage_complete; the Implement step completes without them.
  EXPECT_EQ(kinds(entries),
            (std::vector<std::string>{"run_start", "route", "run", "run", "stage_complete", "run",
                                      "quality_assessment", "qc_spend", "stage_complete", "run_complete"}));
  auto stageComplete = ofKind(entries, "stage_complete");
  // The second stage_complete belongs to the verification step, but it is recorded under the
  // product stage it verifies.
  EXPECT_EQ(stageComplete[1]["productStage"], "Implement");
  auto assessment = ofKind(entries, "quality_assessment").at(0);
  EXPECT_EQ(keysOf(assessment),
            (std::vector<std::string>{"at", "runId", "kind", "stage", "phase", "accepted", "highestRisk",
                                      "retryCause", "message", "counterexamples", "repairs",
                                      "regressionTests", "repositoryChangedDuringTurn", "evidence"}));
  EXPECT_EQ(assessment["accepted"], true);
  EXPECT_EQ(assessment["message"], "Verification evidence accepted");
  EXPECT_EQ(assessment["repositoryChangedDuringTurn"], false);
  auto spend = ofKind(entries, "qc_spend").at(0);
  EXPECT_EQ(keysOf(spend), (std::vector<std::string>{"at", "runId", "kind", "stage", "phase", "category",
                                                     "retryCause", "estimatedCredits", "model", "effort"}));
  EXPECT_EQ(spend["category"], "adversarialVerification");
  // The product stage counts as completed only with its verification step.
  EXPECT_EQ(state(runIdOfLedger())["completedProductStages"], Json::array({"Implement"}));
}

}  // namespace
}  // namespace vantle::testing
