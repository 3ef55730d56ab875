// The job forecast: the arithmetic on hand-made steps, and forecastJob end to end with a scripted
// Codex CLI (a real child process) in a real Git repository.
#include "planning/forecast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "../support/environment.h"
#include "../support/json_keys.h"
#include "../support/support.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "capacity/reserve.h"
#include "config/config.h"
#include "engine/forecast_job.h"
#include "engine/scout.h"
#include "records/ledger.h"
#include "records/run_state.h"

namespace vantle::planning {
namespace {

using vantle::testing::keysOf;

// Gives each test a temporary home for configuration, and removes the environment variables the
// tests set so that no scenario or log path carries over into the next test.
class ForecastTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::isolateConfigEnvironment(home.path()); }
  void TearDown() override {
    ::unsetenv("TRELVO_HOME");
    ::unsetenv("FAKE_CODEX_SCENARIO");
    ::unsetenv("FAKE_CODEX_LOG");
  }
  // Loads one provider's configuration in balanced mode; the credit figures and price factors
  // below are computed under that configuration.
  config::Config configFor(const std::string& provider) {
    config::ConfigOverrides o;
    o.provider = provider;
    o.mode = "balanced";
    return config::loadConfig(o);
  }
  files::TempDir home{"vantle-forecast-home-"};
};

// Builds a route decision holding only the fields the estimates read; the score is set to the
// model need.
routing::RouteDecision route(const std::string& tier, const std::string& model, const std::string& effort,
                             int modelNeed = 30, int effortNeed = 40) {
  routing::RouteDecision d;
  d.tier = tier;
  d.model = model;
  d.effort = effort;
  d.score = modelNeed;
  d.modelNeed = modelNeed;
  d.effortNeed = effortNeed;
  return d;
}

// The worked example step: these scores and 1,400 characters of source text give a workload of
// 0.759 units.
ExecutionStep exampleEditStep() {
  ExecutionStep s;
  s.name = "Stage 1 — Build";
  s.goal = "Build";
  s.action = "edit";
  s.reasoning = 40;
  s.risk = 20;
  s.ambiguity = 25;
  s.scope = 30;
  s.mechanical = 45;
  s.verificationDifficulty = 20;
  s.sourceText = std::string(1400, 'a');
  return s;
}

TEST_F(ForecastTest, EditStepExampleGivesItsWorkloadCreditsAndTokens) {
  auto config = configFor("codex");
  // With no samples the method is cold and the credits equal the cold credits; the token usage is
  // the usage estimated for that workload.
  auto estimate = estimateStageCredits(exampleEditStep(), route("routine", "gpt-6-luna", "medium"), config);
  EXPECT_DOUBLE_EQ(estimate.workload, 0.759);
  EXPECT_NEAR(estimate.coldCredits, 1.40415, 1e-12);
  EXPECT_NEAR(estimate.credits, 1.40415, 1e-12);
  EXPECT_EQ(estimate.estimateMethod, "cold");
  EXPECT_EQ(estimate.calibrationSamples, 0);
  EXPECT_EQ(estimate.usage.input_tokens, 34914);
  EXPECT_EQ(estimate.usage.cached_input_tokens, 21252);
  EXPECT_EQ(estimate.usage.output_tokens, 4934);

  // One earlier turn on the same route blends in with weight 0.245.
  CalibrationSample s;
  s.provider = "codex";
  s.model = "gpt-6-luna";
  s.effort = "medium";
  s.action = "edit";
  s.credits = 3.0;
  // Blend: 1.40415 × 0.755 + 3.0 × 0.245 = 1.79513325; the cold credits stay as they were, and the
  // observed median is the single sample's 3.0.
  auto calibrated =
      estimateStageCredits(exampleEditStep(), route("routine", "gpt-6-luna", "medium"), config, 0, {s});
  EXPECT_EQ(calibrated.estimateMethod, "route-history");
  EXPECT_NEAR(calibrated.credits, 1.79513325, 1e-12);
  EXPECT_NEAR(calibrated.coldCredits, 1.40415, 1e-12);
  EXPECT_EQ(calibrated.observedMedian, 3.0);
}

