/*
 * Turns a task text with its repository summary, or a planned stage, into six dimensions limited
 * to 0..100, then combines them into a model need and an effort need. The keyword patterns are
 * compiled once, on the first keywords() call, and every scoring call shares them. scoreTask and
 * routeStage build the dimensions. decide then picks the tier from the model need and the effort
 * from that tier's model spec. escalate works on a copy of a decision: it first raises the effort
 * on the same model, then moves to the next tier that has a different model.
 */
#include "routing/router.h"

#include <algorithm>
#include <memory>

#include "base/patterns.h"
#include "base/text.h"
#include "config/config.h"

namespace vantle::routing {

// Each HARD pattern that matches the task adds 14 to reasoning, 10 to risk and 5 to ambiguity,
// once per pattern however often it occurs. "regression" is also in VERIFY, so it counts in both
// lists.
const std::vector<std::string> HARD = {"architect",
                                       "race condition",
                                       "deadlock",
                                       "security",
                                       "auth(?:entication|orization)?",
                                       "migration",
                                       "distributed",
                                       "concurren",
                                       "performance bottleneck",
                                       "root cause",
                                       "without breaking",
                                       "backwards?[- ]compatib",
                                       "regression",
                                       "data loss",
                                       "production",
                                       "deployment",
                                       "methodolog",
                                       "shared runtime state",
                                       "multi[- ]worker",
                                       "provider failover",
                                       "claim[- ]to[- ]proof"};
// Each MEDIUM match adds 8 to reasoning and 5 to scope, and takes 2 from mechanical.
const std::vector<std::string> MEDIUM = {"refactor", "debug",     "integrat",      "pipeline",  "state",
                                         "database", "api",       "multi[- ]file", "optim",     "implement",
                                         "feature",  "upgrade",   "scor(?:e|ing)", "telemetry", "evidence",
                                         "cache",    "validation"};
// Each EASY match takes 5 from reasoning and 3 from ambiguity, and adds 12 to mechanical. "lint"
// is also in VERIFY.
const std::vector<std::string> EASY = {"rename",  "copy",   "wording",      "css",
                                       "padding", "margin", "colour|color", "typo",
                                       "format",  "lint",   "run tests?",   "update text"};
// VERIFY matches only add 5 each to verification difficulty and push no reason.
const std::vector<std::string> VERIFY = {"verify", "test", "lint", "typecheck", "regression", "review"};
// A match adds 12 to ambiguity and 5 to reasoning, once, whichever alternative matched.
const char* const EXPLORATORY_PATTERN = "review|investigate|explore|recommend";
// A match adds 25 to risk, once.
const char* const SENSITIVE_PATTERN = "delete|purge|schema|billing|payment|credentials|secret";

namespace {

using Compiled = std::vector<std::unique_ptr<re2::RE2>>;

// Keeps list order, so compiled entry i belongs to pattern i; scoreTask relies on this to put the
// right pattern text into a reason.
Compiled compileAll(const std::vector<std::string>& list) {
  Compiled out;
  for (const auto& p : list) out.push_back(patterns::ci(p));
  return out;
}

struct Keywords {
  Compiled hard = compileAll(HARD);
  Compiled medium = compileAll(MEDIUM);
  Compiled easy = compileAll(EASY);
  Compiled verify = compileAll(VERIFY);
  std::unique_ptr<re2::RE2> exploratory = patterns::ci(EXPLORATORY_PATTERN);
  std::unique_ptr<re2::RE2> sensitive = patterns::ci(SENSITIVE_PATTERN);
};

// A function-local static, so the patterns are compiled on the first call and that initialisation
// happens once even across threads.
const Keywords& keywords() {
  static const Keywords k;
  return k;
}

// The effort list used when a model spec lists no supported efforts.
const std::vector<std::string> DEFAULT_EFFORTS = {"low", "medium", "high"};

// Shifts the model need before the tier thresholds: a need of 30 becomes 38 in quality mode
// (routine instead of cheap) and 22 in economy mode.
int tierBias(std::string_view mode) {
  if (mode == "economy") return -8;
  if (mode == "quality") return 8;
  return 0;
}

int effortAdjustment(std::string_view mode) {
  if (mode == "economy") return -6;
  if (mode == "quality") return 6;
  return 0;
}

// Known effort names of a list, in EFFORT_ORDER.
std::vector<std::string> knownSorted(const std::vector<std::string>& list) {
  // Drops names that effortIndex does not know (index below 0) and duplicates, then orders what is
  // left by effort index.
  std::vector<std::string> out;
  for (const auto& e : list)
    if (config::effortIndex(e) >= 0 && std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return config::effortIndex(a) < config::effortIndex(b);
  });
  return out;
}

std::string effortFromNeed(int effortNeed, const catalog::ModelSpec& spec, std::string_view mode) {
  return nearestSupportedEffort(spec.supportedEfforts, targetEffort(effortNeed, mode));
}

// The tier comes first because the effort is chosen from that tier's model spec; score is set to
// the model need.
RouteDecision decide(const RouteDimensions& dims, std::vector<std::string> reasons,
                     const config::Config& config) {
  RouteDecision d;
  int modelNeed = modelNeedOf(dims);
  int effortNeed = effortNeedOf(dims);
  d.tier = tierFromNeed(modelNeed, config.mode);
  const auto& spec = config.models.at(d.tier);
  d.model = spec.model;
  d.effort = effortFromNeed(effortNeed, spec, config.mode);
  d.score = modelNeed;
  d.modelNeed = modelNeed;
  d.effortNeed = effortNeed;
  d.dimensions = dims;
  d.reasons = std::move(reasons);
  return d;
}

// Scores and needs as agents give them: fractions round half up.
std::optional<int> optIntOf(const Json& j, const char* key) {
  // Out-of-range or non-numeric members read as absent here, and intOf turns that into 0.
  auto n = json::optWhole(j, key, json::Rounding::halfUp, INT32_MIN, INT32_MAX);
  return n ? std::optional<int>(static_cast<int>(*n)) : std::nullopt;
}

int intOf(const Json& j, const char* key) {
  return optIntOf(j, key).value_or(0);
}

}  // namespace

