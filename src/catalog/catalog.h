// The model catalogue: which providers exist, which model serves each capability tier, which
// efforts a model accepts and what it costs. The shipped catalog/models.json must be valid; a
// cache (<user dir>/catalog.json) replaces it when valid, and catalog-meta.json records the last
// remote check. Nothing is held in memory: every load reads the files again, so a refresh by any
// process is seen by the next load of every process. Files are written whole (last writer wins).
// A refresh never throws for network, HTTP, parse or validation failures and waits at most
// CATALOG_REFRESH_TIMEOUT_MS for the whole exchange.
#pragma once
#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "settings/orders.h"

namespace vantle::catalog {

inline constexpr std::string_view DEFAULT_CATALOG_URL = "https://vantle.dev/catalog/models.json";
inline constexpr int64_t CATALOG_REFRESH_MS = 24LL * 60 * 60 * 1000;
inline constexpr int64_t CATALOG_REFRESH_TIMEOUT_MS = 1800;

// <shipped data dir>/catalog/models.json
std::string bundledCatalogPath();
// <user dir>/catalog.json
std::string cachedCatalogPath();
// <user dir>/catalog-meta.json
std::string catalogMetaPath();

// Credit rates per million tokens; a rate the document lacks reads 0.
struct CreditRates {
  double input = 0;
  double cached = 0;
  double output = 0;
};

// One model of a provider, as the document lists it. Absent optional fields stay nullopt.
struct CatalogModel {
  std::string id;
  std::optional<std::string> status;  // "active" when absent
  std::optional<std::string> family;  // the id when absent
  std::optional<bool> alias;
  std::optional<std::vector<std::string>> supportedEfforts;
  std::optional<CreditRates> creditsPerMillion;
  std::optional<std::string> replacement;
  std::vector<std::string> tiers;
  Json raw;  // the entry as written; what to_json emits when present

  std::string effectiveStatus() const { return status && !status->empty() ? *status : "active"; }
  bool isActive() const { return effectiveStatus() == "active"; }
};

struct CatalogProvider {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> shortLabel;
  std::optional<std::string> binary;
  std::optional<std::string> status;         // "stable" or "experimental"
  bool effortControl = true;                 // false only when the document says false
  std::map<std::string, std::string> tiers;  // the four tier entries (string values only)
  std::vector<CatalogModel> models;          // document order
  Json raw;

  const CatalogModel* findModel(std::string_view id) const;
};

struct ModelCatalog {
  double schemaVersion = 1;
  std::optional<std::string> catalogVersion;
  std::optional<std::string> updatedAt;
  std::vector<CatalogProvider> providers;  // document order
  Json document;                           // the whole document as read; written back unchanged

  const CatalogProvider* findProvider(std::string_view id) const;
  std::vector<std::string> providerIds() const;
};

// The model that one tier resolves to.
struct ModelSpec {
  std::string tier;
  std::string capabilityClass;
  std::string provider;
  std::string family;
  std::string model;
  std::string status = "active";
  bool alias = false;
  std::vector<std::string> supportedEfforts = {"medium"};
  std::optional<CreditRates> creditsPerMillion;
  std::optional<std::string> replacementOf;
};

// The four tier specs, kept and iterated in TIER_ORDER.
struct TierModels {
  std::array<ModelSpec, 4> specs;

  // Throws std::out_of_range for a name outside TIER_ORDER.
  ModelSpec& at(std::string_view tier);
  const ModelSpec& at(std::string_view tier) const;
  bool contains(std::string_view tier) const { return config::tierIndex(tier) >= 0; }
  auto begin() { return specs.begin(); }
  auto end() { return specs.end(); }
  auto begin() const { return specs.begin(); }
  auto end() const { return specs.end(); }
};

// catalog-meta.json: checkedAt, url, catalogVersion, updated, error (an empty object when absent).
using CatalogMeta = Json;

struct LoadedCatalog {
  ModelCatalog catalog;
  std::string source;  // "cache" or "bundled"
  std::string path;
  CatalogMeta meta = Json::object();
};

struct CatalogStatus {
  ModelCatalog catalog;
  std::string source;
  std::string path;
  CatalogMeta meta = Json::object();
  std::optional<std::string> checkedAt;
  bool stale = true;
};

struct ResolvedProvider {
  CatalogProvider provider;
  TierModels models;
};

struct RefreshOptions {
  bool force = false;
  std::optional<std::string> url;  // else TRELVO_CATALOG_URL, settings catalogUrl, DEFAULT_CATALOG_URL
  bool silent = false;             // accepted for callers' convenience; changes nothing
};

struct CatalogRefreshResult {
  bool updated = false;
  bool skipped = false;
  std::optional<std::string> reason;    // on a skip
  std::optional<ModelCatalog> catalog;  // on success
  std::optional<std::string> url;       // on success and failure
  std::optional<std::string> error;     // on failure
};

void to_json(Json& j, const CreditRates& v);
void to_json(Json& j, const CatalogModel& v);
void to_json(Json& j, const CatalogProvider& v);
void to_json(Json& j, const ModelCatalog& v);
void from_json(const Json& j, ModelCatalog& v);  // throws vantle::Error when the document is invalid
void to_json(Json& j, const ModelSpec& v);
void from_json(const Json& j, ModelSpec& v);
void to_json(Json& j, const TierModels& v);  // {"cheap": spec, "routine": ..., "strong": ..., "max": ...}
void from_json(const Json& j, TierModels& v);
void to_json(Json& j, const LoadedCatalog& v);
void to_json(Json& j, const CatalogStatus& v);
void to_json(Json& j, const CatalogRefreshResult& v);

// Structural check of a catalogue document; never throws.
bool validateCatalog(const Json& document);
// The typed view of a document; throws vantle::Error when it fails validation.
ModelCatalog parseCatalog(const Json& document);

// The valid cache, else the shipped file; throws "Bundled Vantle model catalogue is invalid".
LoadedCatalog loadCatalog();

// Resolves the four tiers of a provider. `overrides` maps tier names to preferred model ids.
// Throws "Unknown Vantle provider '{id}'. Available: {ids}" and
// "No active {provider} model is available for capability tier '{tier}'".
ResolvedProvider resolveProviderModels(const ModelCatalog& catalog, const std::string& providerId,
                                       const std::map<std::string, std::string>& overrides = {});

// The loaded catalogue with its last check time and staleness (24 hours).
CatalogStatus catalogStatus();

CatalogRefreshResult refreshCatalog(const RefreshOptions& options = {});
// The entry the command line calls before a command; the same as refreshCatalog.
CatalogRefreshResult maybeRefreshCatalog(const RefreshOptions& options = {});

// The `models` listing as text (lines joined with "\n", final newline included). `refresh` is the
// outcome of a refresh that ran before, if one did.
std::string formatModels(const CatalogStatus& status, bool autoUpdates,
                         const std::optional<CatalogRefreshResult>& refresh);
// The `models [--refresh]` command: forces a refresh first when asked, prints the listing to
// `out` (stdout when null) and returns the status it printed.
CatalogStatus printModels(bool refresh, std::ostream* out = nullptr);

}  // namespace vantle::catalog
