/*
 * Turns model replies into fixed, typed shapes. parseJson pulls a JSON value out of reply text.
 * validateScout and validateStage then rewrite the scout plan or stage report in place, filling
 * defaults, clamping scores and coercing lists. The to_json/from_json pairs convert between the
 * records and JSON. The accessors at the end read the validated lists back as vectors, giving an
 * empty vector when a list is absent.
 */
#include "agent/protocol.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/text.h"
#include "config/config.h"

namespace vantle::agent {

namespace {

// How much of the trimmed reply, measured by text::utf16Head, the parse error quotes.
constexpr size_t MESSAGE_QUOTE = 800;
// Replies are kept a few levels down inside run states, which must stay within the parser's limit.
constexpr size_t REPLY_MAX_DEPTH = json::MAX_DEPTH / 2;

// JavaScript's falsy members: missing, null, 0, false, empty text.
bool falsy(const Json* v) {
  return !v || !json::truthy(*v);
}

// The value's ordinary text form (a number 5 becomes "5"); records and lists as compact JSON.
std::string asText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return text::jsNumber(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "null";
  return json::dumpCompact(v);
}

// Any falsy member falls back, not just a missing one: an id of 0 or "" becomes "check-n". Other
// values go through asText, so an id of 7 becomes "7".
std::string textElse(const Json& obj, const char* key, const std::string& fallback) {
  const Json* v = json::member(obj, key);
  return falsy(v) ? fallback : asText(*v);
}

// A number, or a text that reads as one; nullopt otherwise.
std::optional<double> readNumber(const Json* v) {
  // d starts as NaN, so booleans, records and lists fall through to nullopt. A text is trimmed
  // first, so " 72 " reads as 72.
  if (!v) return std::nullopt;
  double d = NAN;
  if (v->is_number())
    d = v->get<double>();
  else if (v->is_string())
    d = text::parseNumber(text::trim(v->get<std::string>()));
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

double limit(double d) {
  return std::clamp(d, 0.0, 100.0);
}

// clamp(x, else d): the default for a falsy x, otherwise x as a number (0 when it is none) limited
// to 0..100 without rounding.
double clampElse(const Json& obj, const char* key, double fallback) {
  const Json* v = json::member(obj, key);
  if (falsy(v)) return limit(fallback);
  // A truthy value that is not a number gives 0: "high" gives 0, 150 gives 100, -3 gives 0. A
  // number 0 is falsy and takes the fallback instead.
  return limit(readNumber(v).value_or(0));
}

// A missing or non-list member gives an empty list. Each entry becomes text through asText, so 3
// becomes "3" and null becomes "null".
Json textList(const Json* v) {
  Json out = Json::array();
  if (!v || !v->is_array()) return out;
  for (const auto& entry : *v) out.push_back(asText(entry));
  return out;
}

// n is the 1-based position and names unnamed checks. A bare string becomes a check with outcome
// "unknown" and coverage "general". The AdversarialCheck returns as Json through to_json.
Json normaliseCheck(const Json& entry, size_t n) {
  AdversarialCheck c;
  if (entry.is_string()) {
    c.id = "check-" + std::to_string(n);
    c.description = entry.get<std::string>();
    c.outcome = "unknown";
    c.coverage = "general";
    return c;
  }
  c.id = textElse(entry, "id", "check-" + std::to_string(n));
  c.description = textElse(entry, "description", "Adversarial check " + std::to_string(n));
  c.command = textElse(entry, "command", "");
  const Json* outcome = json::member(entry, "outcome");
  // Outcome is matched without case, so "PASSED" is kept as "passed". Any other value, or a
  // non-string, becomes "unknown".
  std::string o = outcome && outcome->is_string() ? text::toLower(outcome->get<std::string>()) : "";
  c.outcome = (o == "passed" || o == "failed") ? o : "unknown";
  c.observation = textElse(entry, "observation", "");
  c.coverage = text::toLower(text::trim(textElse(entry, "coverage", "general")));
  c.evidenceMarker = text::trim(textElse(entry, "evidenceMarker", ""));
  return c;
}

Json normaliseRisk(const Json& entry, size_t n) {
  ResidualRisk r;
  if (entry.is_string()) {
    r.severity = "low";
    r.description = entry.get<std::string>();
    return r;
  }
  const Json* severity = json::member(entry, "severity");
  std::string s = severity && severity->is_string() ? text::toLower(severity->get<std::string>()) : "";
  // An unrecognised severity such as "critical" is lowered to "low", not rejected.
  r.severity = (s == "low" || s == "medium" || s == "high") ? s : "low";
  r.description = textElse(entry, "description", "Residual risk " + std::to_string(n));
  r.mitigation = textElse(entry, "mitigation", "");
  return r;
}

}  // namespace

void to_json(Json& j, const ScoutStage& s) {
  j = Json::object();
  j["name"] = s.name;
  j["goal"] = s.goal;
  j["action"] = s.action;
  j["complexity"] = json::number(s.complexity);
  j["reasoning"] = json::number(s.reasoning);
  j["risk"] = json::number(s.risk);
  j["ambiguity"] = json::number(s.ambiguity);
  j["scope"] = json::number(s.scope);
  j["mechanical"] = json::number(s.mechanical);
  j["verificationDifficulty"] = json::number(s.verificationDifficulty);
}

void from_json(const Json& j, ScoutStage& s) {
  // Resetting first means keys absent from j leave defaults rather than earlier values. A missing
  // action reads as "read".
  s = ScoutStage{};
  s.name = json::getString(j, "name");
  s.goal = json::getString(j, "goal");
  s.action = json::getString(j, "action", "read");
  s.complexity = json::getNumber(j, "complexity");
  s.reasoning = json::getNumber(j, "reasoning");
  s.risk = json::getNumber(j, "risk");
  s.ambiguity = json::getNumber(j, "ambiguity");
  s.scope = json::getNumber(j, "scope");
  s.mechanical = json::getNumber(j, "mechanical");
  s.verificationDifficulty = json::getNumber(j, "verificationDifficulty");
}

void to_json(Json& j, const AdversarialCheck& c) {
  j = Json::object();
  j["id"] = c.id;
  j["description"] = c.description;
  j["command"] = c.command;
  j["outcome"] = c.outcome;
  j["observation"] = c.observation;
  j["coverage"] = c.coverage;
  j["evidenceMarker"] = c.evidenceMarker;
}

void from_json(const Json& j, AdversarialCheck& c) {
  // Only outcome gets a non-empty default ("unknown"); the other missing strings come back empty.
  c = AdversarialCheck{};
  c.id = json::getString(j, "id");
  c.description = json::getString(j, "description");
  c.command = json::getString(j, "command");
  c.outcome = json::getString(j, "outcome", "unknown");
  c.observation = json::getString(j, "observation");
  c.coverage = json::getString(j, "coverage");
  c.evidenceMarker = json::getString(j, "evidenceMarker");
}

void to_json(Json& j, const ResidualRisk& r) {
  j = Json::object();
  j["severity"] = r.severity;
  j["description"] = r.description;
  j["mitigation"] = r.mitigation;
}

void from_json(const Json& j, ResidualRisk& r) {
  r = ResidualRisk{};
  // A missing severity reads as "low", matching normaliseRisk's fallback.
  r.severity = json::getString(j, "severity", "low");
  r.description = json::getString(j, "description");
  r.mitigation = json::getString(j, "mitigation");
}

std::string scoutSchemaPath() {
  return config::shippedDataDir() + "/schemas/scout.schema.json";
}
std::string stageSchemaPath() {
  return config::shippedDataDir() + "/schemas/stage.schema.json";
}

// First tries the whole trimmed reply. Failing that, it tries the span from the first '{' to the
// last '}', so prose around one object is tolerated: `Here: {"a":1} done` yields {"a":1}. Both
// attempts use REPLY_MAX_DEPTH, and the Error quotes the reply's head.
Json parseJson(std::string_view input, std::string_view label) {
  const std::string trimmed = text::trim(input);
  if (auto whole = json::tryParse(trimmed, REPLY_MAX_DEPTH)) return *whole;
  size_t first = trimmed.find('{');
  size_t last = trimmed.rfind('}');
  if (first != std::string::npos && last != std::string::npos && last > first) {
    if (auto inner =
            json::tryParse(std::string_view(trimmed).substr(first, last - first + 1), REPLY_MAX_DEPTH))
      return *inner;
  }
  throw Error(std::string(label) +
              " did not return valid JSON. Last message: " + text::utf16Head(trimmed, MESSAGE_QUOTE));
}

// Throws on a missing or empty stage list. Keeps at most maxStages entries, and a maxStages below
// 1 counts as 1: 5 stages with maxStages 3 keep the first 3.
ScoutReport& validateScout(ScoutReport& value, int maxStages) {
  const Json* stages = json::member(value, "stages");
  if (!stages || !stages->is_array() || stages->empty()) throw Error("Scout returned no executable stages");
  const size_t keep = std::min(stages->size(), static_cast<size_t>(std::max(maxStages, 1)));
  Json normalised = Json::array();
  for (size_t i = 0; i < keep; ++i) {
    const Json& entry = (*stages)[i];
    const size_t n = i + 1;
    // A null entry within the kept range throws; entries past the cut are never inspected.
    if (entry.is_null()) throw Error("Scout returned an empty entry as stage " + std::to_string(n));
    ScoutStage s;
    s.name = textElse(entry, "name", "Stage " + std::to_string(n));
    s.goal = textElse(entry, "goal", "Complete this stage");
    const Json* action = json::member(entry, "action");
    const std::string a = action && action->is_string() ? action->get<std::string>() : "";
    // Any action other than "edit" or "verify", including a non-string, becomes "read".
    s.action = (a == "edit" || a == "verify") ? a : "read";
    s.complexity = clampElse(entry, "complexity", 40);
    // Fallbacks build on scores already clamped above. With complexity 60, reasoning defaults to
    // 60 and ambiguity to max(10, 45) = 45. With complexity 20, ambiguity defaults to 10.
    s.reasoning = clampElse(entry, "reasoning", s.complexity);
    s.risk = clampElse(entry, "risk", 20);
    s.ambiguity = clampElse(entry, "ambiguity", std::max(10.0, s.complexity - 15));
    s.scope = clampElse(entry, "scope", 30);
    // The mechanical default depends on the normalised action: edit 45, verify 35, read 15.
    s.mechanical = clampElse(entry, "mechanical", s.action == "edit" ? 45 : s.action == "verify" ? 35 : 15);
    s.verificationDifficulty =
        clampElse(entry, "verificationDifficulty", s.action == "verify" ? s.complexity : 20);
    normalised.push_back(s);
  }
  // The stage list is replaced in place, and the same report is returned for chaining.
  value["stages"] = std::move(normalised);
  return value;
}

// Throws unless status is exactly "completed", "blocked" or "failed" (case-sensitive). Every list
// and score is then rewritten, so callers can read them without type checks.
StageReport& validateStage(StageReport& value) {
  const Json* status = json::member(value, "status");
  const std::string s = status && status->is_string() ? status->get<std::string>() : "";
  if (s != "completed" && s != "blocked" && s != "failed") throw Error("Stage returned invalid status");

  for (const char* key : {"changedFiles", "tests", "counterexamplesFound", "repairsApplied",
                          "regressionTestsAdded", "artifacts"})
    value[key] = textList(json::member(value, key));

  Json checks = Json::array();
  if (const Json* list = json::member(value, "adversarialChecks"); list && list->is_array())
    for (size_t i = 0; i < list->size(); ++i) checks.push_back(normaliseCheck((*list)[i], i + 1));
  value["adversarialChecks"] = std::move(checks);

  Json risks = Json::array();
  if (const Json* list = json::member(value, "residualRisks"); list && list->is_array())
    for (size_t i = 0; i < list->size(); ++i) risks.push_back(normaliseRisk((*list)[i], i + 1));
  value["residualRisks"] = std::move(risks);

  // A falsy deliverable (missing, null, 0, false or "") becomes "". Anything else becomes text.
  value["deliverable"] = textElse(value, "deliverable", "");

  auto next = readNumber(json::member(value, "nextComplexity"));
  // A missing, unreadable or zero value gives 40. Otherwise it is clamped: "250" gives 100, -5
  // gives 0.
  value["nextComplexity"] = json::number(!next || *next == 0 ? 40 : limit(*next));
  return value;
}

// Each entry is read through from_json, so missing fields take that function's defaults.
std::vector<ScoutStage> scoutStages(const ScoutReport& report) {
  std::vector<ScoutStage> out;
  if (const Json* list = json::member(report, "stages"); list && list->is_array())
    for (const auto& entry : *list) out.push_back(entry.get<ScoutStage>());
  return out;
}

std::vector<AdversarialCheck> adversarialChecks(const StageReport& report) {
  std::vector<AdversarialCheck> out;
  if (const Json* list = json::member(report, "adversarialChecks"); list && list->is_array())
    for (const auto& entry : *list) out.push_back(entry.get<AdversarialCheck>());
  return out;
}

std::vector<ResidualRisk> residualRisks(const StageReport& report) {
  std::vector<ResidualRisk> out;
  if (const Json* list = json::member(report, "residualRisks"); list && list->is_array())
    for (const auto& entry : *list) out.push_back(entry.get<ResidualRisk>());
  return out;
}

// Entries are converted by asText, so a list holding 5 and true yields "5" and "true".
std::vector<std::string> stringList(const Json& report, const char* key) {
  std::vector<std::string> out;
  if (const Json* list = json::member(report, key); list && list->is_array())
    for (const auto& entry : *list) out.push_back(asText(entry));
  return out;
}

}  // namespace vantle::agent
