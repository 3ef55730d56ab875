// Routing: scoring, tier and effort choice, stage routing and escalation, reproduced from the
// documented numeric examples.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/json_keys.h"
#include "config/config.h"
#include "routing/router.h"

using namespace vantle;
using namespace vantle::routing;
using Efforts = std::vector<std::string>;

namespace {

using vantle::testing::keysOf;

// Builds a catalog entry whose capability class equals its tier, with the model name and the
// efforts it accepts.
catalog::ModelSpec spec(const std::string& tier, const std::string& model, Efforts efforts) {
  catalog::ModelSpec s;
  s.tier = tier;
  s.capabilityClass = tier;
  s.model = model;
  s.supportedEfforts = std::move(efforts);
  return s;
}

// The shipped Codex tiers: cheap and routine share one model.
config::Config codexConfig(const std::string& mode = "balanced") {
  config::Config c;
  c.mode = mode;
  Efforts lmh = {"low", "medium", "high"};
  // cheap and routine hold the same model, which matters in the escalation chain below.
  c.models.at("cheap") = spec("cheap", "gpt-6-luna", lmh);
  c.models.at("routine") = spec("routine", "gpt-6-luna", lmh);
  c.models.at("strong") = spec("strong", "gpt-6.1-sol", lmh);
  c.models.at("max") = spec("max", "gpt-6-astra", lmh);
  return c;
}

// The experimental provider: only medium, strong and max share one model.
config::Config claudeConfig() {
  config::Config c;
  c.provider = "claude";
  // Every tier accepts only medium, so effort can never rise within a tier. strong and max share
  // one model.
  c.models.at("cheap") = spec("cheap", "haiku", {"medium"});
  c.models.at("routine") = spec("routine", "haiku", {"medium"});
  c.models.at("strong") = spec("strong", "opus", {"medium"});
  c.models.at("max") = spec("max", "opus", {"medium"});
  return c;
}

// The defaults (no files, no languages, no tests) add no repository reasons, giving a baseline
// score.
workspace::RepoSummary repo(int64_t tracked = 0, int64_t dirty = 0, std::vector<std::string> languages = {},
                            bool hasTests = false) {
  workspace::RepoSummary r;
  r.cwd = "/x";
  r.trackedFiles = tracked;
  r.dirtyFiles = dirty;
  r.languages = std::move(languages);
  r.hasTests = hasTests;
  return r;
}

// Compares the six dimensions one by one so a failure names the one that differs. The braces in
// each call list them as reasoning, risk, ambiguity, scope, mechanical, verificationDifficulty.
void expectDims(const RouteDimensions& d, RouteDimensions want) {
  EXPECT_EQ(d.reasoning, want.reasoning);
  EXPECT_EQ(d.risk, want.risk);
  EXPECT_EQ(d.ambiguity, want.ambiguity);
  EXPECT_EQ(d.scope, want.scope);
  EXPECT_EQ(d.mechanical, want.mechanical);
  EXPECT_EQ(d.verificationDifficulty, want.verificationDifficulty);
}

}  // namespace

// An empty task on an empty repository scores a need of 14. That is below every mode's routine
// threshold (28 at the lowest) and medium threshold (28), so all three modes pick cheap at low
// effort.
TEST(ScoreTask, EmptyTaskRoutesCheapLowInEveryMode) {
  auto s = scoreTask("", repo());
  expectDims(s.dimensions, {22, 10, 15, 15, 20, 18});
  EXPECT_EQ(s.modelNeed, 14);
  EXPECT_EQ(s.effortNeed, 14);
  EXPECT_EQ(s.score, 14);
  EXPECT_TRUE(s.reasons.empty());
  for (const char* mode : {"economy", "balanced", "quality"}) {
    auto d = routeTask("", repo(), codexConfig(mode));
    EXPECT_EQ(d.tier, "cheap") << mode;
    EXPECT_EQ(d.effort, "low") << mode;
    EXPECT_EQ(d.model, "gpt-6-luna");
  }
}

