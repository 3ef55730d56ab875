// The per-user folder and its settings.json, environment lookup and the shipped data folder: what
// the configuration and the catalogue both read. Kept apart from config.h, which needs the
// catalogue, so that the catalogue never includes the configuration.
// The settings reader never fails (a missing, unreadable or non-object file reads as empty); the
// writer replaces the file atomically and keeps fields it does not know.
#pragma once
#include <optional>
#include <string>

#include "base/json.h"

namespace vantle::config {

// <user dir>/settings.json. `document` is the whole file (unknown fields included); the typed
// members are read from it and hold a value only when the file has one of the right JSON type.
struct Settings {
  std::optional<std::string> provider;
  std::optional<std::string> mode;
  std::optional<bool> autoCatalogUpdates;
  std::optional<std::string> catalogUrl;
  std::optional<std::string> updatedAt;
  Json document = Json::object();

  static Settings fromDocument(Json document);
};

void to_json(Json& j, const Settings& v);

// The per-user folder: $TRELVO_HOME when set and not empty, else ~/.trelvo.
std::string userDir();
std::string settingsPath();

// Never fails: a missing, unreadable, unparsable or non-object file reads as empty settings.
Settings readSettings();
// Merges `fields` (a JSON object) over the stored settings, stamps updatedAt, writes the file
// whole and returns the result. Throws vantle::Error when the file cannot be written.
Settings writeSettings(const Json& fields);

// An environment variable's value; nullopt when it is unset or empty.
std::optional<std::string> envValue(const char* name);

// The folder that holds the shipped catalog/, schemas/ and ui/: <prefix>/share/vantle when the
// executable sits in <prefix>/bin of an installation, else the source tree (build tree runs and
// tests).
std::string shippedDataDir();

}  // namespace vantle::config
