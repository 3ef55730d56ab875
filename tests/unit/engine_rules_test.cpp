// The engine's pure rules: the scout's capped intelligence, the route line, lower intelligence,
// diagnostic verification, step headings, the credit estimate, the model substitute, the provider
// failure detail, the QC spend category, the fresh-evidence test, required coverage and the state
// snapshot.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../support/environment.h"
#include "../support/json_keys.h"
#include "base/files.h"
#include "config/config.h"
#include "engine/context.h"
#include "engine/scout.h"
#include "engine/step_loop_rules.h"
#include "engine/substitution.h"
#include "engine/verification_loop.h"
#include "engine/verification_rules.h"
#include "planning/pricing.h"

namespace vantle::engine {
namespace {

// Checks the engine's pure routing, verification and reporting rules, each test calling one rule
// with built inputs and comparing its result with constants. The fixture loads a configuration
// under a temporary home directory. Its decision helper builds a route for a configured tier on
// that tier's model, with a fixed score of 30, model need 30 and effort need 20, so expected
// strings and needs can be written out in full. Google Test builds a new fixture for each test, so
// a test that edits config or its model table affects only itself. The free-standing tests use
// only their own inputs and no configuration.
class EngineRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment must point at the temporary home before loadConfig runs, so the
    // configuration is read under that directory rather than the real home.
    testing::isolateConfigEnvironment(home.path());
    config = config::loadConfig();
  }

  // The tier must be a key of config.models, because at() throws for an unknown tier. The fixed
  // needs let tests check whether a rule keeps them or prints them.
  routing::RouteDecision decision(std::string tier, std::string effort) {
    routing::RouteDecision d;
    d.tier = tier;
    d.model = config.models.at(tier).model;
    d.effort = std::move(effort);
    d.score = 30;
    d.modelNeed = 30;
    d.effortNeed = 20;
    return d;
  }

  files::TempDir home;
  config::Config config;
};

TEST_F(EngineRules, ScoutDecisionCapsTierAndEffortByMode) {
  config.mode = "economy";
  // In economy mode a strong/high route comes back as cheap on the cheap model at medium effort.
  // The two cap reasons are appended as the last two reasons, the model cap before the effort cap.
  auto scout = runScoutRoute(decision("strong", "high"), config);
  EXPECT_EQ(scout.tier, "cheap");
  EXPECT_EQ(scout.model, config.models.at("cheap").model);
  EXPECT_EQ(scout.effort, "medium");
  ASSERT_GE(scout.reasons.size(), 2u);
  EXPECT_EQ(scout.reasons[scout.reasons.size() - 2], "scout model capped at cheap");
  EXPECT_EQ(scout.reasons.back(), "scout effort capped at medium");
  EXPECT_EQ(scout.modelNeed, 30);  // the needs stay the initial route's

  // In quality mode the cap is strong, so a routine/low route keeps its tier and effort. The cap
  // reason is still recorded, and it is the first reason because the helper starts with none.
  config.mode = "quality";
  scout = runScoutRoute(decision("routine", "low"), config);
  EXPECT_EQ(scout.tier, "routine");  // a scout is never raised
  EXPECT_EQ(scout.effort, "low");
  EXPECT_EQ(scout.reasons.front(), "scout model capped at strong");

  config.mode = "balanced";
  // Balanced mode caps at routine, so even the max tier is brought down to it.
  EXPECT_EQ(runScoutRoute(decision("max", "low"), config).tier, "routine");
}

TEST_F(EngineRules, ScoutEffortFallsBackToWhatTheModelSupports) {
  config.mode = "balanced";
  // When the requested effort is unsupported, the result comes from the model's supported list.
  // With only high supported, low becomes high; with xhigh and low supported, high becomes low
  // rather than xhigh.
  config.models.at("routine").supportedEfforts = {"high"};
  EXPECT_EQ(runScoutRoute(decision("routine", "low"), config).effort, "high");
  config.models.at("routine").supportedEfforts = {"xhigh", "low"};
  EXPECT_EQ(runScoutRoute(decision("routine", "high"), config).effort, "low");
}

