// forecastJob: the job forecast as a run of its own. One read-only scout turn (engine/scout.h)
// analyses the objective, the reply becomes the job's execution steps, and planning prices them
// (planning/forecast.h); the result is saved as the run's first state, awaiting approval, whose
// approval continues the scout's provider thread.
//
// Promises:
// - Before the scout, a reading that says capacity is unavailable or at the hand-off reserve stops
//   the forecast with a PayloadError ("CAPACITY_EXHAUSTED" / "HANDOFF_RESERVE", payload {usage,
//   reserve}); nothing has been written then.
// - From the run id on, the project ledger gets `run_start`, then `run` once the scout returned,
//   then `forecast_ready` after the run state (status "awaiting_approval") was saved. A failure in
//   between leaves the entries appended so far and no run state.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "capacity/usage.h"
#include "config/config.h"
#include "planning/forecast.h"

namespace vantle::engine {

// Time-out of each usage reading of a forecast.
inline constexpr int64_t FORECAST_USAGE_TIMEOUT_MS = 4500;

struct ForecastOptions {
  std::optional<std::string> objectiveKind;
  std::optional<std::string> workspaceKind;
  // A reading the caller already took; the forecast then does not read before the scout.
  std::optional<capacity::UsageSnapshot> usageBefore;
  // Reads usage with a time-out (ms); readProviderUsage of the configuration when empty.
  std::function<capacity::UsageSnapshot(int64_t timeoutMs)> usageReader;
  // The home folder holding the calibration file; the user's home when empty.
  std::string calibrationHome;
};

planning::JobForecast forecastJob(const std::string& task, const std::string& cwd,
                                  const config::Config& config, const ForecastOptions& options = {});

}  // namespace vantle::engine