TEST(Workload, ThreadCarryStopsAtSixteenAndIntensityAndSourceLoadAreBounded) {
  ExecutionStep s = exampleEditStep();
  // A thread carry above 16 adds nothing more, while 15 still gives less than 16.
  EXPECT_DOUBLE_EQ(workloadProjection(s, 20), workloadProjection(s, 16));
  EXPECT_LT(workloadProjection(s, 15), workloadProjection(s, 16));
  EXPECT_DOUBLE_EQ(workloadProjection(s, 16), 0.9047);  // 0.759 * 1.192, four decimals

  // Every score at its worst and nothing mechanical: the intensity factor reaches 1.62 at the edit
  // weight of 0.92.
  ExecutionStep heavy;
  heavy.action = "edit";
  heavy.reasoning = heavy.risk = heavy.ambiguity = heavy.scope = heavy.verificationDifficulty = 100;
  heavy.mechanical = 0;
  EXPECT_DOUBLE_EQ(workloadProjection(heavy, 0), 1.4904);  // 0.92 * 1.62
  // 30,000 characters of source text add 0.16 to that factor.
  heavy.sourceText = std::string(30000, 'x');
  EXPECT_DOUBLE_EQ(workloadProjection(heavy, 0), 1.6376);  // 0.92 * (1.62 + 0.16)

  // Absent scores take defaults, the goal stands in for the text, an unknown action weighs as read.
  ExecutionStep bare;
  // Only complexity is given, so the other scores take their defaults.
  bare.action = "deploy";
  bare.complexity = 60;
  ExecutionStep asRead = bare;
  asRead.action = "read";
  EXPECT_DOUBLE_EQ(workloadProjection(bare, 0), workloadProjection(asRead, 0));
  ExecutionStep withGoal = asRead;
  withGoal.goal = std::string(14000, 'g');
  // 14,000 characters of goal: a source load of 0.1 at the read weight of 0.46.
  EXPECT_NEAR(workloadProjection(withGoal, 0) - workloadProjection(asRead, 0), 0.046, 1e-4);
}

TEST_F(ForecastTest, PriceAndEffortFactors) {
  auto codex = configFor("codex");
  // Price factors are relative to the routine model: on this configuration the strong model costs
  // 185.25 / 9.275 times as much, and the max tier 100 times.
  EXPECT_DOUBLE_EQ(priceFactor(route("routine", "gpt-6-luna", "medium"), codex), 1);
  EXPECT_NEAR(priceFactor(route("strong", "gpt-6.1-sol", "medium"), codex), 185.25 / 9.275, 1e-9);
  EXPECT_DOUBLE_EQ(priceFactor(route("max", "gpt-6-astra", "medium"), codex), 100);
  // A model the tier map does not know is priced by its tier's spec.
  EXPECT_DOUBLE_EQ(priceFactor(route("routine", "unknown-model", "medium"), codex), 1);

  // Strong and max name the same model here yet price at 5 and 12, so the tier decides the factor,
  // not the model name.
  auto claude = configFor("claude");
  EXPECT_DOUBLE_EQ(priceFactor(route("routine", "sonnet", "medium"), claude), 1);
  EXPECT_DOUBLE_EQ(priceFactor(route("strong", "opus", "medium"), claude), 5);
  EXPECT_DOUBLE_EQ(priceFactor(route("max", "opus", "medium"), claude), 12);

  // The example edit step (0.759 units, 1.40415 credits on the routine model at medium effort) at
  // every effort, and on the strong model at high effort.
  const std::vector<std::pair<std::string, double>> efforts = {
      {"low", 1.010988}, {"medium", 1.40415}, {"high", 2.050059}, {"xhigh", 2.5976775}, {"other", 1.40415}};
  // Effort multiplies the cold credits by 0.72 for low, 1.46 for high and 1.85 for xhigh, and an
  // unknown effort prices like medium; for example 1.40415 × 1.46 = 2.050059.
  for (const auto& [effort, credits] : efforts) {
    auto estimate = estimateStageCredits(exampleEditStep(), route("routine", "gpt-6-luna", effort), codex);
    EXPECT_NEAR(estimate.coldCredits, credits, 1e-9) << effort;
  }
  // Strong at high effort stacks both factors: 1.40415 × 1.46 × 185.25 / 9.275 ≈ 40.9459.
  auto strongHigh = estimateStageCredits(exampleEditStep(), route("strong", "gpt-6.1-sol", "high"), codex);
  EXPECT_NEAR(strongHigh.coldCredits, 40.945922345, 1e-8);
}

