// The close of a run after its last execution step: the run's figures aggregated from its ledger
// entries (every invocation, the forecast's scout included), `run_complete`, calibration samples
// (failures ignored), the final "complete" state and the printed summary. The deliverable, the
// artifacts and the residual risk come from the steps completed in this invocation only.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "engine/context.h"

namespace vantle::engine {

// The figures of a run, computed from its ledger entries (pure; see completionFigures).
struct RunFigures {
  size_t turns = 0;
  size_t measuredTurns = 0;
  double measuredCredits = 0;                // the sum over measured turns
  std::optional<double> estimatedCredits;    // only when every turn is measured
  std::optional<double> solBaselineCredits;  // strong tier's same-token cost
  std::optional<double> estimatedSavingsPercent;
  std::optional<double> providerCostUsd;
  int64_t stagesCompleted = 0;
  int64_t executionStepsCompleted = 0;
  std::optional<std::string> baselineModel;
  Json creditByAction = nullptr;      // {scout, read, edit, verify} or null
  Json creditByQcCategory = nullptr;  // {evidenceCollection, ...} or null
  int64_t repairCycles = 0;
  int64_t retries = 0;
  Json retryCauses = Json::object();
  std::vector<std::string> tierTrace;
  std::vector<std::string> turnTrace;            // "{model}·{effort}"
  std::vector<std::string> modelSwitches;        // models, consecutive repeats removed
  std::vector<std::string> intelligenceChanges;  // turn trace, consecutive repeats removed
  std::vector<std::string> threadIds;            // distinct non-empty thread ids
};

// The ledger figures of one run. `entries` are the run's own entries; `scoutStageNames` the names
// of the scout's stages; the strong tier's model spec comes from `config`.
RunFigures completionFigures(const std::vector<Json>& entries,
                             const std::vector<std::string>& scoutStageNames, const config::Config& config);

// Closes the run (see the top of this header) and returns the completed outcome.
RunOutcome completeRun(RunContext& ctx);

}  // namespace vantle::engine
