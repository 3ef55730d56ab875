// `vantle-ai run` end to end: task failures buy more effort, then a stronger model, up to the
// escalation limit; provider process failures and blockers never escalate.
#include "../support/cli_fixture.h"

namespace vantle::testing {
namespace {

using RunEscalation = CliFixture;

// Builds a stage reply with status "failed"; its failureKind decides the outcome: "reasoning" and
// "tests" escalate in the tests below, while "none" ends the run at once.
Json failed(const std::string& kind, const std::string& reason) {
  return CliFixture::reply("failed", "Could not finish", {{"failureKind", kind}, {"failureReason", reason}});
}

// Scout, then four failed step turns: two reasoning failures raise the effort low → medium → high,
// the tests failure at high moves to the stronger model at low, and the fourth failure ends the
// run with exit 1 instead of escalating again.
TEST_F(RunEscalation, ReasoningFailuresEscalateToTheLimitThenEndTheRun) {
  script(Json::array({ScriptedTurns::scoutTurn("t", Json::array({stage("Implement", "edit")})),
                      stageTurn("t", failed("reasoning", "still broken")),
                      stageTurn("t", failed("reasoning", "still broken")),
                      stageTurn("t", failed("tests", "still broken")),
                      stageTurn("t", failed("reasoning", "still broken"))}));
  auto r = run("Improve the greeting");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Vantle error: Stage 'Implement' failed: still broken"), std::string::npos) << r.err;
  EXPECT_TRUE(hasLine(r.out, "Think harder → gpt-6-luna · low → medium (reasoning)"));
  EXPECT_TRUE(hasLine(r.out, "Think harder → gpt-6-luna · medium → high (reasoning)"));
  EXPECT_TRUE(hasLine(r.out, "Escalate model → gpt-6-luna · high → gpt-6.1-sol · low (tests)"));

  // Five calls: the scout turn plus four attempts of the one step.
  auto calls = codexCalls();
  ASSERT_EQ(calls.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"gpt-6-luna", "low"}, {"gpt-6-luna", "medium"}, {"gpt-6-luna", "high"}, {"gpt-6.1-sol", "low"}};
  // calls[0] is the scout turn, so expected[i] is checked against calls[i + 1]; every attempt
  // resumes the scripted thread "t".
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(arg(calls[i + 1], "--model"), expected[i].first) << i;
    EXPECT_EQ(effortArg(calls[i + 1]), expected[i].second) << i;
    EXPECT_EQ(resumed(calls[i + 1]), "t");
  }

  auto entries = ledger();
  // Each escalation entry sits between the failed attempt's run entry and the retry's run entry,
  // so the ledger shows what triggered every change.
  EXPECT_EQ(kinds(entries),
            (std::vector<std::string>{"run_start", "route", "run", "run", "effort_escalation", "run",
                                      "effort_escalation", "run", "model_escalation", "run"}));
  auto runs = ofKind(entries, "run");
  // runs[0] is the scout's entry; the step's attempts count from 1, and each reads exit 0 because
  // the provider process succeeded even though the task failed.
  for (size_t i = 1; i < runs.size(); ++i)
    EXPECT_EQ(runs[i]["message"], "Attempt " + std::to_string(i) + ", exit 0");
  auto modelEscalation = ofKind(entries, "model_escalation").at(0);
  EXPECT_EQ(keysOf(modelEscalation), (std::vector<std::string>{"at", "runId", "kind", "stage", "tier",
                                                               "model", "effort", "retryCause", "message"}));
  EXPECT_EQ(modelEscalation["tier"], "strong");
  // The message names the failure kind, then the old and new model·effort.
  EXPECT_EQ(modelEscalation["message"], "tests: gpt-6-luna·high → gpt-6.1-sol·low");
  EXPECT_TRUE(modelEscalation["retryCause"].is_null());
  // The failed step was never checkpointed: the state still points at it.
  Json s = state(runIdOfLedger());
  EXPECT_EQ(s["status"], "running");
  EXPECT_EQ(s["nextIndex"], 0);
}

// Kind "none" gives only the scout's run entry and one step run entry, with no escalation entries
// between them.
TEST_F(RunEscalation, ANonTaskFailureKindEndsTheRunWithoutEscalating) {
  script(Json::array({ScriptedTurns::scoutTurn("t", Json::array({stage("Implement", "edit")})),
                      stageTurn("t", failed("none", "nothing to do"))}));
  auto r = run("Improve the greeting");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Vantle error: Stage 'Implement' failed: nothing to do"), std::string::npos) << r.err;
  EXPECT_EQ(kinds(ledger()), (std::vector<std::string>{"run_start", "route", "run", "run"}));
}

TEST_F(RunEscalation, ADowngradeIsLoggedAndTheStepRunsAtItsOwnRoute) {
  script(Json::array(
      {ScriptedTurns::scoutTurn("t", Json::array({stage("Design", "edit", 95, 0), stage("Rename", "edit")})),
       stageTurn("t", reply("completed", "Designed")), stageTurn("t", reply("completed", "Renamed"))}));
  auto r = run("Improve the greeting");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto entries = ledger();
  // Only "Rename" gets a downgrade entry, logged before its step runs.
  auto downgrades = ofKind(entries, "downgrade");
  ASSERT_EQ(downgrades.size(), 1u);
  EXPECT_EQ(downgrades[0]["stage"], "Rename");
  EXPECT_EQ(keysOf(downgrades[0]),
            (std::vector<std::string>{"at", "runId", "kind", "stage", "tier", "model", "effort", "message"}));
  auto runs = ofKind(entries, "run");
  // runs[1] is the "Design" step's entry, so the downgrade goes from that step's model·effort down
  // to Rename's own gpt-6-luna·low, which runs[2] confirms.
  EXPECT_EQ(downgrades[0]["message"], runs[1]["model"].get<std::string>() + "·" +
                                          runs[1]["effort"].get<std::string>() + " → gpt-6-luna·low");
  EXPECT_EQ(runs[2]["model"], "gpt-6-luna");
  EXPECT_EQ(runs[2]["effort"], "low");
}

}  // namespace
}  // namespace vantle::testing
