#include "engine/forecast_job.h"

#include "agent/provider_cli.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "capacity/reserve.h"
#include "engine/scout.h"
#include "records/ledger.h"
#include "records/run_state.h"

namespace vantle::engine {

namespace {

// The detail of a failed scout turn: its failure message, else the tail of stderr, else the exit.
std::string scoutFailureDetail(const agent::ProviderResult& turn) {
  if (turn.failureMessage && !text::trim(*turn.failureMessage).empty()) return *turn.failureMessage;
  if (!text::trim(turn.stderrText).empty()) return text::utf16Tail(turn.stderrText, 1000);
  return "exit " + std::to_string(turn.exitCode);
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

}  // namespace

planning::JobForecast forecastJob(const std::string& task, const std::string& cwd,
                                  const config::Config& config, const ForecastOptions& options) {
  // Workspace and plan.
  ScoutBrief brief;
  brief.cwd = cwd;
  brief.task = task;
  brief.repo = workspace::inspectRepo(cwd);
  brief.plan = planning::extractExplicitStagePlan(task, brief.repo);
  brief.scoutTask = planning::buildScoutTask(task, brief.plan);
  brief.objectiveMode = true;
  brief.objectiveKind = options.objectiveKind;
  brief.workspaceKind = options.workspaceKind;
  const auto& repo = brief.repo;

  // Capacity before anything is written.
  capacity::UsageSnapshot usageBefore =
      options.usageBefore ? *options.usageBefore : readUsage(config, options);
  auto reserve = capacity::capacityReserveStatus(usageBefore, config.handoffReservePercent,
                                                 config.handoffWarningPercent);
  if (usageBefore.available == false || reserve.shouldPause) refuseWithoutCapacity(usageBefore, reserve);

  // Routes.
  const auto initial = routing::routeTask(brief.scoutTask, repo, config);
  const auto scoutRoute = forecastScoutRoute(initial, config);

  // The run begins.
  planning::JobForecast f;
  f.runId = uuidV4();
  f.id = f.runId;
  f.task = task;
  f.cwd = cwd;
  f.provider = config.provider;
  f.objectiveKind = options.objectiveKind;
  f.workspaceKind = options.workspaceKind;
  f.repo = planning::ForecastRepo{repo.gitHead, repo.baselineFingerprint, repo.dirtyFiles};
  f.initial = initial;
  f.scoutRoute = scoutRoute;
  f.previousDecision = scoutRoute;
  f.explicitPlan = brief.plan;
  f.usageBefore = usageBefore;

  records::Ledger ledger(records::ledgerPath(cwd), f.runId);
  // A damaged ledger would fail the run later, after its turns were paid for: stop before the scout.
  ledger.read();
  ledger.add(runStartEntry(ScoutCaller::forecast, brief, config));

  // The scout turn, read-only, on a new thread, and its cost.
  const auto turn = agent::runProvider(config, scoutRequest(brief, scoutRoute, config));
  const auto scoutCredits = planning::estimateTurnCredits(scoutRoute, turn.usage, config);
  ledger.add(scoutRunEntry(ScoutCaller::forecast, config, scoutRoute, turn, scoutCredits));

  // The turn must have succeeded on a thread the execution can continue.
  if (turn.exitCode != 0) {
    std::string detail = scoutFailureDetail(turn);
    if (turn.failureKind == std::optional<std::string>(agent::failure_kind::AUTH))
      detail += " " + agent::cliSignInMessage(config.provider);
    throw Error("Forecast analysis failed: " + detail);
  }
  if (!turn.threadId || turn.threadId->empty())
    throw Error("Forecast scout returned no provider thread/session ID");
  f.threadId = *turn.threadId;
  f.threadUsage = turn.threadUsageTotal;
  f.threadCostUsd = turn.threadCostTotal;

  // The reply, with the user's plan applied, and its execution steps.
  auto plan = scoutPlan(ScoutCaller::forecast, turn.finalMessage, brief.plan, config);
  f.scout = std::move(plan.scout);
  f.executionStages = std::move(plan.steps);

  // Route and price every step; confidence, totals and range.
  const auto samples = planning::readCalibrationSamples(cwd, options.calibrationHome, config.provider);
  f.planned = planning::planSteps(f.executionStages, config, samples);
  auto confidence = planning::confidenceFromCalibration(f.planned);
  auto totals = planning::forecastTotals(f.executionStages, f.planned, scoutCredits, confidence.label);

  // The capacity fit, on a fresh reading when one can be had.
  capacity::UsageSnapshot usageAfter = readUsage(config, options);
  f.usage = usageAfter.error ? usageBefore : usageAfter;
  f.capacityFit = planning::capacityFit(f.usage, totals.high);

  // Assemble, save, announce.
  f.forecast = planning::forecastSummary(totals, confidence, scoutCredits);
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
                  {"message", planning::forecastReadyMessage(f.forecast)}});
  return f;
}

}  // namespace vantle::engine