// ---- records -----------------------------------------------------------------------------------

void to_json(Json& j, const RouteDimensions& d) {
  j = Json::object();
  j["reasoning"] = d.reasoning;
  j["risk"] = d.risk;
  j["ambiguity"] = d.ambiguity;
  j["scope"] = d.scope;
  j["mechanical"] = d.mechanical;
  j["verificationDifficulty"] = d.verificationDifficulty;
}

// A missing or non-numeric dimension reads as 0, so a partial record still yields a full set.
void from_json(const Json& j, RouteDimensions& d) {
  d.reasoning = intOf(j, "reasoning");
  d.risk = intOf(j, "risk");
  d.ambiguity = intOf(j, "ambiguity");
  d.scope = intOf(j, "scope");
  d.mechanical = intOf(j, "mechanical");
  d.verificationDifficulty = intOf(j, "verificationDifficulty");
}

// The dimensions are copied in as top-level members and the needs, score and reasons are added
// beside them.
void to_json(Json& j, const TaskScore& s) {
  j = s.dimensions;
  j["modelNeed"] = s.modelNeed;
  j["effortNeed"] = s.effortNeed;
  j["score"] = s.score;
  j["reasons"] = s.reasons;
}

void to_json(Json& j, const RouteDecision& d) {
  j = Json::object();
  j["tier"] = d.tier;
  j["model"] = d.model;
  j["effort"] = d.effort;
  j["score"] = d.score;
  // The optional members are written only when set, so records without them are read back with
  // them still unset.
  if (d.modelNeed) j["modelNeed"] = *d.modelNeed;
  if (d.effortNeed) j["effortNeed"] = *d.effortNeed;
  if (d.dimensions) j["dimensions"] = *d.dimensions;
  j["reasons"] = d.reasons;
}

void from_json(const Json& j, RouteDecision& d) {
  d.tier = json::getString(j, "tier");
  d.model = json::getString(j, "model");
  d.effort = json::getString(j, "effort");
  d.score = intOf(j, "score");
  d.modelNeed = optIntOf(j, "modelNeed");
  d.effortNeed = optIntOf(j, "effortNeed");
  // Resets the optional and list members first, so a reused decision keeps nothing from an earlier
  // read; a non-object `dimensions` and non-string reasons are skipped.
  d.dimensions.reset();
  if (j.is_object() && j.contains("dimensions") && j.at("dimensions").is_object())
    d.dimensions = j.at("dimensions").get<RouteDimensions>();
  d.reasons.clear();
  if (j.is_object() && j.contains("reasons") && j.at("reasons").is_array())
    for (const auto& r : j.at("reasons"))
      if (r.is_string()) d.reasons.push_back(r.get<std::string>());
}

