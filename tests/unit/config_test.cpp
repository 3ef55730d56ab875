// Configuration: precedence of overrides, environment, settings and defaults; the exempt fields;
// effort lists per family; the settings file reader and writer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../support/environment.h"
#include "../support/json_keys.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "config/config.h"

namespace vantle {
namespace {

using vantle::testing::keysOf;

using config::Config;
using config::ConfigOverrides;

// Each test runs with the configuration variables cleared and TRELVO_HOME pointing at a fresh
// temporary folder. Settings and the catalogue cache are therefore read only from what the test
// writes there. TearDown clears the variables again, so nothing leaks into later tests.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::clearConfigEnvironment();
    ::setenv("TRELVO_HOME", home.path().c_str(), 1);
  }
  void TearDown() override { testing::clearConfigEnvironment(); }
  // Overwrites any existing value of the variable.
  void set(const char* name, const char* value) { ::setenv(name, value, 1); }
  std::string settingsFile() const { return home.path() + "/settings.json"; }

  // Temporary folder used as the user directory for this test.
  files::TempDir home{"vantle-config-"};
};

// Defaults with no settings file and no variables. The mode is balanced, the catalogue is the
// bundled one with empty metadata, and automatic catalogue updates and the handoff reserve are
// both on.
TEST_F(ConfigTest, Defaults) {
  Config c = config::loadConfig();
  EXPECT_EQ(c.mode, "balanced");
  EXPECT_EQ(c.provider, "codex");
  EXPECT_EQ(c.providerSpec.id, "codex");
  EXPECT_EQ(c.providerBinary, "codex");
  EXPECT_EQ(c.codexBinary, "codex");
  EXPECT_EQ(c.claudeBinary, "claude");
  EXPECT_EQ(c.models.at("strong").model, "gpt-6.1-sol");
  EXPECT_EQ(c.catalogSource, "bundled");
  EXPECT_EQ(c.catalogMeta, Json::object());
  EXPECT_FALSE(c.catalogUrl.has_value());
  EXPECT_TRUE(c.autoCatalogUpdates);
  EXPECT_FALSE(c.budgetCredits.has_value());
  EXPECT_TRUE(c.handoffReserveEnabled);
  EXPECT_FALSE(c.objectiveMode);

  // The record's fields, in order, with their default values.
  Json j = c;
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"mode",
                                                 "provider",
                                                 "providerSpec",
                                                 "providerBinary",
                                                 "codexBinary",
                                                 "claudeBinary",
                                                 "models",
                                                 "catalog",
                                                 "catalogSource",
                                                 "catalogMeta",
                                                 "catalogUrl",
                                                 "autoCatalogUpdates",
                                                 "maxEscalationsPerStage",
                                                 "maxStages",
                                                 "maxVerificationRepairCycles",
                                                 "maxEvidenceRetriesSameIntelligence",
                                                 "maxEvidenceRetryTurns",
                                                 "maxDiagnosticEvidenceRetryTurns",
                                                 "maxEvidenceEffortEscalations",
                                                 "budgetCredits",
                                                 "budgetWarnPercent",
                                                 "handoffReservePercent",
                                                 "handoffWarningPercent",
                                                 "handoffReserveEnabled",
                                                 "objectiveMode",
                                                 "persistCalibration",
                                                 "objectiveKind",
                                                 "workspaceKind",
                                                 "sandbox",
                                                 "approvalPolicy",
                                                 "skipGitRepoCheck",
                                                 "dryRun"}));
  // Gathers the numeric limits and the two policy strings into one object, so a single dump checks
  // every default at once.
  Json limits = Json::object();
  for (const char* key :
       {"maxEscalationsPerStage", "maxStages", "maxVerificationRepairCycles",
        "maxEvidenceRetriesSameIntelligence", "maxEvidenceRetryTurns", "maxDiagnosticEvidenceRetryTurns",
        "maxEvidenceEffortEscalations", "budgetWarnPercent", "handoffReservePercent", "handoffWarningPercent",
        "sandbox", "approvalPolicy"})
    limits[key] = j[key];
  EXPECT_EQ(
      limits.dump(),
      R"({"maxEscalationsPerStage":3,"maxStages":24,"maxVerificationRepairCycles":2,)"
      R"("maxEvidenceRetriesSameIntelligence":1,"maxEvidenceRetryTurns":2,"maxDiagnosticEvidenceRetryTurns":1,)"
      R"("maxEvidenceEffortEscalations":1,"budgetWarnPercent":75,"handoffReservePercent":5,)"
      R"("handoffWarningPercent":10,"sandbox":"workspace-write","approvalPolicy":"never"})");
}