// The forecast's scout and a fresh run's scout write the same entries but for what tells them apart:
// the `run_start` status, the `run` phase and message, and the `run` entry's thread members (a
// forecast writes `costUsd` only when the provider reported one). Readers rely on the member order.
TEST_F(EngineRules, ScoutEntriesOfTheForecastAndOfARun) {
  // Every scout run entry starts with these members in this order, and each case appends its own
  // tail. keysOf compares order as well as names.
  std::vector<std::string> head = {"kind",       "provider", "stage",           "phase",      "tier",
                                   "model",      "effort",   "modelNeed",       "effortNeed", "message",
                                   "durationMs", "usage",    "estimatedCredits"};
  struct Case {
    ScoutCaller caller;
    std::optional<double> costUsd;
    std::string phase, message;
    std::vector<std::string> tail;
    bool status;
  };
  // A forecast writes costUsd, ahead of threadId, only when the turn reported a cost. A run writes
  // threadId, requestedThreadId and costUsd even with no cost reported. Only the forecast's
  // run_start carries a status, which is forecasting.
  const Case cases[] = {
      {ScoutCaller::forecast, std::nullopt, "forecast", "Forecast scout, exit 3", {"threadId"}, true},
      {ScoutCaller::forecast, 0.5, "forecast", "Forecast scout, exit 3", {"costUsd", "threadId"}, true},
      {ScoutCaller::run,
       std::nullopt,
       "scout",
       "Scout attempt 1, exit 3",
       {"threadId", "requestedThreadId", "costUsd"},
       false},
  };
  // The brief's repo feeds the run_start baseline. No fingerprint is set, so baselineFingerprint
  // is null, and no workspace kind is set, so workspaceKind is null.
  ScoutBrief brief;
  brief.cwd = "project";
  brief.task = "Fix the parser";
  brief.repo.gitHead = "abc";
  brief.repo.dirtyFiles = 2;
  brief.objectiveMode = true;
  brief.objectiveKind = "software";
  agent::ProviderResult turn;
  turn.exitCode = 3;
  turn.threadId = "thread-7";
  for (const auto& c : cases) {
    turn.costUsd = c.costUsd;
    // The last argument, 0.25, is echoed as estimatedCredits, and the message reports exit code 3
    // from the turn.
    Json run = scoutRunEntry(c.caller, config, decision("cheap", "low"), turn, 0.25);
    auto expected = head;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(testing::keysOf(run), expected) << c.message;
    EXPECT_EQ(run["phase"], c.phase);
    EXPECT_EQ(run["message"], c.message);
    EXPECT_EQ(run["threadId"], "thread-7");
    EXPECT_EQ(run["estimatedCredits"], 0.25);

    Json start = runStartEntry(c.caller, brief, config);
    EXPECT_EQ(start["baseline"],
              Json::parse(R"({"gitHead":"abc","baselineFingerprint":null,"dirtyFiles":2})"));
    EXPECT_EQ(start["objectiveKind"], "software");
    EXPECT_TRUE(start["workspaceKind"].is_null());
    // value() returns the empty string when status is absent, which is how a run's start entry is
    // expected to look.
    EXPECT_EQ(start.value("status", ""), c.status ? "forecasting" : "");
  }
}

TEST_F(EngineRules, RouteLineFallsBackToScoreAndQuestionMark) {
  auto d = decision("cheap", "low");
  // With both needs set, the bracket shows the tier, model need 30 and effort need 20, separated
  // from the effort by two spaces.
  EXPECT_EQ(routeLine("Route →", d), "Route → " + d.model + " · low  [cheap, model 30, effort 20]");
  // Without a model need, the score (12 here) is printed in its place. Without an effort need, a
  // question mark is printed.
  d.modelNeed.reset();
  d.effortNeed.reset();
  d.score = 12;
  EXPECT_EQ(routeLine("Scout →", d), "Scout → " + d.model + " · low  [cheap, model 12, effort ?]");
}