TEST_F(ForecastTest, CreditsOfAMeasuredTurn) {
  auto codex = configFor("codex");
  // The spec that the route resolves to supplies the per-token rates, so it must exist.
  const auto* luna = specOfDecision(route("routine", "gpt-6-luna", "medium"), codex);
  ASSERT_TRUE(luna);
  agent::TokenUsage u;
  u.input_tokens = 1000000;
  u.cached_input_tokens = 2000000;  // limited to the input
  u.output_tokens = 100000;
  // At these rates a million uncached input tokens cost 2.5, a million cached ones 0.25 and a
  // hundred thousand output tokens 1.25; cached tokens above the input count as the whole input
  // cached, which leaves nothing uncached.
  EXPECT_DOUBLE_EQ(*estimateCreditsFromUsage(u, luna), 0.25 + 1.25);
  u.cached_input_tokens = -5;  // limited to 0
  EXPECT_DOUBLE_EQ(*estimateCreditsFromUsage(u, luna), 2.5 + 1.25);
  // No usage or no spec yields no credits at all, rather than zero.
  EXPECT_FALSE(estimateCreditsFromUsage(std::nullopt, luna));
  EXPECT_FALSE(estimateCreditsFromUsage(u, nullptr));
  auto claude = configFor("claude");
  // The routine spec of the other provider yields none either.
  EXPECT_FALSE(estimateCreditsFromUsage(u, specOfDecision(route("routine", "sonnet", "medium"), claude)));
}

// A planned step holding just the fields the totals read.
PlannedStep planned(const std::string& action, double credits, const std::string& tier = "routine") {
  PlannedStep p;
  p.action = action;
  p.tier = tier;
  p.estimatedCredits = credits;
  return p;
}

TEST(Totals, ExampleJobGivesItsExpectedValueAndRange) {
  std::vector<ExecutionStep> steps(2);
  steps[0].risk = 20;
  steps[1].risk = 64;
  steps[1].ambiguity = 69;
  // Core is the planned credits plus the scout: 1.40415 + 0.81918 + 0.3 = 2.52333. Expected adds
  // the repair probability times the repair exposure: 2.52333 + 0.10 × 0.826173 = 2.6059473.
  auto t = forecastTotals(steps, {planned("edit", 1.40415), planned("verify", 0.81918)}, 0.3, "LOW");
  EXPECT_NEAR(t.core, 2.52333, 1e-12);
  EXPECT_NEAR(t.repairExposure, 0.826173, 1e-12);
  // Risk 64 with ambiguity 69 still does not make a step high risk.
  EXPECT_EQ(t.highRiskSteps, 0);
  EXPECT_DOUBLE_EQ(t.repairProbability, 0.10);
  EXPECT_NEAR(t.expected, 2.6059473, 1e-12);
  // At LOW confidence the low end is expected × (1 − 0.58 × 0.48) = 2.6059473 × 0.7216 ≈ 1.88045,
  // and the contingency is 4.14596 − 2.52333.
  EXPECT_NEAR(t.low, 1.88045, 1e-5);
  EXPECT_NEAR(t.high, 4.14596, 1e-5);
  EXPECT_NEAR(t.contingency, 1.62263, 1e-5);

  // The uncertainty depends only on the label: 0.30 for MEDIUM and 0.20 for HIGH, with or without
  // planned steps.
  auto medium = forecastTotals(steps, {planned("edit", 1)}, std::nullopt, "MEDIUM");
  EXPECT_DOUBLE_EQ(medium.uncertainty, 0.30);
  EXPECT_DOUBLE_EQ(forecastTotals(steps, {}, std::nullopt, "HIGH").uncertainty, 0.20);
}

TEST(Totals, LowNeverBelowTheScoutAndRepairProbabilityIsCapped) {
  // A scout of 5.0 with a tiny read step: the low end is held at the scout credits.
  auto t = forecastTotals({}, {planned("read", 0.01)}, 5.0, "LOW");
  EXPECT_DOUBLE_EQ(t.low, 5.0);               // not 5.01 x (1 - 0.58 x 0.48), about 3.62
  EXPECT_NEAR(t.contingency, 2.4048, 1e-12);  // high 5.01 x 1.48 less core 5.01

  // Twenty steps at risk 65 all count as high risk, yet with twenty strong-tier steps the repair
  // probability still stops at 0.48.
  std::vector<ExecutionStep> risky(20);
  for (auto& s : risky) s.risk = 65;
  std::vector<PlannedStep> strong(20, planned("verify", 1, "strong"));
  auto capped = forecastTotals(risky, strong, std::nullopt, "LOW");
  EXPECT_EQ(capped.highRiskSteps, 20);
  EXPECT_DOUBLE_EQ(capped.repairProbability, 0.48);
  // Two high-risk steps with a single max-tier step stay under the cap.
  auto some =
      forecastTotals(std::vector<ExecutionStep>(2, risky[0]), {planned("edit", 1, "max")}, 0.0, "LOW");
  EXPECT_NEAR(some.repairProbability, 0.162, 1e-12);  // two high-risk steps, one strong or max step
}

