// Model catalogue: validation, loading (cache, shipped file, meta), tier resolution with
// replacement chains and fallback search, staleness, refresh against a real HTTP server on
// 127.0.0.1, and the `models` listing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "../support/environment.h"
#include "../support/support.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/time.h"
#include "catalog/catalog.h"
#include "config/config.h"

namespace vantle {
namespace {

using catalog::CatalogRefreshResult;

// Every test gets its own user folder and a clean catalogue environment.
class CatalogTest : public ::testing::Test {
 protected:
  // Clears the configuration environment, then points TRELVO_HOME at this test's temporary folder,
  // so the cache, meta and settings are read from there.
  void SetUp() override {
    testing::clearConfigEnvironment();
    ::setenv("TRELVO_HOME", home.path().c_str(), 1);
  }
  // Clears again so variables a test sets, such as the network switch or the catalogue URL, cannot
  // reach the next test.
  void TearDown() override { testing::clearConfigEnvironment(); }
  // loadCatalog and refreshCatalog read and write these two files in the home folder, as the tests
  // below show.
  std::string cachePath() const { return home.path() + "/catalog.json"; }
  std::string metaPath() const { return home.path() + "/catalog-meta.json"; }
  // Uses the same dumpFile format that the refresh test expects for a downloaded cache.
  void writeJson(const std::string& path, const Json& value) {
    files::writeFileAtomic(path, json::dumpFile(value));
  }
  // The bundled catalogue, read fresh, so each case can modify its own copy.
  Json shipped() const { return *json::readFile(catalog::bundledCatalogPath()); }