TEST_F(EngineRules, LowerIntelligenceComparesTierThenEffortOnTheSameModel) {
  struct Case {
    std::string tier, effort, prevTier, prevEffort;
    bool lower;
  };
  // A lower tier counts as lower even when effort rises. A higher tier never counts, even at less
  // effort. Equal tier and effort is not lower.
  const Case cases[] = {
      {"routine", "low", "strong", "medium", true},  // earlier tier
      {"cheap", "low", "cheap", "medium", true},     // same model, less effort
      {"cheap", "high", "routine", "low", true},     // an earlier tier counts even on the same model
      {"strong", "low", "routine", "high", false},   // a higher tier at less effort is not lower
      {"strong", "medium", "strong", "medium", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLowerIntelligence(decision(c.tier, c.effort), decision(c.prevTier, c.prevEffort)), c.lower)
        << c.tier << "·" << c.effort << " after " << c.prevTier << "·" << c.prevEffort;
  }
  // With no previous decision, nothing is lower.
  EXPECT_FALSE(isLowerIntelligence(decision("cheap", "low"), std::nullopt));
}

// Builds a step whose goal is derived from its name. The coverage tests overwrite that goal to
// choose which words get matched.
planning::ExecutionStep step(std::string name, std::string action) {
  planning::ExecutionStep s;
  s.name = std::move(name);
  s.goal = "goal of " + s.name;
  s.action = std::move(action);
  return s;
}

TEST_F(EngineRules, DiagnosticVerificationIsAVerifyStepBeforeALaterEdit) {
  auto internal = step("A · Verification", "verify");
  internal.internalVerification = true;
  std::vector<planning::ExecutionStep> steps = {step("Baseline", "verify"), step("A", "edit"), internal,
                                                step("Final", "verify")};
  // Step 0 qualifies because step 1, an edit, comes after it.
  EXPECT_TRUE(isDiagnosticVerification(steps, 0));
  EXPECT_FALSE(isDiagnosticVerification(steps, 1));  // not a verify step
  EXPECT_FALSE(isDiagnosticVerification(steps, 2));  // internal verification
  EXPECT_FALSE(isDiagnosticVerification(steps, 3));  // nothing edits after it
}

TEST_F(EngineRules, StepHeadingsForProductStagesVerificationAndPlainSteps) {
  RunContext ctx;
  // The scout's stage list and the work step's stage name and number feed the product heading,
  // which comes out as 2 of 2.
  ctx.scout = Json{{"stages", Json::array({{{"name", "Stage 1 — Setup"}}, {{"name", "Stage 2 — API"}}})}};
  auto work = step("Stage 2 — API", "edit");
  work.productStageName = "Stage 2 — API";
  work.productStageNumber = 2;
  auto verify = step("Stage 2 — API · Verification", "verify");
  verify.internalVerification = true;
  verify.productStageName = "Stage 2 — API";
  auto plain = step("Investigate", "read");
  // The plain step is numbered by its position among all three execution stages, giving [3/3]. The
  // verification step gets an indented arrow instead of a number.
  ctx.executionStages = std::vector<planning::ExecutionStep>{work, verify, plain};
  EXPECT_EQ(stepHeading(ctx, 0), "[Product 2/2] Stage 2 — API");
  EXPECT_EQ(stepHeading(ctx, 1), "  ↳ Verify Stage 2 — API");
  EXPECT_EQ(stepHeading(ctx, 2), "[3/3] Investigate");
}