// Builds a usage reading with one identical five-hour primary window per remaining share; used is
// the complement of remaining, and capacity::limitingWindowOf picks the limiting window.
capacity::UsageSnapshot snapshot(std::optional<bool> available, std::vector<double> remaining) {
  capacity::UsageSnapshot s;
  s.source = "codex-app-server";
  s.available = available;
  for (double r : remaining) {
    capacity::UsageWindow w;
    w.slot = "primary";
    w.label = "5-hour";
    w.durationMinutes = 300;
    w.usedPercent = 100 - r;
    w.remainingPercent = r;
    s.windows.push_back(w);
  }
  s.limitingWindow = capacity::limitingWindowOf(s.windows);
  return s;
}

TEST(CapacityFitTest, ComparesRemainingShareWithThePressureOfTheJob) {
  // Coverage is the remaining share over the job's pressure: 80% left against a 10-credit job
  // gives 2.5, so the pressure is 32, and the same job with 40% left gives 1.25.
  auto good = capacityFit(snapshot(true, {80}), 10);
  EXPECT_EQ(good.state, "good");
  EXPECT_EQ(good.score, 90);
  EXPECT_EQ(good.label, "Good to run");
  EXPECT_EQ(good.coverage, 2.5);
  EXPECT_EQ(good.remainingPercent, 80);
  EXPECT_EQ(good.method, "relative-capacity-v2");

  // With two windows the tighter one decides: 30% remaining, not 90%.
  auto tight = capacityFit(snapshot(true, {30, 90}), 1000);
  EXPECT_EQ(tight.state, "tight");
  EXPECT_EQ(tight.score, 10);
  EXPECT_EQ(tight.label, "Capacity looks tight");
  EXPECT_EQ(tight.coverage, 0.39);

  auto close = capacityFit(snapshot(true, {40}), 10);  // coverage 1.25
  EXPECT_EQ(close.state, "close");
  EXPECT_EQ(close.label, "Likely fits, limited headroom");

  // The pressure stops at 95 however large the job, so 1% remaining gives 1/95, rounded to 0.01.
  auto floor = capacityFit(snapshot(true, {1}), 100000);  // pressure at its ceiling of 95
  EXPECT_EQ(floor.score, 0);
  EXPECT_EQ(floor.coverage, 0.01);

  // Unknown availability gives no score and no coverage; in JSON the score is null and the method
  // is left out.
  auto unknown = capacityFit(snapshot(std::nullopt, {50}), 10);
  EXPECT_EQ(unknown.state, "unknown");
  EXPECT_FALSE(unknown.score);
  EXPECT_EQ(unknown.label, "Capacity comparison unavailable");
  EXPECT_FALSE(unknown.coverage);
  Json j = unknown;
  EXPECT_FALSE(j.contains("method"));
  EXPECT_TRUE(j["score"].is_null());

  // An unavailable reading and a window at 0% remaining both mean the job cannot start: score and
  // coverage are 0 and there is no method.
  for (const auto& s : {snapshot(false, {40}), snapshot(true, {0, 50})}) {
    auto exhausted = capacityFit(s, 10);
    EXPECT_EQ(exhausted.state, "exhausted");
    EXPECT_EQ(exhausted.score, 0);
    EXPECT_EQ(exhausted.label, "Cannot start");
    EXPECT_EQ(exhausted.coverage, 0);
    EXPECT_FALSE(exhausted.method);
  }
  // No reading at all is also unknown.
  EXPECT_EQ(capacityFit(std::nullopt, 10).state, "unknown");
}

TEST_F(ForecastTest, ScoutRouteIsCappedAtRoutineAndMediumEffort) {
  auto codex = configFor("codex");
  routing::RouteDecision initial = route("strong", "gpt-6.1-sol", "high", 70, 65);
  initial.reasons = {"deep/risky: security"};
  // The strong route comes down to the routine model at medium effort, while the needs and reasons
  // of the initial decision are kept.
  auto scout = engine::forecastScoutRoute(initial, codex);
  EXPECT_EQ(scout.tier, "routine");
  EXPECT_EQ(scout.model, "gpt-6-luna");
  EXPECT_EQ(scout.effort, "medium");
  EXPECT_EQ(scout.modelNeed, 70);
  EXPECT_EQ(scout.reasons, initial.reasons);

  // A tier cheaper than routine stays as it is, but low effort is raised to medium.
  auto cheap = engine::forecastScoutRoute(route("cheap", "gpt-6-luna", "low"), codex);
  EXPECT_EQ(cheap.tier, "cheap");
  EXPECT_EQ(cheap.effort, "medium");

  // When the routine model does not offer medium, the scout takes high, the lower of the two
  // efforts it does offer.
  codex.models.at("routine").supportedEfforts = {"high", "xhigh"};
  EXPECT_EQ(engine::forecastScoutRoute(initial, codex).effort, "high");
}

