#include "planning/forecast.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "agent/prompts.h"
#include "agent/protocol.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "capacity/reserve.h"
#include "config/config.h"
#include "records/ledger.h"
#include "records/run_state.h"
#include "workspace/repo.h"

namespace vantle::planning {

namespace {

// The anchor: one workload unit of routine-model work at medium effort.
constexpr double CREDITS_PER_WORKLOAD_UNIT = 1.85;

double round4(double value) {
  return text::roundHalfUp(value * 10000) / 10000;
}
double round2(double value) {
  return text::roundHalfUp(value * 100) / 100;
}

double compositePrice(const catalog::CreditRates& rates) {
  return 0.20 * rates.input + 0.10 * rates.cached + 0.70 * rates.output;
}

const catalog::ModelSpec* specByModel(const std::string& model, const config::Config& config) {
  for (const auto& spec : config.models)
    if (spec.model == model) return &spec;
  return nullptr;
}

Json optionalText(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}
template <typename Int>
Json optionalInt(const std::optional<Int>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <typename Int = int>
std::optional<Int> optInt(const Json& j, const char* key) {
  auto v = json::optNumber(j, key);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  // Limits whose doubles lie within the type (the largest int64 itself is no double).
  const double low = static_cast<double>(std::numeric_limits<Int>::min());
  const double high = sizeof(Int) >= 8 ? 9.2e18 : static_cast<double>(std::numeric_limits<Int>::max());
  return static_cast<Int>(std::clamp(std::trunc(*v), low, high));
}

// A whole number read from a record, limited to what an int64 holds (0 when absent).
int64_t wholeNumber(const Json& j, const char* key) {
  double v = json::getNumber(j, key);
  if (!std::isfinite(v)) return 0;
  return static_cast<int64_t>(std::clamp(std::trunc(v), -9.0e18, 9.0e18));
}

template <typename T>
T readAs(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || j[key].is_null()) return T{};
  return j[key].get<T>();
}

// The detail of a failed scout turn: its failure message, else the tail of stderr, else the exit.
std::string scoutFailureDetail(const agent::ProviderResult& turn) {
  if (turn.failureMessage && !text::trim(*turn.failureMessage).empty()) return *turn.failureMessage;
  if (!text::trim(turn.stderrText).empty()) return text::utf16Tail(turn.stderrText, 1000);
  return "exit " + std::to_string(turn.exitCode);
}

std::string scoutSchemaPath() {
  return config::shippedDataDir() + "/schemas/scout.schema.json";
}

capacity::UsageSnapshot readUsage(const config::Config& config, const ForecastOptions& options) {
  if (options.usageReader) return options.usageReader(FORECAST_USAGE_TIMEOUT_MS);
  capacity::UsageReadOptions read;
  read.timeoutMs = FORECAST_USAGE_TIMEOUT_MS;
  return capacity::readProviderUsage(config, read);
}

// Refuses the forecast before the scout when capacity is gone or protected. Nothing is written yet.
void refuseWithoutCapacity(const capacity::UsageSnapshot& usage, const capacity::ReserveStatus& reserve) {
  Json payload = {{"usage", usage}, {"reserve", reserve}};
  if (reserve.state == "reserve" && usage.available != false) {
    double remaining = reserve.remainingPercent.value_or(0);
    throw PayloadError("Vantle handoff reserve is active at " + text::jsNumber(text::roundHalfUp(remaining)) +
                           "% remaining; forecast analysis would consume protected provider capacity.",
                       "HANDOFF_RESERVE", std::move(payload));
  }
  if (usage.available == false || reserve.shouldPause) {
    throw PayloadError(
        "Provider capacity is currently exhausted; forecast analysis would consume provider capacity.",
        "CAPACITY_EXHAUSTED", std::move(payload));
  }
}

PlannedStep plannedStepOf(const ExecutionStep& step, int index, const routing::RouteDecision& route,
                          const StageEstimate& estimate) {
  PlannedStep p;
  p.index = index;
  p.name = step.name;
  p.productStageName = step.productStageName ? *step.productStageName : step.name;
  p.productStageNumber = step.productStageNumber ? step.productStageNumber : step.number;
  p.internalVerification = step.internalVerification.value_or(false);
  p.action = step.action;
  p.model = route.model;
  p.tier = route.tier;
  p.effort = route.effort;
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

Json usageJson(const std::optional<agent::TokenUsage>& usage) {
  return usage ? Json(*usage) : Json(nullptr);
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
  j["productStageNumber"] = optionalInt(p.productStageNumber);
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
  p.index = optInt(j, "index").value_or(0);
  p.name = json::getString(j, "name");
  p.productStageName = json::getString(j, "productStageName", p.name);
  p.productStageNumber = optInt<int64_t>(j, "productStageNumber");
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
  s = ForecastSummary{};
  s.expectedCredits = json::getNumber(j, "expectedCredits");
  s.lowCredits = json::getNumber(j, "lowCredits");
  s.highCredits = json::getNumber(j, "highCredits");
  s.contingencyCredits = json::getNumber(j, "contingencyCredits");
  s.scoutCredits = json::optNumber(j, "scoutCredits");
  s.confidence = optInt(j, "confidence").value_or(36);
  s.confidenceLabel = json::getString(j, "confidenceLabel", "LOW");
  s.calibrationMethod = json::getString(j, "calibrationMethod", "cold estimate");
  s.calibrationSamples = optInt(j, "calibrationSamples").value_or(0);
  s.calibrationCoverage = json::getNumber(j, "calibrationCoverage");
  s.estimateVersion = json::getString(j, "estimateVersion", ESTIMATE_VERSION);
}

void to_json(Json& j, const CapacityFit& f) {
  j = Json::object();
  j["state"] = f.state;
  j["score"] = optionalInt(f.score);
  j["label"] = f.label;
  j["remainingPercent"] = json::optional(f.remainingPercent);
  j["coverage"] = json::optional(f.coverage);
  if (f.method) j["method"] = *f.method;
}

void from_json(const Json& j, CapacityFit& f) {
  f = CapacityFit{};
  f.state = json::getString(j, "state", "unknown");
  f.score = optInt(j, "score");
  f.label = json::getString(j, "label", f.label);
  f.remainingPercent = json::optNumber(j, "remainingPercent");
  f.coverage = json::optNumber(j, "coverage");
  f.method = json::optString(j, "method");
}

void to_json(Json& j, const ForecastRepo& r) {
  j = Json::object();
  j["gitHead"] = optionalText(r.gitHead);
  j["baselineFingerprint"] = optionalText(r.baselineFingerprint);
  j["dirtyFiles"] = r.dirtyFiles;
}

void from_json(const Json& j, ForecastRepo& r) {
  r = ForecastRepo{};
  r.gitHead = json::optString(j, "gitHead");
  r.baselineFingerprint = json::optString(j, "baselineFingerprint");
  r.dirtyFiles = wholeNumber(j, "dirtyFiles");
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
  j["objectiveKind"] = optionalText(f.objectiveKind);
  j["workspaceKind"] = optionalText(f.workspaceKind);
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
  f.scout = j.is_object() && j.contains("scout") ? j["scout"] : Json(nullptr);
  f.executionStages =
      stepsFromJson(j.is_object() && j.contains("executionStages") ? j["executionStages"] : Json());
  f.threadId = json::getString(j, "threadId");
  if (j.is_object() && j.contains("threadUsage") && j["threadUsage"].is_object())
    f.threadUsage = j["threadUsage"].get<agent::TokenUsage>();
  f.threadCostUsd = json::optNumber(j, "threadCostUsd");
  f.previousDecision = readAs<routing::RouteDecision>(j, "previousDecision");
  f.nextIndex = wholeNumber(j, "nextIndex");
  if (j.is_object() && j.contains("explicitPlan") && j["explicitPlan"].is_object())
    f.explicitPlan = j["explicitPlan"].get<ExplicitStagePlan>();
  if (j.is_object() && j.contains("planned") && j["planned"].is_array())
    for (const auto& p : j["planned"]) f.planned.push_back(p.get<PlannedStep>());
  f.forecast = readAs<ForecastSummary>(j, "forecast");
  f.usageBefore = readAs<capacity::UsageSnapshot>(j, "usageBefore");
  f.usage = readAs<capacity::UsageSnapshot>(j, "usage");
  f.capacityFit = readAs<CapacityFit>(j, "capacityFit");
}

// ---- arithmetic -------------------------------------------------------------------------------------

std::optional<double> estimateCreditsFromUsage(const std::optional<agent::TokenUsage>& usage,
                                               const catalog::ModelSpec* spec) {
  if (!usage || !spec || !spec->creditsPerMillion) return std::nullopt;
  const auto& rates = *spec->creditsPerMillion;
  double input = std::max<double>(0, static_cast<double>(usage->input_tokens));
  double cached = std::clamp<double>(static_cast<double>(usage->cached_input_tokens), 0, input);
  double output = std::max<double>(0, static_cast<double>(usage->output_tokens));
  return ((input - cached) * rates.input + cached * rates.cached + output * rates.output) / 1000000;
}

const catalog::ModelSpec* specOfDecision(const routing::RouteDecision& decision,
                                         const config::Config& config) {
  if (const auto* spec = specByModel(decision.model, config)) return spec;
  if (!config.models.contains(decision.tier)) return nullptr;
  return &config.models.at(decision.tier);
}

double priceFactor(const routing::RouteDecision& decision, const config::Config& config) {
  const auto* route = specOfDecision(decision, config);
  const auto* routine = specByModel(config.models.at("routine").model, config);
  if (route && routine && route->creditsPerMillion && routine->creditsPerMillion) {
    double divisor = std::max(0.0001, compositePrice(*routine->creditsPerMillion));
    return std::clamp(compositePrice(*route->creditsPerMillion) / divisor, 0.65, 100.0);
  }
  if (decision.tier == "max") return 12;
  if (decision.tier == "strong") return 5;
  return 1;
}

double effortFactor(const std::string& effort) {
  if (effort == "low") return 0.72;
  if (effort == "medium") return 1;
  if (effort == "high") return 1.46;
  if (effort == "xhigh") return 1.85;
  return 1;
}

double actionWork(const std::string& action) {
  if (action == "edit") return 0.92;
  if (action == "verify") return 0.58;
  return 0.46;
}

double workloadProjection(const ExecutionStep& step, int index) {
  double reasoning = step.reasoning ? *step.reasoning : step.complexity ? *step.complexity : 40;
  double risk = step.risk.value_or(20);
  double ambiguity = step.ambiguity.value_or(25);
  double scope = step.scope.value_or(30);
  double mechanical = step.mechanical.value_or(25);
  double verification = step.verificationDifficulty.value_or(25);
  double intensity = 0.48 + 0.0031 * reasoning + 0.0036 * scope + 0.0022 * ambiguity + 0.0024 * risk +
                     0.0027 * verification - 0.0012 * mechanical;
  intensity = std::clamp(intensity, 0.62, 1.62);
  const std::string& source = step.sourceText && !step.sourceText->empty() ? *step.sourceText : step.goal;
  double sourceLoad = std::min(0.16, static_cast<double>(text::utf16Length(source)) / 140000);
  double carry = 1 + 0.012 * std::min(std::max(index, 0), 16);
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
  estimate.coldCredits = CREDITS_PER_WORKLOAD_UNIT * estimate.workload * priceFactor(decision, config) *
                         effortFactor(decision.effort);
  CalibrationRoute route;
  route.provider = config.provider;
  route.model = decision.model;
  route.effort = decision.effort;
  route.action = step.action.empty() ? "read" : step.action;
  if (decision.modelNeed) route.modelNeed = *decision.modelNeed;
  if (decision.effortNeed) route.effortNeed = *decision.effortNeed;
  auto calibrated = historicalEstimate(samples, route, estimate.coldCredits);
  estimate.credits = calibrated.credits;
  estimate.calibrationSamples = calibrated.sampleCount;
  estimate.estimateMethod = calibrated.method;
  estimate.observedMedian = calibrated.observedMedian;
  return estimate;
}

ForecastTotals forecastTotals(const std::vector<ExecutionStep>& steps,
                              const std::vector<PlannedStep>& planned, std::optional<double> scoutCredits,
                              const std::string& confidenceLabel) {
  ForecastTotals t;
  const double scout = scoutCredits.value_or(0);
  int strongSteps = 0;
  for (const auto& p : planned) {
    t.core += p.estimatedCredits;
    if (p.action == "verify") t.verifySpend += p.estimatedCredits;
    if (p.action == "edit") t.editSpend += p.estimatedCredits;
    if (p.tier == "strong" || p.tier == "max") ++strongSteps;
  }
  t.core += scout;
  for (const auto& s : steps) {
    if (s.risk.value_or(0) >= 65 || s.ambiguity.value_or(0) >= 70) ++t.highRiskSteps;
  }
  t.repairProbability = std::min(0.48, 0.10 + 0.025 * t.highRiskSteps + 0.012 * strongSteps);
  t.repairExposure = 0.70 * t.verifySpend + 0.18 * t.editSpend;
  t.expected = t.core + t.repairExposure * t.repairProbability;
  t.uncertainty = confidenceLabel == "HIGH" ? 0.20 : confidenceLabel == "MEDIUM" ? 0.30 : 0.48;
  t.low = std::max(scout, t.expected * (1 - 0.58 * t.uncertainty));
  t.high = t.expected * (1 + t.uncertainty) + 0.35 * t.repairExposure;
  t.contingency = std::max(0.0, t.high - t.core);
  return t;
}

CapacityFit capacityFit(const std::optional<capacity::UsageSnapshot>& usage, double highCredits) {
  auto summary = capacity::capacitySummary(usage);
  CapacityFit fit;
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
  double pressure = std::clamp(22 * std::log10(std::max(1.0, highCredits)) + 10, 5.0, 95.0);
  double coverage = *summary.remainingPercent / pressure;
  double score = std::clamp(50 + 30 * std::log2(std::max(0.18, coverage)), 0.0, 100.0);
  fit.score = static_cast<int>(text::roundHalfUp(score));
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

routing::RouteDecision scoutRouteFor(const routing::RouteDecision& initial, const config::Config& config) {
  routing::RouteDecision route = initial;
  int tier = config::tierIndex(initial.tier);
  int routine = config::tierIndex("routine");
  route.tier =
      std::string(config::TIER_ORDER[static_cast<size_t>(tier < 0 ? routine : std::min(tier, routine))]);
  const auto& spec = config.models.at(route.tier);
  route.model = spec.model;
  const auto& efforts = spec.supportedEfforts;
  if (std::find(efforts.begin(), efforts.end(), "medium") != efforts.end() || efforts.empty()) {
    route.effort = "medium";
  } else {
    route.effort = efforts.front();
  }
  return route;
}

CalibrationConfidence confidenceFromCalibration(const std::vector<PlannedStep>& planned) {
  std::vector<int> counts;
  for (const auto& p : planned) counts.push_back(p.calibrationSamples);
  return confidenceFromCalibration(counts);
}

std::string forecastReadyMessage(const ForecastSummary& s) {
  return "Forecast " + text::toFixed(s.expectedCredits, 2) + " credits (" + text::toFixed(s.lowCredits, 2) +
         "-" + text::toFixed(s.highCredits, 2) + ") · " + text::toLower(s.confidenceLabel) + " confidence";
}

// ---- the forecast -----------------------------------------------------------------------------------

JobForecast forecastJob(const std::string& task, const std::string& cwd, const config::Config& config,
                        const ForecastOptions& options) {
  // 1. Workspace and plan.
  const auto repo = workspace::inspectRepo(cwd);
  const auto plan = extractExplicitStagePlan(task, repo);
  const std::string scoutTask = buildScoutTask(task, plan);

  // 2. Capacity before anything is written.
  capacity::UsageSnapshot usageBefore =
      options.usageBefore ? *options.usageBefore : readUsage(config, options);
  auto reserve = capacity::capacityReserveStatus(usageBefore, config.handoffReservePercent,
                                                 config.handoffWarningPercent);
  if (usageBefore.available == false || reserve.shouldPause) refuseWithoutCapacity(usageBefore, reserve);

  // 3. Routes.
  const auto initial = routing::routeTask(scoutTask, repo, config);
  const auto scoutRoute = scoutRouteFor(initial, config);

  // 4. The run begins.
  JobForecast f;
  f.runId = uuidV4();
  f.id = f.runId;
  f.task = task;
  f.cwd = cwd;
  f.provider = config.provider;
  f.objectiveKind = options.objectiveKind;
  f.workspaceKind = options.workspaceKind;
  f.repo = ForecastRepo{repo.gitHead, repo.baselineFingerprint, repo.dirtyFiles};
  f.initial = initial;
  f.scoutRoute = scoutRoute;
  f.previousDecision = scoutRoute;
  f.explicitPlan = plan;
  f.usageBefore = usageBefore;

  records::Ledger ledger(records::ledgerPath(cwd), f.runId);
  ledger.add(Json{{"kind", "run_start"},
                  {"task", task},
                  {"mode", "automatic"},
                  {"provider", config.provider},
                  {"repo", cwd},
                  {"objectiveMode", true},
                  {"objectiveKind", optionalText(options.objectiveKind)},
                  {"workspaceKind", optionalText(options.workspaceKind)},
                  {"baseline", f.repo},
                  {"status", "forecasting"}});

  // 5. The scout turn, read-only, on a new thread.
  agent::ScoutPromptOptions promptOptions;
  if (plan) promptOptions.explicitStages = plan->headings;
  promptOptions.objectiveMode = true;
  promptOptions.objectiveKind = options.objectiveKind.value_or("");
  agent::ProviderRequest request;
  request.cwd = cwd;
  request.prompt = agent::scoutPrompt(scoutTask, Json(repo), promptOptions);
  request.model = scoutRoute.model;
  request.effort = scoutRoute.effort;
  request.sandbox = "read-only";
  request.approvalPolicy = config.approvalPolicy;
  request.outputSchema = scoutSchemaPath();
  request.skipGitRepoCheck = config.skipGitRepoCheck;
  const auto turn = agent::runProvider(config, request);

  // 6. Its cost.
  const auto scoutCredits = estimateCreditsFromUsage(turn.usage, specOfDecision(scoutRoute, config));
  // A provider that reports the turn's cost (Claude Code) has it recorded here as on every later turn:
  // without it the run's provider-reported total could never be complete after an approval.
  Json scoutEntry{{"kind", "run"},
                  {"provider", config.provider},
                  {"stage", "scout"},
                  {"phase", "forecast"},
                  {"tier", scoutRoute.tier},
                  {"model", scoutRoute.model},
                  {"effort", scoutRoute.effort},
                  {"modelNeed", optionalInt(scoutRoute.modelNeed)},
                  {"effortNeed", optionalInt(scoutRoute.effortNeed)},
                  {"message", "Forecast scout, exit " + std::to_string(turn.exitCode)},
                  {"durationMs", turn.durationMs},
                  {"usage", usageJson(turn.usage)},
                  {"estimatedCredits", json::optional(scoutCredits)}};
  if (turn.costUsd) scoutEntry["costUsd"] = json::number(*turn.costUsd);
  scoutEntry["threadId"] = optionalText(turn.threadId);
  ledger.add(std::move(scoutEntry));

  // 7. The turn must have succeeded on a thread the execution can continue.
  if (turn.exitCode != 0) throw Error("Forecast analysis failed: " + scoutFailureDetail(turn));
  if (!turn.threadId || turn.threadId->empty())
    throw Error("Forecast scout returned no provider thread/session ID");
  f.threadId = *turn.threadId;
  f.threadUsage = turn.threadUsageTotal;
  f.threadCostUsd = turn.threadCostTotal;

  // 8. The reply, with the user's plan applied.
  Json reply = agent::parseJson(turn.finalMessage, "Forecast scout");
  int maxStages = std::max(config.maxStages, plan ? static_cast<int>(plan->stages.size()) : 0);
  agent::validateScout(reply, maxStages);
  f.scout = applyExplicitStagePlan(reply, plan);

  // 9. Execution steps.
  auto productStages = scoutStagesAsSteps(f.scout);
  f.executionStages = plan || config.objectiveMode
                          ? executionStepsForStages(productStages, plan ? plan->sharedContext : std::string())
                          : productStages;

  // 10-11. Route and price every step.
  const auto samples = readCalibrationSamples(cwd, options.calibrationHome, config.provider);
  for (size_t i = 0; i < f.executionStages.size(); ++i) {
    const auto& step = f.executionStages[i];
    int index = static_cast<int>(i);
    auto route = routing::routeStage(Json(step), config);
    auto estimate = estimateStageCredits(step, route, config, index, samples);
    f.planned.push_back(plannedStepOf(step, index, route, estimate));
  }

  // 12. Confidence, totals and range.
  auto confidence = confidenceFromCalibration(f.planned);
  auto totals = forecastTotals(f.executionStages, f.planned, scoutCredits, confidence.label);

  // 13. The capacity fit, on a fresh reading when one can be had.
  capacity::UsageSnapshot usageAfter = readUsage(config, options);
  f.usage = usageAfter.error ? usageBefore : usageAfter;
  f.capacityFit = capacityFit(f.usage, totals.high);

  // 14. Assemble, save, announce.
  f.forecast.expectedCredits = totals.expected;
  f.forecast.lowCredits = totals.low;
  f.forecast.highCredits = totals.high;
  f.forecast.contingencyCredits = totals.contingency;
  f.forecast.scoutCredits = scoutCredits;
  f.forecast.confidence = confidence.score;
  f.forecast.confidenceLabel = confidence.label;
  f.forecast.calibrationMethod = confidence.method;
  f.forecast.calibrationSamples = confidence.sampleCount;
  f.forecast.calibrationCoverage = confidence.coverage;
  f.createdAt = timeutil::nowIso();

  records::saveRunState(cwd, Json(f));
  ledger.add(Json{{"kind", "forecast_ready"},
                  {"expectedCredits", json::number(f.forecast.expectedCredits)},
                  {"lowCredits", json::number(f.forecast.lowCredits)},
                  {"highCredits", json::number(f.forecast.highCredits)},
                  {"confidence", f.forecast.confidence},
                  {"confidenceLabel", f.forecast.confidenceLabel},
                  {"calibrationMethod", f.forecast.calibrationMethod},
                  {"calibrationSamples", f.forecast.calibrationSamples},
                  {"capacityFit", f.capacityFit},
                  {"usage", f.usage},
                  {"message", forecastReadyMessage(f.forecast)}});
  return f;
}

}  // namespace vantle::planning