  // Each test object gets a new temporary home, so no cache or meta carries over between tests.
  files::TempDir home{"vantle-catalog-"};
};

// A small catalogue with one provider, built per test.
Json oneProvider(Json tiers, Json models) {
  // The smallest document shape that validation accepts: schemaVersion 1 and a single provider,
  // "acme".
  return {{"schemaVersion", 1},
          {"catalogVersion", "t1"},
          {"providers", {{"acme", {{"label", "Acme"}, {"tiers", tiers}, {"models", models}}}}}};
}

TEST_F(CatalogTest, ShippedCatalogueLoadsAndResolves) {
  // With no cache in the new home, the bundled file loads and the meta is an empty object.
  auto loaded = catalog::loadCatalog();
  EXPECT_EQ(loaded.source, "bundled");
  EXPECT_EQ(loaded.path, catalog::bundledCatalogPath());
  EXPECT_EQ(loaded.meta, Json::object());
  EXPECT_EQ(loaded.catalog.catalogVersion.value_or(""), "2026.10.05.1");
  // Provider ids keep document order, which is also the order in the listing.
  EXPECT_EQ(loaded.catalog.providerIds(), (std::vector<std::string>{"codex", "claude"}));

  auto codex = catalog::resolveProviderModels(loaded.catalog, "codex");
  EXPECT_EQ(codex.models.at("cheap").model, "gpt-6-luna");
  EXPECT_EQ(codex.models.at("routine").model, "gpt-6-luna");
  EXPECT_EQ(codex.models.at("strong").model, "gpt-6.1-sol");
  EXPECT_EQ(codex.models.at("max").model, "gpt-6-astra");
  const auto& sol = codex.models.at("strong");
  // The resolved model's JSON fixes both the key order and that replacementOf is written as null
  // when the tier model was used directly.
  EXPECT_EQ(
      Json(sol).dump(),
      R"({"tier":"strong","capabilityClass":"strong","provider":"codex","family":"sol","model":"gpt-6.1-sol",)"
      R"("status":"active","alias":false,"supportedEfforts":["low","medium","high"],)"
      R"("creditsPerMillion":{"input":50,"cached":2.5,"output":250},"replacementOf":null})");

  auto claude = catalog::resolveProviderModels(loaded.catalog, "claude");
  EXPECT_EQ(claude.models.at("max").model, "opus");
  // The claude entries are rolling aliases with no credit prices, and the provider has no effort
  // control.
  EXPECT_TRUE(claude.models.at("max").alias);
  EXPECT_FALSE(claude.models.at("max").creditsPerMillion.has_value());
  EXPECT_FALSE(claude.provider.effortControl);
}

TEST_F(CatalogTest, ListingOfTheShippedCatalogue) {
  auto status = catalog::catalogStatus();
  // The second argument drives the "Automatic updates" line (on here, off in the replacement
  // test); tiers are padded to 8 columns and models to 25.
  EXPECT_EQ(catalog::formatModels(status, true, std::nullopt),
            "Vantle model catalogue\n"
            "\n"
            "Source: bundled\n"
            "Version: 2026.10.05.1\n"
            "Catalogue updated: 2026-10-05T00:00:00Z\n"
            "Last checked: never\n"
            "Automatic updates: on\n"
            "\n"
            "OpenAI Codex\n"
            "  cheap   gpt-6-luna               active\n"
            "  routine gpt-6-luna               active\n"
            "  strong  gpt-6.1-sol              active\n"
            "  max     gpt-6-astra              active\n"
            "\n"
            "Anthropic Claude Code · EXPERIMENTAL\n"
            "  cheap   sonnet                   active · rolling alias\n"
            "  routine sonnet                   active · rolling alias\n"
            "  strong  opus                     active · rolling alias\n"
            "  max     opus                     active · rolling alias\n");
}

TEST_F(CatalogTest, Validation) {
  Json good = shipped();
  ASSERT_TRUE(catalog::validateCatalog(good));
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool valid;
  };
  // Rejected: a schemaVersion that is not the number 1, a missing or non-object providers, an
  // empty provider id, a provider without tiers or models, a missing or non-text tier, an unknown
  // status, a non-text replacement, a non-object model. Accepted: an empty status, an empty models
  // map, a tier naming an unlisted model, and efforts of any type.
  const Case cases[] = {
      {"schemaVersion as text", [](Json& d) { d["schemaVersion"] = "1"; }, false},
      {"schemaVersion 2", [](Json& d) { d["schemaVersion"] = 2; }, false},
      {"no providers", [](Json& d) { d.erase("providers"); }, false},
      {"providers as list", [](Json& d) { d["providers"] = Json::array(); }, false},
      {"provider not a map", [](Json& d) { d["providers"]["codex"] = "x"; }, false},
      {"empty provider id", [](Json& d) { d["providers"][""] = d["providers"]["codex"]; }, false},
      {"no tiers", [](Json& d) { d["providers"]["codex"].erase("tiers"); }, false},
      {"no models", [](Json& d) { d["providers"]["codex"].erase("models"); }, false},
      {"tier missing", [](Json& d) { d["providers"]["codex"]["tiers"].erase("max"); }, false},
      {"tier not text", [](Json& d) { d["providers"]["codex"]["tiers"]["cheap"] = 3; }, false},
      {"unknown status", [](Json& d) { d["providers"]["codex"]["models"]["gpt-6-luna"]["status"] = "gone"; },
       false},
      {"replacement not text",
       [](Json& d) { d["providers"]["codex"]["models"]["gpt-6-luna"]["replacement"] = 7; }, false},
      {"model not a map", [](Json& d) { d["providers"]["codex"]["models"]["x"] = Json::array(); }, false},
      {"empty status is absent",
       [](Json& d) { d["providers"]["codex"]["models"]["gpt-6-luna"]["status"] = ""; }, true},
      {"empty models map", [](Json& d) { d["providers"]["claude"]["models"] = Json::object(); }, true},
      {"tier names an unlisted model", [](Json& d) { d["providers"]["codex"]["tiers"]["max"] = "nope"; },
       true},
      {"efforts not inspected",
       [](Json& d) { d["providers"]["codex"]["models"]["gpt-6-luna"]["supportedEfforts"] = 5; }, true},
  };
  for (const auto& c : cases) {
    Json doc = good;
    c.change(doc);
    EXPECT_EQ(catalog::validateCatalog(doc), c.valid) << c.name;
  }
  // A null or array root is invalid.
  EXPECT_FALSE(catalog::validateCatalog(Json()));
  EXPECT_FALSE(catalog::validateCatalog(Json::array()));
}

TEST_F(CatalogTest, ValidCacheWinsInvalidCacheIsIgnored) {
  // A valid cache takes precedence over the bundled file, and its meta is returned with it.
  Json cache = shipped();
  cache["catalogVersion"] = "cached-1";
  writeJson(cachePath(), cache);
  writeJson(metaPath(), {{"checkedAt", "2026-01-01T00:00:00.000Z"}, {"updated", true}});
  auto loaded = catalog::loadCatalog();
  EXPECT_EQ(loaded.source, "cache");
  EXPECT_EQ(loaded.path, cachePath());
  EXPECT_EQ(loaded.catalog.catalogVersion.value_or(""), "cached-1");
  EXPECT_EQ(loaded.meta["checkedAt"], "2026-01-01T00:00:00.000Z");

  // A text schemaVersion makes the cache invalid, so loading falls back to the bundled file; meta
  // that is not an object is replaced by an empty one.
  cache["schemaVersion"] = "1";
  writeJson(cachePath(), cache);
  files::writeFileAtomic(metaPath(), "[1, 2]\n");
  loaded = catalog::loadCatalog();
  EXPECT_EQ(loaded.source, "bundled");
  EXPECT_EQ(loaded.meta, Json::object());
  EXPECT_TRUE(files::exists(cachePath())) << "an invalid cache is left alone";

  // Cache text that does not parse falls back the same way.
  files::writeFileAtomic(cachePath(), "{ not json");
  EXPECT_EQ(catalog::loadCatalog().source, "bundled");
}

TEST_F(CatalogTest, RetiredTierModelResolvesThroughReplacement) {
  // "old" is retired in favour of "new"; "beta" and "legacy" belong to no tier and show up only in
  // the listing.
  Json doc = oneProvider({{"cheap", "old"}, {"routine", "new"}, {"strong", "new"}, {"max", "new"}},
                         {{"old", {{"status", "retired"}, {"replacement", "new"}}},
                          {"new", {{"status", "active"}, {"supportedEfforts", Json::array()}}},
                          {"beta", {{"status", "unclassified"}}},
                          {"legacy", {{"status", "deprecated"}}}});
  auto parsed = catalog::parseCatalog(doc);
  auto resolved = catalog::resolveProviderModels(parsed, "acme");
  const auto& cheap = resolved.models.at("cheap");
  // A retired tier model resolves through its replacement, and replacementOf records the model the
  // tier named.
  EXPECT_EQ(cheap.model, "new");
  EXPECT_EQ(cheap.replacementOf.value_or(""), "old");
  EXPECT_EQ(cheap.family, "new") << "family defaults to the id";
  EXPECT_EQ(cheap.supportedEfforts, std::vector<std::string>{"medium"}) << "an empty list means medium";
  EXPECT_FALSE(resolved.models.at("routine").replacementOf.has_value());

  catalog::CatalogStatus status;
  status.catalog = parsed;
  status.source = "cache";
  std::string listing = catalog::formatModels(status, false, std::nullopt);
  EXPECT_NE(listing.find("  cheap   new                      active · replacement for old\n"),
            std::string::npos)
      << listing;
  // Models no tier uses are listed as "other" with their status; an unclassified one also gets the
  // note that it is not routed.
  EXPECT_NE(listing.find("  other   old                      retired\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("  other   beta                     unclassified · not routed until classified\n"),
            std::string::npos);
  EXPECT_NE(listing.find("  other   legacy                   deprecated\n"), std::string::npos);
  EXPECT_EQ(listing.find("other   new"), std::string::npos) << "a routed model is not listed as other";
  // With no update time in the status, the listing shows "unknown".
  EXPECT_NE(listing.find("Version: t1\nCatalogue updated: unknown\n"), std::string::npos);
  EXPECT_NE(listing.find("Automatic updates: off\n"), std::string::npos);
  EXPECT_NE(listing.find("\nAcme\n"), std::string::npos);
}

TEST_F(CatalogTest, ReplacementCycleFallsBackOrFails) {
  Json tiers = {{"cheap", "a"}, {"routine", "c"}, {"strong", "c"}, {"max", "c"}};
  Json cycle = {{"a", {{"status", "deprecated"}, {"replacement", "b"}}},
                {"b", {{"status", "deprecated"}, {"replacement", "a"}}},
                {"c", {{"status", "active"}}}};
  try {
    // a and b replace each other, so the chain never reaches an active model; with no fallback,
    // resolution throws an Error naming the provider and the tier.
    catalog::resolveProviderModels(catalog::parseCatalog(oneProvider(tiers, cycle)), "acme");
    FAIL() << "a cycle without a fallback must fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No active acme model is available for capability tier 'cheap'");
  }

  // The fallback search takes the first active model (document order) that declares the tier.
  cycle["d"] = {{"status", "retired"}, {"tiers", {"cheap"}}};
  cycle["e"] = {{"tiers", {"routine", "cheap"}}};
  cycle["f"] = {{"status", "active"}, {"tiers", {"cheap"}}};
  auto resolved = catalog::resolveProviderModels(catalog::parseCatalog(oneProvider(tiers, cycle)), "acme");
  EXPECT_EQ(resolved.models.at("cheap").model, "e");
  // A fallback still records the tier's original model in replacementOf.
  EXPECT_EQ(resolved.models.at("cheap").replacementOf.value_or(""), "a");
}

TEST_F(CatalogTest, TierOverridesAndUnknownProvider) {
  auto parsed = catalog::loadCatalog().catalog;
  // Overrides name a model for a tier directly, so no replacementOf is set; an empty override is
  // ignored.
  auto resolved = catalog::resolveProviderModels(parsed, "codex", {{"cheap", "gpt-6-astra"}, {"max", ""}});
  EXPECT_EQ(resolved.models.at("cheap").model, "gpt-6-astra");
  EXPECT_FALSE(resolved.models.at("cheap").replacementOf.has_value());
  EXPECT_EQ(resolved.models.at("max").model, "gpt-6-astra") << "an empty override leaves the tier entry";

  try {
    // An override naming an unlisted model falls through to the same failure as a broken chain.
    catalog::resolveProviderModels(parsed, "codex", {{"strong", "gpt-unknown"}});
    FAIL() << "an unlisted override with no fallback must fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No active codex model is available for capability tier 'strong'");
  }
  try {
    // An unknown provider fails, and the message lists the known ids in catalogue order.
    catalog::resolveProviderModels(parsed, "gemini");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Unknown Vantle provider 'gemini'. Available: codex, claude");
  }
}