TEST(ForecastMessage, TwoDecimalsAndLowerCaseLabel) {
  ForecastSummary s;
  s.expectedCredits = 2.6059473;
  s.lowCredits = 1.880451;
  s.highCredits = 4.146;
  s.confidenceLabel = "MEDIUM";
  // Every figure rounds to two decimals and the label is lower-cased.
  EXPECT_EQ(forecastReadyMessage(s), "Forecast 2.61 credits (1.88-4.15) · medium confidence");

  std::vector<PlannedStep> steps = {planned("edit", 1), planned("verify", 1)};
  steps[0].calibrationSamples = 12;
  steps[1].calibrationSamples = 10;
  // The planned-step overload pools calibrationSamples across the steps: 12 + 10 = 22 samples,
  // enough for HIGH.
  auto conf = confidenceFromCalibration(steps);
  EXPECT_EQ(conf.label, "HIGH");
  EXPECT_EQ(conf.sampleCount, 22);
}

// ---- forecastJob with a scripted Codex CLI ----------------------------------------------------------

const std::string kObjective =
    "Keep the public API stable.\n"
    "Stage 1 — Add the parser\nImplement the parser module.\n"
    "Stage 2 — Verify release\nRun the full suite.";

// A scout answer with two stages that differ only in action, the edit stage first; objective mode
// later adds a verification step after the edit stage.
Json scoutReply() {
  Json stage = {{"name", "x"},      {"goal", "y"},
                {"action", "read"}, {"complexity", 50},
                {"reasoning", 50},  {"risk", 30},
                {"ambiguity", 20},  {"scope", 40},
                {"mechanical", 30}, {"verificationDifficulty", 40}};
  Json edit = stage;
  edit["action"] = "edit";
  return Json{{"summary", "two stages"},
              {"complexity", 50},
              {"risk", 30},
              {"ambiguity", 20},
              {"scope", 40},
              {"requiresDeepReasoning", false},
              {"stages", {edit, stage}},
              {"successCriteria", {"tests pass"}}};
}

// Runs forecastJob with the fake-codex fixture as the provider binary, inside a fresh Git
// repository holding one committed file; the fixture follows the scenario file named by
// FAKE_CODEX_SCENARIO and logs each call to FAKE_CODEX_LOG.
class ForecastJobTest : public ForecastTest {
 protected:
  void SetUp() override {
    ForecastTest::SetUp();
    testing::gitInit(project.path());
    testing::writeText(project.path() + "/src/app.py", "print('hi')\n");
    testing::gitCommitAll(project.path());
    ::setenv("FAKE_CODEX_LOG", (work.path() + "/codex.log").c_str(), 1);
  }
  // Each call writes a new numbered scenario file and points FAKE_CODEX_SCENARIO at it.
  void scenario(const Json& turns) {
    std::string path = work.path() + "/scenario-" + std::to_string(++scenarios) + ".json";
    testing::writeText(path, json::dumpCompact(Json{{"turns", turns}}));
    ::setenv("FAKE_CODEX_SCENARIO", path.c_str(), 1);
  }
  config::Config codexConfig() {
    config::ConfigOverrides o;
    o.provider = "codex";
    o.mode = "balanced";
    o.providerBinary = testing::fixture("fake-codex");
    o.objectiveMode = true;
    return config::loadConfig(o);
  }
  // Options whose usage reader hands out the given readings in order, checks the 4.5-second
  // timeout and counts its calls.
  engine::ForecastOptions options(std::vector<capacity::UsageSnapshot> readings) {
    engine::ForecastOptions o;
    o.objectiveKind = "software";
    o.workspaceKind = "existing";
    o.calibrationHome = home.path();
    auto shared = std::make_shared<std::vector<capacity::UsageSnapshot>>(std::move(readings));
    auto count = std::make_shared<size_t>(0);
    o.usageReader = [shared, count](int64_t timeoutMs) {
      EXPECT_EQ(timeoutMs, 4500);
      // Clamps the index so that calls past the end keep returning the last reading.
      size_t i = std::min((*count)++, shared->size() - 1);
      return (*shared)[i];
    };
    // reads shares the counter with the reader, so a test can see how many readings the job took.
    reads = count;
    return o;
  }
  // Parses the project's ledger, or gives nothing if it was never written.
  std::vector<Json> ledger() {
    auto text = files::readFile(records::ledgerPath(project.path()));
    return text ? records::parseLedgerText(*text) : std::vector<Json>{};
  }
  files::TempDir project{"vantle-forecast-project-"};
  files::TempDir work{"vantle-forecast-work-"};
  int scenarios = 0;
  std::shared_ptr<size_t> reads;
};

