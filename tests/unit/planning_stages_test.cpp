/*
 * Tests the planning-stage helpers: parsing numbered stage headings out of a task, inferring each
 * stage's action, extracting an explicit plan and merging it with scout output, expanding stages
 * into execution steps, and reconciling a saved run state whose step list has drifted from its
 * task. savedState chains extractExplicitStagePlan, applyExplicitStagePlan, scoutStagesAsSteps,
 * executionStepsForStages and stepsToJson in that order, and the reconcile tests then damage that
 * state in targeted ways. The stage() helper fixes every score except complexity, so the worked
 * numbers in the execution-step tests follow from its values.
 */
#include "planning/stages.h"

#include <gtest/gtest.h>

#include "routing/router.h"

namespace vantle::planning {
namespace {

workspace::RepoSummary emptyRepo() {
  return workspace::emptyRepoSummary();
}

// Fixed scores are reasoning 60, risk 40, ambiguity 30, scope 50, mechanical 30 and verification
// difficulty 35. Only complexity varies, defaulting to 50.
ExecutionStep stage(std::optional<int> number, const std::string& name, const std::string& action,
                    double complexity = 50) {
  ExecutionStep s;
  s.number = number;
  s.name = name;
  s.goal = "Goal of " + name;
  s.action = action;
  s.complexity = complexity;
  s.reasoning = 60;
  s.risk = 40;
  s.ambiguity = 30;
  s.scope = 50;
  s.mechanical = 30;
  s.verificationDifficulty = 35;
  return s;
}

// Per the table, a heading may have leading blanks and up to six '#', then a case-insensitive
// "Stage", a space, digits (leading zeros allowed), a dash, en dash, em dash or colon, and a
// non-empty label with its edges trimmed. Bold, list prefixes, a missing space, "Stages", seven
// hashes, an empty label and a missing separator are all rejected. Numbers above 2^53 are refused
// because they are not exact as doubles.
TEST(StageHeading, RecognisesOnlyStandaloneHeadingLines) {
  struct Case {
    std::string line;
    std::optional<StageNumber> number;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"## Stage 2 – API", 2, "API"},
      {"Stage 3000000000: Big", 3000000000, "Big"},  // past 2^31, as JavaScript reads it
      {"Stage 9007199254740992: Last exact", 9007199254740992, "Last exact"},
      {"Stage 9007199254740993: Not exact", std::nullopt, ""},
      {"stage 3: Tests", 3, "Tests"},
      {"STAGE 10 - Deploy", 10, "Deploy"},
      {"Stage 4 — Deploy — verify production", 4, "Deploy — verify production"},
      {" \t###### Stage 07 —\tLabel with trailing blanks \t ", 7, "Label with trailing blanks"},
      {"**Stage 1 — Setup**", std::nullopt, ""},
      {"1. Stage 1: Setup", std::nullopt, ""},
      {"Stage1: Setup", std::nullopt, ""},
      {"Stages 1-3", std::nullopt, ""},
      {"####### Stage 1: Seven hashes", std::nullopt, ""},
      {"Stage 1 — ", std::nullopt, ""},
      {"Stage 1 Setup", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto heading = parseStageHeading(c.line);
    ASSERT_EQ(heading.has_value(), c.number.has_value()) << c.line;
    if (!heading) continue;
    EXPECT_EQ(heading->number, *c.number) << c.line;
    EXPECT_EQ(heading->label, c.label) << c.line;
  }
}

// Verify is read from the label as a whole word: "Verify_things" and a bare "Verification" stay
// edit, while regression, full test suite and "Verification only" count as verify. A read-only or
// do-not-modify phrase in the text gives read. Inspection of the baseline counts only in "Inspect
// the repo baseline", and the word "verify" in the body alone leaves edit.
TEST(StageAction, InfersFromLabelAndText) {
  struct Case {
    std::string label, text, action;
  };
  const std::vector<Case> cases = {
      {"Verify and ship", "", "verify"},
      {"Verification", "", "edit"},
      {"Verify_things", "", "edit"},
      {"Final regression pass", "", "verify"},
      {"Regression and code review", "", "verify"},
      {"Run the full test suite", "", "verify"},
      {"Verification only", "", "verify"},
      {"Build API", "Stage 2 — Build API\nThis stage is read-only.", "read"},
      {"Build API", "Do NOT modify the schema", "read"},
      {"Inspect the repo baseline", "", "read"},
      {"Inspect baseline", "", "edit"},
      {"Audit", "inspect things\nthen a baseline", "edit"},
      {"Build API", "then verify it", "edit"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inferStageAction(c.label, c.text), c.action) << c.label << " / " << c.text;
}

// A plan needs at least two headings with distinct numbers, and "01" and "1" are the same number.
// With no plan, buildScoutTask returns the task unchanged.
TEST(ExplicitPlan, SingleHeadingOrDuplicateNumbersGiveNoPlan) {
  EXPECT_FALSE(extractExplicitStagePlan("Intro\nStage 1 — Only one", emptyRepo()));
  EXPECT_EQ(buildScoutTask("Intro\nStage 1 — Only one", std::nullopt), "Intro\nStage 1 — Only one");
  EXPECT_FALSE(extractExplicitStagePlan("Stage 1 — A\nStage 1 — B\nStage 2 — C", emptyRepo()));
  EXPECT_FALSE(extractExplicitStagePlan("Stage 01 — A\nStage 1 — B", emptyRepo()));
}

// Stages are sorted by number. Each source text runs from its heading to the next heading in
// original text order (not sorted order), minus trailing line breaks. Text before the first
// heading, trimmed, becomes the shared context. Names rewrite any separator as an em dash, and
// each heading entry is "name: label".
TEST(ExplicitPlan, SortsByNumberAndCutsTextAtTheNextHeadingInTheText) {
  const std::string task =
      "Shared intro line.\r\n\r\nStage 3 - Ship it\r\nship text\r\n## Stage 1 – Setup\r\nsetup text\r\n"
      "Stage 2: Build API\r\napi text\r\n";
  auto plan = extractExplicitStagePlan(task, emptyRepo());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->sharedContext, "Shared intro line.");
  ASSERT_EQ(plan->stages.size(), 3u);
  EXPECT_EQ(plan->stages[0].number, 1);
  EXPECT_EQ(plan->stages[0].name, "Stage 1 — Setup");
  EXPECT_EQ(plan->stages[0].goal, "Setup");
  EXPECT_EQ(plan->stages[0].sourceText, "## Stage 1 – Setup\r\nsetup text");
  EXPECT_EQ(plan->stages[1].sourceText, "Stage 2: Build API\r\napi text");
  EXPECT_EQ(plan->stages[2].sourceText, "Stage 3 - Ship it\r\nship text");
  EXPECT_TRUE(plan->stages[0].isExplicit);
  EXPECT_EQ(plan->headings,
            (std::vector<std::string>{"Stage 1 — Setup: Setup", "Stage 2 — Build API: Build API",
                                      "Stage 3 — Ship it: Ship it"}));

  // Local scores come from the task scorer on the stage's own text.
  auto score = routing::scoreTask(plan->stages[1].sourceText, emptyRepo());
  EXPECT_EQ(plan->stages[1].reasoning, score.dimensions.reasoning);
  EXPECT_EQ(plan->stages[1].mechanical, score.dimensions.mechanical);
  // Complexity is the clamped mean of the scorer's model need and effort need for that stage text.
  EXPECT_EQ(plan->stages[1].complexity, routing::clamp((score.modelNeed + score.effortNeed) / 2.0));

  // The scout sees the shared context, the fixed explicit-stages line and one bullet per heading,
  // but not the stage bodies.
  EXPECT_EQ(
      buildScoutTask(task, plan),
      "Shared intro line.\n\n" + std::string(EXPLICIT_STAGES_LINE) +
          "\n\n- Stage 1 — Setup: Setup\n- Stage 2 — Build API: Build API\n- Stage 3 — Ship it: Ship it");
}

// With an empty shared context, the scout task starts directly at the explicit-stages line. The
// passed task text "x" never appears, because the output is built from the plan.
TEST(ExplicitPlan, VerifyStagesGetAtLeast55VerificationDifficultyAndNoSharedContextIsLeftOut) {
  auto plan = extractExplicitStagePlan("Stage 1: Build\nStage 2: Verify release", emptyRepo());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->sharedContext, "");
  EXPECT_EQ(plan->stages[1].action, "verify");
  EXPECT_GE(plan->stages[1].verificationDifficulty, 55);
  EXPECT_EQ(buildScoutTask("x", plan),
            std::string(EXPLICIT_STAGES_LINE) +
                "\n\n- Stage 1 — Build: Build\n- Stage 2 — Verify release: Verify release");
}

// The tests show each merge moves at most 18 points toward the other value: 40 toward 80 stops at
// 58, 0 toward 100 at 18, and 60 toward 20 at 42, while a 10-point gap moves 6. A value on the
// wrong side or a NaN leaves the base as it is, and results clamp to 100.
TEST(Merges, BoundedUpwardAndDownward) {
  EXPECT_EQ(upwardMerge(40, 80), 58);
  EXPECT_EQ(upwardMerge(40, 50), 46);
  EXPECT_EQ(upwardMerge(0, 100), 18);
  EXPECT_EQ(upwardMerge(60, 20), 60);
  EXPECT_EQ(upwardMerge(40, std::nan("")), 40);
  EXPECT_EQ(downwardMerge(60, 20), 42);
  EXPECT_EQ(downwardMerge(80, 0), 62);
  EXPECT_EQ(downwardMerge(30, 90), 30);
  EXPECT_EQ(upwardMerge(140, 150), 100);
}

// Every scout stage gets extreme scores (100, with mechanical 0), so merged values visibly differ
// from the local ones.
Json scoutWithStages(int count) {
  Json scout = {{"summary", "scout summary"},
                {"complexity", 50},
                {"stages", Json::array()},
                {"successCriteria", {"done"}}};
  for (int i = 0; i < count; ++i) {
    scout["stages"].push_back({{"name", "S"},
                               {"goal", "G"},
                               {"action", "read"},
                               {"complexity", 100},
                               {"reasoning", 100},
                               {"risk", 100},
                               {"ambiguity", 100},
                               {"scope", 100},
                               {"mechanical", 0},
                               {"verificationDifficulty", 100}});
  }
  return scout;
}

// When the scout's stage count differs from the plan's (3 against 4), every stage keeps its local
// analysis outright. When the counts match, reasoning is merged upward and mechanical downward,
// and the action always comes from the plan. The summary is replaced but successCriteria survive,
// and with no plan the scout is returned as it is.
TEST(ApplyPlan, ScoutScoresAreUsedOnlyWhenTheStageCountsMatch) {
  auto plan = extractExplicitStagePlan("Stage 1: A\nStage 2: B\nStage 3: C\nStage 4: D", emptyRepo());
  ASSERT_TRUE(plan);

  Json mismatched = applyExplicitStagePlan(scoutWithStages(3), plan);
  ASSERT_EQ(mismatched["stages"].size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const auto& s = mismatched["stages"][i];
    EXPECT_EQ(s["assessmentSource"], "local-stage-analysis");
    EXPECT_EQ(s["complexity"], plan->stages[i].complexity);
    EXPECT_EQ(s["name"], plan->stages[i].name);
    EXPECT_EQ(s["number"], plan->stages[i].number);
  }
  EXPECT_EQ(mismatched["summary"],
            "Explicit 4-stage user plan preserved. Vantle will execute each numbered product stage as an "
            "immutable boundary and use the scout's stage-local risk assessment for routing.");
  EXPECT_EQ(mismatched["successCriteria"], Json({"done"}));

  Json merged = applyExplicitStagePlan(scoutWithStages(4), plan);
  for (size_t i = 0; i < 4; ++i) {
    const auto& s = merged["stages"][i];
    const auto& local = plan->stages[i];
    EXPECT_EQ(s["assessmentSource"], "scout+local-stage-analysis");
    EXPECT_EQ(s["action"], local.action);  // the scout's action is ignored
    EXPECT_EQ(s["reasoning"], upwardMerge(local.reasoning, 100));
    EXPECT_EQ(s["mechanical"], downwardMerge(local.mechanical, 0));
  }

  Json untouched = scoutWithStages(2);
  EXPECT_EQ(applyExplicitStagePlan(untouched, std::nullopt), untouched);
}

// An edit stage is followed by its own verification step, while read and verify stages are not, so
// three stages give four steps.
TEST(ExecutionSteps, EditStagesGetVerificationStepsReadAndVerifyDoNot) {
  auto steps = executionStepsForStages({stage(1, "Stage 1 — A", "edit", 20), stage(2, "Stage 2 — B", "read"),
                                        stage(3, "Stage 3 — C", "verify")});
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].name, "Stage 1 — A");
  EXPECT_EQ(steps[0].phase, "work");
  EXPECT_EQ(steps[0].productStageNumber, 1);
  EXPECT_EQ(steps[1].name, "Stage 1 — A · Verification");
  EXPECT_EQ(steps[2].name, "Stage 2 — B");
  EXPECT_EQ(steps[3].name, "Stage 3 — C");

  const auto& v = steps[1];
  EXPECT_EQ(
      v.goal,
      "Verify the completed work for Stage 1 — A. Run relevant tests/checks, adversarially validate the "
      "changed behaviour and preserve the stage's compatibility contract.");
  EXPECT_EQ(v.action, "verify");
  // round(16.5) giving 17 shows that halves round up here. In this case, mechanical and
  // verification difficulty come out at 55 and 42.
  EXPECT_EQ(v.complexity, 20);  // max(20, round(13))
  EXPECT_EQ(v.reasoning, 37);   // max(18, round(37.2))
  EXPECT_EQ(v.risk, 29);        // max(12, round(28.8))
  EXPECT_EQ(v.ambiguity, 17);   // max(8, round(16.5))
  EXPECT_EQ(v.scope, 33);       // max(12, round(32.5))
  EXPECT_EQ(v.mechanical, 55);
  EXPECT_EQ(v.verificationDifficulty, 42);
  EXPECT_EQ(v.internalVerification, true);
  EXPECT_EQ(v.number, 1);
  EXPECT_EQ(v.productStageName, "Stage 1 — A");
  EXPECT_EQ(v.phase, "verify");

  // The step's JSON keeps the internalVerification flag and the product stage number.
  Json j = steps[1];
  EXPECT_EQ(j["internalVerification"], true);
  EXPECT_EQ(j["productStageNumber"], 1);
}

