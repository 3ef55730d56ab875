/*
 * Unit tests for verification assessment. Each test feeds a scripted verification reply (JSON) and
 * a list of observed command executions into assessVerification, then checks acceptance, failure
 * kind, retry cause, reason text and the evidence record. The helpers exec, check, reply and
 * provenRun build a baseline in which the one reported test and the one adversarial check c1 are
 * each proven by a matching execution. Most tests change that baseline just enough to trip one
 * rule. Other suites cover normalisation of residual risks and adversarial checks, failure
 * detection on executions, retry-cause classification, and the JSON field order and round trip of
 * the evidence and assessment records.
 */
#include <gtest/gtest.h>

#include "../support/json_keys.h"
#include "../support/scripted_turns.h"
#include "quality/assessment.h"

namespace vantle::quality {
namespace {

using vantle::testing::keysOf;

using agent::CommandExecution;

// Proof marker that check c1 declares; an execution counts as proof only if its output contains
// the check's evidenceMarker (see ProbeWithoutMarkerIsMissingEvidence).
const std::string PASS_C1 = "TRELVO_CHECK:c1:PASS";
// Marker for a check whose outcome is "failed"; it binds only to an execution that itself failed.
const std::string FAIL_C1 = "TRELVO_CHECK:c1:FAIL_REPRODUCED";

// Defaults give a successful execution: exit code 0, status "completed", empty output; passing
// std::nullopt as exitCode models a run with no reported exit code.
CommandExecution exec(std::string command, std::optional<int64_t> exitCode = 0, std::string output = "",
                      std::string status = "completed") {
  CommandExecution e;
  e.command = std::move(command);
  e.exitCode = exitCode;
  e.status = std::move(status);
  e.output = std::move(output);
  // Measured from the member after the move, so the length matches the stored output rather than
  // the moved-from parameter.
  e.outputLength = static_cast<int64_t>(e.output.size());
  return e;
}

// Default outcome "passed" and coverage "general"; the proven baseline therefore reports
// matchedCoverageTags {"general"}.
Json check(const std::string& id, const std::string& command, const std::string& marker,
           const std::string& outcome = "passed", const std::string& coverage = "general") {
  return Json{{"id", id},
              {"description", "tries to break " + id},
              {"command", command},
              {"outcome", outcome},
              {"observation", ""},
              {"coverage", coverage},
              {"evidenceMarker", marker}};
}

// A completed verification reply: one reported test "npm test" and check c1 run by "node check.js".
Json reply() {
  // nextComplexity is only passed through; no test in this file asserts on it.
  return testing::ScriptedTurns::reply("completed", "verified",
                                       {{"tests", {"npm test"}},
                                        {"nextComplexity", 40},
                                        {"adversarialChecks", {check("c1", "node check.js", PASS_C1)}}});
}

// The test is wrapped in bash -lc yet still matches the reported "npm test". The check's output
// holds the marker among other lines, so marker matching is by containment, not equality.
std::vector<CommandExecution> provenRun() {
  return {exec("bash -lc 'npm test'"), exec("bash -lc 'node check.js'", 0, "ok\n" + PASS_C1 + "\n")};
}

TEST(QualityAssessment, ProvenReplyIsAcceptedWithCleanShape) {
  const auto a = assessVerification(reply(), provenRun());
  ASSERT_TRUE(a.accepted) << a.reason.value_or("");
  ASSERT_TRUE(a.evidence);
  EXPECT_EQ(a.evidence->testEvidenceMode, "reported-command-match");
  EXPECT_EQ(a.evidence->matchedTests, 1);
  EXPECT_EQ(a.evidence->matchedAdversarialChecks, 1);
  EXPECT_EQ(a.evidence->adversarialCommandTextMatches, 1);
  EXPECT_EQ(a.evidence->uniqueAdversarialExecutions, 1);
  EXPECT_EQ(a.evidence->observedTestCommandLines, std::vector<std::string>{"bash -lc 'npm test'"});
  EXPECT_EQ(a.evidence->matchedCoverageTags, std::vector<std::string>{"general"});

  // Converting to JSON keeps an exact key list: an accepted assessment carries no failureKind or
  // reason keys, and retryCause is present but null.
  const Json j = a;
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"accepted", "retry", "retryCause", "highestRisk",
                                                 "residualRisks", "evidence"}));
  EXPECT_EQ(j["retry"], false);
  EXPECT_TRUE(j["retryCause"].is_null());
  EXPECT_EQ(j["highestRisk"], "none");
}

