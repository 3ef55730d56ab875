// `vantle-ai run` end to end in objective mode (every edit stage is followed by its verification
// step): a repair found during verification and the clean re-verification, the repair-cycle limit,
// and missing evidence retried at the same intelligence, then once with more effort, then accepted.
#include "../support/cli_fixture.h"

namespace vantle::testing {
namespace {

// A fixture for objective-mode runs whose turns are assembled from small builders. planTurns gives
// the scout and the Implement turn, and verified gives a verification reply claiming one pytest
// run and one adversarial check. proof gives the command executions that back those claims, and
// repairTurn adds a counterexample, a repair and an actual edit of app.py. Tests append
// verification turns to planTurns in the order the engine should consume them, and whether a turn
// carries proof decides if its evidence is accepted.
class RunVerification : public CliFixture {
 protected:
  void SetUp() override {
    CliFixture::SetUp();
    // Set after the base SetUp, so every test here runs with verification steps.
    extraEnv["VANTLE_OBJECTIVE_MODE"] = "1";
  }

  // The check's evidence marker is what proof's command output must repeat for the check to count
  // as proven.
  static Json check(const std::string& id) {
    return {{"id", id},
            {"description", "empty name"},
            {"command", "python3 check_" + id + ".py"},
            {"outcome", "passed"},
            {"observation", "ok"},
            {"coverage", "edge"},
            {"evidenceMarker", "TRELVO_CHECK:" + id + ":PASS"}};
  }
  // The executions that prove check `id` and the test run.
  static Json proof(const std::string& id) {
    // The pytest command matches the reply's reported test, and the check command's output carries
    // the marker among other lines.
    return Json::array({{{"command", "bash -lc 'python3 -m pytest'"}, {"output", "3 passed"}},
                        {{"command", "bash -lc 'python3 check_" + id + ".py'"},
                         {"output", "checking\nTRELVO_CHECK:" + id + ":PASS\n"}}});
  }
  static Json verified(const std::string& id, const Json& extra = Json::object()) {
    Json r = reply(
        "completed", "Verified with " + id,
        {{"tests", Json::array({"python3 -m pytest"})}, {"adversarialChecks", Json::array({check(id)})}});
    // Keys in extra replace or add to the reply's fields, which is how repairing extends a
    // verified reply.
    for (const auto& item : extra.items()) r[item.key()] = item.value();
    return r;
  }
  static Json repairing(const std::string& id) {
    // Reports one counterexample, one repair and one regression test, each tagged with id so
    // cycles can be told apart in the output.
    return verified(id, {{"counterexamplesFound", Json::array({"empty name crashes " + id})},
                         {"repairsApplied", Json::array({"guard empty name " + id})},
                         {"regressionTestsAdded", Json::array({"test_empty_name_" + id})},
                         {"changedFiles", Json::array({"app.py"})}});
  }
  // A verify turn that repairs: the reply, its proof and a real change to the repository.
  static Json repairTurn(const std::string& id) {
    // Writing app.py makes the repository change during the turn, which the assessment records as
    // repositoryChangedDuringTurn.
    return stageTurn(
        "t", repairing(id),
        {{"commands", proof(id)}, {"writeFiles", {{"app.py", "def greet(name):  # " + id + "\n"}}}});
  }
  Json planTurns() const {
    return Json::array({ScriptedTurns::scoutTurn("t", Json::array({stage("Implement", "edit")})),
                        stageTurn("t", reply("completed", "Implemented"))});
  }
};

TEST_F(RunVerification, ARepairDuringVerificationIsReverifiedAtTheStepsOwnRoute) {
  Json turns = planTurns();
  // Turn order: the scout, Implement, a repair pass on c1, then a clean pass on c2 that ends
  // verification.
  turns.push_back(repairTurn("c1"));
  turns.push_back(stageTurn("t", verified("c2"), {{"commands", proof("c2")}}));
  script(turns);
  auto r = run("Improve the greeting");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  EXPECT_TRUE(hasLine(r.out, "↻ Verification found and repaired a counterexample · cycle 1/2"));
  EXPECT_TRUE(hasLine(r.out, "  Counterexample: empty name crashes c1"));
  EXPECT_TRUE(hasLine(r.out, "  Regression test: test_empty_name_c1"));
  // The reverify route is reset to the verification step's own route. Here both are the cheap tier
  // at low effort, so from and to match.
  EXPECT_TRUE(hasLine(r.out, "  Reverify route → gpt-6-luna · low (reset from gpt-6-luna · low)"));
  EXPECT_TRUE(hasLine(r.out,
                      "  Verification evidence: 1 adversarial check(s) · 1 reported test(s) · 1 "
                      "counterexample(s) · 1 regression test(s)"));

  auto entries = ledger();
  EXPECT_EQ(kinds(entries), (std::vector<std::string>{
                                "run_start", "route", "run", "run", "stage_complete", "run",
                                "quality_assessment", "qc_spend", "verification_repair", "reverify_reset",
                                "run", "quality_assessment", "qc_spend", "stage_complete", "run_complete"}));
  auto assessments = ofKind(entries, "quality_assessment");
  EXPECT_EQ(assessments[0]["accepted"], false);
  EXPECT_EQ(assessments[0]["retryCause"], "repair_failure");
  // The repairing pass is rejected with cause repair_failure, and the repository change is
  // recorded.
  EXPECT_EQ(assessments[0]["repositoryChangedDuringTurn"], true);
  EXPECT_EQ(assessments[0]["phase"], "initial");
  EXPECT_EQ(assessments[1]["accepted"], true);
  EXPECT_EQ(assessments[1]["phase"], "reverify");
  // The accepted reverify pass reports no counterexample of its own, yet counts 1: the repair
  // pass's counterexample carries over, as the evidence line above also shows.
  EXPECT_EQ(assessments[1]["counterexamples"], 1);
  auto spends = ofKind(entries, "qc_spend");
  EXPECT_EQ(spends[0]["category"], "counterexampleRepair");
  EXPECT_EQ(spends[1]["category"], "reverification");

  auto repair = ofKind(entries, "verification_repair").at(0);
  EXPECT_EQ(keysOf(repair),
            (std::vector<std::string>{"at", "runId", "kind", "stage", "cycle", "model", "effort", "message",
                                      "counterexamples", "repairs", "regressionTests"}));
  EXPECT_EQ(repair["cycle"], 1);
  EXPECT_EQ(repair["message"],
            "Verification changed the implementation; a clean reverify pass is required before completion.");
  EXPECT_EQ(repair["repairs"], Json::array({"guard empty name c1"}));
  auto reset = ofKind(entries, "reverify_reset").at(0);
  EXPECT_EQ(keysOf(reset),
            (std::vector<std::string>{"at", "runId", "kind", "stage", "cycle", "fromTier", "fromModel",
                                      "fromEffort", "tier", "model", "effort", "message"}));
  EXPECT_EQ(reset["message"], "Post-repair verification reset: gpt-6-luna·low → gpt-6-luna·low");

  auto runs = ofKind(entries, "run");
  EXPECT_EQ(runs[2]["phase"], "initial");
  EXPECT_EQ(runs[3]["phase"], "reverify");
  EXPECT_EQ(runs[3]["message"], "Attempt 1, exit 0");
}

TEST_F(RunVerification, AThirdRepairExceedsTheRepairCycleLimit) {
  Json turns = planTurns();
  // Three repair turns: cycles 1 and 2 are allowed, and the third repair passes the limit of 2.
  for (const char* id : {"c1", "c2", "c3"}) turns.push_back(repairTurn(id));
  script(turns);
  auto r = run("Improve the greeting");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(
      r.err.find("Vantle error: Stage 'Implement · Verification' exceeded 2 verification repair cycles."),
      std::string::npos)
      << r.err;
  auto entries = ledger();
  EXPECT_EQ(ofKind(entries, "verification_repair").size(), 2u);
  EXPECT_EQ(ofKind(entries, "reverify_reset").size(), 2u);
  // The run stops right after the third pass's qc_spend, before any further repair or reset is
  // logged.
  EXPECT_EQ(kinds(entries).back(), "qc_spend");
  // The implementation step stays recorded; the verification step never completed.
  Json s = state(runIdOfLedger());
  EXPECT_EQ(s["status"], "running");
  // nextIndex 1 points at the verification step, so the state stays running rather than paused or
  // complete.
  EXPECT_EQ(s["nextIndex"], 1);
}

TEST_F(RunVerification, MissingEvidenceIsRetriedAtTheSameIntelligenceThenWithMoreEffort) {
  Json turns = planTurns();
  turns.push_back(stageTurn("t", verified("c1")));  // claims checks but ran nothing
  // The second try also lacks commands, which moves the retry from the same intelligence to more
  // effort.
  turns.push_back(stageTurn("t", verified("c1")));
  // Only the third try carries proof and is accepted.
  turns.push_back(stageTurn("t", verified("c1"), {{"commands", proof("c1")}}));
  script(turns);
  auto r = run("Improve the greeting");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(hasLine(r.out, "Retry evidence → gpt-6-luna · low (same intelligence)"));
  EXPECT_TRUE(hasLine(r.out, "Think harder → gpt-6-luna · low → medium (evidence)"));

  auto entries = ledger();
  EXPECT_EQ(kinds(entries), (std::vector<std::string>{"run_start",
                                                      "route",
                                                      "run",
                                                      "run",
                                                      "stage_complete",
                                                      "run",
                                                      "quality_assessment",
                                                      "qc_spend",
                                                      "quality_retry",
                                                      "evidence_retry",
                                                      "run",
                                                      "quality_assessment",
                                                      "qc_spend",
                                                      "quality_retry",
                                                      "effort_escalation",
                                                      "run",
                                                      "quality_assessment",
                                                      "qc_spend",
                                                      "stage_complete",
                                                      "run_complete"}));
  auto retry = ofKind(entries, "evidence_retry").at(0);
  EXPECT_EQ(keysOf(retry),
            (std::vector<std::string>{"at", "runId", "kind", "stage", "tier", "model", "effort", "retryCause",
                                      "retryTurn", "retryBudget", "message"}));
  EXPECT_EQ(retry["retryCause"], "evidence_collection");
  // The budget for evidence retries at the same intelligence reads 2, and this is the first; the
  // test shows the next failure escalates effort instead.
  EXPECT_EQ(retry["message"], "Retrying command evidence at same intelligence (1/2)");
  auto qualityRetry = ofKind(entries, "quality_retry").at(0);
  EXPECT_EQ(keysOf(qualityRetry),
            (std::vector<std::string>{"at", "runId", "kind", "stage", "highestRisk", "retryCause", "message",
                                      "missingRegressionTest", "failureKind"}));
  EXPECT_EQ(qualityRetry["failureKind"], "evidence");
  EXPECT_EQ(qualityRetry["message"],
            "Verification claimed checks, but Codex emitted no command-execution evidence for this turn.");
  auto escalation = ofKind(entries, "effort_escalation").at(0);
  EXPECT_EQ(escalation["message"], "evidence: gpt-6-luna·low → gpt-6-luna·medium");
  EXPECT_EQ(escalation["retryCause"], "evidence_collection");
  auto spends = ofKind(entries, "qc_spend");
  EXPECT_EQ(spends[0]["category"], "evidenceCollection");
  EXPECT_EQ(spends[1]["phase"], "evidence_retry");

  auto runs = ofKind(entries, "run");
  // Run positions: 0 is the scout, 1 is Implement, 2 is the first verification, 3 is the
  // same-intelligence retry, and 4 is the effort escalation.
  EXPECT_EQ(runs[3]["phase"], "evidence_retry");
  EXPECT_EQ(runs[3]["message"], "Attempt 1, exit 0");
  EXPECT_EQ(runs[4]["effort"], "medium");
  // The escalated run counts as attempt 2, while the same-intelligence retry stays attempt 1.
  EXPECT_EQ(runs[4]["message"], "Attempt 2, exit 0");
  auto calls = codexCalls();
  // Call 4 is the escalated try, which is passed medium effort on the command line.
  EXPECT_EQ(effortArg(calls.at(4)), "medium");
}

}  // namespace
}  // namespace vantle::testing