void to_json(Json& j, const DecisionSummary& d) {
  j = Json::object();
  j["model"] = d.model;
  j["effort"] = d.effort;
  j["tier"] = d.tier;
  if (d.modelNeed) j["modelNeed"] = *d.modelNeed;
  if (d.effortNeed) j["effortNeed"] = *d.effortNeed;
  if (d.dimensions) j["dimensions"] = *d.dimensions;
}

StageInput StageInput::fromJson(const Json& stage) {
  StageInput s;
  s.action = json::getString(stage, "action");
  s.complexity = json::optNumber(stage, "complexity");
  s.reasoning = json::optNumber(stage, "reasoning");
  s.risk = json::optNumber(stage, "risk");
  s.ambiguity = json::optNumber(stage, "ambiguity");
  s.scope = json::optNumber(stage, "scope");
  s.mechanical = json::optNumber(stage, "mechanical");
  s.verificationDifficulty = json::optNumber(stage, "verificationDifficulty");
  return s;
}

// ---- arithmetic --------------------------------------------------------------------------------

int clamp(double value) {
  return text::clampScore(value);
}

// Example with scoreTask's baseline (reasoning 22, risk 10, ambiguity 15, scope 15, mechanical 20,
// verification 18): 3.1 + 3.45 + 3.3 + 5.28 - 2.4 + 0.9 = 13.63, which gives 14.
int modelNeedOf(const RouteDimensions& d) {
  double v = d.risk * 0.31 + d.scope * 0.23 + d.ambiguity * 0.22 + d.reasoning * 0.24 - d.mechanical * 0.12 +
             d.verificationDifficulty * 0.05;
  return clamp(v);
}

int effortNeedOf(const RouteDimensions& d) {
  // For the same baseline: 10.12 + 3.6 + 2.16 + 1.0 + 1.2 - 3.6 = 14.48, which gives 14, a low
  // target effort.
  double v = d.reasoning * 0.46 + d.ambiguity * 0.24 + d.verificationDifficulty * 0.12 + d.risk * 0.10 +
             d.scope * 0.08 - d.mechanical * 0.18;
  return clamp(v);
}

std::string tierFromNeed(int modelNeed, std::string_view mode) {
  // The result is limited again after the bias, so the thresholds always see 0..100. With a need
  // of 45, economy gives 37 (routine) and quality gives 53 (strong).
  int adjusted = clamp(modelNeed + tierBias(mode));
  if (adjusted < 36) return "cheap";
  if (adjusted < 50) return "routine";
  return "strong";
}

std::string targetEffort(int effortNeed, std::string_view mode) {
  // With a need of 30, quality mode gives 36 (medium) and economy mode gives 24 (low).
  int adjusted = clamp(effortNeed + effortAdjustment(mode));
  if (adjusted < 34) return "low";
  if (adjusted < 60) return "medium";
  return "high";
}

std::string nearestSupportedEffort(const std::vector<std::string>& supportedEfforts,
                                   std::string_view target) {
  // An exact match is returned as it stands. Otherwise only known names compete, and a list with
  // none of them yields "medium". An unknown target has index -1, so the lowest known effort is
  // nearest.
  const auto& list = supportedEfforts.empty() ? DEFAULT_EFFORTS : supportedEfforts;
  if (std::find(list.begin(), list.end(), target) != list.end()) return std::string(target);
  auto known = knownSorted(list);
  if (known.empty()) return "medium";
  int want = config::effortIndex(target);
  std::string best = known.front();
  int bestDistance = std::abs(config::effortIndex(best) - want);
  for (const auto& e : known) {
    int distance = std::abs(config::effortIndex(e) - want);
    if (distance < bestDistance) {  // strict: on a tie the lower effort (seen first) stays
      best = e;
      bestDistance = distance;
    }
  }
  return best;
}

// ---- scoring and routing -----------------------------------------------------------------------