TEST_F(ForecastJobTest, RefusesBeforeTheScoutWhenCapacityIsProtectedOrGone) {
  struct Case {
    capacity::UsageSnapshot usage;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {snapshot(true, {4, 60}), "HANDOFF_RESERVE",
       "Vantle handoff reserve is active at 4% remaining; forecast analysis would consume protected provider "
       "capacity."},
      {snapshot(true, {0, 60}), "CAPACITY_EXHAUSTED",
       "Provider capacity is currently exhausted; forecast analysis would consume provider capacity."},
      {snapshot(false, {40}), "CAPACITY_EXHAUSTED",
       "Provider capacity is currently exhausted; forecast analysis would consume provider capacity."},
  };
  // The scenario would fail with exit 9 if the scout ever ran, so each case must be refused before
  // that.
  scenario(Json::array({Json{{"exitCode", 9}}}));
  auto config = codexConfig();
  for (const auto& c : cases) {
    try {
      // Each case passes a single reading, so the refusal rests on the reading taken before the
      // scout.
      engine::forecastJob(kObjective, project.path(), config, options({c.usage}));
      ADD_FAILURE() << "no refusal for " << c.code;
    } catch (const PayloadError& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_TRUE(e.payload["usage"].is_object());
      // The error payload carries the reading and a reserve verdict that says to pause.
      EXPECT_EQ(e.payload["reserve"]["shouldPause"], true);
    }
  }
  // A refusal comes before any ledger entry is written.
  EXPECT_FALSE(files::exists(records::ledgerPath(project.path())));
  EXPECT_FALSE(files::exists(work.path() + "/codex.log"));  // the scout never ran
}

