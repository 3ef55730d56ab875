// loadConfig: overrides > environment > settings.json > defaults, then the catalogue's tier map.
#include "config/config.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/error.h"
#include "base/text.h"

namespace vantle::config {

namespace {

std::optional<std::string> nonEmpty(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return v;
}

template <typename T, typename... Rest>
std::optional<T> firstOf(const std::optional<T>& first, const Rest&... rest) {
  if constexpr (sizeof...(rest) == 0) {
    return first;
  } else {
    if (first) return first;
    return firstOf<T>(rest...);
  }
}

// A numeric variable that does not read as a finite number counts as absent.
std::optional<double> envNumber(const char* name) {
  auto v = envValue(name);
  if (!v) return std::nullopt;
  double d = text::parseNumber(*v);
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<int> envInt(const char* name) {
  auto d = envNumber(name);
  if (!d) return std::nullopt;
  return static_cast<int>(std::clamp(std::trunc(*d), -1e9, 1e9));
}

bool isMode(const std::string& mode) {
  return mode == "economy" || mode == "balanced" || mode == "quality";
}

template <typename T>
void setIf(T& field, const std::optional<T>& value) {
  if (value) field = *value;
}

// Reads one override member of the JSON form: null counts as not given; a wrong type throws.
template <typename T>
void take(const Json& j, const std::string& key, std::optional<T>& out) {
  if (j.is_null()) return;
  try {
    if constexpr (std::is_same_v<T, int>) {
      if (!j.is_number()) throw Error("");
      double d = j.get<double>();
      if (!std::isfinite(d)) throw Error("");
      out = static_cast<int>(std::clamp(std::trunc(d), -1e9, 1e9));
    } else if constexpr (std::is_same_v<T, double>) {
      if (!j.is_number()) throw Error("");
      out = j.get<double>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) throw Error("");
      out = j.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) throw Error("");
      out = j.get<std::string>();
    } else if constexpr (std::is_same_v<T, catalog::ModelCatalog>) {
      out = catalog::parseCatalog(j);
    } else {
      if (!j.is_object()) throw Error("");
      out = j;
    }
  } catch (const std::exception&) {
    throw Error("Invalid configuration override '" + key + "'");
  }
}

}  // namespace

std::vector<std::string> effortList(const std::optional<std::string>& textValue) {
  std::vector<std::string> out;
  if (textValue) {
    for (const auto& piece : text::split(*textValue, ',')) {
      std::string effort = text::toLower(text::trim(piece));
      if (effortIndex(effort) < 0) continue;
      if (std::find(out.begin(), out.end(), effort) != out.end()) continue;
      out.push_back(effort);
    }
  }
  if (out.empty()) out = {"low", "medium", "high"};
  return out;
}

ConfigOverrides ConfigOverrides::fromJson(const Json& overrides) {
  ConfigOverrides o;
  if (overrides.is_null()) return o;
  if (!overrides.is_object()) throw Error("Configuration overrides must be a JSON object");
  for (const auto& [key, value] : overrides.items()) {
    if (key == "mode")
      take(value, key, o.mode);
    else if (key == "provider")
      take(value, key, o.provider);
    else if (key == "providerBinary")
      take(value, key, o.providerBinary);
    else if (key == "codexBinary")
      take(value, key, o.codexBinary);
    else if (key == "claudeBinary")
      take(value, key, o.claudeBinary);
    else if (key == "catalog")
      take(value, key, o.catalog);
    else if (key == "catalogSource")
      take(value, key, o.catalogSource);
    else if (key == "catalogMeta")
      take(value, key, o.catalogMeta);
    else if (key == "catalogUrl")
      take(value, key, o.catalogUrl);
    else if (key == "autoCatalogUpdates")
      take(value, key, o.autoCatalogUpdates);
    else if (key == "maxEscalationsPerStage")
      take(value, key, o.maxEscalationsPerStage);
    else if (key == "maxStages")
      take(value, key, o.maxStages);
    else if (key == "maxVerificationRepairCycles")
      take(value, key, o.maxVerificationRepairCycles);
    else if (key == "maxEvidenceRetriesSameIntelligence")
      take(value, key, o.maxEvidenceRetriesSameIntelligence);
    else if (key == "maxEvidenceRetryTurns")
      take(value, key, o.maxEvidenceRetryTurns);
    else if (key == "maxDiagnosticEvidenceRetryTurns")
      take(value, key, o.maxDiagnosticEvidenceRetryTurns);
    else if (key == "maxEvidenceEffortEscalations")
      take(value, key, o.maxEvidenceEffortEscalations);
    else if (key == "budgetCredits")
      take(value, key, o.budgetCredits);
    else if (key == "budgetWarnPercent")
      take(value, key, o.budgetWarnPercent);
    else if (key == "handoffReservePercent")
      take(value, key, o.handoffReservePercent);
    else if (key == "handoffWarningPercent")
      take(value, key, o.handoffWarningPercent);
    else if (key == "handoffReserveEnabled")
      take(value, key, o.handoffReserveEnabled);
    else if (key == "objectiveMode")
      take(value, key, o.objectiveMode);
    else if (key == "persistCalibration")
      take(value, key, o.persistCalibration);
    else if (key == "objectiveKind")
      take(value, key, o.objectiveKind);
    else if (key == "workspaceKind")
      take(value, key, o.workspaceKind);
    else if (key == "sandbox")
      take(value, key, o.sandbox);
    else if (key == "approvalPolicy")
      take(value, key, o.approvalPolicy);
    else if (key == "skipGitRepoCheck")
      take(value, key, o.skipGitRepoCheck);
    else if (key == "dryRun")
      take(value, key, o.dryRun);
    else if (key == "providerSpec" || key == "models")
      continue;  // always resolved
    else if (!value.is_null())
      o.extra[key] = value;
  }
  return o;
}

