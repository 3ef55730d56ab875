#include "diagnostics/setup.h"

#include <iostream>

#include "base/error.h"
#include "catalog/catalog.h"

namespace vantle::diagnostics {

SetupResult setupTrelvo(const std::optional<std::string>& provider, const std::string& mode,
                        const std::optional<std::string>& catalogUrl, bool refresh, std::ostream* outPtr) {
  std::ostream& out = outPtr ? *outPtr : std::cout;
  auto loaded = catalog::loadCatalog();
  auto detections = detectProviders(loaded.catalog);

  const ProviderDetection* selected = nullptr;
  bool anyInstalled = false;
  for (const auto& d : detections) anyInstalled = anyInstalled || d.installed;
  if (!anyInstalled)
    throw Error(
        "No supported coding-agent CLI detected. Install OpenAI Codex or Anthropic Claude Code first.");

  std::string wanted;
  if (provider && !provider->empty()) {
    wanted = *provider;
  } else {
    for (const auto& d : detections)
      if (d.id == "codex" && d.installed) wanted = "codex";
    if (wanted.empty())
      for (const auto& d : detections)
        if (d.installed) {
          wanted = d.id;
          break;
        }
  }
  for (const auto& d : detections)
    if (d.id == wanted) selected = &d;
  if (!selected) throw Error("Unknown provider '" + wanted + "'");
  if (!selected->installed) throw Error(selected->label + " CLI is not installed or not on PATH");

  Json fields = {{"provider", selected->id}, {"mode", mode}, {"autoCatalogUpdates", true}};
  if (catalogUrl && !catalogUrl->empty()) fields["catalogUrl"] = *catalogUrl;
  config::Settings settings = config::writeSettings(fields);

  out << "Vantle setup\n\n";
  for (const auto& d : detections) {
    out << (d.installed ? "✓ " : "○ ") << d.label << ": " << (d.installed ? *d.version : "not installed");
    if (d.status == "experimental") out << " · experimental adapter";
    out << "\n";
  }
  out << "\n✓ Default provider: " << selected->label << "\n";
  out << "✓ Default mode: " << mode << "\n";
  out << "✓ Automatic model-catalogue updates: on\n" << std::flush;

  if (refresh) {
    catalog::RefreshOptions options;
    options.force = true;
    if (catalogUrl && !catalogUrl->empty()) {
      options.url = catalogUrl;
    } else if (settings.catalogUrl && !settings.catalogUrl->empty()) {
      options.url = settings.catalogUrl;
    }
    auto result = catalog::refreshCatalog(options);
    if (result.updated) {
      out << "✓ Model catalogue refreshed from " << result.url.value_or("") << "\n";
    } else {
      out << "△ Remote catalogue unavailable; bundled/cached catalogue remains active";
      if (result.error && !result.error->empty()) out << " (" << *result.error << ")";
      out << "\n";
    }
  }

  config::ConfigOverrides overrides;
  overrides.provider = selected->id;
  overrides.mode = mode;
  auto cfg = config::loadConfig(overrides);
  out << "\n" << std::flush;
  doctor(cfg, &out);
  out << "\nReady. Run `trelvo ui` for the local dashboard, or `trelvo run \"your task\"` from a Git "
         "repository.\n"
      << std::flush;
  return {settings, detections};
}

}  // namespace vantle::diagnostics
