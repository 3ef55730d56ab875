// Between-turn control of a run: the credit budget check after every provider turn, the
// capacity-reserve check before every provider turn, and the pauses that stop a run safely.
//
// Promises:
// - The budget check warns once per run (the ledger is consulted, so across invocations too) and
//   stops the run with VANTLE_BUDGET_EXHAUSTED once the run's estimated spend reaches the budget;
//   that stop appends `run_paused` but writes no hand-off and saves no state.
// - The capacity-reserve check reads usage only when the reserve is enabled, warns once per run and
//   pauses before a turn when the reserve (or exhaustion) is reached. Unknown capacity never pauses.
// - Every pause follows one procedure: build the pending state, write the hand-off, save the state
//   with the hand-off in its PauseRecord, append `run_paused`, print its lines, return the outcome.
//   A failed hand-off or state write raises the file system's error.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "engine/context.h"

namespace vantle::engine {

// After a turn's `run` entry: the budget warning (once per run) and the budget stop (throws
// vantle::Error "VANTLE_BUDGET_EXHAUSTED: ...").
void checkBudget(RunContext& ctx, const std::string& stage);

// Before a turn: the capacity warning (once per run) and, when the reserve is reached, the pause.
// `stage` defaults to "current work" and `phase` to "execution" at the callers' side.
std::optional<RunOutcome> checkCapacityReserve(RunContext& ctx, const std::string& stage,
                                               const std::optional<std::string>& executionStep,
                                               int64_t nextIndex, const std::string& phase);

// A scout turn failed with "usage_limit" or "auth".
RunOutcome pauseScoutProviderBlock(RunContext& ctx, const agent::ProviderResult& turn);
// A step turn failed with "usage_limit" or "auth"; `decision` is the step's current decision,
// `requestedThreadId` the thread the turn asked for.
RunOutcome pauseProviderBlock(RunContext& ctx, const std::string& productStage, const std::string& stepName,
                              int64_t index, const agent::ProviderResult& turn,
                              const routing::RouteDecision& decision,
                              const std::optional<std::string>& requestedThreadId);
// A step turn's process failed; `reason` is the failure kind or "provider_process_failure".
RunOutcome pauseProviderFailure(RunContext& ctx, const std::string& productStage, const std::string& stepName,
                                int64_t index, const agent::ProviderResult& turn, const std::string& reason);
// The agent reported the step blocked by permissions or its environment.
RunOutcome pauseStepBlocker(RunContext& ctx, const std::string& productStage, const std::string& stepName,
                            int64_t index, const agent::StageReport& reply);
// The evidence retry budget of a verify step ran out.
RunOutcome pauseVerification(RunContext& ctx, const std::string& productStage, const std::string& stepName,
                             int64_t index, const std::string& reason, const std::string& message);

// A stop request (Ctrl-C, SIGTERM or SIGHUP, a stop of the dashboard job, the dashboard's own end)
// arrived before or during a turn: the run pauses with reason `user_stop` at the step it was on (the
// scout, in phase "scout", before a fresh run has a plan). The turn cut short keeps its `run` entry.
RunOutcome pauseUserStop(RunContext& ctx, const std::string& productStage,
                         const std::optional<std::string>& stepName, int64_t index, const std::string& phase);
// True once a stop request is under way.
bool stopRequested();

// "Continue later: vantle-ai resume --cwd \"{cwd}\" --run-id {runId}"
std::string continueLine(const std::string& cwd, const std::string& runId);

}  // namespace vantle::engine