ConfigOverrides& ConfigOverrides::merge(const ConfigOverrides& later) {
  auto over = [](auto& mine, const auto& theirs) {
    if (theirs) mine = theirs;
  };
  over(mode, later.mode);
  over(provider, later.provider);
  over(providerBinary, later.providerBinary);
  over(codexBinary, later.codexBinary);
  over(claudeBinary, later.claudeBinary);
  over(catalog, later.catalog);
  over(catalogSource, later.catalogSource);
  over(catalogMeta, later.catalogMeta);
  over(catalogUrl, later.catalogUrl);
  over(autoCatalogUpdates, later.autoCatalogUpdates);
  over(maxEscalationsPerStage, later.maxEscalationsPerStage);
  over(maxStages, later.maxStages);
  over(maxVerificationRepairCycles, later.maxVerificationRepairCycles);
  over(maxEvidenceRetriesSameIntelligence, later.maxEvidenceRetriesSameIntelligence);
  over(maxEvidenceRetryTurns, later.maxEvidenceRetryTurns);
  over(maxDiagnosticEvidenceRetryTurns, later.maxDiagnosticEvidenceRetryTurns);
  over(maxEvidenceEffortEscalations, later.maxEvidenceEffortEscalations);
  over(budgetCredits, later.budgetCredits);
  over(budgetWarnPercent, later.budgetWarnPercent);
  over(handoffReservePercent, later.handoffReservePercent);
  over(handoffWarningPercent, later.handoffWarningPercent);
  over(handoffReserveEnabled, later.handoffReserveEnabled);
  over(objectiveMode, later.objectiveMode);
  over(persistCalibration, later.persistCalibration);
  over(objectiveKind, later.objectiveKind);
  over(workspaceKind, later.workspaceKind);
  over(sandbox, later.sandbox);
  over(approvalPolicy, later.approvalPolicy);
  over(skipGitRepoCheck, later.skipGitRepoCheck);
  over(dryRun, later.dryRun);
  if (later.extra.is_object())
    for (const auto& [key, value] : later.extra.items()) extra[key] = value;
  return *this;
}