TEST_F(CatalogTest, Staleness) {
  struct Case {
    Json meta;
    bool stale;
  };
  int64_t now = timeutil::nowMillis();
  // Stale when checkedAt is missing, unparseable or not text, or older than CATALOG_REFRESH_MS
  // plus a minute; fresh an hour ago, and fresh for a time in the future.
  const Case cases[] = {
      {Json::object(), true},
      {{{"checkedAt", "yesterday-ish"}}, true},
      {{{"checkedAt", 12345}}, true},
      {{{"checkedAt", timeutil::isoFromMillis(now - catalog::CATALOG_REFRESH_MS - 60000)}}, true},
      {{{"checkedAt", timeutil::isoFromMillis(now - 3600000)}}, false},
      {{{"checkedAt", timeutil::isoFromMillis(now + 3600000)}}, false},
  };
  for (const auto& c : cases) {
    writeJson(metaPath(), c.meta);
    auto status = catalog::catalogStatus();
    EXPECT_EQ(status.stale, c.stale) << c.meta.dump();
  }
}

TEST_F(CatalogTest, RefreshSkips) {
  ::setenv("TRELVO_DISABLE_CATALOG_NETWORK", "1", 1);
  for (bool force : {false, true}) {
    auto r = catalog::refreshCatalog({.force = force, .url = std::nullopt, .silent = false});
    EXPECT_FALSE(r.updated);
    EXPECT_TRUE(r.skipped);
    EXPECT_EQ(r.reason.value_or(""), "network disabled");
  }
  std::ostringstream out;
  catalog::printModels(true, &out);
  EXPECT_NE(out.str().find("Automatic updates: on\nRefresh: network disabled\n"), std::string::npos)
      << out.str();
  EXPECT_FALSE(files::exists(metaPath()));
  ::unsetenv("TRELVO_DISABLE_CATALOG_NETWORK");

  // A boolean false in settings turns off unforced refreshes; the result's JSON then holds only
  // updated, skipped and reason.
  config::writeSettings({{"autoCatalogUpdates", false}});
  auto r = catalog::refreshCatalog();
  EXPECT_EQ(r.reason.value_or(""), "automatic updates disabled");
  EXPECT_EQ(Json(r).dump(), R"({"updated":false,"skipped":true,"reason":"automatic updates disabled"})");

  // The text "false" does not switch updates off: the check goes on to the recent-check rule, and
  // a failed check made just now still counts as recent.
  config::writeSettings({{"autoCatalogUpdates", "false"}});
  writeJson(metaPath(), {{"checkedAt", timeutil::nowIso()}, {"updated", false}, {"error", "x"}});
  EXPECT_EQ(catalog::refreshCatalog().reason.value_or(""), "catalogue recently checked");
}

