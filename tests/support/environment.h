// The environment the configuration reads. A test that loads the configuration starts from the
// built-in defaults whatever the shell that runs it holds: it clears these first, then sets what it
// needs.
#pragma once
#include <cstdlib>
#include <string>

namespace vantle::testing {

// Every variable loadConfig, the catalogue and the user folder read.
inline constexpr const char* CONFIG_VARIABLES[] = {"TRELVO_HOME",
                                                   "TRELVO_MODE",
                                                   "TRELVO_PROVIDER",
                                                   "TRELVO_MODEL_CHEAP",
                                                   "TRELVO_MODEL_ROUTINE",
                                                   "TRELVO_MODEL_STRONG",
                                                   "TRELVO_MODEL_MAX",
                                                   "TRELVO_EFFORTS_LUNA",
                                                   "TRELVO_EFFORTS_SOL",
                                                   "TRELVO_EFFORTS_ASTRA",
                                                   "TRELVO_CODEX_BIN",
                                                   "TRELVO_CLAUDE_BIN",
                                                   "TRELVO_CATALOG_URL",
                                                   "TRELVO_MAX_ESCALATIONS",
                                                   "VANTLE_MAX_STAGES",
                                                   "TRELVO_MAX_STAGES",
                                                   "TRELVO_MAX_VERIFY_REPAIRS",
                                                   "TRELVO_MAX_EVIDENCE_RETRIES",
                                                   "TRELVO_MAX_EVIDENCE_RETRY_TURNS",
                                                   "TRELVO_MAX_DIAGNOSTIC_EVIDENCE_RETRY_TURNS",
                                                   "TRELVO_MAX_EVIDENCE_EFFORT_ESCALATIONS",
                                                   "VANTLE_BUDGET_CREDITS",
                                                   "VANTLE_BUDGET_WARN_PERCENT",
                                                   "VANTLE_HANDOFF_RESERVE_PERCENT",
                                                   "VANTLE_HANDOFF_WARNING_PERCENT",
                                                   "VANTLE_HANDOFF_RESERVE",
                                                   "VANTLE_OBJECTIVE_MODE",
                                                   "VANTLE_OBJECTIVE_KIND",
                                                   "VANTLE_WORKSPACE_KIND",
                                                   "TRELVO_TURN_IDLE_MINUTES",
                                                   "TRELVO_DISABLE_CATALOG_NETWORK"};

inline void clearConfigEnvironment() {
  for (const char* name : CONFIG_VARIABLES) ::unsetenv(name);
}

// A cleared environment with a private per-user folder and no catalogue downloads.
inline void isolateConfigEnvironment(const std::string& userFolder) {
  clearConfigEnvironment();
  ::setenv("TRELVO_HOME", userFolder.c_str(), 1);
  ::setenv("TRELVO_DISABLE_CATALOG_NETWORK", "1", 1);
}

}  // namespace vantle::testing