TEST_F(EngineRules, CreditEstimateUsesTheModelsRates) {
  const auto* luna = planning::specOfDecision(decision("cheap", "low"), config);
  ASSERT_NE(luna, nullptr);
  agent::TokenUsage usage;
  usage.input_tokens = 100000;
  usage.cached_input_tokens = 60000;
  usage.output_tokens = 5000;
  // With 100000 input tokens, 60000 of them cached, and 5000 output tokens, the cheap model's
  // rates give 0.1775 credits.
  auto credits = planning::estimateCreditsFromUsage(usage, luna);
  ASSERT_TRUE(credits);
  EXPECT_NEAR(*credits, 0.1775, 1e-12);

  // The 250000 cached tokens are cut down to the 100000 input, and the negative output counts as
  // zero. The whole input is therefore billed at the cached rate, which gives 0.025.
  usage.cached_input_tokens = 250000;  // cached is limited to the input
  usage.output_tokens = -4;            // negative counts as 0
  EXPECT_NEAR(*planning::estimateCreditsFromUsage(usage, luna), 0.025, 1e-12);

  // No usage, or a model without a per-million rate, yields no estimate rather than zero.
  EXPECT_FALSE(planning::estimateCreditsFromUsage(std::nullopt, luna));
  catalog::ModelSpec noRates = *luna;
  noRates.creditsPerMillion.reset();
  EXPECT_FALSE(planning::estimateCreditsFromUsage(usage, &noRates));
}

TEST_F(EngineRules, SpecOfDecisionFindsTheModelBeforeTheTier) {
  auto d = decision("cheap", "low");
  // A decision whose model belongs to another tier resolves to that model's spec, so the tier is
  // strong. An unknown model falls back to the decision's own tier.
  d.model = config.models.at("strong").model;  // a substitute on another tier's model
  EXPECT_EQ(planning::specOfDecision(d, config)->tier, "strong");
  d.model = "unknown-model";
  EXPECT_EQ(planning::specOfDecision(d, config)->tier, "cheap");
}

TEST_F(EngineRules, ReplacementDecisionTakesTheFreshModelOfTheTier) {
  auto d = decision("strong", "high");
  // When the fresh catalogue still names the same model for the tier, there is nothing to
  // substitute.
  EXPECT_FALSE(replacementDecisionForModels(d, config.models));  // same model: no substitute

  catalog::TierModels fresh = config.models;
  fresh.at("strong").model = "gpt-7-sol";
  fresh.at("strong").supportedEfforts = {"low", "medium", "high"};
  // The substitute keeps the tier and the requested effort when the new model supports that
  // effort. It appends a reason naming the model it replaces.
  auto substitute = replacementDecisionForModels(d, fresh);
  ASSERT_TRUE(substitute);
  EXPECT_EQ(substitute->model, "gpt-7-sol");
  EXPECT_EQ(substitute->effort, "high");
  EXPECT_EQ(substitute->tier, "strong");
  EXPECT_EQ(substitute->reasons.back(), "model catalogue substitution for unavailable " + d.model);

  // Without high, the next lower supported effort, medium, is taken. With only a higher effort,
  // xhigh is taken. With an empty list, medium is used. An empty model name yields no substitute.
  fresh.at("strong").supportedEfforts = {"low", "medium"};
  EXPECT_EQ(replacementDecisionForModels(d, fresh)->effort, "medium");
  fresh.at("strong").supportedEfforts = {"xhigh"};
  EXPECT_EQ(replacementDecisionForModels(d, fresh)->effort, "xhigh");
  fresh.at("strong").supportedEfforts = {};
  EXPECT_EQ(replacementDecisionForModels(d, fresh)->effort, "medium");
  fresh.at("strong").model = "";
  EXPECT_FALSE(replacementDecisionForModels(d, fresh));
}