TEST_F(ForecastJobTest, SavesTheFirstRunStateAndWritesTheLedgerEntries) {
  // One scout turn with a thread id and measured usage, whose plan comes wrapped in a fenced JSON
  // block after some prose.
  scenario(Json::array(
      {Json{{"threadId", "thread-42"},
            {"usage", {{"input_tokens", 100000}, {"cached_input_tokens", 40000}, {"output_tokens", 8000}}},
            {"lastMessage", "Here is the plan:\n```json\n" + scoutReply().dump() + "\n```"}}}));
  auto config = codexConfig();
  auto result = engine::forecastJob(kObjective, project.path(), config,
                                    options({snapshot(true, {80}), snapshot(true, {70})}));

  // The scout ran read-only, with the schema, on a new thread, and saw the user's headings.
  auto log = files::readFile(work.path() + "/codex.log");
  ASSERT_TRUE(log);
  Json call = json::parse(text::splitLines(*log)[0]);
  std::vector<std::string> argv = call["argv"];
  // True when flag a is followed directly by value b in the logged argv.
  auto has = [&](const std::string& a, const std::string& b) {
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == a && argv[i + 1] == b) return true;
    return false;
  };
  EXPECT_TRUE(has("--sandbox", "read-only"));
  EXPECT_TRUE(has("--model", "gpt-6-luna"));
  EXPECT_TRUE(has("--config", "model_reasoning_effort=\"medium\""));
  EXPECT_TRUE(has("--output-schema", config::shippedDataDir() + "/schemas/scout.schema.json"));
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "resume"), argv.end());
  // The prompt, which is the last argument, lists each user stage by its heading with the title
  // repeated, but leaves out the stage's body text.
  EXPECT_NE(argv.back().find("- Stage 1 — Add the parser: Add the parser"), std::string::npos);
  EXPECT_NE(argv.back().find("USER-DEFINED PRODUCT STAGES"), std::string::npos);
  EXPECT_EQ(argv.back().find("Implement the parser module."), std::string::npos);

  // Steps: stage 1 (edit) with its verification step, stage 2 (verify).
  ASSERT_EQ(result.executionStages.size(), 3u);
  // Stage 1 is an edit stage, so a verification step follows it; stage 2 keeps its product stage
  // number.
  EXPECT_EQ(result.executionStages[1].name, "Stage 1 — Add the parser · Verification");
  ASSERT_EQ(result.planned.size(), 3u);
  EXPECT_EQ(result.planned[1].internalVerification, true);
  EXPECT_EQ(result.planned[1].productStageName, "Stage 1 — Add the parser");
  EXPECT_EQ(result.planned[2].productStageNumber, 2);
  for (const auto& p : result.planned) EXPECT_NE(p.tier, "max");
  EXPECT_EQ(result.scout["stages"][0]["assessmentSource"], "scout+local-stage-analysis");
  EXPECT_EQ(result.scout["successCriteria"], Json({"tests pass"}));

  // Scout credits from the measured usage on the luna rates.
  const double scout = 0.26;  // 60,000 uncached, 40,000 cached and 8,000 output tokens
  // 60,000 × 2.5 + 40,000 × 0.25 + 8,000 × 12.5, each per million tokens: 0.15 + 0.01 + 0.10 =
  // 0.26.
  ASSERT_TRUE(result.forecast.scoutCredits);
  EXPECT_NEAR(*result.forecast.scoutCredits, scout, 1e-12);
  // The expected credits exceed the scout plus every planned step once the repair exposure is
  // added, and the low end never drops below the scout.
  double core = scout;
  for (const auto& p : result.planned) core += p.estimatedCredits;
  EXPECT_GT(result.forecast.expectedCredits, core);
  EXPECT_GE(result.forecast.lowCredits, scout);
  EXPECT_EQ(result.forecast.confidenceLabel, "LOW");
  EXPECT_EQ(result.forecast.calibrationMethod, "cold estimate");
  EXPECT_EQ(result.forecast.estimateVersion, "empirical-workload-v3");
  // Capacity is read twice; the fit uses the later reading, and the earlier one is kept as
  // usageBefore.
  EXPECT_EQ(*reads, 2u);
  EXPECT_EQ(result.usage.windows[0].remainingPercent, 70);  // the second reading
  EXPECT_EQ(result.capacityFit.remainingPercent, 70);
  EXPECT_EQ(result.usageBefore.windows[0].remainingPercent, 80);

  // The saved state.
  auto state = records::loadRunState(project.path(), result.runId);
  // The run is saved awaiting approval, starting at step 0, with the scout's thread and its usage.
  EXPECT_EQ(state["id"], result.runId);
  EXPECT_EQ(state["status"], "awaiting_approval");
  EXPECT_EQ(state["task"], kObjective);
  EXPECT_EQ(state["threadId"], "thread-42");
  EXPECT_EQ(state["threadUsage"]["input_tokens"], 100000);
  EXPECT_EQ(state["nextIndex"], 0);
  EXPECT_EQ(state["objectiveKind"], "software");
  EXPECT_EQ(state["repo"]["gitHead"], result.repo.gitHead.value());
  EXPECT_EQ(state["explicitPlan"]["stages"].size(), 2u);
  EXPECT_EQ(state["executionStages"].size(), 3u);
  EXPECT_EQ(state["completedProductStages"], Json::array());
  EXPECT_TRUE(state.contains("updatedAt"));
  // previousDecision starts out as the scout route, id is the first key written, and the state
  // loads back as a JobForecast.
  EXPECT_EQ(state["previousDecision"], state["scoutRoute"]);
  EXPECT_EQ(keysOf(state).front(), "id");
  auto again = state.get<JobForecast>();
  EXPECT_EQ(again.planned.size(), 3u);
  EXPECT_EQ(again.capacityFit.state, result.capacityFit.state);

  // The ledger: run_start, run, forecast_ready under the run id.
  auto entries = ledger();
  // Three entries under the run id: run_start while forecasting, the scout's run entry with its
  // measured credits and no costUsd, and forecast_ready carrying the message and the capacity fit.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["kind"], "run_start");
  EXPECT_EQ(entries[0]["status"], "forecasting");
  EXPECT_EQ(entries[0]["repo"], project.path());
  EXPECT_EQ(entries[0]["objectiveMode"], true);
  EXPECT_EQ(entries[0]["workspaceKind"], "existing");
  EXPECT_EQ(entries[1]["kind"], "run");
  EXPECT_EQ(entries[1]["stage"], "scout");
  EXPECT_EQ(entries[1]["phase"], "forecast");
  EXPECT_EQ(entries[1]["message"], "Forecast scout, exit 0");
  EXPECT_EQ(entries[1]["threadId"], "thread-42");
  EXPECT_FALSE(entries[1].contains("costUsd"));
  EXPECT_NEAR(entries[1]["estimatedCredits"].get<double>(), scout, 1e-12);
  EXPECT_EQ(entries[2]["kind"], "forecast_ready");
  EXPECT_EQ(entries[2]["message"], forecastReadyMessage(result.forecast));
  EXPECT_EQ(entries[2]["capacityFit"]["state"], result.capacityFit.state);
  for (const auto& e : entries) EXPECT_EQ(e["runId"], result.runId);
}