Config loadConfig(const ConfigOverrides& o) {
  Settings settings = readSettings();
  Config c;

  std::string mode =
      *firstOf<std::string>(nonEmpty(o.mode), envValue("TRELVO_MODE"), nonEmpty(settings.mode), "balanced");
  c.mode = isMode(mode) ? mode : "balanced";
  c.provider = *firstOf<std::string>(nonEmpty(o.provider), envValue("TRELVO_PROVIDER"),
                                     nonEmpty(settings.provider), "codex");

  catalog::LoadedCatalog loaded = catalog::loadCatalog();
  if (!loaded.catalog.findProvider(c.provider)) {
    throw Error("Unknown provider '" + c.provider +
                "'. Available: " + text::join(loaded.catalog.providerIds(), ", "));
  }
  std::map<std::string, std::string> tierOverrides;
  for (auto [tier, variable] :
       {std::pair{"cheap", "TRELVO_MODEL_CHEAP"}, std::pair{"routine", "TRELVO_MODEL_ROUTINE"},
        std::pair{"strong", "TRELVO_MODEL_STRONG"}, std::pair{"max", "TRELVO_MODEL_MAX"}}) {
    if (auto model = envValue(variable)) tierOverrides[tier] = *model;
  }
  catalog::ResolvedProvider resolved =
      catalog::resolveProviderModels(loaded.catalog, c.provider, tierOverrides);
  c.providerSpec = std::move(resolved.provider);
  c.models = std::move(resolved.models);

  bool codex = c.provider == "codex";
  if (codex) {
    for (auto& spec : c.models) {
      if (spec.family == "luna") spec.supportedEfforts = effortList(envValue("TRELVO_EFFORTS_LUNA"));
      if (spec.family == "sol") spec.supportedEfforts = effortList(envValue("TRELVO_EFFORTS_SOL"));
      if (spec.family == "astra") spec.supportedEfforts = effortList(envValue("TRELVO_EFFORTS_ASTRA"));
    }
  }

  c.providerBinary =
      *firstOf<std::string>(nonEmpty(o.providerBinary), nonEmpty(codex ? o.codexBinary : o.claudeBinary),
                            envValue(codex ? "TRELVO_CODEX_BIN" : "TRELVO_CLAUDE_BIN"),
                            nonEmpty(c.providerSpec.binary), c.provider);
  c.codexBinary = codex ? c.providerBinary : *firstOf<std::string>(envValue("TRELVO_CODEX_BIN"), "codex");
  c.claudeBinary = c.provider == "claude" ? c.providerBinary
                                          : *firstOf<std::string>(envValue("TRELVO_CLAUDE_BIN"), "claude");

  c.catalog = std::move(loaded.catalog);
  c.catalogSource = std::move(loaded.source);
  c.catalogMeta = std::move(loaded.meta);
  c.catalogUrl = firstOf<std::string>(nonEmpty(o.catalogUrl), envValue("TRELVO_CATALOG_URL"),
                                      nonEmpty(settings.catalogUrl));
  c.autoCatalogUpdates = settings.autoCatalogUpdates != std::optional<bool>(false);

  setIf(c.maxEscalationsPerStage, envInt("TRELVO_MAX_ESCALATIONS"));
  setIf(c.maxStages, firstOf<int>(envInt("VANTLE_MAX_STAGES"), envInt("TRELVO_MAX_STAGES")));
  setIf(c.maxVerificationRepairCycles, envInt("TRELVO_MAX_VERIFY_REPAIRS"));
  setIf(c.maxEvidenceRetriesSameIntelligence, envInt("TRELVO_MAX_EVIDENCE_RETRIES"));
  setIf(c.maxEvidenceRetryTurns, envInt("TRELVO_MAX_EVIDENCE_RETRY_TURNS"));
  setIf(c.maxDiagnosticEvidenceRetryTurns, envInt("TRELVO_MAX_DIAGNOSTIC_EVIDENCE_RETRY_TURNS"));
  setIf(c.maxEvidenceEffortEscalations, envInt("TRELVO_MAX_EVIDENCE_EFFORT_ESCALATIONS"));
  c.budgetCredits = envNumber("VANTLE_BUDGET_CREDITS");
  setIf(c.budgetWarnPercent, envNumber("VANTLE_BUDGET_WARN_PERCENT"));
  setIf(c.handoffReservePercent, envNumber("VANTLE_HANDOFF_RESERVE_PERCENT"));
  setIf(c.handoffWarningPercent, envNumber("VANTLE_HANDOFF_WARNING_PERCENT"));
  c.handoffReserveEnabled = envValue("VANTLE_HANDOFF_RESERVE") != std::optional<std::string>("0");
  c.objectiveMode = envValue("VANTLE_OBJECTIVE_MODE") == std::optional<std::string>("1");
  c.objectiveKind = envValue("VANTLE_OBJECTIVE_KIND");
  c.workspaceKind = envValue("VANTLE_WORKSPACE_KIND");
  if (auto idle = envNumber("TRELVO_TURN_IDLE_MINUTES"); idle && *idle >= 0) c.turnIdleMinutes = *idle;

  // Overrides last. mode, provider, providerSpec, providerBinary and models keep their resolved
  // values; codexBinary and claudeBinary may still be replaced.
  setIf(c.codexBinary, o.codexBinary);
  setIf(c.claudeBinary, o.claudeBinary);
  setIf(c.catalog, o.catalog);
  setIf(c.catalogSource, o.catalogSource);
  setIf(c.catalogMeta, o.catalogMeta);
  if (o.catalogUrl) c.catalogUrl = o.catalogUrl;
  setIf(c.autoCatalogUpdates, o.autoCatalogUpdates);
  setIf(c.maxEscalationsPerStage, o.maxEscalationsPerStage);
  setIf(c.maxStages, o.maxStages);
  setIf(c.maxVerificationRepairCycles, o.maxVerificationRepairCycles);
  setIf(c.maxEvidenceRetriesSameIntelligence, o.maxEvidenceRetriesSameIntelligence);
  setIf(c.maxEvidenceRetryTurns, o.maxEvidenceRetryTurns);
  setIf(c.maxDiagnosticEvidenceRetryTurns, o.maxDiagnosticEvidenceRetryTurns);
  setIf(c.maxEvidenceEffortEscalations, o.maxEvidenceEffortEscalations);
  if (o.budgetCredits) c.budgetCredits = o.budgetCredits;
  setIf(c.budgetWarnPercent, o.budgetWarnPercent);
  setIf(c.handoffReservePercent, o.handoffReservePercent);
  setIf(c.handoffWarningPercent, o.handoffWarningPercent);
  setIf(c.handoffReserveEnabled, o.handoffReserveEnabled);
  setIf(c.objectiveMode, o.objectiveMode);
  setIf(c.persistCalibration, o.persistCalibration);
  if (o.objectiveKind) c.objectiveKind = o.objectiveKind;
  if (o.workspaceKind) c.workspaceKind = o.workspaceKind;
  setIf(c.sandbox, o.sandbox);
  setIf(c.approvalPolicy, o.approvalPolicy);
  setIf(c.skipGitRepoCheck, o.skipGitRepoCheck);
  setIf(c.dryRun, o.dryRun);
  if (o.extra.is_object())
    for (const auto& [key, value] : o.extra.items())
      if (!value.is_null()) c.extra[key] = value;
  return c;
}

