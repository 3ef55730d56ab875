/*
 * Turns a plan's execution steps into a credit forecast and converts the forecast records to and
 * from JSON. planSteps routes each step, and estimateStageCredits projects its workload and tokens
 * from the step's scores. It prices that workload cold and lets historicalEstimate blend the price
 * with calibration samples, and plannedStep records the result. forecastTotals sums the planned
 * steps with scout spend, repair exposure and an uncertainty band. forecastSummary merges those
 * totals with the calibration confidence, and capacityFit compares the high end against the
 * remaining usage capacity.
 */
#include "planning/forecast.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "capacity/reserve.h"
#include "config/config.h"

namespace vantle::planning {

namespace {

// The anchor: one workload unit of routine-model work at medium effort.
constexpr double CREDITS_PER_WORKLOAD_UNIT = 1.85;

double round4(double value) {
  // Scales up, rounds to a whole number and scales back, so 0.123456 becomes 0.1235; round2 does
  // the same to cents.
  return text::roundHalfUp(value * 10000) / 10000;
}
double round2(double value) {
  return text::roundHalfUp(value * 100) / 100;
}

// A whole number of a record, truncated toward zero and limited to what an int holds.
std::optional<int> optInt(const Json& j, const char* key) {
  // The bounds are int's own range, so the cast on the next line cannot overflow.
  auto v = json::optWhole(j, key, json::Rounding::towardZero, std::numeric_limits<int>::min(),
                          std::numeric_limits<int>::max());
  return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
}

// A product stage number is limited to the doubles that lie within an int64 (the largest int64 itself
// is no double); the counters `dirtyFiles` and `nextIndex` to +-9e18.
constexpr int64_t STAGE_NUMBER_LOW = std::numeric_limits<int64_t>::min();
// 9.2e18 stays below the int64 maximum of about 9.223e18, so a double at this bound still fits in
// an int64.
constexpr int64_t STAGE_NUMBER_HIGH = 9200000000000000000;
constexpr int64_t WHOLE_LIMIT = 9000000000000000000;

template <typename T>
T readAs(const Json& j, const char* key) {
  const Json* value = json::member(j, key);
  // Only an absent or null member gives a default T; any other value goes through T's own
  // conversion, so a mistyped value is not defaulted here.
  return value && !value->is_null() ? value->get<T>() : T{};
}

// The member when it has the given type, else null.
const Json* memberOfType(const Json& j, const char* key, Json::value_t type) {
  const Json* value = json::member(j, key);
  // Used where a member of the wrong type must be skipped rather than converted.
  return value && value->type() == type ? value : nullptr;
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------------

void to_json(Json& j, const StageEstimate& e) {
  j = Json::object();
  j["usage"] = e.usage;
  j["workload"] = json::number(e.workload);
  j["credits"] = json::number(e.credits);
  j["coldCredits"] = json::number(e.coldCredits);
  j["calibrationSamples"] = e.calibrationSamples;
  j["estimateMethod"] = e.estimateMethod;
  j["observedMedian"] = json::optional(e.observedMedian);
}

void to_json(Json& j, const PlannedStep& p) {
  j = Json::object();
  j["index"] = p.index;
  j["name"] = p.name;
  j["productStageName"] = p.productStageName;
  j["productStageNumber"] = json::optional(p.productStageNumber);
  j["internalVerification"] = p.internalVerification;
  j["action"] = p.action;
  j["model"] = p.model;
  j["tier"] = p.tier;
  j["effort"] = p.effort;
  j["modelNeed"] = p.modelNeed;
  j["effortNeed"] = p.effortNeed;
  j["estimatedCredits"] = json::number(p.estimatedCredits);
  j["coldEstimatedCredits"] = json::number(p.coldEstimatedCredits);
  j["estimatedUsage"] = p.estimatedUsage;
  j["workloadUnits"] = json::number(p.workloadUnits);
  j["estimateMethod"] = p.estimateMethod;
  j["calibrationSamples"] = p.calibrationSamples;
}

void from_json(const Json& j, PlannedStep& p) {
  // Missing fields fall back to zero, empty text or the defaults given, so an older or partial
  // record still loads.
  p.index = optInt(j, "index").value_or(0);
  p.name = json::getString(j, "name");
  // Falls back to the name read on the line above, so name must be read first.
  p.productStageName = json::getString(j, "productStageName", p.name);
  p.productStageNumber = json::optWhole(j, "productStageNumber", json::Rounding::towardZero, STAGE_NUMBER_LOW,
                                        STAGE_NUMBER_HIGH);
  p.internalVerification = json::getBool(j, "internalVerification");
  p.action = json::getString(j, "action");
  p.model = json::getString(j, "model");
  p.tier = json::getString(j, "tier");
  p.effort = json::getString(j, "effort");
  p.modelNeed = optInt(j, "modelNeed").value_or(0);
  p.effortNeed = optInt(j, "effortNeed").value_or(0);
  p.estimatedCredits = json::getNumber(j, "estimatedCredits");
  p.coldEstimatedCredits = json::getNumber(j, "coldEstimatedCredits");
  p.estimatedUsage = readAs<agent::TokenUsage>(j, "estimatedUsage");
  p.workloadUnits = json::getNumber(j, "workloadUnits");
  p.estimateMethod = json::getString(j, "estimateMethod", "cold");
  p.calibrationSamples = optInt(j, "calibrationSamples").value_or(0);
}

void to_json(Json& j, const ForecastSummary& s) {
  j = Json::object();
  j["expectedCredits"] = json::number(s.expectedCredits);
  j["lowCredits"] = json::number(s.lowCredits);
  j["highCredits"] = json::number(s.highCredits);
  j["contingencyCredits"] = json::number(s.contingencyCredits);
  j["scoutCredits"] = json::optional(s.scoutCredits);
  j["confidence"] = s.confidence;
  j["confidenceLabel"] = s.confidenceLabel;
  j["calibrationMethod"] = s.calibrationMethod;
  j["calibrationSamples"] = s.calibrationSamples;
  j["calibrationCoverage"] = json::number(s.calibrationCoverage);
  j["estimateVersion"] = s.estimateVersion;
}

void from_json(const Json& j, ForecastSummary& s) {
  // Resetting first lets every absent field keep the struct's default, not a value left from an
  // earlier read.
  s = ForecastSummary{};
  s.expectedCredits = json::getNumber(j, "expectedCredits");
  s.lowCredits = json::getNumber(j, "lowCredits");
  s.highCredits = json::getNumber(j, "highCredits");
  s.contingencyCredits = json::getNumber(j, "contingencyCredits");
  s.scoutCredits = json::optNumber(j, "scoutCredits");
  // 36 and "LOW" (with "cold estimate" below) match the defaults of a CalibrationConfidence with
  // no samples.
  s.confidence = optInt(j, "confidence").value_or(36);
  s.confidenceLabel = json::getString(j, "confidenceLabel", "LOW");
  s.calibrationMethod = json::getString(j, "calibrationMethod", "cold estimate");
  s.calibrationSamples = optInt(j, "calibrationSamples").value_or(0);
  s.calibrationCoverage = json::getNumber(j, "calibrationCoverage");
  // A record without a version is treated as the current estimate version.
  s.estimateVersion = json::getString(j, "estimateVersion", ESTIMATE_VERSION);
}

void to_json(Json& j, const CapacityFit& f) {
  j = Json::object();
  j["state"] = f.state;
  j["score"] = json::optional(f.score);
  j["label"] = f.label;
  j["remainingPercent"] = json::optional(f.remainingPercent);
  j["coverage"] = json::optional(f.coverage);
  // Unlike the other optional members, method is left out entirely when unset.
  if (f.method) j["method"] = *f.method;
}

void from_json(const Json& j, CapacityFit& f) {
  f = CapacityFit{};
  f.state = json::getString(j, "state", "unknown");
  f.score = optInt(j, "score");
  // f was reset above, so a missing label keeps the default-constructed label.
  f.label = json::getString(j, "label", f.label);
  f.remainingPercent = json::optNumber(j, "remainingPercent");
  f.coverage = json::optNumber(j, "coverage");
  f.method = json::optString(j, "method");
}

void to_json(Json& j, const ForecastRepo& r) {
  j = Json::object();
  j["gitHead"] = json::optional(r.gitHead);
  j["baselineFingerprint"] = json::optional(r.baselineFingerprint);
  j["dirtyFiles"] = r.dirtyFiles;
}

void from_json(const Json& j, ForecastRepo& r) {
  r = ForecastRepo{};
  r.gitHead = json::optString(j, "gitHead");
  r.baselineFingerprint = json::optString(j, "baselineFingerprint");
  // dirtyFiles defaults to 0 and is limited to plus or minus 9e18.
  r.dirtyFiles = json::getWhole(j, "dirtyFiles", 0, -WHOLE_LIMIT, WHOLE_LIMIT);
}

void to_json(Json& j, const JobForecast& f) {
  j = Json::object();
  j["id"] = f.id;
  j["runId"] = f.runId;
  j["createdAt"] = f.createdAt;
  j["status"] = f.status;
  j["task"] = f.task;
  j["cwd"] = f.cwd;
  j["provider"] = f.provider;
  j["objectiveKind"] = json::optional(f.objectiveKind);
  j["workspaceKind"] = json::optional(f.workspaceKind);
  j["repo"] = f.repo;
  j["initial"] = f.initial;
  j["scoutRoute"] = f.scoutRoute;
  j["scout"] = f.scout;
  j["executionStages"] = stepsToJson(f.executionStages);
  j["threadId"] = f.threadId;
  if (f.threadUsage) j["threadUsage"] = *f.threadUsage;
  if (f.threadCostUsd) j["threadCostUsd"] = json::number(*f.threadCostUsd);
  j["previousDecision"] = f.previousDecision;
  j["nextIndex"] = f.nextIndex;
  // An absent plan is written as an explicit null.
  j["explicitPlan"] = f.explicitPlan ? Json(*f.explicitPlan) : Json(nullptr);
  j["planned"] = f.planned;
  j["forecast"] = f.forecast;
  j["usageBefore"] = f.usageBefore;
  j["usage"] = f.usage;
  j["capacityFit"] = f.capacityFit;
  j["completedProductStages"] = f.completedProductStages;
  j["results"] = f.results;
}

void from_json(const Json& j, JobForecast& f) {
  f = JobForecast{};
  f.id = json::getString(j, "id");
  f.runId = json::getString(j, "runId");
  f.createdAt = json::getString(j, "createdAt");
  f.status = json::getString(j, "status", "awaiting_approval");
  f.task = json::getString(j, "task");
  f.cwd = json::getString(j, "cwd");
  f.provider = json::getString(j, "provider");
  f.objectiveKind = json::optString(j, "objectiveKind");
  f.workspaceKind = json::optString(j, "workspaceKind");
  f.repo = readAs<ForecastRepo>(j, "repo");
  f.initial = readAs<routing::RouteDecision>(j, "initial");
  f.scoutRoute = readAs<routing::RouteDecision>(j, "scoutRoute");
  // The scout member is copied as raw JSON, whatever its type.
  if (const Json* scout = json::member(j, "scout")) f.scout = *scout;
  const Json* steps = json::member(j, "executionStages");
  // A missing executionStages passes a null Json to stepsFromJson.
  f.executionStages = stepsFromJson(steps ? *steps : Json());
  f.threadId = json::getString(j, "threadId");
  // threadUsage is set only from an object; any other type leaves it unset.
  if (const Json* usage = memberOfType(j, "threadUsage", Json::value_t::object))
    f.threadUsage = usage->get<agent::TokenUsage>();
  f.threadCostUsd = json::optNumber(j, "threadCostUsd");
  f.previousDecision = readAs<routing::RouteDecision>(j, "previousDecision");
  f.nextIndex = json::getWhole(j, "nextIndex", 0, -WHOLE_LIMIT, WHOLE_LIMIT);
  if (const Json* plan = memberOfType(j, "explicitPlan", Json::value_t::object))
    f.explicitPlan = plan->get<ExplicitStagePlan>();
  // planned is read only when it is an array, one PlannedStep per element, in order.
  if (const Json* planned = memberOfType(j, "planned", Json::value_t::array))
    for (const auto& p : *planned) f.planned.push_back(p.get<PlannedStep>());
  f.forecast = readAs<ForecastSummary>(j, "forecast");
  f.usageBefore = readAs<capacity::UsageSnapshot>(j, "usageBefore");
  f.usage = readAs<capacity::UsageSnapshot>(j, "usage");
  f.capacityFit = readAs<CapacityFit>(j, "capacityFit");
}

// ---- arithmetic -------------------------------------------------------------------------------------

double effortFactor(const std::string& effort) {
  // Any unknown or empty effort is priced like medium.
  if (effort == "low") return 0.72;
  if (effort == "medium") return 1;
  if (effort == "high") return 1.46;
  if (effort == "xhigh") return 1.85;
  return 1;
}

double actionWork(const std::string& action) {
  // Every action other than edit and verify, including read and empty, costs 0.46.
  if (action == "edit") return 0.92;
  if (action == "verify") return 0.58;
  return 0.46;
}

// For an edit step with all default scores, empty source text and index 0: intensity is 0.8525, so
// the result is 0.92 × 0.8525 × 1 = 0.7843; at index 5 the carry of 1.06 gives 0.8314.
double workloadProjection(const ExecutionStep& step, int index) {
  // Reasoning falls back to complexity and then to 40; the other scores take the defaults shown
  // when unset.
  double reasoning = step.reasoning ? *step.reasoning : step.complexity ? *step.complexity : 40;
  double risk = step.risk.value_or(20);
  double ambiguity = step.ambiguity.value_or(25);
  double scope = step.scope.value_or(30);
  double mechanical = step.mechanical.value_or(25);
  double verification = step.verificationDifficulty.value_or(25);
  double intensity = 0.48 + 0.0031 * reasoning + 0.0036 * scope + 0.0022 * ambiguity + 0.0024 * risk +
                     0.0027 * verification - 0.0012 * mechanical;
  // The intensity is held to 0.62–1.62 whatever the scores are.
  intensity = std::clamp(intensity, 0.62, 1.62);
  // The source text is used when it is present and non-empty, else the goal; its UTF-16 length
  // adds up to 0.16 (reached at 22,400 units).
  const std::string& source = step.sourceText && !step.sourceText->empty() ? *step.sourceText : step.goal;
  double sourceLoad = std::min(0.16, static_cast<double>(text::utf16Length(source)) / 140000);
  // A negative index counts as 0 and the index is capped at 16, so the carry runs from 1 to 1.192.
  double carry = 1 + 0.012 * std::min(std::max(index, 0), 16);
  // An empty action is priced as read.
  const std::string action = step.action.empty() ? "read" : step.action;
  return round4(actionWork(action) * (intensity + sourceLoad) * carry);
}

agent::TokenUsage tokenProjection(const ExecutionStep& step, const routing::RouteDecision&, int index) {
  double units = workloadProjection(step, index);
  double input = 12000, cached = 18000, output = 2800;
  if (step.action == "edit") {
    input = 18000, cached = 28000, output = 6500;
  } else if (step.action == "verify") {
    input = 15000, cached = 26000, output = 4200;
  }
  agent::TokenUsage usage;
  // input_tokens includes the cached share; for an edit step of 0.7843 units it is 46000 × 0.7843
  // = 36077.8, so 36078, with 21960 cached and 5098 output.
  usage.input_tokens = static_cast<int64_t>(text::roundHalfUp((input + cached) * units));
  usage.cached_input_tokens = static_cast<int64_t>(text::roundHalfUp(cached * units));
  usage.output_tokens = static_cast<int64_t>(text::roundHalfUp(output * units));
  return usage;
}

StageEstimate estimateStageCredits(const ExecutionStep& step, const routing::RouteDecision& decision,
                                   const config::Config& config, int index,
                                   const std::vector<CalibrationSample>& samples) {
  StageEstimate estimate;
  estimate.usage = tokenProjection(step, decision, index);
  estimate.workload = workloadProjection(step, index);
  // For 0.7843 workload units at high effort and a price factor of 1, cold credits are 1.85 ×
  // 0.7843 × 1.46 ≈ 2.1184.
  estimate.coldCredits = CREDITS_PER_WORKLOAD_UNIT * estimate.workload * priceFactor(decision, config) *
                         effortFactor(decision.effort);
  // The route carries the configured provider and the decision's model, effort and needs, so
  // historicalEstimate can choose the most specific matching sample group.
  CalibrationRoute route;
  route.provider = config.provider;
  route.model = decision.model;
  route.effort = decision.effort;
  route.action = step.action.empty() ? "read" : step.action;
  if (decision.modelNeed) route.modelNeed = *decision.modelNeed;
  if (decision.effortNeed) route.effortNeed = *decision.effortNeed;
  auto calibrated = historicalEstimate(samples, route, estimate.coldCredits);
  // The credits used are the blended ones; the cold value stays in coldCredits for comparison.
  estimate.credits = calibrated.credits;
  estimate.calibrationSamples = calibrated.sampleCount;
  estimate.estimateMethod = calibrated.method;
  estimate.observedMedian = calibrated.observedMedian;
  return estimate;
}

PlannedStep plannedStep(const ExecutionStep& step, int index, const routing::RouteDecision& route,
                        const StageEstimate& estimate) {
  PlannedStep p;
  p.index = index;
  p.name = step.name;
  p.productStageName = step.productStageName ? *step.productStageName : step.name;
  // The product stage number falls back to the step's own number when it has none.
  p.productStageNumber = step.productStageNumber ? step.productStageNumber : step.number;
  p.internalVerification = step.internalVerification.value_or(false);
  p.action = step.action;
  p.model = route.model;
  p.tier = route.tier;
  p.effort = route.effort;
  // When the route has no model need its score is used instead; a missing effort need becomes 0.
  p.modelNeed = route.modelNeed.value_or(route.score);
  p.effortNeed = route.effortNeed.value_or(0);
  p.estimatedCredits = estimate.credits;
  p.coldEstimatedCredits = estimate.coldCredits;
  p.estimatedUsage = estimate.usage;
  p.workloadUnits = estimate.workload;
  p.estimateMethod = estimate.estimateMethod;
  p.calibrationSamples = estimate.calibrationSamples;
  return p;
}

std::vector<PlannedStep> planSteps(const std::vector<ExecutionStep>& steps, const config::Config& config,
                                   const std::vector<CalibrationSample>& samples) {
  std::vector<PlannedStep> planned;
  // Each step is routed on its own from its JSON form; its position becomes the index that drives
  // the carry factor, and every step draws on the same sample pool.
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    const int index = static_cast<int>(i);
    auto route = routing::routeStage(Json(step), config);
    auto estimate = estimateStageCredits(step, route, config, index, samples);
    planned.push_back(plannedStep(step, index, route, estimate));
  }
  return planned;
}

ForecastTotals forecastTotals(const std::vector<ExecutionStep>& steps,
                              const std::vector<PlannedStep>& planned, std::optional<double> scoutCredits,
                              const std::string& confidenceLabel) {
  ForecastTotals t;
  const double scout = scoutCredits.value_or(0);
  int strongSteps = 0;
  for (const auto& p : planned) {
    // Scout credits join core after this loop, so they never count toward verify or edit spend.
    t.core += p.estimatedCredits;
    if (p.action == "verify") t.verifySpend += p.estimatedCredits;
    if (p.action == "edit") t.editSpend += p.estimatedCredits;
    if (p.tier == "strong" || p.tier == "max") ++strongSteps;
  }
  t.core += scout;
  for (const auto& s : steps) {
    // Steps with unset risk or ambiguity count them as 0, so only explicitly high values make a
    // step high-risk.
    if (s.risk.value_or(0) >= 65 || s.ambiguity.value_or(0) >= 70) ++t.highRiskSteps;
  }
  // Example: one high-risk step and one strong-tier step give 0.10 + 0.025 + 0.012 = 0.137, and
  // the total never exceeds 0.48.
  t.repairProbability = std::min(0.48, 0.10 + 0.025 * t.highRiskSteps + 0.012 * strongSteps);
  // With 1.0 credit of verify and 2.0 of edit, exposure is 0.70 + 0.36 = 1.06; with 0.5 scout
  // credits core is 3.5, so expected is 3.5 + 1.06 × 0.137 ≈ 3.6452.
  t.repairExposure = 0.70 * t.verifySpend + 0.18 * t.editSpend;
  t.expected = t.core + t.repairExposure * t.repairProbability;
  // Any label other than HIGH or MEDIUM, including an empty one, takes the widest band, 0.48.
  t.uncertainty = confidenceLabel == "HIGH" ? 0.20 : confidenceLabel == "MEDIUM" ? 0.30 : 0.48;
  // Under LOW confidence the example gives low ≈ 3.6452 × 0.7216 ≈ 2.6304, and low never falls
  // below the scout credits.
  t.low = std::max(scout, t.expected * (1 - 0.58 * t.uncertainty));
  // The example's high is 3.6452 × 1.48 + 0.35 × 1.06 ≈ 5.7659, so contingency is about 2.2659;
  // contingency is never negative.
  t.high = t.expected * (1 + t.uncertainty) + 0.35 * t.repairExposure;
  t.contingency = std::max(0.0, t.high - t.core);
  return t;
}

CapacityFit capacityFit(const std::optional<capacity::UsageSnapshot>& usage, double highCredits) {
  auto summary = capacity::capacitySummary(usage);
  CapacityFit fit;
  // Without a remaining percentage the default fit is returned unchanged.
  if (!summary.remainingPercent) return fit;
  fit.remainingPercent = summary.remainingPercent;
  // A reading with nothing left (unavailable, or a window at exactly 0%) cannot start the job.
  if (summary.state == "exhausted") {
    fit.state = "exhausted";
    fit.score = 0;
    fit.label = "Cannot start";
    fit.coverage = 0;
    return fit;
  }
  // Pressure grows with the log of the high estimate: 10 credits give 22 + 10 = 32, anything under
  // 1 credit gives 10, and the result stays within 5–95.
  double pressure = std::clamp(22 * std::log10(std::max(1.0, highCredits)) + 10, 5.0, 95.0);
  double coverage = *summary.remainingPercent / pressure;
  // With 48% remaining and a pressure of 32, coverage is 1.5 and the score is 50 + 30 × log2(1.5)
  // ≈ 67.5, so 68; the 0.18 floor keeps log2 finite at zero coverage, and the clamp then yields 0.
  double score = std::clamp(50 + 30 * std::log2(std::max(0.18, coverage)), 0.0, 100.0);
  fit.score = static_cast<int>(text::roundHalfUp(score));
  // The state is chosen from the unrounded coverage, so 1.449 is stored as 1.45 but still counts
  // as close.
  if (coverage >= 1.45) {
    fit.state = "good";
    fit.label = "Good to run";
  } else if (coverage >= 1) {
    fit.state = "close";
    fit.label = "Likely fits, limited headroom";
  } else {
    fit.state = "tight";
    fit.label = "Capacity looks tight";
  }
  fit.coverage = round2(coverage);
  fit.method = "relative-capacity-v2";
  return fit;
}

CalibrationConfidence confidenceFromCalibration(const std::vector<PlannedStep>& planned) {
  std::vector<int> counts;
  // Sample counts are collected in plan order and passed to the overload that takes plain counts.
  for (const auto& p : planned) counts.push_back(p.calibrationSamples);
  return confidenceFromCalibration(counts);
}

ForecastSummary forecastSummary(const ForecastTotals& totals, const CalibrationConfidence& confidence,
                                std::optional<double> scoutCredits) {
  // estimateVersion is not set here, so it keeps the struct's default.
  ForecastSummary summary;
  summary.expectedCredits = totals.expected;
  summary.lowCredits = totals.low;
  summary.highCredits = totals.high;
  summary.contingencyCredits = totals.contingency;
  summary.scoutCredits = scoutCredits;
  summary.confidence = confidence.score;
  summary.confidenceLabel = confidence.label;
  summary.calibrationMethod = confidence.method;
  summary.calibrationSamples = confidence.sampleCount;
  summary.calibrationCoverage = confidence.coverage;
  return summary;
}

std::string forecastReadyMessage(const ForecastSummary& s) {
  // Example: expected 3.64522, low 2.630391 and high 5.765926 with label LOW read "Forecast 3.65
  // credits (2.63-5.77) · low confidence".
  return "Forecast " + text::toFixed(s.expectedCredits, 2) + " credits (" + text::toFixed(s.lowCredits, 2) +
         "-" + text::toFixed(s.highCredits, 2) + ") · " + text::toLower(s.confidenceLabel) + " confidence";
}

}  // namespace vantle::planning
