// The job forecast's records and arithmetic: every execution step is routed and priced in
// credit-equivalents (workload units x price factor x effort factor, blended with calibration
// history), the sum gets a likely range and a confidence label, and the expected spend is set
// against the provider's live usage windows. The forecast itself (the scout turn, the ledger, the
// saved state) is engine::forecastJob (engine/forecast_job.h).
//
// Promises: everything here is pure; credit values are never rounded here (printing rounds them).
// JobForecast is also the run's first RunState: its to_json gives the saved fields in order.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "agent/provider.h"
#include "base/json.h"
#include "capacity/usage.h"
#include "planning/calibration.h"
#include "planning/pricing.h"
#include "planning/stages.h"
#include "routing/router.h"

namespace vantle::planning {

inline constexpr const char* ESTIMATE_VERSION = "empirical-workload-v3";

struct StageEstimate {
  agent::TokenUsage usage;  // projected, informational
  double workload = 0;
  double credits = 0;
  double coldCredits = 0;
  int calibrationSamples = 0;
  std::string estimateMethod = "cold";
  std::optional<double> observedMedian;
};
void to_json(Json& j, const StageEstimate& e);

struct PlannedStep {
  int index = 0;
  std::string name;
  std::string productStageName;
  std::optional<int64_t> productStageNumber;
  bool internalVerification = false;
  std::string action;
  std::string model;
  std::string tier;
  std::string effort;
  int modelNeed = 0;
  int effortNeed = 0;
  double estimatedCredits = 0;
  double coldEstimatedCredits = 0;
  agent::TokenUsage estimatedUsage;
  double workloadUnits = 0;
  std::string estimateMethod = "cold";
  int calibrationSamples = 0;
};
void to_json(Json& j, const PlannedStep& p);
void from_json(const Json& j, PlannedStep& p);

struct ForecastSummary {
  double expectedCredits = 0;
  double lowCredits = 0;
  double highCredits = 0;
  double contingencyCredits = 0;
  std::optional<double> scoutCredits;
  int confidence = 36;
  std::string confidenceLabel = "LOW";
  std::string calibrationMethod = "cold estimate";
  int calibrationSamples = 0;
  double calibrationCoverage = 0;
  std::string estimateVersion = ESTIMATE_VERSION;
};
void to_json(Json& j, const ForecastSummary& s);
void from_json(const Json& j, ForecastSummary& s);

struct CapacityFit {
  std::string state = "unknown";  // good, close, tight, exhausted, unknown
  std::optional<int> score;
  std::string label = "Capacity comparison unavailable";
  std::optional<double> remainingPercent;
  std::optional<double> coverage;
  std::optional<std::string> method;  // "relative-capacity-v2" on good, close and tight fits
};
void to_json(Json& j, const CapacityFit& f);
void from_json(const Json& j, CapacityFit& f);

// The workspace's Git state at forecast time.
struct ForecastRepo {
  std::optional<std::string> gitHead;
  std::optional<std::string> baselineFingerprint;
  int64_t dirtyFiles = 0;
};
void to_json(Json& j, const ForecastRepo& r);
void from_json(const Json& j, ForecastRepo& r);

// The forecast result; also the run's first RunState (to_json gives the saved fields in order).
struct JobForecast {
  std::string id;
  std::string runId;
  std::string createdAt;
  std::string status = "awaiting_approval";
  std::string task;
  std::string cwd;
  std::string provider;
  std::optional<std::string> objectiveKind;
  std::optional<std::string> workspaceKind;
  ForecastRepo repo;
  routing::RouteDecision initial;
  routing::RouteDecision scoutRoute;
  Json scout = nullptr;  // the normalised ScoutReport with the explicit plan applied
  std::vector<ExecutionStep> executionStages;
  std::string threadId;
  // The scout thread's running totals, which the execution continuing the thread needs (saved as
  // the run state's `threadUsage` and `threadCostUsd`; absent when unknown).
  std::optional<agent::TokenUsage> threadUsage;
  std::optional<double> threadCostUsd;
  routing::RouteDecision previousDecision;
  int64_t nextIndex = 0;
  std::optional<ExplicitStagePlan> explicitPlan;
  std::vector<PlannedStep> planned;
  ForecastSummary forecast;
  capacity::UsageSnapshot usageBefore;
  capacity::UsageSnapshot usage;
  CapacityFit capacityFit;
  // Always empty in a forecast.
  Json completedProductStages = Json::array();
  Json results = Json::array();
};
void to_json(Json& j, const JobForecast& f);
void from_json(const Json& j, JobForecast& f);

// ---- arithmetic -------------------------------------------------------------------------------------

// Turn prices and the price factor of a route: planning/pricing.h.
// low 0.72, medium 1, high 1.46, xhigh 1.85, otherwise 1.
double effortFactor(const std::string& effort);
// Work weight of an action: read 0.46, edit 0.92, verify 0.58; anything else weighs as read.
double actionWork(const std::string& action);

double workloadProjection(const ExecutionStep& step, int index);
agent::TokenUsage tokenProjection(const ExecutionStep& step, const routing::RouteDecision& decision,
                                  int index);
StageEstimate estimateStageCredits(const ExecutionStep& step, const routing::RouteDecision& decision,
                                   const config::Config& config, int index = 0,
                                   const std::vector<CalibrationSample>& samples = {});
// A step's row of the forecast: its route and estimate at its index.
PlannedStep plannedStep(const ExecutionStep& step, int index, const routing::RouteDecision& route,
                        const StageEstimate& estimate);
// Every step routed (routing::routeStage) and estimated at its index, in order.
std::vector<PlannedStep> planSteps(const std::vector<ExecutionStep>& steps, const config::Config& config,
                                   const std::vector<CalibrationSample>& samples);

struct ForecastTotals {
  double core = 0;
  double verifySpend = 0;
  double editSpend = 0;
  int highRiskSteps = 0;
  double repairProbability = 0;
  double repairExposure = 0;
  double expected = 0;
  double uncertainty = 0;
  double low = 0;
  double high = 0;
  double contingency = 0;
};
ForecastTotals forecastTotals(const std::vector<ExecutionStep>& steps,
                              const std::vector<PlannedStep>& planned, std::optional<double> scoutCredits,
                              const std::string& confidenceLabel);

CapacityFit capacityFit(const std::optional<capacity::UsageSnapshot>& usage, double highCredits);

CalibrationConfidence confidenceFromCalibration(const std::vector<PlannedStep>& planned);

// The summary of the totals, the calibration confidence and the scout's measured credits.
ForecastSummary forecastSummary(const ForecastTotals& totals, const CalibrationConfidence& confidence,
                                std::optional<double> scoutCredits);

// "Forecast {expected} credits ({low}-{high}) · {label} confidence" (two decimals, label lower case).
std::string forecastReadyMessage(const ForecastSummary& summary);

}  // namespace vantle::planning
