// The verification loop's hooks on a real repository and ledger: obligations that outlive a turn,
// evidence failures that record nothing, the conversion of an environment complaint into an
// evidence failure, the diagnostic step's single evidence retry, the fresh-evidence rule of a
// re-verification and non-code objectives.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../support/environment.h"
#include "../support/support.h"
#include "base/error.h"
#include "config/config.h"
#include "engine/verification_loop.h"
#include "records/ledger.h"
#include "workspace/repo.h"

namespace vantle::engine {
namespace {

using vantle::testing::gitCommitAll;
using vantle::testing::gitInit;
using vantle::testing::writeText;

// Runs the verification loop's hooks against a real git repository holding app.py and a test, with
// its ledger, then reads the ledger back by entry kind to check what each hook wrote. The context
// has one internal-verification step. The StepAttemptState st lives through a whole test, so a
// sequence of judge calls shows obligations carried from turn to turn. reply builds a completed
// verify reply whose single adversarial check names a command and a marker. proven supplies runs
// of exactly that test command and that check command, with the marker in the output, so an
// unmodified reply has the evidence it claims. The usage reader reports an error instead of a
// snapshot.
class VerificationHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolateConfigEnvironment(home.path());
    gitInit(project.path());
    writeText(project.path() + "/app.py", "x = 1\n");
    writeText(project.path() + "/tests/test_app.py", "import app\n");
    // The files are committed before inspectRepo runs, so the recorded repository state has a head
    // and the test files in it.
    gitCommitAll(project.path());

    ctx.runId = "run-1";
    ctx.task = "Check the app";
    ctx.cwd = project.path();
    ctx.config = config::loadConfig();
    ctx.repo = workspace::inspectRepo(project.path());
    ctx.ledger.emplace(records::ledgerPath(project.path()), ctx.runId);
    // Every usage read returns the "not signed in" error in place of figures, so capacity never
    // comes from a real account.
    ctx.usageReader = [](const config::Config&, int64_t) {
      capacity::UsageSnapshot s;
      s.error = "not signed in";
      return s;
    };
    verifyStep.name = "Check";
    verifyStep.goal = "Check the app";
    verifyStep.action = "verify";
    verifyStep.internalVerification = true;
    verifyStep.productStageName = "App";
    ctx.executionStages = std::vector<planning::ExecutionStep>{verifyStep};
    // stepJson is taken once verifyStep is filled in. A test that later edits verifyStep still
    // passes this earlier JSON.
    stepJson = Json(verifyStep);
    // Each test starts at cheap/low on the configured cheap model.
    st.decision.tier = "cheap";
    st.decision.model = ctx.config.models.at("cheap").model;
    st.decision.effort = "low";
  }

  // Keys in extra replace the defaults one by one, so a test states only what differs from a clean
  // completed reply.
  static Json reply(const Json& extra = Json::object()) {
    Json r = {{"status", "completed"},
              {"summary", "Checked"},
              {"changedFiles", Json::array()},
              {"tests", Json::array({"python3 -m pytest"})},
              {"failureKind", "none"},
              {"failureReason", ""},
              {"adversarialChecks", Json::array({{{"id", "c1"},
                                                  {"description", "d"},
                                                  {"command", "python3 c1.py"},
                                                  {"outcome", "passed"},
                                                  {"observation", "ok"},
                                                  {"coverage", "edge"},
                                                  {"evidenceMarker", "TRELVO_CHECK:c1:PASS"}}})},
              {"counterexamplesFound", Json::array()},
              {"repairsApplied", Json::array()},
              {"regressionTestsAdded", Json::array()},
              {"residualRisks", Json::array()}};
    for (const auto& item : extra.items()) r[item.key()] = item.value();
    return r;
  }
  // The test command matches the reply's tests entry, and the check command's output carries the
  // marker the reply's check claims.
  static agent::ProviderResult proven() {
    agent::ProviderResult r;
    r.commandExecutions.push_back(
        agent::makeCommandExecution("bash -lc 'python3 -m pytest'", 0, "completed", "ok"));
    r.commandExecutions.push_back(
        agent::makeCommandExecution("bash -lc 'python3 c1.py'", 0, "completed", "TRELVO_CHECK:c1:PASS"));
    return r;
  }