Config loadConfig(const Json& overrides) {
  return loadConfig(ConfigOverrides::fromJson(overrides));
}

void to_json(Json& j, const Config& v) {
  j = Json::object();
  j["mode"] = v.mode;
  j["provider"] = v.provider;
  j["providerSpec"] = v.providerSpec;
  j["providerBinary"] = v.providerBinary;
  j["codexBinary"] = v.codexBinary;
  j["claudeBinary"] = v.claudeBinary;
  j["models"] = v.models;
  j["catalog"] = v.catalog;
  j["catalogSource"] = v.catalogSource;
  j["catalogMeta"] = v.catalogMeta;
  j["catalogUrl"] = json::optional(v.catalogUrl);
  j["autoCatalogUpdates"] = v.autoCatalogUpdates;
  j["maxEscalationsPerStage"] = v.maxEscalationsPerStage;
  j["maxStages"] = v.maxStages;
  j["maxVerificationRepairCycles"] = v.maxVerificationRepairCycles;
  j["maxEvidenceRetriesSameIntelligence"] = v.maxEvidenceRetriesSameIntelligence;
  j["maxEvidenceRetryTurns"] = v.maxEvidenceRetryTurns;
  j["maxDiagnosticEvidenceRetryTurns"] = v.maxDiagnosticEvidenceRetryTurns;
  j["maxEvidenceEffortEscalations"] = v.maxEvidenceEffortEscalations;
  j["budgetCredits"] = v.budgetCredits ? json::number(*v.budgetCredits) : Json(nullptr);
  j["budgetWarnPercent"] = json::number(v.budgetWarnPercent);
  j["handoffReservePercent"] = json::number(v.handoffReservePercent);
  j["handoffWarningPercent"] = json::number(v.handoffWarningPercent);
  j["handoffReserveEnabled"] = v.handoffReserveEnabled;
  j["objectiveMode"] = v.objectiveMode;
  j["persistCalibration"] = v.persistCalibration;
  j["objectiveKind"] = json::optional(v.objectiveKind);
  j["workspaceKind"] = json::optional(v.workspaceKind);
  j["sandbox"] = v.sandbox;
  j["approvalPolicy"] = v.approvalPolicy;
  j["skipGitRepoCheck"] = v.skipGitRepoCheck;
  j["dryRun"] = v.dryRun;
  if (v.extra.is_object())
    for (const auto& [key, value] : v.extra.items())
      if (!j.contains(key)) j[key] = value;
}

