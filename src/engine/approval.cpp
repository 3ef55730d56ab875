#include "engine/approval.h"

#include <algorithm>

#include "base/error.h"
#include "capacity/reserve.h"
#include "engine/run.h"
#include "records/entries.h"
#include "records/handoff.h"
#include "records/ledger.h"
#include "records/run_state.h"

namespace vantle::engine {

namespace {

constexpr int64_t RECOVERY_USAGE_TIMEOUT_MS = 3500;
constexpr int64_t GATE_USAGE_TIMEOUT_MS = 4500;

std::optional<std::string> savedKind(const records::RunState& state, const char* key) {
  return json::optString(state, key);
}

// The configuration of an approved or resumed run: the saved provider (with its own configuration
// when the caller can load it, else only its name), mode "balanced", the saved objective and
// workspace kinds, and objective mode as given by the caller.
config::Config configForState(const records::RunState& state, const config::Config& config,
                              bool objectiveMode, const EntryOptions& options) {
  const std::string provider = records::provider(state);
  const bool other = !provider.empty() && provider != config.provider;
  config::Config copy = other && options.configForProvider ? options.configForProvider(provider) : config;
  if (!provider.empty()) copy.provider = provider;
  copy.mode = "balanced";
  copy.objectiveMode = objectiveMode;
  copy.objectiveKind = savedKind(state, "objectiveKind");
  copy.workspaceKind = savedKind(state, "workspaceKind");
  return copy;
}

RunOptions runOptions(const EntryOptions& options) {
  RunOptions run;
  run.usageReader = options.usageReader ? options.usageReader : defaultUsageReader();
  return run;
}

// The run to resume: the named one, else the newest paused state, else the newest running one that
// no other process drives (a running state whose driver is alive was not interrupted).
records::RunState pickRun(const std::string& cwd, const std::optional<std::string>& runId) {
  if (runId && !runId->empty()) return records::loadRunState(cwd, *runId);
  const auto states = records::listRunStates(cwd);
  std::optional<records::RunState> live;
  for (const char* wanted : {records::RunStatus::PAUSED, records::RunStatus::RUNNING}) {
    for (const auto& s : states) {
      if (records::status(s) != wanted) continue;
      if (!records::isRunLocked(cwd, records::runId(s))) return s;
      if (!live) live = s;
    }
  }
  if (live) return *live;  // taking its lock fails with the message that names the other process
  throw Error("No paused or interrupted Vantle job found in this workspace.");
}

// Takes the run's lock and reads its state again: what another process saved before it let go of
// the run is what this one continues from.
records::RunState lockAndReload(const std::string& cwd, const std::string& runId, records::RunLock& lock) {
  lock = records::lockRun(cwd, runId);
  return records::loadRunState(cwd, runId);
}

const Json* executionStepAt(const records::RunState& state, int64_t index) {
  auto it = state.find("executionStages");
  if (it == state.end() || !it->is_array() || index < 0 || static_cast<size_t>(index) >= it->size())
    return nullptr;
  const Json& step = (*it)[static_cast<size_t>(index)];
  return step.is_object() ? &step : nullptr;
}

std::string productNameOfStep(const Json& step) {
  std::string product = json::getString(step, "productStageName");
  return product.empty() ? json::getString(step, "name") : product;
}

// A process killed between a step's `stage_complete` entry and the checkpoint that follows it leaves
// a state one step behind its ledger. Those completions are folded back into the state, so that the
// resumed run never repeats a step whose work is already done.
void foldLedgerCompletions(const std::vector<Json>& entries, records::RunState& state) {
  const auto saved = records::updatedAt(state);
  if (!saved) return;
  int64_t next = records::nextIndex(state);
  Json results =
      state.contains("results") && state.at("results").is_array() ? state.at("results") : Json::array();
  Json completed = state.contains("completedProductStages") && state.at("completedProductStages").is_array()
                       ? state.at("completedProductStages")
                       : Json::array();
  bool changed = false;
  for (const auto& e : entries) {
    if (records::entryKind(json::LineEntry(e)) != "stage_complete") continue;
    if (json::getString(e, "at") < *saved) continue;
    auto index = json::optNumber(e, "executionStep");
    const Json* step = executionStepAt(state, next);
    if (!index || json::toWhole(*index, -1) != next || !step) continue;
    if (json::getString(*step, "name") != json::getString(e, "stage")) continue;
    const std::string product = productNameOfStep(*step);
    results.push_back(records::PersistedStepResult{json::getString(e, "stage"), product,
                                                   json::getString(e, "message"), "completed"});
    const Json* following = executionStepAt(state, next + 1);
    if ((!following || productNameOfStep(*following) != product) &&
        std::find(completed.begin(), completed.end(), Json(product)) == completed.end())
      completed.push_back(product);
    ++next;
    changed = true;
  }
  if (!changed) return;
  state["nextIndex"] = next;
  state["results"] = std::move(results);
  state["completedProductStages"] = std::move(completed);
}

// True when the ledger already holds the run's `run_complete`: a process killed between that entry
// and its final save leaves a state that still says "running".
bool ledgerSaysComplete(const std::vector<Json>& entries) {
  for (const auto& e : entries)
    if (records::entryKind(json::LineEntry(e)) == "run_complete") return true;
  return false;
}

// The run's entries, read once for both checks of a recovery; none when the ledger cannot be read
// (the run's own reads fail later with its error).
std::vector<Json> recoveryEntries(const records::Ledger& ledger) {
  try {
    return ledger.readCurrent();
  } catch (const std::exception&) {
    return {};
  }
}

// A state still marked "running" was left by a process that no longer drives it: pause it as an
// interrupted run with a fresh hand-off (no ledger entry). A run whose completion the ledger already
// records is saved as complete instead, and is not run again.
records::RunState recoverInterrupted(const std::string& cwd, records::RunState state,
                                     const config::Config& config, const UsageReader& reader,
                                     const records::Ledger& ledger) {
  const std::vector<Json> entries = recoveryEntries(ledger);
  if (ledgerSaysComplete(entries)) {
    state["status"] = records::RunStatus::COMPLETE;
    state["phase"] = "complete";
    state.erase("pause");
    if (auto it = state.find("executionStages"); it != state.end() && it->is_array())
      state["nextIndex"] = it->size();
    return records::saveRunState(cwd, state);
  }
  foldLedgerCompletions(entries, state);
  const capacity::UsageSnapshot usage = reader(config, RECOVERY_USAGE_TIMEOUT_MS);
  const records::PausePosition position = records::pausePosition(state);
  records::PauseRecord pause;
  pause.reason = "interrupted_run";
  pause.stage = position.stage;
  pause.executionStep = position.executionStep;
  pause.message = "Recovered an interrupted Vantle run from a prior process failure.";
  pause.usage = Json(usage);

  state["status"] = records::RunStatus::PAUSED;
  state["pause"] = pause;
  records::HandoffOptions handoffOptions;
  handoffOptions.reason = "interrupted_run";
  handoffOptions.usage = usage;
  pause.handoff = Json(records::writeHandoff(cwd, state, handoffOptions));
  state["pause"] = pause;
  return records::saveRunState(cwd, state);
}

bool isCapacityPause(const std::optional<records::PauseRecord>& pause) {
  return pause && (pause->reason == "usage_limit" || pause->reason == "handoff_reserve");
}

bool hasScout(const records::RunState& state) {
  auto it = state.find("scout");
  return it != state.end() && !it->is_null();
}

}  // namespace

RunOutcome executeForecastRun(const std::string& cwd, const std::string& runId, const config::Config& config,
                              const EntryOptions& options) {
  records::loadRunState(cwd, runId);  // an unknown id fails before any lock file is made
  records::RunLock lock;
  records::RunState state = lockAndReload(cwd, runId, lock);
  const std::string status = records::status(state);
  if (status != records::RunStatus::AWAITING_APPROVAL)
    throw Error("Run " + runId + " is " + status + "; expected awaiting_approval.");
  RunOptions run = runOptions(options);
  run.planState = state;
  return runTrelvo(records::task(state), cwd, configForState(state, config, true, options), run);
}

RunOutcome resumeTrelvo(const std::string& cwd, const std::optional<std::string>& runId,
                        const config::Config& config, const EntryOptions& options) {
  const records::RunState picked = pickRun(cwd, runId);
  const std::string id = runId && !runId->empty() ? *runId : records::runId(picked);
  records::RunLock lock;
  records::RunState state = lockAndReload(cwd, id, lock);
  // A legacy run (objective mode off) stays one: its steps and prompts were made without it.
  const config::Config resumed =
      configForState(state, config, json::getBool(state, "objectiveMode", true), options);
  RunOptions run = runOptions(options);

  if (records::status(state) == records::RunStatus::RUNNING) {
    // The run goes on with this ledger, which then reads on from where the recovery stopped.
    run.ledger.emplace(records::ledgerPath(cwd), records::runId(state));
    state = recoverInterrupted(cwd, state, resumed, run.usageReader, *run.ledger);
  }

  const std::string status = records::status(state);
  if (status != records::RunStatus::PAUSED)
    throw Error(
        "Run " + id + " is " + status +
        "; only paused jobs can continue. Pass an explicit --run-id to recover an interrupted running "
        "state.");

  const auto pause = records::pause(state);
  if (isCapacityPause(pause)) {
    capacity::UsageSnapshot usage = run.usageReader(resumed, GATE_USAGE_TIMEOUT_MS);
    capacity::ReserveStatus reserve =
        capacity::capacityReserveStatus(usage, resumed.handoffReservePercent, resumed.handoffWarningPercent);
    if (reserve.shouldPause) {
      RunOutcome waiting;
      waiting.kind = RunOutcome::Kind::WaitingCapacity;
      waiting.runId = id;
      waiting.state = state;
      waiting.usage = std::move(usage);
      waiting.reserve = std::move(reserve);
      return waiting;
    }
  }

  if (records::phase(state).value_or("") == "scout" && !hasScout(state)) {
    run.runId = id;
    return runTrelvo(
        records::task(state), cwd,
        configForState(state, config, json::getBool(state, "objectiveMode", config.objectiveMode), options),
        run);
  }
  run.planState = state;
  return runTrelvo(records::task(state), cwd, resumed, run);
}

}  // namespace vantle::engine