// Each case sets one variable, reloads and checks one field, then unsets the variable so the next
// case starts clean. Values that cannot be used fall back to the default: mode "fast" and an empty
// mode give balanced, and "many" escalations gives 3. Only "0" turns the handoff reserve off and
// only "1" turns objective mode on; the words "false" and "true" change nothing.
TEST_F(ConfigTest, EnvironmentTable) {
  struct Case {
    const char* variable;
    const char* value;
    const char* field;
    Json expected;
  };
  const Case cases[] = {
      {"TRELVO_MODE", "quality", "mode", "quality"},
      {"TRELVO_MODE", "fast", "mode", "balanced"},
      {"TRELVO_PROVIDER", "claude", "provider", "claude"},
      {"TRELVO_CATALOG_URL", "https://example.invalid/c.json", "catalogUrl",
       "https://example.invalid/c.json"},
      {"TRELVO_MAX_ESCALATIONS", "5", "maxEscalationsPerStage", 5},
      {"TRELVO_MAX_ESCALATIONS", "many", "maxEscalationsPerStage", 3},
      {"TRELVO_MAX_STAGES", "30", "maxStages", 30},
      {"TRELVO_MAX_VERIFY_REPAIRS", "4", "maxVerificationRepairCycles", 4},
      {"TRELVO_MAX_EVIDENCE_RETRIES", "0", "maxEvidenceRetriesSameIntelligence", 0},
      {"TRELVO_MAX_EVIDENCE_RETRY_TURNS", "6", "maxEvidenceRetryTurns", 6},
      {"TRELVO_MAX_DIAGNOSTIC_EVIDENCE_RETRY_TURNS", "3", "maxDiagnosticEvidenceRetryTurns", 3},
      {"TRELVO_MAX_EVIDENCE_EFFORT_ESCALATIONS", "2", "maxEvidenceEffortEscalations", 2},
      {"VANTLE_BUDGET_CREDITS", "12.5", "budgetCredits", 12.5},
      {"VANTLE_BUDGET_WARN_PERCENT", "60", "budgetWarnPercent", 60},
      {"VANTLE_HANDOFF_RESERVE_PERCENT", "7.5", "handoffReservePercent", 7.5},
      {"VANTLE_HANDOFF_WARNING_PERCENT", "15", "handoffWarningPercent", 15},
      {"VANTLE_HANDOFF_RESERVE", "0", "handoffReserveEnabled", false},
      {"VANTLE_HANDOFF_RESERVE", "false", "handoffReserveEnabled", true},
      {"VANTLE_OBJECTIVE_MODE", "1", "objectiveMode", true},
      {"VANTLE_OBJECTIVE_MODE", "true", "objectiveMode", false},
      {"VANTLE_OBJECTIVE_KIND", "research", "objectiveKind", "research"},
      {"VANTLE_WORKSPACE_KIND", "greenfield", "workspaceKind", "greenfield"},
      {"TRELVO_CODEX_BIN", "/opt/codex", "providerBinary", "/opt/codex"},
      {"TRELVO_MODE", "", "mode", "balanced"},
  };
  for (const auto& c : cases) {
    set(c.variable, c.value);
    Json j = config::loadConfig();
    EXPECT_EQ(j[c.field], c.expected) << c.variable << "=" << c.value;
    ::unsetenv(c.variable);
  }

  set("VANTLE_MAX_STAGES", "10");
  set("TRELVO_MAX_STAGES", "30");
  EXPECT_EQ(config::loadConfig().maxStages, 10);

  // Minutes of silence before a provider turn is stopped: fractions allowed, 0 off, nonsense ignored.
  EXPECT_EQ(config::loadConfig().turnIdleMinutes, 20);
  for (auto [value, minutes] : {std::pair{"0.02", 0.02}, std::pair{"0", 0.0}, std::pair{"90", 90.0},
                                std::pair{"-1", 20.0}, std::pair{"soon", 20.0}, std::pair{"", 20.0}}) {
    set("TRELVO_TURN_IDLE_MINUTES", value);
    EXPECT_EQ(config::loadConfig().turnIdleMinutes, minutes) << value;
  }
}