// Keywords plus a repository over 1500 files, dirty files and three languages push reasoning to 54
// and scope to 63. Model need 36 exactly meets balanced's routine threshold, and effort need 35
// passes its medium threshold of 34.
TEST(ScoreTask, DocumentedRefactorExample) {
  auto r = repo(2000, 3, {"TypeScript", "Python", "Go"}, true);
  const char* task = "Refactor the database cache layer and add validation";
  auto s = scoreTask(task, r);
  expectDims(s.dimensions, {54, 18, 15, 63, 12, 14});
  EXPECT_EQ(s.modelNeed, 36);
  EXPECT_EQ(s.effortNeed, 35);
  EXPECT_EQ(s.reasons,
            (std::vector<std::string>{"engineering: refactor", "engineering: database", "engineering: cache",
                                      "engineering: validation", "large repository",
                                      "pre-existing uncommitted work", "multi-language repository"}));
  auto d = routeTask(task, r, codexConfig());
  EXPECT_EQ(d.tier, "routine");
  EXPECT_EQ(d.effort, "medium");
  // Here score equals the model need of the first routing.
  EXPECT_EQ(d.score, 36);
  EXPECT_EQ(d.reasons, s.reasons);
  Json j = d;
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"tier", "model", "effort", "score", "modelNeed",
                                                 "effortNeed", "dimensions", "reasons"}));
}

TEST(ScoreTask, PatternsMatchInsideWordsOncePerPattern) {
  struct Case {
    std::string task;
    int verification;
    std::vector<std::string> reasons;
  };
  // "test" counts inside "latest" and raises verification difficulty from 18 to 23 without adding
  // a reason. "information" matches format, "author" matches the auth pattern, "statement" holds
  // state and "rapid" holds api. Repeats add one reason only.
  std::vector<Case> cases = {
      {"test test test", 23, {}},
      {"latest information", 23, {"mechanical: format"}},
      {"LINT the code", 23, {"mechanical: lint"}},  // in EASY and VERIFY
      {"the author wrote it", 18, {"deep/risky: auth(?:entication|orization)?"}},
      {"fix the regression", 23, {"deep/risky: regression"}},
      {"backward-compatible rapid statement",
       18,
       {"engineering: state", "engineering: api", "deep/risky: backwards?[- ]compatib"}},
      {"please review and delete the secret", 23, {"exploratory task", "sensitive/destructive surface"}},
  };
  for (const auto& c : cases) {
    auto s = scoreTask(c.task, repo());
    EXPECT_EQ(s.dimensions.verificationDifficulty, c.verification) << c.task;
    EXPECT_EQ(s.reasons, c.reasons) << c.task;
  }
}