  JudgeAction judge(const agent::ProviderResult& result, Json& r, bool diagnostic = false) {
    // The turn carries a fresh repository snapshot taken after the reply. The diagnostic argument
    // marks the step as a diagnostic verification.
    TurnRecord turn{result, 0.01, workspace::inspectRepo(project.path()), std::nullopt, false, false};
    StepRef ref{verifyStep, stepJson, 0, diagnostic};
    // Reset before each call and copied from the turn afterwards, so the flag reflects only the
    // latest call.
    lastTurnRetryWritten = false;
    auto action = judgeCompletedReply(ctx, ref, st, turn, r);
    lastTurnRetryWritten = turn.qualityRetryWritten;
    return action;
  }
  std::vector<Json> entries(const std::string& kind) const {
    std::vector<Json> out;
    // Keeps the entries readCurrent returns for one kind, in the order they were read.
    for (const auto& e : ctx.ledger->readCurrent())
      if (e.value("kind", "") == kind) out.push_back(e);
    return out;
  }

  files::TempDir home{"vantle-verify-home-"};
  files::TempDir project{"vantle-verify-repo-"};
  RunContext ctx;
  planning::ExecutionStep verifyStep;
  Json stepJson;
  StepAttemptState st;
  bool lastTurnRetryWritten = false;
};

TEST_F(VerificationHooks, ObligationsOfEarlierTurnsBlockALaterAcceptance) {
  Json first = reply({{"counterexamplesFound", Json::array({"empty input crashes"})}});
  // A counterexample reproduced with proven evidence but no repair rejects the turn. The reply
  // becomes a tests failure, and the step moves to the retry phase.
  EXPECT_EQ(judge(proven(), first), JudgeAction::Rejected);  // reproduced, not repaired
  EXPECT_EQ(first["status"], "failed");
  EXPECT_EQ(first["failureKind"], "tests");
  EXPECT_EQ(st.verificationPhase, "retry");

  Json second = reply();
  // A clean reply is still rejected, because the first turn's counterexample is still owed. Its
  // assessment carries no evidence object.
  EXPECT_EQ(judge(proven(), second), JudgeAction::Rejected);
  auto assessments = entries("quality_assessment");
  ASSERT_EQ(assessments.size(), 2u);
  EXPECT_EQ(assessments[1]["accepted"], false);
  EXPECT_EQ(assessments[1]["retryCause"], "counterexample");
  EXPECT_EQ(assessments[1]["message"],
            "A previously reproduced counterexample remains unresolved; repair and regression coverage are "
            "required "
            "before completion.");
  EXPECT_TRUE(assessments[1]["evidence"].is_null());
  EXPECT_EQ(st.retryCause, "counterexample");

  // A repair without a change to the repository is no repair for the verdict, but it meets the
  // obligation of a repair; the regression test is still owed.
  Json third = reply({{"repairsApplied", Json::array({"guard empty input"})}});
  EXPECT_EQ(judge(proven(), third), JudgeAction::Rejected);
  auto retries = entries("quality_retry");
  // Every rejected turn wrote a quality_retry, hence three. The third names repair_failure because
  // the regression test is still missing.
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_EQ(retries[2]["retryCause"], "repair_failure");
  EXPECT_EQ(retries[2]["missingRegressionTest"], true);
  EXPECT_EQ(
      retries[2]["message"],
      "A previously discovered counterexample caused a repair but still has no durable regression test.");

  Json fourth = reply({{"regressionTestsAdded", Json::array({"test_empty_input"})}});
  // The fourth turn completes. The counterexample, the repair and the regression test, gathered
  // over separate turns, are each held once in qualityState.
  EXPECT_EQ(judge(proven(), fourth), JudgeAction::Complete);
  EXPECT_EQ(st.qualityState.counterexamples.size(), 1u);
  EXPECT_EQ(st.qualityState.repairs.size(), 1u);
  EXPECT_EQ(st.qualityState.regressionTests.size(), 1u);
}

