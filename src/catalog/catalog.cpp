/*
 * Turns a catalogue JSON document into typed providers and models, and resolves each capability
 * tier of a provider to one concrete model spec. validateCatalog gates parseCatalog, which builds
 * providers and models through parseProvider and parseModel while keeping every raw entry, so the
 * to_json forms write a parsed document back as it was read. loadCatalog prefers the
 * user-directory cache and falls back to the shipped file, and catalogStatus adds staleness from
 * the meta file's checkedAt. resolveProviderModels works tier by tier in TIER_ORDER. For each tier
 * it takes an override or the provider's tier entry, follows replacement links to an active model,
 * and otherwise takes the first active model that lists the tier.
 */
#include "catalog/catalog.h"

#include <set>
#include <stdexcept>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "settings/settings.h"

namespace vantle::catalog {

namespace {

// A key holding JSON null counts as absent, so validation treats "models": null the same as a
// missing key.
bool present(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

// An empty string is folded into nullopt, so a status or family of "" falls back to the defaults
// that effectiveStatus and specFor supply.
std::optional<std::string> nonEmptyString(const Json& obj, const char* key) {
  auto v = json::optString(obj, key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Input that is not an array yields an empty list, and items that are not strings are dropped,
// e.g. ["high", 3, "low"] gives {"high", "low"}.
std::vector<std::string> stringList(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

CatalogModel parseModel(const std::string& id, const Json& raw) {
  CatalogModel m;
  m.id = id;
  m.raw = raw;
  m.status = nonEmptyString(raw, "status");
  m.family = nonEmptyString(raw, "family");
  m.alias = json::optBool(raw, "alias");
  // An empty array still engages the optional, with no entries; specFor then keeps ModelSpec's
  // default efforts.
  if (auto it = raw.find("supportedEfforts"); it != raw.end() && it->is_array())
    m.supportedEfforts = stringList(*it);
  if (auto it = raw.find("creditsPerMillion"); it != raw.end() && it->is_object()) {
    m.creditsPerMillion = CreditRates{json::getNumber(*it, "input"), json::getNumber(*it, "cached"),
                                      json::getNumber(*it, "output")};
  }
  m.replacement = nonEmptyString(raw, "replacement");
  // A "tiers" value that is not an array leaves the list empty, because stringList returns nothing
  // for it.
  if (auto it = raw.find("tiers"); it != raw.end()) m.tiers = stringList(*it);
  return m;
}

// A catalogue may come from the network: it may name the provider's program only as a bare name,
// looked up on PATH, never as a path to a program of its choosing (nor as something like a flag).
std::optional<std::string> bareProgramName(const std::optional<std::string>& name) {
  // Accepted: 1 to 64 characters, not starting with '-' or '.', made only of ASCII letters, digits
  // and '-', '_', '.', '+'. "tool-1.2" is kept. "/usr/bin/x" fails on '/', "../x" on its leading
  // '.', and "-x" on its leading '-'.
  if (!name || name->empty() || name->size() > 64 || name->front() == '-' || name->front() == '.')
    return std::nullopt;
  for (char c : *name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '_' && c != '.' && c != '+') return std::nullopt;
  }
  return name;
}

CatalogProvider parseProvider(const std::string& id, const Json& raw) {
  CatalogProvider p;
  p.id = id;
  p.raw = raw;
  p.label = json::optString(raw, "label");
  p.shortLabel = json::optString(raw, "shortLabel");
  // A name that fails the check becomes nullopt; the provider still parses.
  p.binary = bareProgramName(json::optString(raw, "binary"));
  p.status = json::optString(raw, "status");
  // Only when optBool reads an explicit false is effort control turned off; an absent key leaves
  // it on.
  p.effortControl = json::optBool(raw, "effortControl") != std::optional<bool>(false);
  // Only string values enter the tier map; a non-object "tiers" leaves it empty.
  if (auto it = raw.find("tiers"); it != raw.end() && it->is_object()) {
    for (const auto& [tier, model] : it->items())
      if (model.is_string()) p.tiers[tier] = model.get<std::string>();
  }
  if (auto it = raw.find("models"); it != raw.end() && it->is_object()) {
    for (const auto& [modelId, entry] : it->items()) p.models.push_back(parseModel(modelId, entry));
  }
  return p;
}

// Follows replacement links from `id` to an active model; nullptr on a dead end or a cycle.
const CatalogModel* resolveReplacement(const CatalogProvider& provider, const std::string& id,
                                       std::set<std::string>& visited) {
  // `visited` remembers every id already walked, so a loop such as a → b → a ends when a is met
  // again, instead of spinning.
  std::string current = id;
  while (true) {
    if (!visited.insert(current).second) return nullptr;
    const CatalogModel* model = provider.findModel(current);
    // An id with no model, including an empty id, ends the walk with nullptr.
    if (!model) return nullptr;
    if (model->isActive()) return model;
    if (!model->replacement) return nullptr;
    current = *model->replacement;
  }
}

// capabilityClass mirrors the tier, family falls back to the model id, and efforts keep
// ModelSpec's {"medium"} when the model lists none. replacementOf records the id that was asked
// for whenever the chosen model differs. Example: asking for "m1", retired with replacement "m2",
// gives model "m2" with replacementOf "m1".
ModelSpec specFor(const CatalogProvider& provider, const CatalogModel& model, std::string_view tier,
                  const std::string& askedFor) {
  ModelSpec s;
  s.tier = std::string(tier);
  s.capabilityClass = s.tier;
  s.provider = provider.id;
  s.family = model.family ? *model.family : model.id;
  s.model = model.id;
  s.status = model.effectiveStatus();
  s.alias = model.alias.value_or(false);
  if (model.supportedEfforts && !model.supportedEfforts->empty())
    s.supportedEfforts = *model.supportedEfforts;
  s.creditsPerMillion = model.creditsPerMillion;
  if (askedFor != model.id) s.replacementOf = askedFor;
  return s;
}

}  // namespace

std::string bundledCatalogPath() {
  return config::shippedDataDir() + "/catalog/models.json";
}
std::string cachedCatalogPath() {
  return config::userDir() + "/catalog.json";
}
std::string catalogMetaPath() {
  return config::userDir() + "/catalog-meta.json";
}

// Linear search, first match wins. The pointer aims into `models`, so it stays valid only while
// this provider lives and its vector is not changed.
const CatalogModel* CatalogProvider::findModel(std::string_view id) const {
  for (const auto& m : models)
    if (m.id == id) return &m;
  return nullptr;
}

const CatalogProvider* ModelCatalog::findProvider(std::string_view id) const {
  for (const auto& p : providers)
    if (p.id == id) return &p;
  return nullptr;
}

std::vector<std::string> ModelCatalog::providerIds() const {
  std::vector<std::string> ids;
  for (const auto& p : providers) ids.push_back(p.id);
  return ids;
}

// tierIndex maps a tier name to its slot in `specs`; -1 means the name is not in TIER_ORDER.
ModelSpec& TierModels::at(std::string_view tier) {
  int i = config::tierIndex(tier);
  if (i < 0) throw std::out_of_range("unknown tier " + std::string(tier));
  return specs[static_cast<size_t>(i)];
}

const ModelSpec& TierModels::at(std::string_view tier) const {
  // Delegates to the non-const overload, which only looks up an index and writes nothing.
  return const_cast<TierModels*>(this)->at(tier);
}

bool validateCatalog(const Json& document) {
  if (!document.is_object()) return false;
  auto version = document.find("schemaVersion");
  // Compared as a double, so 1 and 1.0 both pass, while "1" or 2 fail.
  if (version == document.end() || !version->is_number() || version->get<double>() != 1) return false;
  auto providers = document.find("providers");
  if (providers == document.end() || !providers->is_object()) return false;
  for (const auto& [id, provider] : providers->items()) {
    if (id.empty() || !provider.is_object()) return false;
    // Each provider needs non-null "models" and "tiers"; the tiers object must hold a string for
    // every name in TIER_ORDER, and extra tier keys are allowed.
    if (!present(provider, "models") || !present(provider, "tiers")) return false;
    const Json& tiers = provider["tiers"];
    for (auto tier : config::TIER_ORDER) {
      if (!tiers.is_object()) return false;
      auto it = tiers.find(std::string(tier));
      if (it == tiers.end() || !it->is_string()) return false;
    }
    const Json& models = provider["models"];
    if (!models.is_object()) return false;
    for (const auto& [modelId, model] : models.items()) {
      if (modelId.empty() || !model.is_object()) return false;
      // A falsy status passes here; parsing later reads it as absent.
      if (auto st = model.find("status"); st != model.end() && json::truthy(*st)) {
        if (!st->is_string()) return false;
        const auto& s = st->get_ref<const std::string&>();
        if (s != "active" && s != "deprecated" && s != "retired" && s != "unclassified") return false;
      }
      if (auto rep = model.find("replacement"); rep != model.end() && json::truthy(*rep) && !rep->is_string())
        return false;
    }
  }
  return true;
}

ModelCatalog parseCatalog(const Json& document) {
  // Validation runs again even when the caller already validated. The whole document is kept in
  // c.document so to_json can return it unchanged.
  if (!validateCatalog(document)) throw Error("Invalid Vantle model catalogue");
  ModelCatalog c;
  c.document = document;
  c.schemaVersion = document["schemaVersion"].get<double>();
  c.catalogVersion = json::optString(document, "catalogVersion");
  c.updatedAt = json::optString(document, "updatedAt");
  for (const auto& [id, provider] : document["providers"].items())
    c.providers.push_back(parseProvider(id, provider));
  return c;
}

LoadedCatalog loadCatalog() {
  LoadedCatalog loaded;
  std::string cachePath = cachedCatalogPath();
  auto cached = json::readFile(cachePath);
  // A missing, unreadable or invalid cache falls back to the shipped file without an error; only
  // an invalid shipped file throws.
  if (cached && validateCatalog(*cached)) {
    loaded.catalog = parseCatalog(*cached);
    loaded.source = "cache";
    loaded.path = cachePath;
  } else {
    std::string bundledPath = bundledCatalogPath();
    auto bundled = json::readFile(bundledPath);
    if (!bundled || !validateCatalog(*bundled)) throw Error("Bundled Vantle model catalogue is invalid");
    loaded.catalog = parseCatalog(*bundled);
    loaded.source = "bundled";
    loaded.path = bundledPath;
  }
  // When readObjectFile yields nothing, meta stays the empty object.
  if (auto meta = json::readObjectFile(catalogMetaPath())) loaded.meta = std::move(*meta);
  return loaded;
}

ResolvedProvider resolveProviderModels(const ModelCatalog& catalog, const std::string& providerId,
                                       const std::map<std::string, std::string>& overrides) {
  const CatalogProvider* provider = catalog.findProvider(providerId);
  if (!provider) {
    throw Error("Unknown Vantle provider '" + providerId +
                "'. Available: " + text::join(catalog.providerIds(), ", "));
  }
  ResolvedProvider out;
  out.provider = *provider;
  for (auto tier : config::TIER_ORDER) {
    std::string tierName(tier);
    std::string askedFor;
    // An empty override is ignored, so the provider's own tier entry applies.
    if (auto it = overrides.find(tierName); it != overrides.end() && !it->second.empty()) {
      askedFor = it->second;
    } else if (auto t = provider->tiers.find(tierName); t != provider->tiers.end()) {
      askedFor = t->second;
    }
    // A fresh visited set per tier lets several tiers walk the same replacement chain.
    std::set<std::string> visited;
    const CatalogModel* model = resolveReplacement(*provider, askedFor, visited);
    if (!model) {
      // Fallback: the first active model, in the order of `models`, whose own tier list names this
      // tier. For example, "old", retired with no replacement, leads here.
      for (const auto& candidate : provider->models) {
        if (!candidate.isActive()) continue;
        if (std::find(candidate.tiers.begin(), candidate.tiers.end(), tierName) != candidate.tiers.end()) {
          model = &candidate;
          break;
        }
      }
    }
    if (!model) {
      throw Error("No active " + providerId + " model is available for capability tier '" + tierName + "'");
    }
    // Writes the slot for this tier, so `out.models` ends up in TIER_ORDER order.
    out.models.at(tier) = specFor(*provider, *model, tier, askedFor);
  }
  return out;
}

CatalogStatus catalogStatus() {
  LoadedCatalog loaded = loadCatalog();
  CatalogStatus status;
  status.catalog = std::move(loaded.catalog);
  status.source = std::move(loaded.source);
  status.path = std::move(loaded.path);
  status.meta = std::move(loaded.meta);
  status.checkedAt = json::optString(status.meta, "checkedAt");
  // Stale unless a parsable checkedAt lies less than CATALOG_REFRESH_MS in the past: checked 23
  // hours ago is fresh, exactly 24 hours is stale, and a checkedAt in the future reads fresh.
  status.stale = true;
  if (status.checkedAt) {
    if (auto at = timeutil::parseIso(*status.checkedAt))
      status.stale = timeutil::nowMillis() - *at >= CATALOG_REFRESH_MS;
  }
  return status;
}

// ---- JSON forms -------------------------------------------------------------------------------

void to_json(Json& j, const CreditRates& v) {
  j = Json::object();
  j["input"] = json::number(v.input);
  j["cached"] = json::number(v.cached);
  j["output"] = json::number(v.output);
}

void to_json(Json& j, const CatalogModel& v) {
  // A model parsed from a document writes back exactly its entry, including fields this struct
  // does not model; the field-by-field form serves models built in code.
  if (v.raw.is_object()) {
    j = v.raw;
    return;
  }
  j = Json::object();
  if (v.status) j["status"] = *v.status;
  if (v.family) j["family"] = *v.family;
  if (v.alias) j["alias"] = *v.alias;
  if (v.supportedEfforts) j["supportedEfforts"] = *v.supportedEfforts;
  if (v.creditsPerMillion) j["creditsPerMillion"] = *v.creditsPerMillion;
  if (v.replacement) j["replacement"] = *v.replacement;
  if (!v.tiers.empty()) j["tiers"] = v.tiers;
}

void to_json(Json& j, const CatalogProvider& v) {
  if (v.raw.is_object()) {
    j = v.raw;
    return;
  }
  j = Json::object();
  if (v.label) j["label"] = *v.label;
  if (v.shortLabel) j["shortLabel"] = *v.shortLabel;
  if (v.binary) j["binary"] = *v.binary;
  if (v.status) j["status"] = *v.status;
  // Written always, unlike the optional fields above.
  j["effortControl"] = v.effortControl;
  Json tiers = Json::object();
  // Only tier names in TIER_ORDER are written; any other key in the map is dropped.
  for (auto tier : config::TIER_ORDER)
    if (auto it = v.tiers.find(std::string(tier)); it != v.tiers.end()) tiers[it->first] = it->second;
  j["tiers"] = tiers;
  Json models = Json::object();
  // Keyed by id, so a later model with a duplicate id overwrites the earlier one.
  for (const auto& m : v.models) models[m.id] = m;
  j["models"] = models;
}

void to_json(Json& j, const ModelCatalog& v) {
  if (v.document.is_object()) {
    j = v.document;
    return;
  }
  j = Json::object();
  j["schemaVersion"] = json::number(v.schemaVersion);
  if (v.catalogVersion) j["catalogVersion"] = *v.catalogVersion;
  if (v.updatedAt) j["updatedAt"] = *v.updatedAt;
  Json providers = Json::object();
  for (const auto& p : v.providers) providers[p.id] = p;
  j["providers"] = providers;
}

void from_json(const Json& j, ModelCatalog& v) {
  // Goes through parseCatalog, so reading an invalid document throws instead of yielding a partial
  // catalogue.
  v = parseCatalog(j);
}

void to_json(Json& j, const ModelSpec& v) {
  j = Json::object();
  j["tier"] = v.tier;
  j["capabilityClass"] = v.capabilityClass;
  j["provider"] = v.provider;
  j["family"] = v.family;
  j["model"] = v.model;
  j["status"] = v.status;
  j["alias"] = v.alias;
  j["supportedEfforts"] = v.supportedEfforts;
  // Absent rates are written as null, while supportedEfforts is always written.
  j["creditsPerMillion"] = v.creditsPerMillion ? Json(*v.creditsPerMillion) : Json(nullptr);
  j["replacementOf"] = json::optional(v.replacementOf);
}

void from_json(const Json& j, ModelSpec& v) {
  // Reset first, so fields missing from `j` take ModelSpec's defaults: capabilityClass falls back
  // to the tier and status to "active".
  v = ModelSpec{};
  v.tier = json::getString(j, "tier");
  v.capabilityClass = json::getString(j, "capabilityClass", v.tier);
  v.provider = json::getString(j, "provider");
  v.family = json::getString(j, "family");
  v.model = json::getString(j, "model");
  v.status = json::getString(j, "status", "active");
  v.alias = json::getBool(j, "alias");
  // Only a non-empty array replaces the default {"medium"}.
  if (auto it = j.find("supportedEfforts"); it != j.end() && it->is_array() && !it->empty())
    v.supportedEfforts = stringList(*it);
  if (auto it = j.find("creditsPerMillion"); it != j.end() && it->is_object()) {
    v.creditsPerMillion = CreditRates{json::getNumber(*it, "input"), json::getNumber(*it, "cached"),
                                      json::getNumber(*it, "output")};
  }
  v.replacementOf = json::optString(j, "replacementOf");
}

void to_json(Json& j, const TierModels& v) {
  j = Json::object();
  for (auto tier : config::TIER_ORDER) j[std::string(tier)] = v.at(tier);
}

void from_json(const Json& j, TierModels& v) {
  for (auto tier : config::TIER_ORDER) {
    auto it = j.find(std::string(tier));
    // Missing or non-object entries leave the spec already in `v` untouched, because `v` is not
    // reset here.
    if (it != j.end() && it->is_object()) it->get_to(v.at(tier));
  }
}

void to_json(Json& j, const LoadedCatalog& v) {
  j = Json::object();
  j["catalog"] = v.catalog;
  j["source"] = v.source;
  j["path"] = v.path;
  j["meta"] = v.meta;
}

void to_json(Json& j, const CatalogStatus& v) {
  j = Json::object();
  j["catalog"] = v.catalog;
  j["source"] = v.source;
  j["path"] = v.path;
  j["meta"] = v.meta;
  j["checkedAt"] = json::optional(v.checkedAt);
  j["stale"] = v.stale;
}

void to_json(Json& j, const CatalogRefreshResult& v) {
  j = Json::object();
  // "updated" is always present; the other keys appear only when set.
  j["updated"] = v.updated;
  if (v.skipped) j["skipped"] = true;
  if (v.reason) j["reason"] = *v.reason;
  if (v.catalog) j["catalog"] = *v.catalog;
  if (v.error) j["error"] = *v.error;
  if (v.url) j["url"] = *v.url;
}

}  // namespace vantle::catalog
