// loadConfig: overrides > environment > settings.json > defaults, then the catalogue's tier map.
#include "config/config.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>
#include <type_traits>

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

// Reads one override member of the JSON form: null counts as not given; a wrong type throws.
template <typename T>
void take(const Json& j, const std::string& key, std::optional<T>& out) {
  if (j.is_null()) return;
  auto invalid = [&key] { return Error("Invalid configuration override '" + key + "'"); };
  if constexpr (std::is_same_v<T, int>) {
    if (!j.is_number() || !std::isfinite(j.get<double>())) throw invalid();
    out = static_cast<int>(std::clamp(std::trunc(j.get<double>()), -1e9, 1e9));
  } else if constexpr (std::is_same_v<T, double>) {
    if (!j.is_number()) throw invalid();
    out = j.get<double>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) throw invalid();
    out = j.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) throw invalid();
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, catalog::ModelCatalog>) {
    try {
      out = catalog::parseCatalog(j);
    } catch (const std::exception&) {
      throw invalid();
    }
  } else {
    if (!j.is_object()) throw invalid();
    out = j;
  }
}

// What an override does once the configuration is resolved: replace the member (`last`), or
// nothing, since it steered the resolution itself (mode, provider, providerBinary).
enum class Apply { last, steers };

// The override type of a setting that is always resolved and never overridden.
struct Resolved {};

// One row per setting: its JSON name (overrides, the configuration record), its ConfigOverrides
// member (none for what is always resolved), its Config member and the environment variables that
// set it, read in order (the first one set wins). An environment variable is read as the member's
// type: a whole number (truncated, within ±1e9), a number, a text, or a switch that "1" turns on
// and "0" turns off. Settings whose environment steers the resolution (mode, provider, binaries,
// models, catalogue address) read it in loadConfig and list none here. The rows stand in the order
// of the configuration record.
template <typename T, typename M = T>
struct Setting {
  static constexpr bool overridable = !std::is_same_v<T, Resolved>;
  const char* name;
  std::optional<T> ConfigOverrides::*override;
  M Config::*member;
  Apply apply = Apply::last;
  std::array<const char*, 2> environment = {nullptr, nullptr};
};

using catalog::CatalogMeta;
using catalog::CatalogProvider;
using catalog::ModelCatalog;
using catalog::TierModels;
using Text = std::string;
using OptText = std::optional<std::string>;
using OptNumber = std::optional<double>;

// The JSON name and both members of a setting, which share one name.
#define SETTING(member) #member, &ConfigOverrides::member, &Config::member
constexpr Apply LAST = Apply::last;
constexpr Apply STEERS = Apply::steers;

// clang-format off
const auto SETTINGS = std::make_tuple(
    Setting<Text>{SETTING(mode), STEERS},
    Setting<Text>{SETTING(provider), STEERS},
    Setting<Resolved, CatalogProvider>{"providerSpec", nullptr, &Config::providerSpec, STEERS},
    Setting<Text>{SETTING(providerBinary), STEERS},
    Setting<Text>{SETTING(codexBinary)},
    Setting<Text>{SETTING(claudeBinary)},
    Setting<Resolved, TierModels>{"models", nullptr, &Config::models, STEERS},
    Setting<ModelCatalog>{SETTING(catalog)},
    Setting<Text>{SETTING(catalogSource)},
    Setting<CatalogMeta>{SETTING(catalogMeta)},
    Setting<Text, OptText>{SETTING(catalogUrl)},
    Setting<bool>{SETTING(autoCatalogUpdates)},
    Setting<int>{SETTING(maxEscalationsPerStage), LAST, {"TRELVO_MAX_ESCALATIONS"}},
    Setting<int>{SETTING(maxStages), LAST, {"VANTLE_MAX_STAGES", "TRELVO_MAX_STAGES"}},
    Setting<int>{SETTING(maxVerificationRepairCycles), LAST, {"TRELVO_MAX_VERIFY_REPAIRS"}},
    Setting<int>{SETTING(maxEvidenceRetriesSameIntelligence), LAST, {"TRELVO_MAX_EVIDENCE_RETRIES"}},
    Setting<int>{SETTING(maxEvidenceRetryTurns), LAST, {"TRELVO_MAX_EVIDENCE_RETRY_TURNS"}},
    Setting<int>{SETTING(maxDiagnosticEvidenceRetryTurns), LAST, {"TRELVO_MAX_DIAGNOSTIC_EVIDENCE_RETRY_TURNS"}},
    Setting<int>{SETTING(maxEvidenceEffortEscalations), LAST, {"TRELVO_MAX_EVIDENCE_EFFORT_ESCALATIONS"}},
    Setting<double, OptNumber>{SETTING(budgetCredits), LAST, {"VANTLE_BUDGET_CREDITS"}},
    Setting<double>{SETTING(budgetWarnPercent), LAST, {"VANTLE_BUDGET_WARN_PERCENT"}},
    Setting<double>{SETTING(handoffReservePercent), LAST, {"VANTLE_HANDOFF_RESERVE_PERCENT"}},
    Setting<double>{SETTING(handoffWarningPercent), LAST, {"VANTLE_HANDOFF_WARNING_PERCENT"}},
    Setting<bool>{SETTING(handoffReserveEnabled), LAST, {"VANTLE_HANDOFF_RESERVE"}},
    Setting<bool>{SETTING(objectiveMode), LAST, {"VANTLE_OBJECTIVE_MODE"}},
    Setting<bool>{SETTING(persistCalibration)},
    Setting<Text, OptText>{SETTING(objectiveKind), LAST, {"VANTLE_OBJECTIVE_KIND"}},
    Setting<Text, OptText>{SETTING(workspaceKind), LAST, {"VANTLE_WORKSPACE_KIND"}},
    Setting<Text>{SETTING(sandbox)},
    Setting<Text>{SETTING(approvalPolicy)},
    Setting<bool>{SETTING(skipGitRepoCheck)},
    Setting<bool>{SETTING(dryRun)});