// One row per command that printed c1's marker; accepted is the expected verdict.
struct ProofCase {
  const char* name;
  std::string proofCommand;  // the execution that printed c1's marker
  bool accepted;
};

// A command that only echoes the marker proves nothing, even with more echoes chained after it.
// Once the real probe runs first, the same echo is accepted, and the row counts as a command-text
// match because the text contains "node check.js".
TEST(QualityAssessment, MarkerOnlyProofIsRejected) {
  const ProofCase cases[] = {
      {"wrapped echo", "bash -lc 'echo " + PASS_C1 + "'", false},
      {"echo then echo done", "bash -lc 'echo " + PASS_C1 + "; echo done'", false},
      {"echo chained with &&", "bash -lc 'echo " + PASS_C1 + " && echo done'", false},
      {"real probe then echo", "bash -lc 'node check.js && echo " + PASS_C1 + "'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a =
        assessVerification(reply(), {exec("bash -lc 'npm test'"), exec(c.proofCommand, 0, PASS_C1)});
    EXPECT_EQ(a.accepted, c.accepted) << a.reason.value_or("");
    if (c.accepted) {
      EXPECT_EQ(a.evidence->adversarialCommandTextMatches, 1);
      continue;
    }
    // Rejected rows report the evidence failure kind, list c1 as marker-only, and add a reason
    // suffix naming it after the 0-of-1 count.
    EXPECT_EQ(a.failureKind, "evidence");
    EXPECT_EQ(a.evidence->rejectedMarkerOnlyCommands, std::vector<std::string>{"c1"});
    EXPECT_EQ(
        a.reason,
        "Verification reported 1 adversarial check(s), but only 0 had unique executed proof-marker evidence "
        "in the Codex execution stream. Marker-only command rejected for: c1.");
  }
}

// The probe runs the check's own command, but its output "ok" lacks the marker. c1 is therefore
// both missing its marker and unmatched, and the retry cause is evidence_collection.
TEST(QualityAssessment, ProbeWithoutMarkerIsMissingEvidence) {
  const auto a =
      assessVerification(reply(), {exec("bash -lc 'npm test'"), exec("bash -lc 'node check.js'", 0, "ok")});
  EXPECT_FALSE(a.accepted);
  EXPECT_EQ(a.evidence->missingEvidenceMarkers, std::vector<std::string>{"c1"});
  EXPECT_EQ(a.evidence->unmatchedAdversarialChecks, std::vector<std::string>{"c1"});
  EXPECT_EQ(a.retryCause, "evidence_collection");
  EXPECT_EQ(
      a.reason,
      "Verification reported 1 adversarial check(s), but only 0 had unique executed proof-marker evidence in "
      "the Codex execution stream. Missing/incorrect proof marker for: c1.");
}

// c2 shares c1's command and marker, but provenRun has only one marked execution. Each execution
// can prove at most one check, so c2 stays unmatched and the count reads 1 of 2, with no suffix.
TEST(QualityAssessment, OneExecutionProvesOneCheck) {
  Json r = reply();
  r["adversarialChecks"].push_back(check("c2", "node check.js", PASS_C1));
  const auto a = assessVerification(r, provenRun());
  EXPECT_FALSE(a.accepted);
  EXPECT_EQ(a.evidence->matchedAdversarialChecks, 1);
  EXPECT_EQ(a.evidence->unmatchedAdversarialChecks, std::vector<std::string>{"c2"});
  EXPECT_EQ(
      a.reason,
      "Verification reported 2 adversarial check(s), but only 1 had unique executed proof-marker evidence in "
      "the Codex execution stream.");
}

// c1's marker appears in two executions; binding picks "node check.js", whose text equals the
// check's command. c2's marker only comes from "node proofs.js", which differs from "node
// other.js". c2 is still proven, so the mismatch is recorded but does not block acceptance.
TEST(QualityAssessment, BindingPrefersCommandTextMatchAndRecordsMismatch) {
  Json r = reply();
  r["adversarialChecks"] = {check("c1", "node check.js", PASS_C1),
                            check("c2", "node other.js", "TRELVO_CHECK:c2:PASS")};
  const auto a = assessVerification(
      r, {exec("npm test"), exec("node runner.js", 0, PASS_C1), exec("node check.js", 0, PASS_C1),
          exec("node proofs.js", 0, "TRELVO_CHECK:c2:PASS")});
  ASSERT_TRUE(a.accepted) << a.reason.value_or("");
  EXPECT_EQ(a.evidence->adversarialCommandTextMatches, 1);
  EXPECT_EQ(a.evidence->adversarialCommandTextMismatches, std::vector<std::string>{"c2"});
}

// An unwrapped "npm test" also counts as the reported test here.
TEST(QualityAssessment, FailedOutcomeBindsOnlyToFailedExecution) {
  Json r = reply();
  r["adversarialChecks"] = {check("c1", "node race.js", FAIL_C1, "failed")};
  // A successful run bearing the marker cannot prove a reproduced failure.
  auto onlySuccess = assessVerification(r, {exec("npm test"), exec("node race.js", 0, FAIL_C1)});
  // The only marked run exited 0, so the failed check finds no execution to bind to.
  EXPECT_EQ(onlySuccess.evidence->matchedAdversarialChecks, 0);
  EXPECT_FALSE(onlySuccess.accepted);

  // The failing run (exit 1) is what binds the check. With no repair listed, the reproduced
  // failure leaves an unresolved counterexample, which is classed as a tests failure.
  const std::vector<CommandExecution> run{exec("npm test"), exec("node race.js", 0, FAIL_C1),
                                          exec("node race.js", 1, FAIL_C1)};
  auto a = assessVerification(r, run);
  EXPECT_EQ(a.evidence->matchedAdversarialChecks, 1);
  EXPECT_EQ(a.evidence->failedExecutions, 1);
  EXPECT_EQ(a.failureKind, "tests");
  EXPECT_EQ(a.retryCause, "counterexample");
  EXPECT_TRUE(a.unresolvedCounterexample);
  EXPECT_EQ(a.reason,
            "An adversarial verification command failed without a corresponding repair; completion is "
            "blocked.");

  // Once a repair is listed and the repository is reported unchanged, the same run is accepted.
  // This matches the first RepairsAndReverify row, where an unchanged repository needs no
  // reverify.
  r["repairsApplied"] = {"guarded the publish"};
  VerificationOptions unchanged;
  unchanged.repositoryChangedDuringTurn = false;
  EXPECT_TRUE(assessVerification(r, run, unchanged).accepted);
}

// c1 appears three times but is listed once as a duplicate. The duplicate-id reason wins over the
// unmatched-count reason, even though the two extra markers were never printed.
TEST(QualityAssessment, DuplicateIdsFailBeforeUnboundChecks) {
  Json r = reply();
  r["adversarialChecks"].push_back(check("c1", "node check2.js", "TRELVO_CHECK:c1b:PASS"));
  r["adversarialChecks"].push_back(check("c1", "node check3.js", "TRELVO_CHECK:c1c:PASS"));
  const auto a = assessVerification(r, provenRun());
  EXPECT_EQ(a.evidence->duplicateAdversarialIds, std::vector<std::string>{"c1"});
  EXPECT_LT(a.evidence->matchedAdversarialChecks, a.evidence->reportedAdversarialChecks);
  EXPECT_EQ(a.reason,
            "Verification reused adversarial check id(s): c1. Each claimed check must have a unique id.");
}

// In the diagnostic phase, with adversarial checks not required, a build command counts as
// diagnostic evidence while test evidence stays "none".
TEST(QualityAssessment, DiagnosticBuildIsEvidence) {
  Json r = reply();
  r["tests"] = Json::array();
  r["adversarialChecks"] = Json::array();
  VerificationOptions o;
  o.verificationPhase = "diagnostic";
  o.requireAdversarialChecks = false;
  const auto a = assessVerification(r, {exec("bash -lc 'npm run build'")}, o);
  ASSERT_TRUE(a.accepted) << a.reason.value_or("");
  EXPECT_EQ(a.evidence->diagnosticEvidenceMode, "observed-diagnostic-command");
  EXPECT_EQ(a.evidence->testEvidenceMode, "none");

  // Outside the diagnostic phase a build proves nothing.
  o.verificationPhase = "initial";
  EXPECT_EQ(assessVerification(r, {exec("bash -lc 'npm run build'")}, o).reason,
            "Verification evidence incomplete: no successful test command observed");
}

// With executed evidence off and non-command evidence allowed, an empty execution list is accepted
// even though c1 is still claimed.
TEST(QualityAssessment, NonCommandEvidenceWhenAllowed) {
  Json r = reply();
  r["tests"] = Json::array();
  VerificationOptions o;
  o.requireExecutedEvidence = false;
  o.allowNonCommandEvidence = true;
  const auto a = assessVerification(r, {}, o);
  ASSERT_TRUE(a.accepted) << a.reason.value_or("");
  EXPECT_FALSE(a.evidence->requireExecutedEvidence);
}

// Table row for RulesInOrder; every row expects a rejection that asks for a retry.
struct RuleCase {
  const char* name;
  Json reply;
  std::vector<CommandExecution> run;
  VerificationOptions options;
  std::string failureKind;
  std::string retryCause;
  std::string reason;
};

// Takes the reply by value and returns the edited copy, so nested calls stack edits without
// changing the source JSON.
Json with(Json r, const char* key, Json value) {
  r[key] = std::move(value);
  return r;
}

// Each row name starts with the rule number it trips. An empty options value ({}) uses the
// defaults, which require both executed evidence and adversarial checks.
TEST(QualityAssessment, RulesInOrder) {
  VerificationOptions diagnostic;
  diagnostic.verificationPhase = "diagnostic";
  VerificationOptions cacheStep;
  // Two spellings of one tag; the expected reason lists it once, in hyphenated lower case, so
  // required tags are normalised and deduplicated.
  cacheStep.requiredCoverageTags = {"Same Key  No-Version-Change", "same-key-no-version-change"};
  // Severity "HIGH" is matched regardless of case.
  const Json high = Json::array({Json{{"severity", "HIGH"}, {"description", "x"}, {"mitigation", ""}}});
  // A bare string counts as low (see NormalisationAndLabels), so the highest severity here is
  // medium.
  const Json medium = Json::array({"note", Json{{"severity", "medium"}}});

  // The "both halves" row joins missing parts with "; ". A non-list adversarialChecks counts as no
  // checks. A failed test run shifts the retry cause from evidence_collection to
  // command_invocation, while the reason text stays the same.
  const RuleCase cases[] = {
      {"1 both halves",
       with(with(reply(), "tests", Json::array()), "adversarialChecks", Json::array()),
       {exec("node check.js")},
       {},
       "evidence",
       "evidence_collection",
       "Verification evidence incomplete: no successful test command observed; no adversarial check "
       "reported"},
      {"1 checks only",
       with(reply(), "adversarialChecks", "not a list"),
       provenRun(),
       {},
       "evidence",
       "evidence_collection",
       "Verification evidence incomplete: no adversarial check reported"},
      {"2 no executions",
       reply(),
       {},
       {},
       "evidence",
       "evidence_collection",
       "Verification claimed checks, but Codex emitted no command-execution evidence for this turn."},
      {"3 no test-like command",
       reply(),
       {exec("node check.js", 0, PASS_C1)},
       {},
       "evidence",
       "evidence_collection",
       "Verification had no successful test-like command evidence in the Codex execution stream."},
      {"3 failed test run",
       reply(),
       {exec("npm test", 1), exec("node check.js", 0, PASS_C1)},
       {},
       "evidence",
       "command_invocation",
       "Verification had no successful test-like command evidence in the Codex execution stream."},
      {"3 diagnostic",
       reply(),
       {exec("node check.js", 0, PASS_C1)},
       diagnostic,
       "evidence",
       "evidence_collection",
       "Diagnostic verification had no successful test/profile/benchmark command evidence in the Codex "
       "execution "
       "stream."},
      {"6 coverage", reply(), provenRun(), cacheStep, "evidence", "evidence_collection",
       "Verification is missing required adversarial coverage: same-key-no-version-change."},
      {"7 counterexample",
       with(reply(), "counterexamplesFound", {"stale read"}),
       provenRun(),
       {},
       "tests",
       "counterexample",
       "Verification reproduced a counterexample but did not repair it; completion is blocked until the "
       "defect "
       "is fixed and reverified."},
      {"9 high risk",
       with(reply(), "residualRisks", high),
       provenRun(),
       {},
       "tests",
       "semantic_uncertainty",
       "High residual risk remains unresolved; completion is blocked."},
      {"10 medium risk",
       with(reply(), "residualRisks", medium),
       provenRun(),
       {},
       "tests",
       "semantic_uncertainty",
       "Medium residual risk requires additional verification or mitigation before completion."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = assessVerification(c.reply, c.run, c.options);
    EXPECT_FALSE(a.accepted);
    EXPECT_TRUE(a.retry);
    EXPECT_EQ(a.failureKind, c.failureKind);
    EXPECT_EQ(a.retryCause, c.retryCause);
    EXPECT_EQ(a.reason, c.reason);
    // Evidence is filled in even when the assessment rejects.
    ASSERT_TRUE(a.evidence);
  }
}

// The claimed tag is trimmed and lower-cased, and each run of spaces, tabs or hyphens becomes one
// hyphen, so it equals the required tag.
TEST(QualityAssessment, RequiredCoverageIsMetByNormalisedTag) {
  VerificationOptions o;
  o.requiredCoverageTags = {"same-key-no-version-change"};
  Json r = with(reply(), "adversarialChecks",
                {check("c1", "node check.js", PASS_C1, "passed", "  Same-Key  No-Version\tChange ")});
  const auto a = assessVerification(r, provenRun(), o);
  ASSERT_TRUE(a.accepted) << a.reason.value_or("");
  EXPECT_EQ(a.evidence->matchedCoverageTags, std::vector<std::string>{"same-key-no-version-change"});
  EXPECT_TRUE(a.evidence->missingRequiredCoverage.empty());
}

// With executed evidence off, an empty run and a required coverage tag no check claims are both
// accepted, so the coverage rule is among those skipped.
TEST(QualityAssessment, ExecutedEvidenceNotRequiredSkipsRulesTwoToSix) {
  VerificationOptions o;
  o.requireExecutedEvidence = false;
  o.requiredCoverageTags = {"same-key-no-version-change"};
  const auto a = assessVerification(reply(), {}, o);
  EXPECT_TRUE(a.accepted) << a.reason.value_or("");
}

// changed holds the repository-changed flag; std::nullopt means the change is unknown.
struct RepairCase {
  const char* name;
  std::optional<bool> changed;
  const char* phase;
  bool counterexample;
  bool regressionTest;
  std::vector<std::string> changedFiles;
  // expected: "accepted", "reverify" or "regression"
  std::string outcome;
};

// In the initial or retry phase, a listed repair with a counterexample needs reverify only if the
// repository changed or its change is unknown. A missing regression test takes precedence as the
// reason. In the reverify phase, a repair and changed files without a counterexample raise
// nothing.
TEST(QualityAssessment, RepairsAndReverify) {
  const RepairCase cases[] = {
      {"unchanged repository: no repair", false, "initial", true, true, {}, "accepted"},
      {"changed repository: reverify", true, "initial", true, true, {}, "reverify"},
      {"changed, no regression test", true, "initial", true, false, {}, "regression"},
      {"unknown change counts repairs", std::nullopt, "retry", true, true, {}, "reverify"},
      {"reverify: repair alone is none", true, "reverify", false, false, {"a.js"}, "accepted"},
      {"reverify: both is a repair", true, "reverify", true, true, {}, "reverify"},
      {"reverify: both, no regression", true, "reverify", true, false, {}, "regression"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = reply();
    r["repairsApplied"] = {"fixed the guard"};
    // Always set, possibly to an empty array, so only the reverify repair-alone row has changed
    // files.
    r["changedFiles"] = c.changedFiles;
    if (c.counterexample) r["counterexamplesFound"] = {"older publish wins"};
    if (c.regressionTest) r["regressionTestsAdded"] = {"test/race.test.js"};
    VerificationOptions o;
    o.repositoryChangedDuringTurn = c.changed;
    o.verificationPhase = c.phase;
    const auto a = assessVerification(r, provenRun(), o);
    // The JSON form carries requiresReverify or missingRegressionTest only when that outcome
    // applies; the asserts check that the two never appear together.
    const Json j = a;
    if (c.outcome == "accepted") {
      EXPECT_TRUE(a.accepted) << a.reason.value_or("");
    } else if (c.outcome == "reverify") {
      EXPECT_EQ(
          a.reason,
          "Verification changed the implementation; a clean reverify pass is required before completion.");
      EXPECT_EQ(a.retryCause, "repair_failure");
      EXPECT_EQ(j.value("requiresReverify", false), true);
      EXPECT_FALSE(j.contains("missingRegressionTest"));
    } else {
      EXPECT_EQ(a.reason, "A counterexample caused a repair but no regression test was added for it.");
      EXPECT_EQ(a.retryCause, "repair_failure");
      EXPECT_EQ(j.value("missingRegressionTest", false), true);
      EXPECT_FALSE(j.contains("requiresReverify"));
    }
  }
}

// Default options leave the repository change unset here.
TEST(QualityAssessment, UnrepairedCounterexampleComesBeforeRepairRules) {
  // Changed files with a counterexample make a repair when the change is unknown, but without a listed
  // repair the counterexample itself must block completion.
  Json r = with(with(reply(), "counterexamplesFound", {"x"}), "changedFiles", {"a.js"});
  EXPECT_EQ(assessVerification(r, provenRun()).retryCause, "counterexample");
}

// A non-list counts as none. A bare string counts as low. Severity is matched without regard to
// case. An unrecognised severity such as "critical" falls back to low, while an explicit "none"
// stays none.
TEST(QualityRisk, NormalisationAndLabels) {
  EXPECT_EQ(riskLabel(Json::array()), "none");
  EXPECT_EQ(riskLabel(Json("not a list")), "none");
  EXPECT_EQ(riskLabel(Json::array({"bare text"})), "low");
  EXPECT_EQ(riskLabel(Json::array({Json{{"severity", "low"}}, Json{{"severity", "Medium"}}})), "medium");
  EXPECT_EQ(riskLabel(Json::array({Json{{"severity", "none"}}})), "none");
  EXPECT_EQ(riskLabel(Json::array({Json{{"severity", "critical"}}})), "low");

  // Entries are numbered from 1, so the second entry gets the description "Residual risk 2". A
  // non-string, non-object entry such as 7 becomes low with an empty mitigation.
  const auto risks = normalizeResidualRisks(Json::array({"plain", Json{{"severity", "NONE"}}, 7}));
  ASSERT_EQ(risks.size(), 3u);
  EXPECT_EQ(risks[0].severity, "low");
  EXPECT_EQ(risks[0].description, "plain");
  EXPECT_EQ(risks[1].severity, "none");
  EXPECT_EQ(risks[1].description, "Residual risk 2");
  EXPECT_EQ(risks[2].severity, "low");
  EXPECT_EQ(risks[2].mitigation, "");

  // The typed overload follows the same rules: "unheard-of" maps to low, so medium is the highest.
  std::vector<agent::ResidualRisk> typed{{"medium", "d", ""}, {"unheard-of", "e", ""}};
  EXPECT_EQ(riskLabel(typed), "medium");
}

// A free-text entry gets the id check-N by position and outcome "unknown". An empty id also falls
// back to check-N, and a numeric id is turned into a string. Outcomes are lower-cased, and
// unrecognised ones such as "skipped" become "unknown". Coverage is trimmed and hyphenated, and
// the marker is trimmed, including its trailing newline.
TEST(QualityChecks, Normalisation) {
  const auto checks =
      normalizeAdversarialChecks(Json::array({"free text check",
                                              Json{{"id", ""},
                                                   {"outcome", "PASSED"},
                                                   {"coverage", " Same Key "},
                                                   {"evidenceMarker", "  TRELVO_CHECK:x:PASS \n"}},
                                              Json{{"id", 5}, {"outcome", "skipped"}}}));
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].id, "check-1");
  EXPECT_EQ(checks[0].outcome, "unknown");
  EXPECT_EQ(checks[0].coverage, "general");
  EXPECT_EQ(checks[1].id, "check-2");
  EXPECT_EQ(checks[1].outcome, "passed");
  EXPECT_EQ(checks[1].coverage, "same-key");
  EXPECT_EQ(checks[1].evidenceMarker, "TRELVO_CHECK:x:PASS");
  EXPECT_EQ(checks[1].description, "Adversarial check 2");
  EXPECT_EQ(checks[2].id, "5");
  EXPECT_EQ(checks[2].outcome, "unknown");
  // A JSON object rather than an array yields no checks.
  EXPECT_TRUE(normalizeAdversarialChecks(Json::object()).empty());
}

// An unrecognised outcome becomes "unknown" and binds to a successful execution, just as "passed"
// does.
TEST(QualityChecks, UnknownOutcomeBindsLikePassed) {
  Json r = with(reply(), "adversarialChecks", {check("c1", "node check.js", PASS_C1, "inconclusive")});
  EXPECT_TRUE(assessVerification(r, provenRun()).accepted);
}

// An execution counts as failed on status "failed" or on any non-zero exit code, negative codes
// included. A missing exit code with an empty status does not count as failed.
TEST(QualityChecks, ExecutionStates) {
  EXPECT_FALSE(isFailedExecution(exec("x", std::nullopt, "", "")));
  EXPECT_TRUE(isFailedExecution(exec("x", std::nullopt, "", "failed")));
  EXPECT_TRUE(isFailedExecution(exec("x", 2)));
  EXPECT_TRUE(isFailedExecution(exec("x", -1)));
}

// evidence, when set, is passed to the classifier alongside the reply.
struct CauseCase {
  const char* name;
  Json reply;
  std::optional<VerificationEvidence> evidence;
  const char* phase;
  std::string cause;
};

// Tests failures become command_invocation in the evidence_retry and diagnostic phases, and
// semantic_uncertainty otherwise, unless failed executions are present on retry. A counterexample
// or a failed check beats a listed repair. A medium risk or a reasoning failure stays
// semantic_uncertainty even with failed executions. Environment and permissions map to
// command_invocation, and anything else to evidence_collection.
TEST(QualityRetryCause, Classification) {
  VerificationEvidence failedRun;
  failedRun.failedExecutions = 1;
  // failureKind is matched without regard to case: "Tests" here, "REASONING" below.
  const Json failedTests = with(reply(), "failureKind", "Tests");
  const CauseCase cases[] = {
      {"tests while collecting evidence", failedTests, std::nullopt, "evidence_retry", "command_invocation"},
      {"tests in a diagnostic", failedTests, std::nullopt, "diagnostic", "command_invocation"},
      {"tests on retry", failedTests, std::nullopt, "retry", "semantic_uncertainty"},
      {"tests by default phase", failedTests, std::nullopt, "initial", "semantic_uncertainty"},
      {"counterexample", with(reply(), "counterexamplesFound", {"x"}), std::nullopt, "initial",
       "counterexample"},
      {"failed check",
       with(with(reply(), "adversarialChecks", {check("c1", "", "", "Failed")}), "repairsApplied", {"r"}),
       std::nullopt, "initial", "counterexample"},
      {"repairs", with(reply(), "repairsApplied", {"r"}), std::nullopt, "initial", "repair_failure"},
      {"medium risk", with(reply(), "residualRisks", {Json{{"severity", "medium"}}}), failedRun, "initial",
       "semantic_uncertainty"},
      {"reasoning", with(reply(), "failureKind", "REASONING"), failedRun, "initial", "semantic_uncertainty"},
      {"failed executions", failedTests, failedRun, "retry", "command_invocation"},
      {"environment", with(reply(), "failureKind", "environment"), std::nullopt, "initial",
       "command_invocation"},
      {"permissions", with(reply(), "failureKind", "permissions"), std::nullopt, "initial",
       "command_invocation"},
      {"nothing else", reply(), std::nullopt, "initial", "evidence_collection"},
      {"missing failure kind", Json::object(), std::nullopt, "initial", "evidence_collection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VerificationOptions o;
    o.verificationPhase = c.phase;
    EXPECT_EQ(classifyVerificationRetryCause(c.reply, c.evidence, o), c.cause);
  }
  // Only command_invocation and evidence_collection count as evidence-only causes; counterexample
  // does not.
  EXPECT_TRUE(isEvidenceOnlyCause("command_invocation"));
  EXPECT_TRUE(isEvidenceOnlyCause("evidence_collection"));
  EXPECT_FALSE(isEvidenceOnlyCause("counterexample"));
}

// Only failed test-like commands count, shell-wrapped or not. A failed build does not count, and
// an empty list yields false.
TEST(QualityRetryCause, FailedTestExecution) {
  EXPECT_TRUE(hasFailedTestExecution({exec("npm run build"), exec("bash -lc 'pytest -q'", 1)}));
  EXPECT_TRUE(hasFailedTestExecution({exec("go test ./...", std::nullopt, "", "failed")}));
  EXPECT_FALSE(hasFailedTestExecution({exec("npm run build", 2), exec("npm test")}));
  EXPECT_FALSE(hasFailedTestExecution({}));
}

TEST(QualityEvidence, JsonFieldOrderAndRoundTrip) {
  // The second execution only echoes the marker, so this assessment is rejected, which puts
  // failureKind into the JSON checked below.
  const auto a = assessVerification(
      reply(), {exec("bash -lc 'npm test'"), exec("bash -lc 'echo " + PASS_C1 + "'", 0, PASS_C1)});
  // Key order is fixed, and matches the declaration order the assertion lists.
  const Json j = *a.evidence;
  const std::vector<std::string> expected{"requireExecutedEvidence",
                                          "totalExecutions",
                                          "successfulExecutions",
                                          "failedExecutions",
                                          "reportedTests",
                                          "matchedTests",
                                          "observedTestCommands",
                                          "observedTestCommandLines",
                                          "observedDiagnosticCommands",
                                          "observedDiagnosticCommandLines",
                                          "testEvidenceSatisfied",
                                          "testEvidenceMode",
                                          "diagnosticEvidenceSatisfied",
                                          "diagnosticEvidenceMode",
                                          "unmatchedTests",
                                          "reportedAdversarialChecks",
                                          "matchedAdversarialChecks",
                                          "unmatchedAdversarialChecks",
                                          "duplicateAdversarialIds",
                                          "missingEvidenceMarkers",
                                          "adversarialCommandTextMismatches",
                                          "rejectedMarkerOnlyCommands",
                                          "adversarialCommandTextMatches",
                                          "matchedCoverageTags",
                                          "requiredCoverageTags",
                                          "missingRequiredCoverage",
                                          "uniqueAdversarialExecutions"};
  EXPECT_EQ(keysOf(j), expected);
  // Parsing the JSON back and serialising it again must reproduce it exactly.
  EXPECT_EQ(Json(j.get<VerificationEvidence>()), j);

  const Json rejected = a;
  EXPECT_EQ(rejected["failureKind"], "evidence");
  // The rejected assessment, with failureKind and reason present, must survive the same round
  // trip.
  EXPECT_EQ(Json(rejected.get<VerificationAssessment>()), rejected);
}

}  // namespace
}  // namespace vantle::quality
