/*
 * Runs first-time setup: it loads the model catalogue, detects the known coding-agent CLIs, picks
 * one as the default, saves the defaults and then prints a report. The steps run in a fixed order:
 * choose the provider, write the settings, optionally force a catalogue refresh, then run the
 * doctor. That order lets the refresh fall back to the catalogue URL just saved, and lets the
 * doctor read the new settings through loadConfig. Every throw happens before writeSettings. After
 * that point, problems are only printed.
 */
#include "diagnostics/setup.h"

#include <iostream>

#include "agent/provider_cli.h"
#include "base/error.h"
#include "catalog/catalog.h"

namespace vantle::diagnostics {

SetupResult setupTrelvo(const std::optional<std::string>& provider, const std::string& mode,
                        const std::optional<std::string>& catalogUrl, bool refresh, std::ostream* outPtr) {
  // Callers that pass no stream get standard output.
  std::ostream& out = outPtr ? *outPtr : std::cout;
  auto loaded = catalog::loadCatalog();
  auto detections = detectProviders(loaded.catalog);

  const ProviderDetection* selected = nullptr;
  bool anyInstalled = false;
  for (const auto& d : detections) anyInstalled = anyInstalled || d.installed;
  if (!anyInstalled) {
    // Says how to get the CLI that was asked for, else the default one.
    std::string id = provider && !provider->empty() ? *provider : "codex";
    std::string binary = id;
    // The hint names the detected binary when the id is known. An id that no detection has is used
    // as its own binary name.
    for (const auto& d : detections)
      if (d.id == id) binary = d.binary;
    throw Error("No supported coding-agent CLI detected. " + agent::cliMissingMessage(id, binary));
  }

  std::string wanted;
  if (provider && !provider->empty()) {
    // An explicit provider is kept even when it is not installed or was never detected. The two
    // checks below then reject it.
    wanted = *provider;
  } else {
    for (const auto& d : detections)
      if (d.id == "codex" && d.installed) wanted = "codex";
    // Otherwise the first installed detection is taken. The check above guarantees that one
    // exists.
    if (wanted.empty())
      for (const auto& d : detections)
        if (d.installed) {
          wanted = d.id;
          break;
        }
  }
  for (const auto& d : detections)
    if (d.id == wanted) selected = &d;
  // Only an explicit provider that matches no detection reaches this throw.
  if (!selected) throw Error("Unknown provider '" + wanted + "'");
  if (!selected->installed) throw Error(agent::cliMissingMessage(selected->id, selected->binary));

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
    // A URL passed in wins over the one saved in settings. With neither, options.url stays unset.
    if (catalogUrl && !catalogUrl->empty()) {
      options.url = catalogUrl;
    } else if (settings.catalogUrl && !settings.catalogUrl->empty()) {
      options.url = settings.catalogUrl;
    }
    auto result = catalog::refreshCatalog(options);
    if (result.updated) {
      out << "✓ Model catalogue refreshed from " << result.url.value_or("") << "\n";
    } else {
      // A failed refresh is only reported and does not stop setup.
      out << "△ Remote catalogue unavailable; bundled/cached catalogue remains active";
      if (result.error && !result.error->empty()) out << " (" << *result.error << ")";
      out << "\n";
    }
  }

  config::ConfigOverrides overrides;
  overrides.provider = selected->id;
  overrides.mode = mode;
  // The overrides pin the doctor's configuration to the provider and mode chosen above.
  auto cfg = config::loadConfig(overrides);
  out << "\n" << std::flush;
  std::vector<DoctorCheck> checks;
  // doctor fills checks. On failure, only the checks whose ok is false are listed below.
  if (doctor(cfg, &out, &checks)) {
    out << "\nReady. Run `trelvo ui` for the local dashboard, or `trelvo run \"your task\"` from a Git "
           "repository.\n"
        << std::flush;
  } else {
    // Not "Ready" after a failed check: what each failed check needs instead.
    out << "\nNot ready yet:\n";
    for (const auto& c : checks)
      if (!c.ok) out << "  " << c.name << ": " << c.detail << "\n";
    out << std::flush;
  }
  return {settings, detections};
}

}  // namespace vantle::diagnostics