TaskScore scoreTask(std::string_view task, const workspace::RepoSummary& repo) {
  const auto& k = keywords();
  // Every task starts from these baseline values. Keyword hits and repository facts move them, and
  // each dimension is limited to 0..100 only at the end, so several HARD hits make reasoning reach
  // 100.
  int reasoning = 22, risk = 10, ambiguity = 15, scope = 15, mechanical = 20, verification = 18;
  std::vector<std::string> reasons;
  auto matches = [&](const re2::RE2& re) { return patterns::search(task, re); };

  // Reasons are pushed in order: EASY, MEDIUM and HARD matches first, then long text, exploratory,
  // sensitive and repository facts.
  for (size_t i = 0; i < EASY.size(); ++i) {
    if (!matches(*k.easy[i])) continue;
    reasoning -= 5;
    mechanical += 12;
    ambiguity -= 3;
    reasons.push_back("mechanical: " + EASY[i]);
  }
  for (size_t i = 0; i < MEDIUM.size(); ++i) {
    if (!matches(*k.medium[i])) continue;
    reasoning += 8;
    scope += 5;
    mechanical -= 2;
    reasons.push_back("engineering: " + MEDIUM[i]);
  }
  for (size_t i = 0; i < HARD.size(); ++i) {
    if (!matches(*k.hard[i])) continue;
    reasoning += 14;
    risk += 10;
    ambiguity += 5;
    reasons.push_back("deep/risky: " + HARD[i]);
  }
  for (const auto& re : k.verify)
    if (matches(*re)) verification += 5;
  // The length is counted in UTF-16 code units, not bytes.
  if (text::utf16Length(task) > 450) {
    ambiguity += 8;
    scope += 5;
    reasons.push_back("long task description");
  }
  if (matches(*k.exploratory)) {
    ambiguity += 12;
    reasoning += 5;
    reasons.push_back("exploratory task");
  }
  if (matches(*k.sensitive)) {
    risk += 25;
    reasons.push_back("sensitive/destructive surface");
  }
  if (repo.trackedFiles > 500) {
    scope += 10;
    reasons.push_back("large repository");
  }
  // Stacks with the check above: more than 1500 tracked files adds 20 to scope in total but pushes
  // only one reason.
  if (repo.trackedFiles > 1500) scope += 10;
  if (repo.dirtyFiles > 0) {
    risk += 8;
    reasons.push_back("pre-existing uncommitted work");
  }
  if (repo.languages.size() >= 3) {
    scope += 8;
    reasons.push_back("multi-language repository");
  }
  // A repository with tests makes verification easier by 4.
  if (repo.hasTests) verification -= 4;

  TaskScore s;
  s.dimensions = {clamp(reasoning), clamp(risk),       clamp(ambiguity),
                  clamp(scope),     clamp(mechanical), clamp(verification)};
  s.modelNeed = modelNeedOf(s.dimensions);
  s.effortNeed = effortNeedOf(s.dimensions);
  s.score = s.modelNeed;
  s.reasons = std::move(reasons);
  return s;
}

RouteDecision routeTask(std::string_view task, const workspace::RepoSummary& repo,
                        const config::Config& config) {
  auto score = scoreTask(task, repo);
  return decide(score.dimensions, std::move(score.reasons), config);
}

