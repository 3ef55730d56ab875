// Temporary declarations of the budget, capacity and pause operations until their header lands.
#pragma once
#include <optional>
#include <string>

#include "engine/context.h"

namespace vantle::engine {

// runScoutLoop calls this only after the turn's `run` entry is added and a stop request was
// checked, so a stopped turn pauses instead of stopping on budget; its throw ends runTrelvo.
void checkBudget(RunContext& ctx, const std::string& stage);
// An empty result means the turn may start; the scout loop passes stage "Forecast/scout", step
// "Scout", index 0 and phase "scout", and returns any outcome unchanged.
std::optional<RunOutcome> checkCapacityReserve(RunContext& ctx, const std::string& stage,
                                               const std::optional<std::string>& executionStep,
                                               int64_t nextIndex, const std::string& phase);
// Used when a scout turn exits non-zero and isGlobalProviderBlocker accepts its failure kind.
RunOutcome pauseScoutProviderBlock(RunContext& ctx, const agent::ProviderResult& turn);
RunOutcome pauseProviderBlock(RunContext& ctx, const std::string& productStage, const std::string& stepName,
                              int64_t index, const agent::ProviderResult& turn,
                              const routing::RouteDecision& decision,
                              const std::optional<std::string>& requestedThreadId);
RunOutcome pauseProviderFailure(RunContext& ctx, const std::string& productStage, const std::string& stepName,
                                int64_t index, const agent::ProviderResult& turn, const std::string& reason);
RunOutcome pauseStepBlocker(RunContext& ctx, const std::string& productStage, const std::string& stepName,
                            int64_t index, const agent::StageReport& reply);
RunOutcome pauseVerification(RunContext& ctx, const std::string& productStage, const std::string& stepName,
                             int64_t index, const std::string& reason, const std::string& message);
// runTrelvo reaches this only after runStepLoop returned no pause.
RunOutcome completeRun(RunContext& ctx);

}  // namespace vantle::engine
