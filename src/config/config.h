// The resolved configuration. `loadConfig` builds a Config anew on every call from the caller's
// overrides, the environment and <user dir>/settings.json (in that order of precedence), loads the
// model catalogue and resolves the provider's four tiers; nothing is cached.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "catalog/catalog.h"
#include "settings/orders.h"
#include "settings/settings.h"

namespace vantle::config {

struct Config {
  std::string mode = "balanced";  // "economy", "balanced" or "quality"
  std::string provider = "codex";
  catalog::CatalogProvider providerSpec;
  std::string providerBinary;
  std::string codexBinary;
  std::string claudeBinary;
  catalog::TierModels models;
  catalog::ModelCatalog catalog;
  std::string catalogSource;  // "cache" or "bundled"
  catalog::CatalogMeta catalogMeta = Json::object();
  std::optional<std::string> catalogUrl;
  bool autoCatalogUpdates = true;
  int maxEscalationsPerStage = 3;
  int maxStages = 24;
  int maxVerificationRepairCycles = 2;
  int maxEvidenceRetriesSameIntelligence = 1;
  int maxEvidenceRetryTurns = 2;
  int maxDiagnosticEvidenceRetryTurns = 1;
  int maxEvidenceEffortEscalations = 1;
  std::optional<double> budgetCredits;  // nullopt: no budget
  double budgetWarnPercent = 75;
  double handoffReservePercent = 5;
  double handoffWarningPercent = 10;
  bool handoffReserveEnabled = true;
  bool objectiveMode = false;
  bool persistCalibration = false;
  std::optional<std::string> objectiveKind;
  std::optional<std::string> workspaceKind;
  std::string sandbox = "workspace-write";
  std::string approvalPolicy = "never";
  bool skipGitRepoCheck = false;
  bool dryRun = false;
  // TRELVO_TURN_IDLE_MINUTES: a provider turn whose CLI prints nothing for this long is stopped;
  // 0 turns the watchdog off.
  double turnIdleMinutes = 20;
  // Override fields the record does not list, kept in the order they were given.
  Json extra = Json::object();
};

// What a caller may override; every member is optional (nullopt: not given). `mode` and
// `provider` steer the resolution; `providerBinary`, `codexBinary` and `claudeBinary` steer the
// binary; all others replace the resolved field. `extra` holds fields Config does not list.
struct ConfigOverrides {
  std::optional<std::string> mode;
  std::optional<std::string> provider;
  std::optional<std::string> providerBinary;
  std::optional<std::string> codexBinary;
  std::optional<std::string> claudeBinary;
  std::optional<catalog::ModelCatalog> catalog;
  std::optional<std::string> catalogSource;
  std::optional<catalog::CatalogMeta> catalogMeta;
  std::optional<std::string> catalogUrl;
  std::optional<bool> autoCatalogUpdates;
  std::optional<int> maxEscalationsPerStage;
  std::optional<int> maxStages;
  std::optional<int> maxVerificationRepairCycles;
  std::optional<int> maxEvidenceRetriesSameIntelligence;
  std::optional<int> maxEvidenceRetryTurns;
  std::optional<int> maxDiagnosticEvidenceRetryTurns;
  std::optional<int> maxEvidenceEffortEscalations;
  std::optional<double> budgetCredits;
  std::optional<double> budgetWarnPercent;
  std::optional<double> handoffReservePercent;
  std::optional<double> handoffWarningPercent;
  std::optional<bool> handoffReserveEnabled;
  std::optional<bool> objectiveMode;
  std::optional<bool> persistCalibration;
  std::optional<std::string> objectiveKind;
  std::optional<std::string> workspaceKind;
  std::optional<std::string> sandbox;
  std::optional<std::string> approvalPolicy;
  std::optional<bool> skipGitRepoCheck;
  std::optional<bool> dryRun;
  Json extra = Json::object();

  // From a JSON object (dashboard, `extra` maps): known names go to their member (null counts
  // as not given; a value of the wrong type throws vantle::Error), `providerSpec` and `models`
  // are ignored (always resolved), anything else goes to `extra`.
  static ConfigOverrides fromJson(const Json& overrides);
  // Copies every given member of `later` over this one (later wins), extra fields merged.
  ConfigOverrides& merge(const ConfigOverrides& later);
};

void to_json(Json& j, const Config& v);
void from_json(const Json& j, Config& v);

// Throws "Unknown provider '{provider}'. Available: {ids}" and the catalogue's own failures.
Config loadConfig(const ConfigOverrides& overrides = {});
Config loadConfig(const Json& overrides);

// The effort list of a TRELVO_EFFORTS_* text: comma separated, trimmed, lower-cased, members of
// EFFORT_ORDER only, first occurrence kept; empty or absent gives low, medium, high.
std::vector<std::string> effortList(const std::optional<std::string>& text);

}  // namespace vantle::config