RouteDecision routeStage(const StageInput& stage, const config::Config& config) {
  const std::string& action = stage.action;
  // A missing complexity counts as 40. It drives reasoning directly and ambiguity as complexity
  // minus 15, at least 10. For a bare {action:"edit"} that gives reasoning 40, risk 20, ambiguity
  // 25, scope 30, mechanical 45 and verification 20, so the model need is 23.8 → 24 (cheap unless
  // quality mode lifts it).
  double complexity = stage.complexity.value_or(40);
  RouteDimensions d;
  d.reasoning = clamp(stage.reasoning ? *stage.reasoning : complexity);
  d.risk = clamp(stage.risk.value_or(20));
  d.ambiguity = clamp(stage.ambiguity ? *stage.ambiguity : std::max(10.0, complexity - 15));
  d.scope = clamp(stage.scope.value_or(30));
  d.mechanical = clamp(stage.mechanical     ? *stage.mechanical
                       : action == "edit"   ? 45
                       : action == "verify" ? 35
                                            : 15);
  d.verificationDifficulty = clamp(stage.verificationDifficulty ? *stage.verificationDifficulty
                                   : action == "verify"         ? stage.complexity.value_or(35)
                                                                : 20);
  // The edit boost needs very high reasoning together with high risk or high ambiguity. It also
  // applies to explicit values, as do the verify and read reductions below.
  if (action == "edit" && d.reasoning >= 72 && (d.risk >= 45 || d.ambiguity >= 55)) {
    d.reasoning = clamp(d.reasoning + 12);
    d.verificationDifficulty = clamp(d.verificationDifficulty + 8);
  }
  if (action == "verify") {
    d.risk = clamp(d.risk - 8);
    d.scope = clamp(d.scope - 8);
    d.mechanical = clamp(d.mechanical + 12);
  }
  if (action == "read") {
    d.risk = clamp(d.risk - 14);
    d.scope = clamp(d.scope - 8);
  }
  // The reasons report the dimensions after the action adjustments, not the values as given.
  std::vector<std::string> reasons = {"stage " + action, "reasoning " + std::to_string(d.reasoning),
                                      "risk " + std::to_string(d.risk), "scope " + std::to_string(d.scope),
                                      "ambiguity " + std::to_string(d.ambiguity)};
  return decide(d, std::move(reasons), config);
}

RouteDecision routeStage(const Json& stage, const config::Config& config) {
  return routeStage(StageInput::fromJson(stage), config);
}

std::optional<RouteDecision> escalate(const RouteDecision& decision, const config::Config& config,
                                      std::string_view failureKind) {
  // A tier that TIER_ORDER does not know cannot be escalated.
  if (config::tierIndex(decision.tier) < 0) return std::nullopt;
  const auto& spec = config.models.at(decision.tier);
  const std::string kind(failureKind);

  auto efforts = knownSorted(spec.supportedEfforts.empty() ? DEFAULT_EFFORTS : spec.supportedEfforts);
  // Takes the first known effort above the current one. An unknown current effort has index -1, so
  // the lowest known effort is chosen first.
  int current = config::effortIndex(decision.effort);  // unknown: -1, below low
  for (const auto& e : efforts) {
    if (config::effortIndex(e) <= current) continue;
    RouteDecision next = decision;
    next.effort = e;
    next.reasons.push_back("automatic effort escalation (" + kind + ")");
    return next;
  }

  std::optional<std::string> nextTier;
  // Skips later tiers whose spec names the same model, because moving to them would change
  // nothing. Each later tier is looked up in config.models.
  for (size_t i = static_cast<size_t>(config::tierIndex(decision.tier)) + 1; i < config::TIER_ORDER.size();
       ++i) {
    std::string tier(config::TIER_ORDER[i]);
    if (config.models.at(tier).model != spec.model) {
      nextTier = tier;
      break;
    }
  }
  if (!nextTier) return std::nullopt;

  // Without a stored effort need, the need is rebuilt from the dimensions, or else from a fixed
  // middling set of dimensions.
  int base;
  if (decision.effortNeed)
    base = *decision.effortNeed;
  else if (decision.dimensions)
    base = effortNeedOf(*decision.dimensions);
  else
    base = effortNeedOf(RouteDimensions{50, 40, 40, 40, 20, 30});
  int increment = kind == "reasoning" ? 8 : kind == "tests" ? 2 : 5;
  int carried = clamp(base + increment);

  const auto& nextSpec = config.models.at(*nextTier);
  RouteDecision next = decision;
  next.tier = *nextTier;
  next.model = nextSpec.model;
  // The new effort starts 18 below the carried need, but never below 28. Example: an effort need
  // of 50 and kind "reasoning" carry 58, and 40 picks medium unless the mode is economy or
  // quality, then the nearest effort the new model supports.
  next.effort = effortFromNeed(std::max(28, carried - 18), nextSpec, config.mode);
  // A model escalation records a model need of at least 60.
  next.modelNeed = std::max(60, decision.modelNeed.value_or(decision.score));
  next.effortNeed = carried;
  next.reasons.push_back("automatic model escalation (" + kind + ")");
  return next;
}

// Keeps only the chosen setting and its needs; score and reasons are left out.
DecisionSummary describeDecision(const RouteDecision& d) {
  return {d.model, d.effort, d.tier, d.modelNeed, d.effortNeed, d.dimensions};
}

}  // namespace vantle::routing