TEST(ScoreTask, LengthAndRepositoryThresholds) {
  // 450 units adds nothing, while 451 adds the long-task reason and raises ambiguity from 15 to
  // 23.
  EXPECT_TRUE(scoreTask(std::string(450, 'x'), repo()).reasons.empty());
  auto longTask = scoreTask(std::string(451, 'x'), repo());
  EXPECT_EQ(longTask.reasons, std::vector<std::string>{"long task description"});
  EXPECT_EQ(longTask.dimensions.ambiguity, 23);
  // Length counts UTF-16 units: 226 two-unit characters are 452 units.
  std::string astral;
  for (int i = 0; i < 226; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_EQ(scoreTask(astral, repo()).reasons, std::vector<std::string>{"long task description"});

  struct Case {
    int64_t tracked;
    int scope;
    size_t reasons;
  };
  // More than 500 tracked files raises scope from 15 to 25, and more than 1500 raises it to 35,
  // each adding one reason. The checks below show three languages adding 8 to scope, one dirty
  // file raising risk from 10 to 18, and tests lowering verification from 18 to 14.
  for (auto c : {Case{500, 15, 0}, Case{501, 25, 1}, Case{1500, 25, 1}, Case{1501, 35, 1}}) {
    auto s = scoreTask("", repo(c.tracked));
    EXPECT_EQ(s.dimensions.scope, c.scope) << c.tracked;
    EXPECT_EQ(s.reasons.size(), c.reasons) << c.tracked;
  }
  EXPECT_EQ(scoreTask("", repo(0, 0, {"Go", "Rust"})).dimensions.scope, 15);
  EXPECT_EQ(scoreTask("", repo(0, 0, {"Go", "Rust", "PHP"})).dimensions.scope, 23);
  EXPECT_EQ(scoreTask("", repo(0, 1)).dimensions.risk, 18);
  EXPECT_EQ(scoreTask("", repo(0, 0, {}, true)).dimensions.verificationDifficulty, 14);
}

TEST(ScoreTask, SumsClampOnlyAtTheEnd) {
  // Every EASY pattern: reasoning 22 - 60 < 0 and mechanical 20 + 144 > 100.
  auto s = scoreTask("rename copy wording css padding margin color typo format lint run tests update text",
                     repo());
  // If clamping happened after each pattern, the result would be the same bounds only by luck.
  // Here the raw sums pass both bounds, and both are clamped once.
  EXPECT_EQ(s.dimensions.reasoning, 0);
  EXPECT_EQ(s.dimensions.mechanical, 100);
  EXPECT_EQ(s.reasons.size(), 12u);
}

// Each row gives the first need that reaches routine, strong, medium effort and high effort in
// that mode, and the loop probes one below and exactly at each. Even a need of 100 stays at
// strong, so max appears only through escalation.
TEST(Routing, ModeThresholds) {
  struct Case {
    std::string mode;
    int routineFrom, strongFrom, mediumFrom, highFrom;
  };
  Efforts lmh = {"low", "medium", "high"};
  for (const auto& c :
       {Case{"economy", 44, 58, 40, 66}, Case{"balanced", 36, 50, 34, 60}, Case{"quality", 28, 42, 28, 54}}) {
    EXPECT_EQ(tierFromNeed(c.routineFrom - 1, c.mode), "cheap") << c.mode;
    EXPECT_EQ(tierFromNeed(c.routineFrom, c.mode), "routine") << c.mode;
    EXPECT_EQ(tierFromNeed(c.strongFrom - 1, c.mode), "routine") << c.mode;
    EXPECT_EQ(tierFromNeed(c.strongFrom, c.mode), "strong") << c.mode;
    EXPECT_EQ(tierFromNeed(100, c.mode), "strong") << c.mode;
    EXPECT_EQ(nearestSupportedEffort(lmh, targetEffort(c.mediumFrom - 1, c.mode)), "low") << c.mode;
    EXPECT_EQ(nearestSupportedEffort(lmh, targetEffort(c.mediumFrom, c.mode)), "medium") << c.mode;
    EXPECT_EQ(nearestSupportedEffort(lmh, targetEffort(c.highFrom - 1, c.mode)), "medium") << c.mode;
    EXPECT_EQ(nearestSupportedEffort(lmh, targetEffort(c.highFrom, c.mode)), "high") << c.mode;
  }
  EXPECT_EQ(tierFromNeed(90, "quality"), "strong");
  EXPECT_EQ(targetEffort(100, "quality"), "high");  // never xhigh
  EXPECT_EQ(tierFromNeed(0, "economy"), "cheap");
}

TEST(Routing, NearestSupportedEffort) {
  struct Case {
    Efforts supported;
    std::string target, want;
  };
  // Ties go to the lower effort ({low, high} with target medium gives low), and list order does
  // not matter. An empty list returns the target, while a list of only unknown names gives medium.
  // A single supported effort wins however far it is from the target.
  std::vector<Case> cases = {
      {{"low", "high"}, "medium", "low"},
      {{"low", "medium", "xhigh"}, "high", "medium"},
      {{"xhigh"}, "low", "xhigh"},
      {{"turbo", "max"}, "high", "medium"},
      {{}, "high", "high"},
      {{}, "medium", "medium"},
      {{"high", "low"}, "medium", "low"},
      {{"medium"}, "low", "medium"},
  };
  for (const auto& c : cases) EXPECT_EQ(nearestSupportedEffort(c.supported, c.target), c.want) << c.target;
}

TEST(RouteStage, DocumentedStages) {
  auto cfg = codexConfig();
  Json zeros = {{"action", "edit"},
                {"reasoning", 0},
                {"risk", 0},
                {"ambiguity", 0},
                {"scope", 0},
                {"mechanical", 0},
                {"verificationDifficulty", 0}};
  // All-zero dimensions give needs of 0, so the cheapest tier and effort are chosen.
  auto z = routeStage(zeros, cfg);
  EXPECT_EQ(z.modelNeed, 0);
  EXPECT_EQ(z.effortNeed, 0);
  EXPECT_EQ(z.tier, "cheap");
  EXPECT_EQ(z.effort, "low");

  auto e = routeStage(Json{{"action", "edit"}, {"reasoning", 75}, {"risk", 50}, {"complexity", 70}}, cfg);
  expectDims(*e.dimensions, {87, 50, 55, 30, 45, 28});
  EXPECT_EQ(e.modelNeed, 51);
  EXPECT_EQ(e.effortNeed, 56);
  // Model need 51 passes balanced's strong threshold of 50, while effort need 56 is below its high
  // threshold of 60, so a strong model runs at medium effort.
  EXPECT_EQ(e.tier, "strong");
  EXPECT_EQ(e.model, "gpt-6.1-sol");
  EXPECT_EQ(e.effort, "medium");
  EXPECT_EQ(e.reasons,
            (std::vector<std::string>{"stage edit", "reasoning 87", "risk 50", "scope 30", "ambiguity 55"}));

  // With only complexity given, verify and read fill the other dimensions from their own action
  // defaults, as the expected values show.
  auto v = routeStage(Json{{"action", "verify"}, {"complexity", 60}}, cfg);
  expectDims(*v.dimensions, {60, 12, 45, 22, 47, 60});

  auto r = routeStage(Json{{"action", "read"}}, cfg);
  expectDims(*r.dimensions, {40, 6, 25, 22, 15, 20});

  // Null counts as missing, strings are not numbers, values outside 0..100 are clamped.
  auto n =
      routeStage(Json{{"action", "edit"}, {"risk", nullptr}, {"scope", "90"}, {"reasoning", 140.4}}, cfg);
  // A null risk falls back to the edit default of 20, the string "90" is ignored and leaves scope
  // at 30, and 140.4 is clamped to 100.
  EXPECT_EQ(n.dimensions->risk, 20);
  EXPECT_EQ(n.dimensions->scope, 30);
  EXPECT_EQ(n.dimensions->reasoning, 100);
}

// From cheap at low, effort rises step by step to high, then the tier moves up at low effort. From
// cheap it goes straight to strong, skipping routine, which holds the same model as cheap. The
// chain ends once max is at high.
TEST(Escalate, FullChainWithShippedCodexModels) {
  auto cfg = codexConfig();
  auto start = routeStage(Json{{"action", "edit"}, {"complexity", 30}}, cfg);
  ASSERT_EQ(start.tier, "cheap");
  ASSERT_EQ(start.effort, "low");
  ASSERT_EQ(start.modelNeed, 19);
  ASSERT_EQ(start.effortNeed, 16);

  struct Step {
    std::string kind, tier, effort;
    int modelNeed, effortNeed;
    std::string reason;
  };
  const std::vector<Step> chain = {
      {"reasoning", "cheap", "medium", 19, 16, "automatic effort escalation (reasoning)"},
      {"tests", "cheap", "high", 19, 16, "automatic effort escalation (tests)"},
      {"evidence", "strong", "low", 60, 21, "automatic model escalation (evidence)"},
      {"reasoning", "strong", "medium", 60, 21, "automatic effort escalation (reasoning)"},
      {"reasoning", "strong", "high", 60, 21, "automatic effort escalation (reasoning)"},
      {"reasoning", "max", "low", 60, 29, "automatic model escalation (reasoning)"},
      {"reasoning", "max", "medium", 60, 29, "automatic effort escalation (reasoning)"},
      {"reasoning", "max", "high", 60, 29, "automatic effort escalation (reasoning)"},
  };
  RouteDecision current = start;
  size_t reasons = start.reasons.size();
  for (const auto& step : chain) {
    // The evidence step raises model need from 19 to 60 and effort need from 16 to 21, and the
    // later move to max raises effort need to 29. score stays at the starting 19 throughout.
    auto next = escalate(current, cfg, step.kind);
    ASSERT_TRUE(next.has_value()) << step.tier << "/" << step.effort;
    EXPECT_EQ(next->tier, step.tier);
    EXPECT_EQ(next->model, cfg.models.at(step.tier).model);
    EXPECT_EQ(next->effort, step.effort);
    EXPECT_EQ(next->modelNeed, step.modelNeed);
    EXPECT_EQ(next->effortNeed, step.effortNeed);
    EXPECT_EQ(next->score, 19);
    // Each escalation appends exactly one reason naming whether effort or model moved and the kind
    // that caused it.
    ASSERT_EQ(next->reasons.size(), ++reasons);
    EXPECT_EQ(next->reasons.back(), step.reason);
    EXPECT_EQ(current.reasons.size(), reasons - 1);  // the given decision is never altered
    current = *next;
  }
  // max at high effort has no step left, so the result is empty.
  EXPECT_FALSE(escalate(current, cfg, "reasoning").has_value());
}

TEST(Escalate, ExperimentalProviderAndMissingNeeds) {
  auto cfg = claudeConfig();
  RouteDecision cheap{"cheap", "haiku", "medium", 10, 10, 12, RouteDimensions{}, {}};
  // Called without a kind, escalate reports reasoning. Since effort cannot rise past medium, the
  // first step changes the model to strong.
  auto next = escalate(cheap, cfg);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->tier, "strong");
  EXPECT_EQ(next->effort, "medium");
  EXPECT_EQ(next->reasons.back(), "automatic model escalation (reasoning)");
  // max holds the same model as strong, so no further escalation is offered.
  EXPECT_FALSE(escalate(*next, cfg).has_value());

  // No effortNeed and no dimensions: the default difficulty stands in (effort need 40 + 5).
  auto codex = codexConfig();
  RouteDecision bare;
  bare.tier = "cheap";
  bare.model = "gpt-6-luna";
  bare.effort = "high";
  bare.score = 70;
  // With no modelNeed set, the score of 70 is reported as the model need, and an unknown kind is
  // still accepted.
  auto up = escalate(bare, codex, "unknown");
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->effortNeed, 45);
  EXPECT_EQ(up->modelNeed, 70);
  EXPECT_EQ(up->effort, "low");  // need max(28, 27) = 28 -> low
  // An unknown current effort counts as below low.
  bare.effort = "turbo";
  EXPECT_EQ(escalate(bare, codex)->effort, "low");
  // A tier outside the orders has nowhere to go.
  bare.tier = "legendary";
  EXPECT_FALSE(escalate(bare, codex).has_value());
}

TEST(RouteDecisionJson, RoundTripsAndDescribes) {
  // Converting to JSON and back gives the same JSON. describeDecision returns a shorter summary in
  // its own key order, and a task score converts to ten keys led by reasoning.
  auto d = routeTask("Fix the race condition in the auth cache", repo(10, 1, {"Go"}), codexConfig("quality"));
  Json j = d;
  RouteDecision back = j.get<RouteDecision>();
  EXPECT_EQ(Json(back), j);
  Json summary = describeDecision(d);
  EXPECT_EQ(keysOf(summary),
            (std::vector<std::string>{"model", "effort", "tier", "modelNeed", "effortNeed", "dimensions"}));
  Json score = scoreTask("x", repo());
  EXPECT_EQ(score.begin().key(), "reasoning");
  EXPECT_EQ(score.size(), 10u);
}
