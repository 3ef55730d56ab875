// The per-user folder, settings.json, environment reading and the shipped data folder.
#include <cstdlib>
#include <filesystem>

#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "config/settings.h"

namespace vantle::config {

namespace fs = std::filesystem;

// An empty variable counts as unset, so callers get nullopt for both.
std::optional<std::string> envValue(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// A non-empty override is made absolute and wins; otherwise the folder sits under the home
// directory. The environment is read afresh on each call.
std::string userDir() {
  if (auto home = envValue("TRELVO_HOME")) return files::absolutePath(*home);
  return files::homeDir() + "/.trelvo";
}

std::string settingsPath() {
  return userDir() + "/settings.json";
}

// Input that is not an object gives default Settings with no stored document. Otherwise the whole
// document is kept beside the typed fields, so members not read here survive a later rewrite.
Settings Settings::fromDocument(Json document) {
  Settings s;
  if (!document.is_object()) return s;
  s.provider = json::optString(document, "provider");
  s.mode = json::optString(document, "mode");
  s.autoCatalogUpdates = json::optBool(document, "autoCatalogUpdates");
  s.catalogUrl = json::optString(document, "catalogUrl");
  s.updatedAt = json::optString(document, "updatedAt");
  s.document = std::move(document);
  return s;
}

// Emits the stored document, not the typed fields.
void to_json(Json& j, const Settings& v) {
  j = v.document.is_object() ? v.document : Json::object();
}

// A missing file and any failure to read or parse give default Settings instead of an error.
Settings readSettings() {
  try {
    auto document = json::readObjectFile(settingsPath());
    if (!document) return {};
    return Settings::fromDocument(std::move(*document));
  } catch (...) {
    return {};
  }
}

// Keys in `fields` replace saved keys of the same name, the rest stay, and updatedAt is always
// restamped; null fields only restamp. Example: saved {mode:a, x:1} plus {mode:b} writes {mode:b,
// x:1, updatedAt:now}.
Settings writeSettings(const Json& fields) {
  if (!fields.is_null() && !fields.is_object()) throw Error("Settings fields must be a JSON object");
  Json merged = readSettings().document;
  if (fields.is_object())
    for (const auto& [key, value] : fields.items()) merged[key] = value;
  merged["updatedAt"] = timeutil::nowIso();
  std::string dir = userDir();
  files::ensureDir(dir);
  files::writeFileAtomic(settingsPath(), json::dumpFile(merged));
  return Settings::fromDocument(std::move(merged));
}

std::string shippedDataDir() {
  // Computed once per process; later calls return the cached path.
  static const std::string dir = [] {
    auto hasData = [](const fs::path& root) {
      std::error_code ec;
      return fs::is_regular_file(root / "catalog" / "models.json", ec);
    };
    std::string exe = files::executablePath();
    if (!exe.empty()) {
      fs::path bin = files::toPath(exe).parent_path();
      // An installation: <prefix>/bin/vantle-ai with <prefix>/share/vantle.
      fs::path installed = bin.parent_path() / "share" / "vantle";
      if (hasData(installed)) return files::fromPath(installed.lexically_normal());
      // A build folder inside the source tree: <source>/build/vantle-ai.
      if (hasData(bin.parent_path())) return files::fromPath(bin.parent_path().lexically_normal());
    }
#ifdef VANTLE_SOURCE_DIR
    return std::string(VANTLE_SOURCE_DIR);
#else
    return exe.empty() ? std::string(".") : files::fromPath(files::toPath(exe).parent_path().parent_path());
#endif
  }();
  return dir;
}

}  // namespace vantle::config