TEST(EngineProviderFailureDetail, TakesTheFirstSourceThatHasText) {
  agent::ProviderResult turn;
  turn.exitCode = 7;
  // With no text in any source, the detail falls back to the exit code.
  EXPECT_EQ(providerFailureDetail(turn), "Provider exited 7 without diagnostic output.");

  // Stdout is trimmed and only its last 1200 characters are kept, which are 1197 x's and END.
  turn.stdoutText = "  " + std::string(1300, 'x') + "END  ";
  EXPECT_EQ(providerFailureDetail(turn),
            "Provider exited 7. Event stream tail: " + std::string(1197, 'x') + "END");

  // Events outrank stdout, and the newest event with an error message wins. Here item.completed's
  // nested error beats the older top-level one, and turn.started carries none.
  turn.events = Json::array({{{"type", "error"}, {"message", "older"}},
                             {{"type", "item.completed"}, {"item", {{"error", {{"message", "newest"}}}}}},
                             {{"type", "turn.started"}}});
  EXPECT_EQ(providerFailureDetail(turn), "newest");

  // Non-empty stderr outranks events. After trimming, its 2000 characters are cut to 1600.
  turn.stderrText = "\n" + std::string(2000, 'e') + "\n";
  EXPECT_EQ(providerFailureDetail(turn), std::string(1600, 'e'));

  turn.failureMessage = "   ";  // blank messages do not count
  EXPECT_EQ(providerFailureDetail(turn), std::string(1600, 'e'));
  // A non-blank failure message outranks every other source and is returned trimmed.
  turn.failureMessage = "  model gone  ";
  EXPECT_EQ(providerFailureDetail(turn), "model gone");
}

TEST(EngineVerificationRules, QcSpendCategoryTakesTheFirstRuleThatApplies) {
  const Json plain = {{"repairsApplied", Json::array()}};
  const Json repaired = {{"repairsApplied", Json::array({"fixed the cache key"})}};
  // The rules are tried in order. A true first argument or a non-empty repairsApplied gives
  // counterexampleRepair. Otherwise the reverify phase gives reverification, even with the fourth
  // argument true and an evidence_collection cause. Next, that true fourth argument, an
  // evidence_retry phase or a command_invocation cause gives evidenceCollection. Anything else,
  // such as a counterexample cause, gives adversarialVerification.
  EXPECT_EQ(qcSpendCategory(true, plain, "initial", false, std::nullopt), "counterexampleRepair");
  EXPECT_EQ(qcSpendCategory(false, repaired, "reverify", false, std::nullopt), "counterexampleRepair");
  EXPECT_EQ(qcSpendCategory(false, plain, "reverify", true, std::string("evidence_collection")),
            "reverification");
  EXPECT_EQ(qcSpendCategory(false, plain, "initial", true, std::nullopt), "evidenceCollection");
  EXPECT_EQ(qcSpendCategory(false, plain, "evidence_retry", false, std::nullopt), "evidenceCollection");
  EXPECT_EQ(qcSpendCategory(false, plain, "retry", false, std::string("command_invocation")),
            "evidenceCollection");
  EXPECT_EQ(qcSpendCategory(false, plain, "retry", false, std::string("counterexample")),
            "adversarialVerification");
}

TEST(EngineVerificationRules, FreshSemanticEvidence) {
  const Json none = {{"failureKind", "tests"}, {"residualRisks", Json::array()}};
  // A semantic_uncertainty cause is not fresh evidence when the failure kind is tests and there
  // are no risks. Counterexample and repair_failure causes count on their own. So do a Reasoning
  // failure kind and a medium-severity residual risk.
  EXPECT_FALSE(hasFreshSemanticEvidence(std::string("semantic_uncertainty"), none, {}));
  EXPECT_TRUE(hasFreshSemanticEvidence(std::string("counterexample"), none, {}));
  EXPECT_TRUE(hasFreshSemanticEvidence(std::string("repair_failure"), none, {}));
  EXPECT_TRUE(hasFreshSemanticEvidence(std::nullopt, {{"failureKind", "Reasoning"}}, {}));
  EXPECT_TRUE(hasFreshSemanticEvidence(
      std::nullopt, {{"failureKind", "unknown"}, {"residualRisks", Json::array({{{"severity", "medium"}}})}},
      {}));
  agent::CommandExecution failedTest;
  failedTest.command = "bash -lc 'npm test'";
  failedTest.exitCode = 1;
  // A failed command counts only when it is a test run: npm test exiting 1 does, ls exiting 1 does
  // not.
  EXPECT_TRUE(hasFreshSemanticEvidence(std::nullopt, none, {failedTest}));
  failedTest.command = "ls";
  EXPECT_FALSE(hasFreshSemanticEvidence(std::nullopt, none, {failedTest}));
}

