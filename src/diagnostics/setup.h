// First-time setup: detect the coding-agent CLIs, choose and save the default provider and mode,
// turn automatic catalogue updates on, refresh the catalogue and finish with the doctor's report.
// It fails before writing anything when no CLI is installed or the chosen provider is unknown or
// missing; a catalogue refresh failure or a failing doctor check never fails it.
#pragma once
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "diagnostics/doctor.h"

namespace vantle::diagnostics {

struct SetupResult {
  config::Settings settings;
  std::vector<ProviderDetection> providers;
};

SetupResult setupTrelvo(const std::optional<std::string>& provider = std::nullopt,
                        const std::string& mode = "balanced",
                        const std::optional<std::string>& catalogUrl = std::nullopt, bool refresh = true,
                        std::ostream* out = nullptr);

}  // namespace vantle::diagnostics