// For a stage with no number, the JSON leaves out "number" and "internalVerification" but writes
// productStageNumber as an explicit null.
TEST(ExecutionSteps, ScoutStagesWithoutNumbersCarryNullProductStageNumbers) {
  auto steps = executionStepsForStages({stage(std::nullopt, "Plan", "read")});
  ASSERT_EQ(steps.size(), 1u);
  Json j = steps[0];
  EXPECT_TRUE(j["productStageNumber"].is_null());
  EXPECT_FALSE(j.contains("number"));
  EXPECT_FALSE(j.contains("internalVerification"));
  EXPECT_EQ(j["productStageName"], "Plan");
}

// Shared context asking for a baseline puts a read preflight first. The single edit stage then
// adds its work and verification steps, giving three. The preflight's complexity is 90 × 0.42 =
// 37.8, rounded to 38, and its reasoning is 60 × 0.38 = 22.8.
TEST(ExecutionSteps, ContinuationPreflightComesFirstWhenTheSharedContextAsksForIt) {
  auto steps = executionStepsForStages({stage(1, "Stage 1 — A", "edit", 90)},
                                       "Before modifying anything, run the test suite.");
  ASSERT_EQ(steps.size(), 3u);
  const auto& p = steps[0];
  EXPECT_EQ(p.name, "Continuation baseline");
  EXPECT_EQ(p.productStageName, "Continuation baseline");
  EXPECT_EQ(p.action, "read");
  EXPECT_EQ(p.complexity, 38);  // round(37.8), within 18..42
  EXPECT_EQ(p.reasoning, 23);   // round(22.8)
  EXPECT_EQ(p.risk, 14);
  EXPECT_EQ(p.ambiguity, 11);  // round(10.5)
  EXPECT_EQ(p.scope, 25);
  EXPECT_EQ(p.mechanical, 70);
  EXPECT_EQ(p.verificationDifficulty, 28);
  EXPECT_EQ(p.sourceText, "Before modifying anything, run the test suite.");
  EXPECT_EQ(p.preflight, true);
  EXPECT_EQ(p.phase, "preflight");
  Json j = p;
  EXPECT_TRUE(j["productStageNumber"].is_null());

  // Defaults replace absent or zero values; the limits hold.
  ExecutionStep zero = stage(1, "Stage 1 — A", "read", 0);
  zero.reasoning = 0;
  zero.scope = 100;
  auto d = executionStepsForStages({zero}, "Continuation baseline first.");
  EXPECT_EQ(d[0].complexity, 18);  // round(30 * 0.42) = 13 -> 18
  EXPECT_EQ(d[0].reasoning, 15);   // round(30 * 0.38) = 11 -> 15
  EXPECT_EQ(d[0].scope, 45);       // 50 -> 45
}

