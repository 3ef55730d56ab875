// The scout turn: one read-only provider turn on a new thread that analyses the objective, and whose
// reply becomes the job's plan. Two callers run it. The forecast runs it once before approval and
// fails when it fails; a fresh run without a forecast runs it in its scout loop, which checks
// capacity, pauses on provider blockers and substitutes a model the provider no longer offers. Both
// build the same request and the same `run_start` and `run` ledger entries here and turn the reply
// into the plan the same way (parse, validate, explicit plan, execution steps). What differs between
// them differs on purpose and is named here side by side: the route rule, the ledger phase and
// message, the label of a reply that does not parse, and the `run` entry's thread members.
//
// Promises: nothing here runs a turn or writes a file; the callers append the entries and save the
// state. A reply becomes a plan only through parseJson and validateScout.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "agent/provider.h"
#include "base/json.h"
#include "config/config.h"
#include "planning/stages.h"
#include "routing/router.h"
#include "workspace/repo.h"

namespace vantle::engine {

// Who runs the scout.
enum class ScoutCaller { forecast, run };

// ---- the two route rules ----------------------------------------------------------------------------

// The forecast's scout: the initial route at the lower of its tier and "routine", on that tier's
// model, at effort "medium" when the model supports it (else its first effort); needs, dimensions
// and reasons carry over unchanged. The forecast is asked for before any spending is approved, so it
// is held at routine cost whatever the mode.
routing::RouteDecision forecastScoutRoute(const routing::RouteDecision& initial,
                                          const config::Config& config);

// A fresh run's scout: the initial route capped at the mode's ceiling tier ("strong" quality,
// "routine" balanced, "cheap" otherwise) and its effort capped at "medium" (else the first supported
// effort at or below it, else the first supported), with the reasons "scout model capped at
// {ceiling}" and "scout effort capped at medium" appended. The user chose to run, so the mode sets
// how much the planning turn may cost.
routing::RouteDecision runScoutRoute(const routing::RouteDecision& initial, const config::Config& config);

// ---- the turn ---------------------------------------------------------------------------------------

// What the scout is told and where it runs.
struct ScoutBrief {
  std::string cwd;
  std::string task;       // the objective as given
  std::string scoutTask;  // the objective with the explicit plan folded in (planning::buildScoutTask)
  workspace::RepoSummary repo;
  std::optional<planning::ExplicitStagePlan> plan;
  bool objectiveMode = false;
  std::optional<std::string> objectiveKind;
  std::optional<std::string> workspaceKind;
};

// The run's first ledger entry (records::RunStartEntry): the objective, provider, folder, objective
// mode and kinds and the Git baseline; the forecast's has `status` "forecasting".
Json runStartEntry(ScoutCaller caller, const ScoutBrief& brief, const config::Config& config);

// The scout's request: the scout prompt (explicit headings, objective mode and kind), the route's
// model and effort, sandbox "read-only", the configuration's approval policy and Git check, the
// scout reply schema, and no thread (the provider starts a new one).
agent::ProviderRequest scoutRequest(const ScoutBrief& brief, const routing::RouteDecision& route,
                                    const config::Config& config);

// The scout turn's `run` entry (records::RunEntry of origin forecastScout / runScout): stage "scout",
// phase "forecast" / "scout", message "Forecast scout, exit {code}" / "Scout attempt 1, exit {code}"
// (the scout is never escalated), and no requested thread (the turn starts a new one).
Json scoutRunEntry(ScoutCaller caller, const config::Config& config, const routing::RouteDecision& route,
                   const agent::ProviderResult& turn, const std::optional<double>& credits);

// ---- the plan ---------------------------------------------------------------------------------------

struct ScoutPlan {
  Json scout;                                  // the validated reply with the explicit plan applied
  std::vector<planning::ExecutionStep> steps;  // the execution steps
};

// The reply as the job's plan: parsed as JSON under the label "Forecast scout" / "Scout", validated
// with at most the larger of maxStages and the explicit stage count, the explicit plan applied; the
// execution steps are its stages with internal verification steps (and the plan's shared context)
// when there is an explicit plan or objective mode is on, else its stages themselves. Throws the
// parser's or validator's Error.
ScoutPlan scoutPlan(ScoutCaller caller, const std::string& finalMessage,
                    const std::optional<planning::ExplicitStagePlan>& plan, const config::Config& config);

}  // namespace vantle::engine
