// Diagnostics: which coding-agent CLIs are installed, the doctor's local health checks with the
// capability map, and the live model probes (one tiny read-only turn per distinct model and effort).
// Detection and the doctor never throw for a missing, crashing or silent CLI: those count as not
// installed / a failed check. External queries are bounded by VERSION_QUERY_TIMEOUT_MS so that a
// hanging CLI cannot hang the doctor.
#pragma once
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "catalog/catalog.h"

namespace vantle::config {
struct Config;
}

namespace vantle::diagnostics {

inline constexpr int64_t VERSION_QUERY_TIMEOUT_MS = 30000;
inline constexpr size_t PROBE_DETAIL_LIMIT = 420;

struct ProviderDetection {
  std::string id;
  std::string label;   // the provider's label, else its id
  std::string status;  // the provider's status, else "unknown"
  std::string binary;  // the executable queried
  bool installed = false;
  std::optional<std::string> version;  // trimmed answer of `--version`; null when the query failed
};
void to_json(Json& j, const ProviderDetection& d);

struct DoctorCheck {
  std::string name;
  bool ok = false;
  std::string detail;
};
void to_json(Json& j, const DoctorCheck& c);

// The provider's CLI `binary`, found and started as every provider CLI is (agent/provider_cli.h),
// run with `--version` and no input: its trimmed stdout, or nullopt when it cannot start, fails or
// does not end within the time-out.
std::optional<std::string> versionQuery(std::string_view provider, const std::string& binary);

// One detection per catalogue provider, in catalogue order. The executable is the provider's
// `binary` (else its id); TRELVO_CODEX_BIN / TRELVO_CLAUDE_BIN name it for codex / claude.
std::vector<ProviderDetection> detectProviders(const catalog::ModelCatalog& catalog);

// The four checks, in order: runtime, provider CLI, sign-in, working folder.
std::vector<DoctorCheck> doctorChecks(const config::Config& config);

// Prints the doctor report to `out` (stdout when null); true when every check passed. The checks
// are also handed to `checks` when given.
bool doctor(const config::Config& config, std::ostream* out = nullptr,
            std::vector<DoctorCheck>* checks = nullptr);

// Whether the configured provider's CLI can serve a turn, as far as can be learnt without one:
// `problem` "missing" (it cannot be started), "signed_out" (the Codex CLI's `login status` fails),
// or empty when ready; `message` says what to do.
struct ProviderReadiness {
  std::string provider;
  std::string label;  // the catalogue-independent CLI name ("OpenAI Codex")
  bool ready = false;
  std::string problem;
  std::string message;
  std::string path;         // where the CLI was found
  std::string nodeVersion;  // the Node.js that runs it, when it is a Node.js script
};
void to_json(Json& j, const ProviderReadiness& r);
ProviderReadiness providerReadiness(const config::Config& config);

struct ModelProbe {
  std::string tier;
  std::string model;
  std::string effort;
};
// cheap with its first effort; routine, strong and max with "medium" when supported, else their first.
std::vector<ModelProbe> probeList(const config::Config& config);

// The detail shown for a failed probe: the failure message, else the standard error without the
// CLI's stdin notice, else "{label} exited {code}"; white space collapsed, at most the last 420
// UTF-16 units.
std::string probeFailureDetail(const std::optional<std::string>& failureMessage,
                               const std::string& stderrText, const std::string& label, int exitCode);

// Runs the live probes in `cwd` (the current folder when empty), printing one line each; true when
// every probe that ran was good. A usage-limit or authentication failure stops the remaining probes.
bool probeModels(const config::Config& config, const std::string& cwd = "", std::ostream* out = nullptr);

}  // namespace vantle::diagnostics