void from_json(const Json& j, Config& v) {
  v = Config{};
  if (!j.is_object()) throw Error("A configuration record must be a JSON object");
  v.mode = json::getString(j, "mode", v.mode);
  v.provider = json::getString(j, "provider", v.provider);
  if (auto it = j.find("providerSpec"); it != j.end() && it->is_object()) {
    Json wrapper = {{"schemaVersion", 1}, {"providers", {{v.provider, *it}}}};
    if (catalog::validateCatalog(wrapper)) v.providerSpec = catalog::parseCatalog(wrapper).providers.front();
  }
  v.providerBinary = json::getString(j, "providerBinary");
  v.codexBinary = json::getString(j, "codexBinary");
  v.claudeBinary = json::getString(j, "claudeBinary");
  if (auto it = j.find("models"); it != j.end() && it->is_object()) it->get_to(v.models);
  if (auto it = j.find("catalog"); it != j.end() && catalog::validateCatalog(*it))
    v.catalog = catalog::parseCatalog(*it);
  v.catalogSource = json::getString(j, "catalogSource");
  if (auto it = j.find("catalogMeta"); it != j.end() && it->is_object()) v.catalogMeta = *it;
  v.catalogUrl = json::optString(j, "catalogUrl");
  v.autoCatalogUpdates = json::getBool(j, "autoCatalogUpdates", true);
  auto intOf = [&](const char* key, int& out) {
    if (auto d = json::optNumber(j, key); d && std::isfinite(*d))
      out = static_cast<int>(std::clamp(*d, -1e9, 1e9));
  };
  intOf("maxEscalationsPerStage", v.maxEscalationsPerStage);
  intOf("maxStages", v.maxStages);
  intOf("maxVerificationRepairCycles", v.maxVerificationRepairCycles);
  intOf("maxEvidenceRetriesSameIntelligence", v.maxEvidenceRetriesSameIntelligence);
  intOf("maxEvidenceRetryTurns", v.maxEvidenceRetryTurns);
  intOf("maxDiagnosticEvidenceRetryTurns", v.maxDiagnosticEvidenceRetryTurns);
  intOf("maxEvidenceEffortEscalations", v.maxEvidenceEffortEscalations);
  v.budgetCredits = json::optNumber(j, "budgetCredits");
  v.budgetWarnPercent = json::getNumber(j, "budgetWarnPercent", v.budgetWarnPercent);
  v.handoffReservePercent = json::getNumber(j, "handoffReservePercent", v.handoffReservePercent);
  v.handoffWarningPercent = json::getNumber(j, "handoffWarningPercent", v.handoffWarningPercent);
  v.handoffReserveEnabled = json::getBool(j, "handoffReserveEnabled", v.handoffReserveEnabled);
  v.objectiveMode = json::getBool(j, "objectiveMode", v.objectiveMode);
  v.persistCalibration = json::getBool(j, "persistCalibration", v.persistCalibration);
  v.objectiveKind = json::optString(j, "objectiveKind");
  v.workspaceKind = json::optString(j, "workspaceKind");
  v.sandbox = json::getString(j, "sandbox", v.sandbox);
  v.approvalPolicy = json::getString(j, "approvalPolicy", v.approvalPolicy);
  v.skipGitRepoCheck = json::getBool(j, "skipGitRepoCheck", v.skipGitRepoCheck);
  v.dryRun = json::getBool(j, "dryRun", v.dryRun);
  static const std::set<std::string> known = {"mode",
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
                                              "dryRun"};
  for (const auto& [key, value] : j.items())
    if (!known.count(key)) v.extra[key] = value;
}

}  // namespace vantle::config