// Matching ignores case and accepts a hyphen or a newline in place of a space. A gap of 890
// characters between "Before modifying anything" and "baseline" still matches, while one of 902
// does not. "Establish a baseline" does not qualify.
TEST(ExecutionSteps, PreflightRequestPhrases) {
  const std::string filler(900, 'x');
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Establish the current baseline before work.", true},
      {"establish continuation baseline", true},
      {"ESTABLISH BASELINE", true},
      {"Use the continuation-baseline.", true},
      {"Before modifying anything\ncheck the git state", true},
      {"Before modifying anything " + filler.substr(0, 888) + " baseline", true},
      {"Before modifying anything " + filler + " baseline", false},
      {"Establish a baseline", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(requestsContinuationPreflight(text), expected) << text;
}

TEST(StageNumber, FromSavedRecords) {
  struct Case {
    Json record;
    std::optional<int> number;
  };
  const std::vector<Case> cases = {
      {{{"productStageNumber", 4}, {"number", 2}}, 4},
      {{{"productStageNumber", nullptr}, {"number", 2}}, 2},
      {{{"number", 2.0}}, 2},
      {{{"number", 2.5}, {"name", "Stage 9 — X"}}, 9},
      {{{"productStageName", "stage\t12 — X"}, {"name", "Stage 3"}}, 12},
      {{{"name", "Stage 3 — Build · Verification"}}, 3},
      {{{"name", "Continuation baseline"}}, std::nullopt},
      {Json("Stage 5 — Deploy"), 5},
      {Json("Stages 5"), std::nullopt},
      {Json(7), std::nullopt},
      {Json(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stageNumberFrom(c.record), c.number) << c.record.dump();
}

// A saved state made the way the forecast makes it, from the objective itself.
Json savedState(const std::string& task) {
  // The plan is dereferenced below, so callers must pass a task with at least two distinct stage
  // headings.
  auto plan = extractExplicitStagePlan(task, emptyRepo());
  Json scout = applyExplicitStagePlan(Json{{"summary", "s"}, {"stages", Json::array()}}, plan);
  auto steps = executionStepsForStages(scoutStagesAsSteps(scout), plan->sharedContext);
  return Json{{"runId", "r1"},
              {"status", "paused"},
              {"task", task},
              {"scout", scout},
              {"executionStages", stepsToJson(steps)},
              {"explicitPlan", *plan},
              {"nextIndex", 0},
              {"completedProductStages", Json::array()},
              {"results", Json::array()}};
}

// The shared context requests a preflight. Stages 1 and 2 are edits that each get a verification
// step, and stage 3 is a verify stage, so the healthy list has six steps.
const std::string kBaselineTask =
    "Before modifying anything, run the test suite.\nStage 1 — Build parser\nparse it\n"
    "Stage 2 — Build API\nserve it\nStage 3 — Verify and ship\nship it";

// Returns -1 when the name is absent. The tests feed the result to erase, so they rely on the step
// existing.
int indexOfStep(const Json& steps, const std::string& name) {
  for (size_t i = 0; i < steps.size(); ++i)
    if (steps[i]["name"] == name) return static_cast<int>(i);
  return -1;
}

// A healthy state comes back identical, with its plan re-extracted from the task. A task without
// headings yields no plan, and a state with no task is left unchanged.
TEST(Reconcile, HealthyPlansAndStatesWithoutPlansAreUnchanged) {
  Json state = savedState(kBaselineTask);
  auto recovery = reconcilePersistedExplicitPlan(state, emptyRepo());
  EXPECT_FALSE(recovery.changed);
  EXPECT_EQ(recovery.state, state);
  ASSERT_TRUE(recovery.explicitPlan);
  EXPECT_EQ(recovery.explicitPlan->stages.size(), 3u);

  Json noPlan = {{"task", "Fix the bug"}, {"executionStages", Json::array()}};
  auto none = reconcilePersistedExplicitPlan(noPlan, emptyRepo());
  EXPECT_FALSE(none.changed);
  EXPECT_FALSE(none.explicitPlan);

  auto noTask = reconcilePersistedExplicitPlan(Json{{"runId", "x"}}, emptyRepo());
  EXPECT_FALSE(noTask.changed);
}

TEST(Reconcile, MissingVerificationStepIsRebuiltWithoutRepeatingCompletedStages) {
  Json state = savedState(kBaselineTask);
  Json& steps = state["executionStages"];
  // Drop stage 1's verification step; the saved next step is stage 2's work step.
  steps.erase(steps.begin() + indexOfStep(steps, "Stage 1 — Build parser · Verification"));
  state["nextIndex"] = indexOfStep(steps, "Stage 2 — Build API");
  state["completedProductStages"] = {"Continuation baseline", "Stage 1 — Build parser"};
  state["results"] = Json::array({Json{{"stage", "Stage 1 — Build parser"},
                                       {"productStage", "Stage 1 — Build parser"},
                                       {"summary", "done"},
                                       {"status", "completed"}}});
  state["provider"] = "codex";

  // The list grows from 5 to 6 steps. nextIndex is remapped to the step with the same name in the
  // rebuilt list, and fields the rebuild does not touch, such as provider and runId, are carried
  // over.
  auto recovery = reconcilePersistedExplicitPlan(state, emptyRepo());
  ASSERT_TRUE(recovery.changed);
  EXPECT_EQ(recovery.fromSteps, 5);
  EXPECT_EQ(recovery.toSteps, 6);
  EXPECT_EQ(recovery.targetStageNumber, 2);
  const Json& rebuilt = recovery.state["executionStages"];
  EXPECT_EQ(rebuilt[0]["name"], "Continuation baseline");
  EXPECT_EQ(recovery.state["nextIndex"], indexOfStep(rebuilt, "Stage 2 — Build API"));
  EXPECT_EQ(recovery.state["provider"], "codex");
  EXPECT_EQ(recovery.state["runId"], "r1");
  for (const auto& s : recovery.state["scout"]["stages"])
    EXPECT_EQ(s["assessmentSource"], "scout+local-stage-analysis");
}

TEST(Reconcile, ContinuesAtTheSavedVerificationStepUnlessItsStageIsCompleted) {
  Json state = savedState(kBaselineTask);
  Json& steps = state["executionStages"];
  state["nextIndex"] = indexOfStep(steps, "Stage 2 — Build API · Verification");
  // Removing a stage from the saved plan forces a rebuild from the task text, even though the step
  // list is intact.
  state["explicitPlan"]["stages"].erase(2);  // stale: the saved plan lost a stage
  state["results"] = Json::array(
      {Json{{"stage", "Stage 1 — Build parser · Verification"}, {"productStage", "Stage 1 — Build parser"}}});

  auto recovery = reconcilePersistedExplicitPlan(state, emptyRepo());
  ASSERT_TRUE(recovery.changed);
  const Json& rebuilt = recovery.state["executionStages"];
  EXPECT_EQ(recovery.state["nextIndex"], indexOfStep(rebuilt, "Stage 2 — Build API · Verification"));

  state["completedProductStages"] = {"Stage 2 — Build API"};
  // Once stage 2 is listed as completed, the next step skips its verification and moves on to
  // stage 3's work step.
  auto done = reconcilePersistedExplicitPlan(state, emptyRepo());
  EXPECT_EQ(done.state["nextIndex"], indexOfStep(done.state["executionStages"], "Stage 3 — Verify and ship"));
}

TEST(Reconcile, WithoutProgressAFreshRebuildStartsAtThePreflight) {
  Json state = savedState(kBaselineTask);
  state.erase("scout");
  state["executionStages"] = Json::array();  // malformed: no steps at all
  // With no progress recorded, the rebuild starts at the preflight. A missing scout is recreated
  // with empty success criteria and a boolean deep-reasoning flag.
  auto recovery = reconcilePersistedExplicitPlan(state, emptyRepo());
  ASSERT_TRUE(recovery.changed);
  EXPECT_EQ(recovery.fromSteps, 0);
  EXPECT_FALSE(recovery.targetStageNumber);
  EXPECT_EQ(recovery.state["nextIndex"], 0);
  EXPECT_EQ(recovery.state["executionStages"][0]["name"], "Continuation baseline");
  EXPECT_EQ(recovery.state["scout"]["successCriteria"], Json::array());
  EXPECT_TRUE(recovery.state["scout"]["requiresDeepReasoning"].is_boolean());

  // With progress the preflight is skipped, and an all-completed plan continues at its end.
  state["nextIndex"] = 1e300;  // far past the end
  state["completedProductStages"] = {"Stage 1 — Build parser", "Stage 2 — Build API",
                                     "Stage 3 — Verify and ship"};
  auto finished = reconcilePersistedExplicitPlan(state, emptyRepo());
  // A nextIndex far past the end is clamped to the rebuilt step count, here 6.
  EXPECT_EQ(finished.state["nextIndex"], finished.toSteps);
}

// Round-tripping keeps fractional scores such as 45.5. Fields of the wrong type become empty or
// absent instead of throwing, and a non-array input gives no steps.
TEST(ExecutionStepJson, RoundTripsAndToleratesMalformedRecords) {
  auto steps = executionStepsForStages({stage(2, "Stage 2 — B", "edit", 45.5)}, "");
  Json j = stepsToJson(steps);
  auto back = stepsFromJson(j);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(Json(back[1]), j[1]);
  EXPECT_EQ(j[0]["complexity"], 45.5);

  ExecutionStep junk = Json{{"name", 5}, {"number", "2"}, {"complexity", "high"}}.get<ExecutionStep>();
  EXPECT_EQ(junk.name, "");
  EXPECT_FALSE(junk.number);
  EXPECT_FALSE(junk.complexity);
  EXPECT_TRUE(stepsFromJson(Json("nope")).empty());
}

}  // namespace
}  // namespace vantle::planning
