// The step loop: runs a run's execution plan from its next index to its end. For each step it routes
// the intelligence, prints the heading and route, runs turns on the run's one provider thread until
// the step completes, pauses or fails, and checkpoints the run after every completed step.
// Policy: a failed provider process never buys more intelligence (the run pauses instead); a task
// failure buys more reasoning effort first and a stronger model only when the model's efforts are
// used up, within maxEscalationsPerStage; a model the provider no longer offers is replaced from a
// freshly downloaded catalogue without counting as an escalation.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "engine/context.h"

namespace vantle::engine {

// Runs the steps from ctx.nextIndex. Returns the paused outcome when a step pauses, nothing when
// every step completed; errors end the run by propagating.
std::optional<RunOutcome> runStepLoop(RunContext& ctx);

// A verify step that is not an internal verification step and is followed later by an edit step.
bool isDiagnosticVerification(const std::vector<planning::ExecutionStep>& steps, size_t index);

// The route is lower than the previous one: an earlier tier, or the same model at an earlier effort.
bool isLowerIntelligence(const routing::RouteDecision& route,
                         const std::optional<routing::RouteDecision>& previous);

// "  ↳ Verify {product}", "[Product {k}/{n}] {name}" or "[{i + 1}/{count}] {name}".
std::string stepHeading(const RunContext& ctx, size_t index);

}  // namespace vantle::engine