TEST_F(ForecastJobTest, AFailedSecondReadingFallsBackToTheFirst) {
  // The scout's last message may be a JSON object rather than text.
  scenario(Json::array({Json{{"threadId", "t"}, {"lastMessage", scoutReply()}}}));
  // A reading with an error and no windows.
  auto failed = snapshot(std::nullopt, {});
  failed.error = "app-server timed out";
  auto result = engine::forecastJob("Fix the login page", project.path(), codexConfig(),
                                    options({snapshot(true, {50}), failed}));
  // The failed second reading gives way to the first, with its single 50% window.
  EXPECT_EQ(result.usage.windows.size(), 1u);
  EXPECT_EQ(result.capacityFit.remainingPercent, 50);
  // No explicit plan: objective mode still adds the verification step of the scout's edit stage.
  EXPECT_FALSE(result.explicitPlan);
  ASSERT_EQ(result.executionStages.size(), 3u);
  EXPECT_EQ(result.executionStages[1].internalVerification, true);
  // Without an explicit plan the steps carry no product stage number.
  EXPECT_FALSE(result.executionStages[0].number);
  EXPECT_FALSE(result.forecast.scoutCredits);  // the turn reported no usage

  scenario(Json::array({Json{{"threadId", "t2"}, {"lastMessage", scoutReply()}}}));
  // When both readings are unknown, the capacity fit stays unknown too.
  auto unknown = engine::forecastJob("Fix the login page", project.path(), codexConfig(),
                                     options({snapshot(std::nullopt, {}), snapshot(std::nullopt, {})}));
  EXPECT_EQ(unknown.capacityFit.label, "Capacity comparison unavailable");
}

TEST_F(ForecastJobTest, ScoutFailuresStopAfterTheRunEntryWithoutARunState) {
  struct Case {
    Json turn;
    std::string message;
  };
  // The scout turn fails in a different way in each case: stderr, a bare exit code, an error
  // event, a missing thread id, a message without JSON, and a plan with no stages; the stderr text
  // or the event message replaces the exit code in the error.
  const std::vector<Case> cases = {
      {Json{{"threadId", "t"}, {"exitCode", 1}, {"stderr", "boom"}}, "Forecast analysis failed: boom"},
      {Json{{"threadId", "t"}, {"exitCode", 4}}, "Forecast analysis failed: exit 4"},
      {Json{{"threadId", "t"},
            {"events", {Json{{"type", "error"}, {"message", "model is not available"}}}},
            {"exitCode", 1}},
       "Forecast analysis failed: model is not available"},
      {Json{{"lastMessage", scoutReply()}}, "Forecast scout returned no provider thread/session ID"},
      {Json{{"threadId", "t"}, {"lastMessage", "no json here"}},
       "Forecast scout did not return valid JSON. Last message: no json here"},
      {Json{{"threadId", "t"}, {"lastMessage", Json{{"stages", Json::array()}}}},
       "Scout returned no executable stages"},
  };
  auto config = codexConfig();
  size_t expectedEntries = 0;
  for (const auto& c : cases) {
    // Each case gets a fresh scenario but shares the project, so ledger entries accumulate from
    // case to case.
    scenario(Json::array({c.turn}));
    try {
      engine::forecastJob("Fix the login page", project.path(), config, options({snapshot(true, {50})}));
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Each failure still leaves its run_start and run entries.
    expectedEntries += 2;
    auto entries = ledger();
    ASSERT_EQ(entries.size(), expectedEntries);
    EXPECT_EQ(entries[expectedEntries - 2]["kind"], "run_start");
    EXPECT_EQ(entries[expectedEntries - 1]["kind"], "run");
  }
  // No case saves a run state.
  EXPECT_TRUE(records::listRunStates(project.path()).empty());
}

}  // namespace
}  // namespace vantle::planning