// The test server: python3 serving tests/fixtures/catalog on 127.0.0.1.
class CatalogServer {
 public:
  // Reads the child's lines, waiting up to 15 seconds, until the script prints "PORT <n>" on
  // stdout; if the stream ends or times out first, construction throws.
  CatalogServer() : child_(options()) {
    std::string line;
    process::Child::Stream stream;
    while (child_.nextLine(timeutil::nowMillis() + 15000, line, stream) == process::Child::Status::Line) {
      // rfind with position 0 tests for a prefix.
      if (stream == process::Child::Stream::Out && line.rfind("PORT ", 0) == 0) {
        port_ = line.substr(5);
        return;
      }
    }
    throw std::runtime_error("the catalogue test server did not start");
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
  // The next request line the server logged ("REQ <path> <accept> <user-agent>").
  std::string nextRequest() {
    std::string line;
    process::Child::Stream stream;
    while (child_.nextLine(timeutil::nowMillis() + 5000, line, stream) == process::Child::Status::Line)
      if (line.rfind("REQ ", 0) == 0) return line;
    return "";
  }

 private:
  static process::Options options() {
    process::Options o;
    o.argv = {"python3", testing::fixture("catalog/server.py")};
    return o;
  }
  process::Child child_;
  std::string port_;
};

TEST_F(CatalogTest, RefreshSuccessReplacesCacheAndWritesMeta) {
  // The existing cache holds junk, and the refresh must replace it.
  CatalogServer server;
  writeJson(cachePath(), {{"stale", true}});
  std::string url = server.url("/ok");
  auto r = catalog::refreshCatalog({.force = false, .url = url, .silent = true});
  ASSERT_TRUE(r.updated) << r.error.value_or("");
  EXPECT_FALSE(r.skipped);
  EXPECT_EQ(r.url.value_or(""), url);
  ASSERT_TRUE(r.catalog.has_value());
  EXPECT_EQ(r.catalog->catalogVersion.value_or(""), "2027.01.01.1");
  // The logged request shows the Accept header and the user agent that were sent.
  EXPECT_EQ(server.nextRequest(), "REQ /ok application/json Vantle/0.5.0");

  // The cache is the served document, whole and pretty-printed.
  auto served = files::readFile(testing::fixture("catalog/remote.json"));
  // The cache is the served document parsed and written again with dumpFile, not the served bytes.
  EXPECT_EQ(*files::readFile(cachePath()), json::dumpFile(json::parse(*served)));
  Json meta = *json::readFile(metaPath());
  // A successful meta holds exactly checkedAt, url, catalogVersion and updated, with checkedAt
  // first, so the key order is part of the format.
  EXPECT_EQ(meta.size(), 4u);
  EXPECT_EQ(meta["url"], url);
  EXPECT_EQ(meta["catalogVersion"], "2027.01.01.1");
  EXPECT_EQ(meta["updated"], true);
  EXPECT_TRUE(timeutil::parseIso(meta["checkedAt"].get<std::string>()).has_value());
  EXPECT_EQ(meta.begin().key(), "checkedAt");

  auto status = catalog::catalogStatus();
  EXPECT_EQ(status.source, "cache");
  EXPECT_FALSE(status.stale);
  EXPECT_EQ(catalog::resolveProviderModels(status.catalog, "codex").models.at("max").model, "gpt-7-astra");

  // Checked just now: an unforced refresh is skipped, a forced one goes out again.
  EXPECT_EQ(catalog::refreshCatalog({.force = false, .url = url, .silent = false}).reason.value_or(""),
            "catalogue recently checked");
  EXPECT_TRUE(catalog::refreshCatalog({.force = true, .url = url, .silent = false}).updated);
}

// A downloaded catalogue is outside input: one that nests deeply is cached at a small multiple of
// its size (indenting it whole once made a 2 MB download a 1 GB cache), and reads back.
TEST_F(CatalogTest, ADeeplyNestedCatalogueIsCachedSmall) {
  CatalogServer server;
  auto r = catalog::refreshCatalog({.force = true, .url = server.url("/nested"), .silent = true});
  ASSERT_TRUE(r.updated) << r.error.value_or("");
  // The size bound is checked on disk; the catalogue must then still load back from the cache.
  const auto cached = std::filesystem::file_size(cachePath());
  EXPECT_LT(cached, 5u * 2000u * 1002u) << "bytes in the cache";
  auto status = catalog::catalogStatus();
  EXPECT_EQ(status.source, "cache");
  EXPECT_EQ(status.catalog.catalogVersion.value_or(""), "2027.01.01.1");
}

TEST_F(CatalogTest, RefreshFailuresKeepTheCatalogueAndRecordTheCheck) {
  CatalogServer server;
  struct Case {
    const char* path;
    const char* error;  // exact message, or nullptr for any non-empty message
  };
  // HTTP errors and schema failures give exact messages; for a body that is not JSON, only a
  // non-empty message is required.
  const Case cases[] = {
      {"/500", "HTTP 500"},
      {"/notjson", nullptr},
      {"/invalid", "remote catalogue failed schema validation"},
  };
  for (const auto& c : cases) {
    std::string url = server.url(c.path);
    auto r = catalog::refreshCatalog({.force = true, .url = url, .silent = false});
    EXPECT_FALSE(r.updated) << c.path;
    EXPECT_FALSE(r.skipped);
    ASSERT_TRUE(r.error.has_value()) << c.path;
    if (c.error) {
      EXPECT_EQ(*r.error, c.error);
    }
    EXPECT_FALSE(r.error->empty());
    EXPECT_EQ(r.url.value_or(""), url);
    // A failed check still writes meta (updated false, the error and the url, no catalogVersion)
    // and creates no cache.
    Json meta = *json::readFile(metaPath());
    EXPECT_EQ(meta["updated"], false);
    EXPECT_EQ(meta["error"], *r.error);
    EXPECT_EQ(meta["url"], url);
    EXPECT_FALSE(meta.contains("catalogVersion"));
    EXPECT_FALSE(files::exists(cachePath())) << c.path;
    auto status = catalog::catalogStatus();
    EXPECT_EQ(status.source, "bundled");
    EXPECT_FALSE(status.stale) << "a failed attempt still counts as a check";
  }
  std::ostringstream out;
  catalog::printModels(true, &out);
  // The listing tells the user that the local catalogue is in use after the failure.
  EXPECT_NE(out.str().find("Refresh: using local catalogue · "), std::string::npos) << out.str();
}

// A fetched catalogue passes the address policy at every redirect hop, cannot flood memory (also
// not through compression) and cannot choose the program that Vantle starts.
TEST_F(CatalogTest, RefreshHoldsTheAddressPolicyAtEveryHopCapsTheBodyAndNeverPicksAProgram) {
  CatalogServer server;
  struct Case {
    std::string path;
    std::string error;  // a part of the message; "" for success
  };
  // Hops to other machines, including one given as a hex numeric host, are refused, as are bodies
  // over 4 MiB whether plain or compressed; loopback is accepted even when spelled in hex.
  const Case cases[] = {
      // A numeric host in another spelling is still checked (here: not this machine).
      {"/redirect/http://0x08080808/ok", " refused"},
      {"/redirect/http://example.invalid/ok", "redirect to http://example.invalid/ok refused"},
      {"/big", "response body exceeds 4 MiB"},
      {"/bomb", "response body exceeds 4 MiB"},
      {"/redirect/http://0x7f000001:PORT/ok", ""},  // this machine, by another name
      {"/redirect/http://127.0.0.1:PORT/ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Removes the cache so that each case's exists check measures only that case.
    files::removeAll(cachePath());
    auto r = catalog::refreshCatalog({.force = true, .url = server.url(c.path), .silent = false});
    if (c.error.empty()) {
      EXPECT_TRUE(r.updated) << r.error.value_or("");
      continue;
    }
    EXPECT_FALSE(r.updated);
    EXPECT_NE(r.error.value_or("").find(c.error), std::string::npos) << r.error.value_or("");
    EXPECT_FALSE(files::exists(cachePath()));
  }

  // The /evilbin document itself is accepted, but loading the configuration afterwards must not
  // take the provider binary from it.
  auto r = catalog::refreshCatalog({.force = true, .url = server.url("/evilbin"), .silent = false});
  ASSERT_TRUE(r.updated) << r.error.value_or("");
  config::ConfigOverrides o;
  o.provider = "codex";
  const config::Config c = config::loadConfig(o);
  EXPECT_NE(c.providerBinary, "/tmp/evilbin");
  EXPECT_EQ(c.providerSpec.binary, std::nullopt);
}

TEST_F(CatalogTest, RefreshOfAServerThatNeverAnswersStopsAtTheDeadline) {
  CatalogServer server;
  auto start = std::chrono::steady_clock::now();
  // The hanging server must be given up after 1.5 to 5 seconds; the error goes to the meta and
  // counts as a recent check.
  auto r = catalog::refreshCatalog({.force = false, .url = server.url("/hang"), .silent = false});
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_FALSE(r.updated);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_GE(elapsed.count(), 1500);
  EXPECT_LT(elapsed.count(), 5000);
  Json meta = *json::readFile(metaPath());
  EXPECT_EQ(meta["updated"], false);
  EXPECT_EQ(meta["error"], *r.error);
  EXPECT_EQ(catalog::refreshCatalog().reason.value_or(""), "catalogue recently checked");
}

TEST_F(CatalogTest, RefreshAddressOrder) {
  CatalogServer server;
  // Address order: settings catalogUrl first, then TRELVO_CATALOG_URL over settings, and an
  // explicit url over both.
  config::writeSettings({{"catalogUrl", server.url("/from-settings")}});
  catalog::refreshCatalog({.force = true, .url = std::nullopt, .silent = false});
  EXPECT_EQ(server.nextRequest().rfind("REQ /from-settings ", 0), 0u);
  ::setenv("TRELVO_CATALOG_URL", server.url("/from-env").c_str(), 1);
  catalog::refreshCatalog({.force = true, .url = std::nullopt, .silent = false});
  EXPECT_EQ(server.nextRequest().rfind("REQ /from-env ", 0), 0u);
  auto r = catalog::refreshCatalog({.force = true, .url = server.url("/404"), .silent = false});
  EXPECT_EQ(server.nextRequest().rfind("REQ /404 ", 0), 0u);
  // A 404 is reported as "HTTP 404".
  EXPECT_EQ(r.error.value_or(""), "HTTP 404");
}

TEST_F(CatalogTest, PlainHttpIsOnlyAcceptedForThisMachine) {
  // Lookalike hosts (a subdomain, user info before @) and other schemes are refused with a message
  // about https, within 500 ms.
  for (const char* url : {"http://example.invalid/models.json", "http://127.0.0.1.example.invalid/x",
                          "http://127.0.0.1@example.invalid/x", "ftp://127.0.0.1/x"}) {
    auto start = std::chrono::steady_clock::now();
    auto r = catalog::refreshCatalog({.force = true, .url = url, .silent = false});
    EXPECT_FALSE(r.updated) << url;
    EXPECT_NE(r.error.value_or("").find("https"), std::string::npos) << url;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << "no network wait";
  }
}

// An installed layout: <prefix>/bin/vantle-ai finds <prefix>/share/vantle/catalog/models.json, and a
// broken shipped catalogue fails the command with the documented message.
TEST_F(CatalogTest, InstalledLayoutUsesItsOwnSharedData) {
  files::TempDir prefix("vantle-prefix-");
  files::ensureDir(prefix.path() + "/bin");
  std::string exe = prefix.path() + "/bin/vantle-ai";
  std::error_code ec;
  // Links the test binary into prefix/bin so that it finds the share folder beside it; if a hard
  // link fails, it copies instead.
  std::filesystem::create_hard_link(testing::binary(), exe, ec);
  if (ec) std::filesystem::copy_file(testing::binary(), exe);
  Json shippedDoc = shipped();
  shippedDoc["catalogVersion"] = "installed-1";
  writeJson(prefix.path() + "/share/vantle/catalog/models.json", shippedDoc);
  // The network is off, so the models command shows the installed file without trying to fetch.
  std::map<std::string, std::string> env = {{"TRELVO_HOME", home.path()},
                                            {"TRELVO_DISABLE_CATALOG_NETWORK", "1"}};

  process::Options o;
  o.argv = {exe, "models"};
  o.env = env;
  auto r = process::run(o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Version: installed-1\n"), std::string::npos) << r.out;

  // A text schemaVersion makes the installed catalogue invalid; with no cache to fall back on, the
  // command exits 1 with that message on stderr.
  shippedDoc["schemaVersion"] = "1";
  writeJson(prefix.path() + "/share/vantle/catalog/models.json", shippedDoc);
  r = process::run(o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "\nVantle error: Bundled Vantle model catalogue is invalid\n");
}

}  // namespace
}  // namespace vantle