TEST_F(VerificationHooks, AnEvidenceFailureRecordsNoObligations) {
  Json r = reply({{"counterexamplesFound", Json::array({"claimed defect"})}});
  // An empty provider result means no command ran. The claimed counterexample is therefore treated
  // as an evidence failure and is not kept as an obligation, though a quality retry is still
  // written.
  EXPECT_EQ(judge(agent::ProviderResult{}, r), JudgeAction::Rejected);  // nothing ran
  EXPECT_EQ(r["failureKind"], "evidence");
  EXPECT_EQ(st.verificationPhase, "evidence_retry");
  EXPECT_TRUE(st.qualityState.counterexamples.empty());
  EXPECT_TRUE(lastTurnRetryWritten);
}

TEST_F(VerificationHooks, AnEnvironmentComplaintAboutEvidenceBecomesAnEvidenceFailure) {
  Json r = reply({{"status", "blocked"},
                  {"failureKind", "environment"},
                  {"failureReason", "pytest is not installed"},
                  {"tests", Json::array()},
                  {"adversarialChecks", Json::array()}});
  agent::ProviderResult result;
  TurnRecord turn{result, std::nullopt, std::nullopt, std::nullopt, false, false};
  StepRef ref{verifyStep, stepJson, 0, false};
  // A blocked reply that blames the environment, with no tests or checks, is reclassified as an
  // evidence failure. Its reason becomes the verification reason, and exactly one retry entry and
  // one spend entry are written.
  classifyNotCompletedReply(ctx, ref, st, turn, r);
  EXPECT_EQ(r["failureKind"], "evidence");
  EXPECT_EQ(st.verificationPhase, "evidence_retry");
  EXPECT_EQ(st.verificationReason, "pytest is not installed");
  auto retry = entries("quality_retry");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0]["retryCause"], "command_invocation");
  EXPECT_EQ(retry[0]["highestRisk"], "none");
  EXPECT_EQ(retry[0]["failureKind"], "evidence");
  auto spend = entries("qc_spend");
  ASSERT_EQ(spend.size(), 1u);
  EXPECT_EQ(spend[0]["category"], "evidenceCollection");
  EXPECT_TRUE(spend[0]["estimatedCredits"].is_null());
}

TEST_F(VerificationHooks, ADiagnosticStepRetriesEvidenceOnceAndThenPauses) {
  verifyStep.internalVerification = false;
  // The StepRef's last argument marks this step as diagnostic.
  StepRef ref{verifyStep, stepJson, 0, true};
  st.verificationPhase = "diagnostic";
  st.retryCause = "evidence_collection";
  Json r = reply({{"status", "failed"}, {"failureKind", "evidence"}, {"failureReason", "no profile ran"}});
  // The first call spends the single retry at the same model and effort and returns no outcome, so
  // the loop carries on. It writes an evidence_retry entry showing the budget of one.
  EXPECT_FALSE(evidenceRetryPolicy(ctx, ref, st, r));  // one retry at the same intelligence
  EXPECT_EQ(st.evidenceRetryTurns, 1);
  EXPECT_EQ(st.decision.effort, "low");
  auto retry = entries("evidence_retry");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0]["retryBudget"], 1);
  EXPECT_EQ(retry[0]["message"], "Retrying command evidence at same intelligence (1/1)");

  // The second call finds the budget spent and returns a paused outcome. Its state records
  // verification_evidence as the pause reason, and its message counts the retry turns taken.
  auto paused = evidenceRetryPolicy(ctx, ref, st, r);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status(), "paused");
  EXPECT_EQ(paused->state["pause"]["reason"], "verification_evidence");
  EXPECT_EQ(
      *paused->failureMessage,
      "Stage 'Check' verification evidence retry budget exhausted after 1 retry turn(s): no profile ran");
  EXPECT_TRUE(entries("effort_escalation").empty());  // never more effort for a diagnostic step
}