// Each source overrides the one before it: the settings file, then the environment, then the
// overrides argument. Switching the provider also switches the provider spec and the model table,
// so the max tier becomes "opus".
TEST_F(ConfigTest, PrecedenceOverridesEnvironmentSettings) {
  files::writeFileAtomic(settingsFile(),
                         R"({"mode": "economy", "provider": "claude", "catalogUrl": "https://s"})");
  Config c = config::loadConfig();
  EXPECT_EQ(c.mode, "economy");
  EXPECT_EQ(c.provider, "claude");
  EXPECT_EQ(c.catalogUrl.value_or(""), "https://s");

  set("TRELVO_MODE", "quality");
  set("TRELVO_PROVIDER", "codex");
  set("TRELVO_CATALOG_URL", "https://e");
  c = config::loadConfig();
  EXPECT_EQ(c.mode, "quality");
  EXPECT_EQ(c.provider, "codex");
  EXPECT_EQ(c.catalogUrl.value_or(""), "https://e");

  ConfigOverrides o;
  o.mode = "economy";
  o.provider = "claude";
  o.catalogUrl = "https://o";
  c = config::loadConfig(o);
  EXPECT_EQ(c.mode, "economy");
  EXPECT_EQ(c.provider, "claude");
  EXPECT_EQ(c.providerSpec.id, "claude");
  EXPECT_EQ(c.models.at("max").model, "opus");
  EXPECT_EQ(c.catalogUrl.value_or(""), "https://o");

  // An unknown override mode does not fall back to the environment's quality. It becomes balanced.
  o.mode = "fast";
  EXPECT_EQ(config::loadConfig(o).mode, "balanced") << "an unknown override mode is not kept";
}

// Overrides given as raw Json. A null budget leaves the environment's 25 in force. Typed fields
// such as maxStages apply over everything else. providerSpec and models are exempt, so the forged
// values are ignored and the catalogue's label and model stay. An unknown key goes into extra and
// is written back when serialised, while an unknown key with a null value is dropped.
TEST_F(ConfigTest, OverridesApplyLastExceptExemptFields) {
  set("VANTLE_BUDGET_CREDITS", "25");
  Json overrides = {{"budgetCredits", nullptr},
                    {"dryRun", true},
                    {"skipGitRepoCheck", true},
                    {"persistCalibration", true},
                    {"objectiveMode", true},
                    {"objectiveKind", "analysis"},
                    {"maxStages", 4},
                    {"providerSpec", {{"label", "forged"}}},
                    {"models", {{"cheap", {{"model", "forged"}}}}},
                    {"jobLabel", "nightly"},
                    {"ignoredNull", nullptr}};
  Config c = config::loadConfig(overrides);
  EXPECT_EQ(c.budgetCredits.value_or(-1), 25) << "a null override leaves the environment in force";
  EXPECT_TRUE(c.dryRun);
  EXPECT_TRUE(c.skipGitRepoCheck);
  EXPECT_TRUE(c.persistCalibration);
  EXPECT_TRUE(c.objectiveMode);
  EXPECT_EQ(c.objectiveKind.value_or(""), "analysis");
  EXPECT_EQ(c.maxStages, 4);
  EXPECT_EQ(c.providerSpec.label.value_or(""), "OpenAI Codex");
  EXPECT_EQ(c.models.at("cheap").model, "gpt-6-luna");
  EXPECT_EQ(c.extra, (Json{{"jobLabel", "nightly"}}));
  Json j = c;
  EXPECT_EQ(j["jobLabel"], "nightly");
  EXPECT_FALSE(j.contains("ignoredNull"));

  ConfigOverrides o;
  o.budgetCredits = 40;
  EXPECT_EQ(config::loadConfig(o).budgetCredits.value_or(-1), 40);

  // A known field with the wrong type, here a string for a boolean, throws instead of being
  // ignored.
  EXPECT_THROW(config::loadConfig(Json{{"dryRun", "yes"}}), Error);
}

// providerBinary follows the active provider's binary. The environment sets both binaries, and an
// override binary beats the environment.
TEST_F(ConfigTest, Binaries) {
  set("TRELVO_CODEX_BIN", "/bin/codex-env");
  set("TRELVO_CLAUDE_BIN", "/bin/claude-env");
  Config c = config::loadConfig();
  EXPECT_EQ(c.providerBinary, "/bin/codex-env");
  EXPECT_EQ(c.codexBinary, "/bin/codex-env");
  EXPECT_EQ(c.claudeBinary, "/bin/claude-env");

  ConfigOverrides o;
  o.codexBinary = "/bin/codex-override";
  o.claudeBinary = "/bin/claude-override";
  c = config::loadConfig(o);
  EXPECT_EQ(c.providerBinary, "/bin/codex-override");
  EXPECT_EQ(c.claudeBinary, "/bin/claude-override");

  // An explicit providerBinary wins for the active provider. It leaves the per-provider binary
  // fields as they were.
  o.provider = "claude";
  o.providerBinary = "/bin/explicit";
  c = config::loadConfig(o);
  EXPECT_EQ(c.providerBinary, "/bin/explicit") << "providerBinary wins and is not replaced afterwards";
  EXPECT_EQ(c.claudeBinary, "/bin/claude-override");
  EXPECT_EQ(c.codexBinary, "/bin/codex-override");

  ::unsetenv("TRELVO_CLAUDE_BIN");
  ConfigOverrides claude;
  claude.provider = "claude";
  // With no claude variable or override, the binary comes from the catalogue.
  EXPECT_EQ(config::loadConfig(claude).providerBinary, "claude") << "the catalogue's binary";
}

// effortList lowercases and trims each entry, drops unknown ones such as "turbo" and removes
// duplicates, keeping the first-seen order. So "High, xhigh, high, turbo" gives high, xhigh. When
// the input is absent or leaves nothing, the list is low, medium, high.
TEST_F(ConfigTest, EffortListsPerFamily) {
  EXPECT_EQ(config::effortList(std::string("High, xhigh, high, turbo")),
            (std::vector<std::string>{"high", "xhigh"}));
  EXPECT_EQ(config::effortList(std::string(" , turbo")), (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_EQ(config::effortList(std::nullopt), (std::vector<std::string>{"low", "medium", "high"}));

  // The catalogue's own list for luna is replaced even when its variable is unset.
  Json cache = *json::readFile(catalog::bundledCatalogPath());
  cache["providers"]["codex"]["models"]["gpt-6-luna"]["supportedEfforts"] = {"xhigh"};
  cache["providers"]["claude"]["models"]["sonnet"]["family"] = "sol";
  files::writeFileAtomic(home.path() + "/catalog.json", json::dumpFile(cache));
  set("TRELVO_EFFORTS_SOL", "High, xhigh, high, turbo");
  Config c = config::loadConfig();
  EXPECT_EQ(c.catalogSource, "cache");
  EXPECT_EQ(c.models.at("cheap").supportedEfforts, (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_EQ(c.models.at("strong").supportedEfforts, (std::vector<std::string>{"high", "xhigh"}));
  // The cheap tier gets the default list despite the cache's xhigh. The strong tier takes the
  // variable's list, and the max tier gets the default.
  EXPECT_EQ(c.models.at("max").supportedEfforts, (std::vector<std::string>{"low", "medium", "high"}));

  ConfigOverrides claude;
  claude.provider = "claude";
  EXPECT_EQ(config::loadConfig(claude).models.at("cheap").supportedEfforts,
            std::vector<std::string>{"medium"})
      << "other providers keep the catalogue's list";
}

// TRELVO_MODEL_<TIER> selects a tier's model by name. A name the active provider lacks makes
// loading throw, naming the provider and the tier.
TEST_F(ConfigTest, ModelOverridesAndFailures) {
  set("TRELVO_MODEL_CHEAP", "gpt-6.1-sol");
  EXPECT_EQ(config::loadConfig().models.at("cheap").model, "gpt-6.1-sol");
  set("TRELVO_MODEL_MAX", "gpt-missing");
  try {
    config::loadConfig();
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No active codex model is available for capability tier 'max'");
  }
  ::unsetenv("TRELVO_MODEL_MAX");
  set("TRELVO_PROVIDER", "gemini");
  try {
    config::loadConfig();
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Unknown provider 'gemini'. Available: codex, claude");
  }
}

// Settings content that is not a JSON object, unparsable text, an empty file or null all read as
// an empty document. Loading then falls back to the default provider.
TEST_F(ConfigTest, SettingsReaderIsForgiving) {
  for (const char* content : {"[1, 2]", "\"codex\"", "42", "{ broken", "", "null"}) {
    files::writeFileAtomic(settingsFile(), content);
    auto s = config::readSettings();
    EXPECT_EQ(s.document, Json::object()) << content;
    EXPECT_FALSE(s.provider.has_value());
    EXPECT_EQ(config::loadConfig().provider, "codex") << content;
  }
  // Fields with the wrong type are ignored one by one: the string "false" does not turn updates
  // off, and a numeric provider is dropped.
  files::writeFileAtomic(settingsFile(), R"({"autoCatalogUpdates": "false", "provider": 7})");
  auto s = config::readSettings();
  EXPECT_FALSE(s.autoCatalogUpdates.has_value());
  EXPECT_FALSE(s.provider.has_value());
  Config c = config::loadConfig();
  EXPECT_TRUE(c.autoCatalogUpdates) << "only the value false turns updates off";
  EXPECT_EQ(c.provider, "codex");
  files::writeFileAtomic(settingsFile(), R"({"autoCatalogUpdates": false})");
  EXPECT_FALSE(config::loadConfig().autoCatalogUpdates);
}

// writeSettings reads the existing file and merges in the given fields. Unknown fields such as
// theme are kept, and new keys go after existing ones. An updatedAt timestamp in ISO form is
// added, and the file is written in dumpFile's format. The returned settings match what was
// stored.
TEST_F(ConfigTest, WriteSettingsMergesAndKeepsUnknownFields) {
  std::string nested = home.path() + "/nested/user";
  set("TRELVO_HOME", nested.c_str());
  files::writeFileAtomic(nested + "/settings.json", R"({"provider": "claude", "theme": {"dark": true}})");
  auto merged = config::writeSettings({{"mode", "quality"}, {"provider", "claude"}});
  EXPECT_EQ(merged.mode.value_or(""), "quality");
  EXPECT_EQ(merged.provider.value_or(""), "claude");
  auto text = *files::readFile(nested + "/settings.json");
  Json stored = json::parse(text);
  EXPECT_EQ(text, json::dumpFile(stored)) << "two-space indentation and a final newline";
  EXPECT_EQ(keysOf(stored), (std::vector<std::string>{"provider", "theme", "mode", "updatedAt"}));
  EXPECT_EQ(stored["theme"], (Json{{"dark", true}}));
  EXPECT_TRUE(timeutil::parseIso(stored["updatedAt"].get<std::string>()).has_value());
  EXPECT_EQ(merged.document, stored);

  // A missing folder is created; garbage on disk is replaced by the fields.
  std::string fresh = home.path() + "/fresh";
  set("TRELVO_HOME", fresh.c_str());
  // The folder named by TRELVO_HOME does not exist yet; writing creates it.
  config::writeSettings({{"autoCatalogUpdates", true}});
  EXPECT_EQ(config::readSettings().autoCatalogUpdates, std::optional<bool>(true));
  files::writeFileAtomic(fresh + "/settings.json", "[]");
  // A non-object file is replaced, so only mode and updatedAt remain: two fields.
  EXPECT_EQ(config::writeSettings({{"mode", "economy"}}).document.size(), 2u);
}

// A regular file stands where the folder should go, so the folder cannot be created and
// writeSettings throws.
TEST_F(ConfigTest, WriteSettingsReportsAnUnwritableFolder) {
  std::string blocker = home.path() + "/file";
  files::writeFileAtomic(blocker, "x");
  set("TRELVO_HOME", (blocker + "/user").c_str());
  EXPECT_THROW(config::writeSettings({{"mode", "economy"}}), Error);
}

// userDir is TRELVO_HOME when it is set and not empty. Otherwise it is HOME followed by
// "/.trelvo".
TEST_F(ConfigTest, UserDirectory) {
  EXPECT_EQ(config::userDir(), home.path());
  EXPECT_EQ(config::settingsPath(), home.path() + "/settings.json");
  set("TRELVO_HOME", "");
  const char* savedHome = std::getenv("HOME");
  std::string saved = savedHome ? savedHome : "";
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(config::userDir(), home.path() + "/.trelvo");
  // Puts HOME back as it was, or removes it, so later tests in the same process see the original
  // value.
  if (savedHome)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

// The bundled catalogue path is the file catalog/models.json under the shipped data folder, and
// that file must exist.
TEST_F(ConfigTest, ShippedDataDirHoldsTheCatalogue) {
  EXPECT_TRUE(files::isFile(config::shippedDataDir() + "/catalog/models.json"));
  EXPECT_EQ(catalog::bundledCatalogPath(), config::shippedDataDir() + "/catalog/models.json");
}

}  // namespace
}  // namespace vantle
