// runTrelvo, the one run loop of the system. A job enters fresh (no saved plan: a scout turn plans
// it first), approved (the saved forecast state, whose scout already ran) or resumed (a paused
// state). It sets the run up, runs the scout loop of a fresh run or continues the saved plan, prints
// the plan line, runs the step loop from `nextIndex` and closes the run with the completion summary.
// Promises: strictly sequential (one provider turn at a time); a fresh run saves no state before
// its scout succeeded unless it pauses; every ending by error leaves the last saved state and every
// ledger entry appended so far.
#pragma once
#include <optional>
#include <string>

#include "engine/context.h"

namespace vantle::engine {

struct RunOptions {
  std::optional<records::RunState> planState;  // a saved state to continue
  std::optional<std::string> runId;            // the id of a fresh run
  UsageReader usageReader;                     // defaultUsageReader() when empty
  std::optional<records::Ledger> ledger;       // the run's ledger as the entry point already read it
};

// The error of a stop request that came before the run changed anything.
inline constexpr const char* STOPPED_BEFORE_START =
    "Stopped by the user before the run went on; nothing was changed.";

RunOutcome runTrelvo(const std::string& task, const std::string& cwd, const config::Config& config,
                     const RunOptions& options = {});

}  // namespace vantle::engine
