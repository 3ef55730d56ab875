// The `models` listing: the catalogue's origin and check state, then every provider's four tiers
// resolved from the raw catalogue (no environment overrides) and the models no tier routes to.
#include <iostream>
#include <set>

#include "base/text.h"
#include "catalog/catalog.h"
#include "settings/settings.h"

namespace vantle::catalog {

namespace {

// Pads on the right to `width` UTF-16 units; a longer value is kept whole.
std::string padEnd(const std::string& value, size_t width) {
  // Counts UTF-16 units, so each non-ASCII character such as "·" takes one column. Example:
  // padEnd("max", 7) is "max" followed by four spaces.
  size_t length = text::utf16Length(value);
  return length >= width ? value : value + std::string(width - length, ' ');
}

std::string refreshOutcome(const CatalogRefreshResult& r) {
  // Precedence: updated, then an error, then a skip reason, else "no change".
  if (r.updated) return "updated";
  if (r.error) return "using local catalogue · " + *r.error;
  return r.reason ? *r.reason : "no change";
}

}  // namespace

std::string formatModels(const CatalogStatus& status, bool autoUpdates,
                         const std::optional<CatalogRefreshResult>& refresh) {
  std::string out = "Vantle model catalogue\n\n";
  out += "Source: " + status.source + "\n";
  out += "Version: " + status.catalog.catalogVersion.value_or("unknown") + "\n";
  out += "Catalogue updated: " + status.catalog.updatedAt.value_or("unknown") + "\n";
  out += "Last checked: " + status.checkedAt.value_or("never") + "\n";
  out += std::string("Automatic updates: ") + (autoUpdates ? "on" : "off") + "\n";
  if (refresh) out += "Refresh: " + refreshOutcome(*refresh) + "\n";

  for (const auto& provider : status.catalog.providers) {
    // Resolves without overrides. An error thrown for a provider that lacks an active model for
    // some tier propagates out of formatModels.
    ResolvedProvider resolved = resolveProviderModels(status.catalog, provider.id);
    out += "\n" + provider.label.value_or(provider.id);
    if (provider.status == std::optional<std::string>("experimental")) out += " · EXPERIMENTAL";
    out += "\n";
    // Ids routed by any tier, so the second loop lists only the remaining models under "other",
    // and a model shared by several tiers is printed once per tier.
    std::set<std::string> routed;
    for (const auto& spec : resolved.models) {
      routed.insert(spec.model);
      out += "  " + padEnd(spec.tier, 7) + " " + padEnd(spec.model, 24) + " " + spec.status;
      if (spec.alias) out += " · rolling alias";
      if (spec.replacementOf) out += " · replacement for " + *spec.replacementOf;
      out += "\n";
    }
    for (const auto& model : provider.models) {
      if (routed.count(model.id)) continue;
      std::string modelStatus = model.effectiveStatus();
      out += "  " + padEnd("other", 7) + " " + padEnd(model.id, 24) + " " + modelStatus;
      if (modelStatus == "unclassified") out += " · not routed until classified";
      out += "\n";
    }
  }
  return out;
}

CatalogStatus printModels(bool refresh, std::ostream* out) {
  std::optional<CatalogRefreshResult> outcome;
  // The forced refresh runs before catalogStatus, so the listing reads the cache and meta file it
  // has just written.
  if (refresh) outcome = refreshCatalog(RefreshOptions{.force = true, .url = std::nullopt, .silent = false});
  CatalogStatus status = catalogStatus();
  // Counts as on unless the settings hold an explicit false, the same reading refreshCatalog uses.
  bool autoUpdates = config::readSettings().autoCatalogUpdates != std::optional<bool>(false);
  std::ostream& stream = out ? *out : std::cout;
  stream << formatModels(status, autoUpdates, outcome);
  stream.flush();
  return status;
}

}  // namespace vantle::catalog
