// Catalogue refresh: one bounded GET of the remote catalogue, the cache replaced whole on success,
// the meta file rewritten on every attempt that reaches the network step.
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/text.h"
#include "base/time.h"
#include "catalog/catalog.h"
#include "settings/settings.h"

namespace vantle::catalog {

namespace {

// A skipped result carries no url and writes no meta file.
CatalogRefreshResult skipped(std::string reason) {
  CatalogRefreshResult r;
  r.skipped = true;
  r.reason = std::move(reason);
  return r;
}

// Plain HTTP would let anyone on the path rewrite which models run; it is accepted only for a
// catalogue served from this machine.
bool allowedAddress(const std::string& url) {
  // Lowercased first, so scheme and host match regardless of case.
  std::string lower = text::toLower(url);
  if (text::startsWith(lower, "https://")) return true;
  if (!text::startsWith(lower, "http://")) return false;
  std::string_view rest = std::string_view(lower).substr(7);
  if (auto at = rest.find('@'); at != std::string_view::npos && at < rest.find('/')) return false;
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (text::startsWith(rest, host)) {
      char next = rest.size() > host.size() ? rest[host.size()] : '/';
      if (next == ':' || next == '/' || next == '?' || next == '#') return true;
    }
  }
  return false;
}

std::string chooseAddress(const RefreshOptions& options, const config::Settings& settings) {
  // Precedence: the caller's url, then TRELVO_CATALOG_URL, then the settings' catalogUrl, then the
  // default.
  if (options.url && !options.url->empty()) return *options.url;
  if (auto env = config::envValue("TRELVO_CATALOG_URL")) return *env;
  if (settings.catalogUrl && !settings.catalogUrl->empty()) return *settings.catalogUrl;
  return std::string(DEFAULT_CATALOG_URL);
}

// Fetches and validates; returns the document or throws vantle::Error with the failure's message.
Json fetchCatalog(const std::string& url) {
  if (!allowedAddress(url)) throw Error("catalogue address must use https: " + url);
  // The same address check is also handed to http::get as its last argument.
  auto response = http::get(url, {{"accept", "application/json"}, {"user-agent", "Vantle/0.5.0"}},
                            CATALOG_REFRESH_TIMEOUT_MS, allowedAddress);
  if (!response.error.empty()) throw Error(response.error);
  // A non-2xx status becomes an error such as "HTTP 404".
  if (response.status < 200 || response.status > 299) throw Error("HTTP " + std::to_string(response.status));
  Json document;
  try {
    document = json::parse(response.body);
  } catch (const std::exception& e) {
    // Parser failures are rewrapped so the caller sees one error type carrying the parser's
    // message.
    throw Error(e.what());
  }
  if (!validateCatalog(document)) throw Error("remote catalogue failed schema validation");
  return document;
}

}  // namespace

CatalogRefreshResult refreshCatalog(const RefreshOptions& options) {
  // Only the exact value "1" disables the network; force does not override it.
  if (config::envValue("TRELVO_DISABLE_CATALOG_NETWORK") == std::optional<std::string>("1"))
    return skipped("network disabled");
  config::Settings settings = config::readSettings();
  if (settings.autoCatalogUpdates == std::optional<bool>(false) && !options.force)
    return skipped("automatic updates disabled");
  // With no meta file there is no checkedAt, so a refresh that is not forced goes ahead.
  Json meta = json::readObjectFile(catalogMetaPath()).value_or(Json::object());
  if (!options.force) {
    if (auto checkedAt = json::optString(meta, "checkedAt")) {
      // An unparsable checkedAt does not cause a skip.
      if (auto last = timeutil::parseIso(*checkedAt);
          last && timeutil::nowMillis() - *last < CATALOG_REFRESH_MS)
        return skipped("catalogue recently checked");
    }
  }

  CatalogRefreshResult result;
  result.url = chooseAddress(options, settings);
  // Taken before the fetch, so checkedAt marks when the attempt started.
  std::string checkedAt = timeutil::nowIso();
  try {
    Json document = fetchCatalog(*result.url);
    // Parsing happens before any write, so a throw here leaves the cache untouched.
    ModelCatalog catalog = parseCatalog(document);
    files::ensureDir(config::userDir());
    // The cache is written before the meta file; a throw from either write is caught below and
    // recorded as a failure.
    files::writeFileAtomic(cachedCatalogPath(), json::dumpFile(document));
    Json record = Json::object();
    record["checkedAt"] = checkedAt;
    record["url"] = *result.url;
    auto version = document.find("catalogVersion");
    // Copies whatever the document holds under catalogVersion, or null when the key is absent.
    record["catalogVersion"] = version != document.end() ? *version : Json(nullptr);
    record["updated"] = true;
    files::writeFileAtomic(catalogMetaPath(), json::dumpFile(record));
    result.updated = true;
    result.catalog = std::move(catalog);
    return result;
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  // The failure record also sets checkedAt, so a failed attempt likewise holds off refreshes that
  // are not forced for CATALOG_REFRESH_MS.
  files::ensureDir(config::userDir());
  Json record = Json::object();
  record["checkedAt"] = checkedAt;
  record["url"] = *result.url;
  record["updated"] = false;
  record["error"] = *result.error;
  files::writeFileAtomic(catalogMetaPath(), json::dumpFile(record));
  return result;
}

CatalogRefreshResult maybeRefreshCatalog(const RefreshOptions& options) {
  return refreshCatalog(options);
}

}  // namespace vantle::catalog