TEST_F(VerificationHooks, AVerifyStepEscalatesEvidenceEffortOnlyOnTheSameModel) {
  StepRef ref{verifyStep, stepJson, 0, false};
  st.decision.effort = "high";  // the model has no higher effort: escalation would change the model
  st.evidenceRetriesAtCurrentIntelligence = 1;
  Json r = reply({{"status", "failed"}, {"failureKind", "evidence"}, {"failureReason", "marker missing"}});
  // The one retry at the current intelligence is already used, so the policy pauses rather than
  // switching models. The message names the evidence-only retry budget and the failure reason.
  auto paused = evidenceRetryPolicy(ctx, ref, st, r);
  ASSERT_TRUE(paused);
  EXPECT_EQ(
      *paused->failureMessage,
      "Stage 'Check' verification evidence could not be validated inside the evidence-only retry budget: "
      "marker missing");
  EXPECT_EQ(st.decision.model, ctx.config.models.at("cheap").model);
}

TEST_F(VerificationHooks, AReverificationNeedsFreshSemanticEvidenceToEscalate) {
  StepRef ref{verifyStep, stepJson, 0, false};
  agent::ProviderResult result;
  TurnRecord turn{result, std::nullopt, std::nullopt, std::nullopt, false, false};
  st.retryCause = "semantic_uncertainty";
  Json r = reply({{"status", "failed"}, {"failureKind", "unknown"}, {"failureReason", "unsure"}});
  try {
    // A semantic_uncertainty cause, an unknown failure kind, no risks and no commands give no
    // fresh evidence. The call throws, and the message carries the stage name and the failure
    // reason.
    requireFreshSemanticEvidence(ref, st, turn, r);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(
        e.what(),
        "Stage 'Check' reverify could not justify stronger intelligence without fresh semantic evidence: "
        "unsure");
  }
  st.retryCause = "counterexample";
  // A counterexample cause is fresh evidence on its own, so the same reply passes.
  EXPECT_NO_THROW(requireFreshSemanticEvidence(ref, st, turn, r));
}

TEST_F(VerificationHooks, ANonCodeObjectiveAcceptsNonCommandEvidence) {
  files::TempDir notes{"vantle-verify-notes-"};
  // This directory is never put under git and holds only notes. The context, repository state and
  // ledger are all moved there.
  writeText(notes.path() + "/notes.md", "# Findings\n");
  ctx.cwd = notes.path();
  ctx.repo = workspace::inspectRepo(notes.path());
  ctx.ledger.emplace(records::ledgerPath(notes.path()), ctx.runId);
  ctx.config.objectiveMode = true;
  Json r = reply({{"tests", Json::array()}});
  agent::ProviderResult nothingRan;
  TurnRecord turn{nothingRan, std::nullopt, std::nullopt, std::nullopt, false, false};
  StepRef ref{verifyStep, stepJson, 0, false};
  // In objective mode, a reply with no tests and no executed command is still accepted.
  EXPECT_EQ(judgeCompletedReply(ctx, ref, st, turn, r), JudgeAction::Complete);
  auto assessment = entries("quality_assessment").at(0);
  // The turn has no repository snapshot, so repositoryChangedDuringTurn is null. The evidence
  // record shows that executed evidence was not required.
  EXPECT_TRUE(assessment["repositoryChangedDuringTurn"].is_null());
  EXPECT_EQ(assessment["evidence"]["requireExecutedEvidence"], false);
}

}  // namespace
}  // namespace vantle::engine
