// The step loop: runs a run's execution plan from its next index to its end. For each step it routes
// the intelligence, prints the heading and route, runs turns on the run's one provider thread until
// the step completes, pauses or fails, and checkpoints the run after every completed step.
// Policy: a failed provider process never buys more intelligence (the run pauses instead); a task
// failure buys more reasoning effort first and a stronger model only when the model's efforts are
// used up, within maxEscalationsPerStage; a model the provider no longer offers is replaced from a
// freshly downloaded catalogue without counting as an escalation.
#pragma once
#include <optional>

#include "engine/context.h"

namespace vantle::engine {

// Runs the steps from ctx.nextIndex. Returns the paused outcome when a step pauses, nothing when
// every step completed; errors end the run by propagating.
std::optional<RunOutcome> runStepLoop(RunContext& ctx);

}  // namespace vantle::engine