TEST(EngineVerificationRules, RequiredCoverageMatchesTheConcurrencyWordsAnywhere) {
  auto s = step("Check", "verify");
  s.goal = "Confirm the page renders";
  EXPECT_TRUE(requiredCoverageTags(s, false).empty());
  s.goal = "Confirm the stack trace is printed";  // "trace" holds "race"
  // Words are matched inside other words, so trace triggers the race check.
  EXPECT_FALSE(requiredCoverageTags(s, false).empty());
  s.goal = "Confirm the page renders";
  s.sourceText = "Stage 3 — Real estate listing";  // "estate" holds "state"
  // sourceText is scanned as well as the goal, and estate matches state, giving the single tag
  // same-key-no-version-change.
  EXPECT_EQ(requiredCoverageTags(s, false), std::vector<std::string>{"same-key-no-version-change"});
  EXPECT_TRUE(requiredCoverageTags(s, true).empty());  // diagnostic steps need no coverage
}

TEST(EngineVerificationRules, EscalationLabels) {
  routing::RouteDecision a{"cheap", "luna", "low", 0, {}, {}, {}, {}};
  routing::RouteDecision b = a;
  b.effort = "medium";
  // The same model with more effort is labelled Think harder and shows only the efforts. A
  // different model is labelled Escalate model and shows model and effort on both sides.
  EXPECT_EQ(escalationLabel(a, b), "Think harder → luna · low → medium");
  b.model = "sol";
  EXPECT_EQ(escalationLabel(a, b), "Escalate model → luna · low → sol · medium");
}

TEST_F(EngineRules, StateSnapshotCarriesTheRunAndTheForecastFields) {
  RunContext ctx;
  ctx.runId = "r1";
  ctx.task = "Fix it";
  ctx.cwd = "/tmp/p";
  ctx.config = config;
  ctx.config.objectiveKind = std::nullopt;
  ctx.repo.gitHead = "abc";
  ctx.repo.dirtyFiles = 2;
  ctx.initial = decision("cheap", "low");
  ctx.scoutRoute = ctx.initial;
  ctx.threadId = "t-1";
  agent::TokenUsage total;
  total.input_tokens = 900;
  ctx.threadUsage = total;
  ctx.nextIndex = 3;
  ctx.completedProductStages.add("A");
  // Adding A twice leaves one entry in the snapshot's completedProductStages.
  ctx.completedProductStages.add("A");
  // The saved state's forecast is carried into the snapshot, its objectiveKind fills in for the
  // missing configured one, and its id is dropped.
  ctx.planState = Json{{"forecast", {{"expectedCredits", 2.5}}}, {"objectiveKind", "software"}, {"id", "r1"}};

  Json s = stateSnapshot(ctx, "running", "execution");
  EXPECT_EQ(s["status"], "running");
  EXPECT_EQ(s["phase"], "execution");
  // A context built this way reports automatic mode.
  EXPECT_EQ(s["mode"], "automatic");
  EXPECT_EQ(s["objectiveKind"], "software");  // the saved state's when the configuration has none
  EXPECT_TRUE(s["workspaceKind"].is_null());
  EXPECT_EQ(s["repo"], (Json{{"gitHead", "abc"}, {"baselineFingerprint", nullptr}, {"dirtyFiles", 2}}));
  EXPECT_EQ(s["forecast"]["expectedCredits"], 2.5);
  EXPECT_TRUE(s["usageBefore"].is_null());
  EXPECT_FALSE(s.contains("id"));  // forecast-only fields are not carried
  EXPECT_EQ(s["threadId"], "t-1");
  EXPECT_EQ(s[THREAD_USAGE_FIELD]["input_tokens"], 900);
  EXPECT_EQ(s["completedProductStages"], Json::array({"A"}));
  EXPECT_EQ(s["nextIndex"], 3);
  // scout and executionStages were never set on the context, so they appear as null rather than
  // being left out.
  EXPECT_TRUE(s["scout"].is_null());
  EXPECT_TRUE(s["executionStages"].is_null());
}

}  // namespace
}  // namespace vantle::engine