// clang-format on
#undef SETTING

template <typename F>
void forEachSetting(F&& f) {
  std::apply([&](const auto&... row) { (f(row), ...); }, SETTINGS);
}

// The environment's value for a row, read as its member's type; nullopt when no variable is set.
template <typename T, typename M>
std::optional<T> fromEnvironment(const Setting<T, M>& row) {
  for (const char* variable : row.environment) {
    if (variable == nullptr) continue;
    std::optional<T> value;
    if constexpr (std::is_same_v<T, int>) {
      value = envInt(variable);
    } else if constexpr (std::is_same_v<T, double>) {
      value = envNumber(variable);
    } else if constexpr (std::is_same_v<T, bool>) {
      auto text = envValue(variable);
      if (text == "1") value = true;
      if (text == "0") value = false;
    } else if constexpr (std::is_same_v<T, std::string>) {
      value = envValue(variable);
    }
    if (value) return value;
  }
  return std::nullopt;
}

// The member as the configuration record shows it.
template <typename M>
Json recordValue(const M& value) {
  if constexpr (std::is_same_v<M, double>)
    return json::number(value);
  else if constexpr (std::is_same_v<M, OptText> || std::is_same_v<M, OptNumber>)
    return json::optional(value);
  else
    return Json(value);
}

// Reads the member back from a record; a missing member or one of the wrong type keeps `out`.
template <typename M>
void readRecordValue(const Json& j, const char* name, M& out, const Config& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    out = json::getString(j, name, out);
  } else if constexpr (std::is_same_v<M, int>) {
    if (auto d = json::optNumber(j, name); d && std::isfinite(*d))
      out = static_cast<int>(std::clamp(*d, -1e9, 1e9));
  } else if constexpr (std::is_same_v<M, double>) {
    out = json::getNumber(j, name, out);
  } else if constexpr (std::is_same_v<M, bool>) {
    out = json::getBool(j, name, out);
  } else if constexpr (std::is_same_v<M, OptText>) {
    out = json::optString(j, name);
  } else if constexpr (std::is_same_v<M, OptNumber>) {
    out = json::optNumber(j, name);
  } else if constexpr (std::is_same_v<M, CatalogProvider>) {
    // A provider entry is checked as the catalogue checks it, under the record's provider id.
    if (auto it = j.find(name); it != j.end() && it->is_object()) {
      Json wrapper = {{"schemaVersion", 1}, {"providers", {{v.provider, *it}}}};
      if (catalog::validateCatalog(wrapper)) out = catalog::parseCatalog(wrapper).providers.front();
    }
  } else if constexpr (std::is_same_v<M, TierModels>) {
    if (auto it = j.find(name); it != j.end() && it->is_object()) it->get_to(out);
  } else if constexpr (std::is_same_v<M, ModelCatalog>) {
    if (auto it = j.find(name); it != j.end() && catalog::validateCatalog(*it))
      out = catalog::parseCatalog(*it);
  } else {
    static_assert(std::is_same_v<M, CatalogMeta>);
    if (auto it = j.find(name); it != j.end() && it->is_object()) out = *it;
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
    bool known = false;
    forEachSetting([&](const auto& row) {
      if (key != row.name) return;
      known = true;
      if constexpr (std::decay_t<decltype(row)>::overridable) take(value, key, o.*row.override);
    });
    if (!known && !value.is_null()) o.extra[key] = value;
  }
  return o;
}

ConfigOverrides& ConfigOverrides::merge(const ConfigOverrides& later) {
  forEachSetting([&](const auto& row) {
    if constexpr (std::decay_t<decltype(row)>::overridable)
      if (later.*row.override) this->*row.override = later.*row.override;
  });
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

  forEachSetting([&](const auto& row) {
    if constexpr (std::decay_t<decltype(row)>::overridable)
      if (auto value = fromEnvironment(row)) c.*row.member = *value;
  });
  if (auto idle = envNumber("TRELVO_TURN_IDLE_MINUTES"); idle && *idle >= 0) c.turnIdleMinutes = *idle;

  // Overrides last. mode, provider, providerSpec, providerBinary and models keep their resolved
  // values; codexBinary and claudeBinary may still be replaced.
  forEachSetting([&](const auto& row) {
    if constexpr (std::decay_t<decltype(row)>::overridable)
      if (row.apply == Apply::last && o.*row.override) c.*row.member = *(o.*row.override);
  });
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
  forEachSetting([&](const auto& row) { j[row.name] = recordValue(v.*row.member); });
  if (v.extra.is_object())
    for (const auto& [key, value] : v.extra.items())
      if (!j.contains(key)) j[key] = value;
}

void from_json(const Json& j, Config& v) {
  v = Config{};
  if (!j.is_object()) throw Error("A configuration record must be a JSON object");
  forEachSetting([&](const auto& row) { readRecordValue(j, row.name, v.*row.member, v); });
  for (const auto& [key, value] : j.items()) {
    bool known = false;
    forEachSetting([&](const auto& row) { known = known || key == row.name; });
    if (!known) v.extra[key] = value;
  }
}

}  // namespace vantle::config
