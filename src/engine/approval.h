// The two entry points that continue a saved run: approval of a forecast (executeForecastRun) and
// resume of a paused or interrupted run (resumeTrelvo). Both return runTrelvo's outcome or, for a
// resume whose capacity pause still holds, the waiting outcome (nothing written). They fail by
// raising vantle::Error with the user-facing text.
//
// A resume of a state still marked "running" takes it as left by a dead process: it is recovered as
// paused with reason "interrupted_run" (hand-off written, no ledger entry) and then continued.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "config/config.h"
#include "engine/context.h"

namespace vantle::engine {

struct EntryOptions {
  UsageReader usageReader;  // defaultUsageReader() when empty
  // Loads the configuration of another provider. When set, a run saved for a provider other than
  // the given configuration's runs with that provider's own configuration (its binary and models);
  // when empty, only the provider name is replaced.
  std::function<config::Config(const std::string& provider)> configForProvider;
};

RunOutcome executeForecastRun(const std::string& cwd, const std::string& runId, const config::Config& config,
                              const EntryOptions& options = {});
RunOutcome resumeTrelvo(const std::string& cwd, const std::optional<std::string>& runId,
                        const config::Config& config, const EntryOptions& options = {});

}  // namespace vantle::engine
