#include "planning/history.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "records/ledger.h"
#include "records/records_dir.h"

namespace vantle::planning {

namespace {

// Every entry of the ledger, read as the ledger's own reader does; empty when the file is missing.
// Read directly rather than through records::Ledger, whose construction creates the folder: listing
// the history of a folder must not write to it.
std::vector<Json> readLedgerEntries(const std::string& path) {
  auto content = files::readRegularFile(path, records::MAX_LEDGER_BYTES);
  if (!content) return {};
  return records::parseLedgerText(*content);
}

std::string kindOf(const Json& e) {
  return json::getString(e, "kind");
}

// A text member that is a non-empty string.
std::optional<std::string> textOf(const Json& e, const char* key) {
  auto v = json::optString(e, key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

const Json* member(const Json* e, const char* key) {
  if (!e || !e->is_object()) return nullptr;
  auto it = e->find(key);
  return it == e->end() ? nullptr : &*it;
}

std::optional<double> numberIn(const Json* e, const char* key) {
  return e ? json::optNumber(*e, key) : std::nullopt;
}

std::optional<std::string> stringIn(const Json* e, const char* key) {
  return e ? json::optString(*e, key) : std::nullopt;
}

Json recordIn(const Json* e, const char* key) {
  const Json* v = member(e, key);
  return v && v->is_object() ? *v : Json(nullptr);
}

// Index of the last entry of `kind`, -1 when there is none.
long lastIndexOf(const std::vector<Json>& entries, const char* kind) {
  for (long i = static_cast<long>(entries.size()) - 1; i >= 0; --i)
    if (kindOf(entries[static_cast<size_t>(i)]) == kind) return i;
  return -1;
}

const Json* firstOf(const std::vector<Json>& entries, const char* kind) {
  for (const auto& e : entries)
    if (kindOf(e) == kind) return &e;
  return nullptr;
}

const Json* lastOf(const std::vector<Json>& entries, const char* kind) {
  long i = lastIndexOf(entries, kind);
  return i < 0 ? nullptr : &entries[static_cast<size_t>(i)];
}

int countOf(const std::vector<Json>& entries, const char* kind) {
  return static_cast<int>(
      std::count_if(entries.begin(), entries.end(), [&](const Json& e) { return kindOf(e) == kind; }));
}

RunSummary summarizeRun(const std::string& runId, const std::vector<Json>& entries) {
  RunSummary s;
  s.runId = runId;
  const Json* start = firstOf(entries, "run_start");
  const Json* complete = lastOf(entries, "run_complete");
  const Json* forecast = lastOf(entries, "forecast_ready");
  const Json* paused = lastOf(entries, "run_paused");

  s.at = stringIn(start ? start : &entries.front(), "at");
  auto task = start ? textOf(*start, "task") : std::nullopt;
  if (!task && complete) task = textOf(*complete, "task");
  s.task = task.value_or("(task not recorded in older run)");
  auto provider = start ? textOf(*start, "provider") : std::nullopt;
  if (!provider && complete) provider = textOf(*complete, "provider");
  s.provider = provider.value_or("codex");
  s.status = lifecycleStatus(entries);

  std::set<std::string> threads;
  bool allPriced = true;
  double sum = 0;
  for (const auto& e : entries) {
    if (kindOf(e) != "run") continue;
    ++s.turns;
    std::string hop = json::getString(e, "model") + "·" + json::getString(e, "effort");
    if (s.route.empty() || s.route.back() != hop) s.route.push_back(hop);
    auto credits = json::optNumber(e, "estimatedCredits");
    if (credits)
      sum += *credits;
    else
      allPriced = false;
    if (auto thread = textOf(e, "threadId")) threads.insert(*thread);
  }
  s.threadContinuity = threads.size() <= 1;

  if (auto actual = numberIn(complete, "estimatedCredits"))
    s.credits = actual;
  else if (s.turns > 0 && allPriced)
    s.credits = sum;

  s.forecastCredits = numberIn(forecast, "expectedCredits");
  s.forecastLow = numberIn(forecast, "lowCredits");
  s.forecastHigh = numberIn(forecast, "highCredits");
  s.forecastConfidence = numberIn(forecast, "confidence");
  if (complete && s.credits && s.forecastCredits && *s.forecastCredits > 0)
    s.variancePercent = (*s.credits - *s.forecastCredits) / *s.forecastCredits * 100;

  s.pauseReason = stringIn(paused, "reason");
  s.pauseResetAt = stringIn(paused, "resetAt");
  s.solBaseline = numberIn(complete, "solBaselineCredits");
  s.savings = numberIn(complete, "estimatedSavingsPercent");

  Json quality = recordIn(complete, "quality");
  const Json* q = quality.is_object() ? &quality : nullptr;
  auto repairCycles = numberIn(q, "repairCycles");
  s.repairs = repairCycles ? static_cast<int>(json::toWhole(*repairCycles, 0, INT32_MIN, INT32_MAX))
                           : countOf(entries, "verification_repair");
  auto retries = numberIn(q, "retries");
  s.retries = retries ? static_cast<int>(json::toWhole(*retries, 0, INT32_MIN, INT32_MAX))
                      : countOf(entries, "quality_retry");
  s.residualRisk = stringIn(q, "residualRisk").value_or("unknown");

  Json baseline = recordIn(start, "baseline");
  const Json* b = baseline.is_object() ? &baseline : nullptr;
  s.gitHead = stringIn(b, "gitHead");
  s.baselineFingerprint = stringIn(b, "baselineFingerprint");
  s.baselineDirtyFiles = numberIn(b, "dirtyFiles");

  s.creditByAction = recordIn(complete, "creditByAction");
  s.creditByQcCategory = recordIn(complete, "creditByQcCategory");
  if (s.creditByQcCategory.is_null()) s.creditByQcCategory = recordIn(q, "qcSpend");
  s.providerCostUsd = numberIn(complete, "providerCostUsd");
  s.baselineModel = stringIn(complete, "baselineModel");
  return s;
}

bool hasFingerprint(const RunSummary& s) {
  return s.baselineFingerprint && !s.baselineFingerprint->empty();
}

// Links each run to the earlier runs of the same objective (the summaries after it, newest first).
void benchmarkPass(std::vector<RunSummary>& summaries) {
  for (size_t i = 0; i < summaries.size(); ++i) {
    RunSummary& current = summaries[i];
    std::vector<const RunSummary*> earlier;
    for (size_t j = i + 1; j < summaries.size(); ++j)
      if (summaries[j].task == current.task) earlier.push_back(&summaries[j]);
    if (earlier.empty() || !hasFingerprint(current)) continue;

    auto same = std::find_if(earlier.begin(), earlier.end(), [&](const RunSummary* r) {
      return hasFingerprint(*r) && *r->baselineFingerprint == *current.baselineFingerprint;
    });
    if (same != earlier.end()) {
      current.benchmarkComparable = true;
      current.hasComparablePrior = true;
      current.comparablePriorRunId = (*same)->runId;
      current.comparablePriorAt = (*same)->at;
      current.comparablePriorCredits = (*same)->credits;
      current.comparablePriorSavings = (*same)->savings;
    } else if (std::any_of(earlier.begin(), earlier.end(),
                           [](const RunSummary* r) { return hasFingerprint(*r); })) {
      current.benchmarkComparable = false;
    }
    if (hasFingerprint(*earlier.front()))
      current.previousMatchingBaselineSame =
          *earlier.front()->baselineFingerprint == *current.baselineFingerprint;
  }
}

std::string fixed3(double v) {
  return text::toFixed(v, 3);
}

}  // namespace

size_t effectiveHistoryLimit(double limit) {
  if (std::isnan(limit) || limit == 0) return static_cast<size_t>(DEFAULT_HISTORY_LIMIT);
  if (limit < 0) return 1;
  if (std::isinf(limit) || limit >= 1e9) return static_cast<size_t>(1e9);
  return std::max<size_t>(1, static_cast<size_t>(limit));
}

std::string lifecycleStatus(const std::vector<Json>& entries) {
  long complete = lastIndexOf(entries, "run_complete");
  long paused = lastIndexOf(entries, "run_paused");
  long continued = std::max(lastIndexOf(entries, "run_resumed"), lastIndexOf(entries, "run_approved"));
  long forecast = lastIndexOf(entries, "forecast_ready");
  if (complete >= 0 && complete > paused) return "complete";
  if (paused >= 0 && paused > continued) return "paused";
  if (forecast >= 0 && continued < forecast) return "awaiting_approval";
  return "running";
}

std::vector<RunSummary> summarizeEntries(const std::vector<Json>& entries, double limit) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<Json>> groups;
  for (const auto& e : entries) {
    std::string id = json::getString(e, "runId");
    auto [it, inserted] = groups.try_emplace(id);
    if (inserted) order.push_back(id);
    it->second.push_back(e);
  }
  std::vector<RunSummary> summaries;
  summaries.reserve(order.size());
  for (const auto& id : order) summaries.push_back(summarizeRun(id, groups[id]));
  std::stable_sort(summaries.begin(), summaries.end(), [](const RunSummary& a, const RunSummary& b) {
    return a.at.value_or("") > b.at.value_or("");
  });
  benchmarkPass(summaries);
  size_t n = effectiveHistoryLimit(limit);
  if (summaries.size() > n) summaries.resize(n);
  return summaries;
}

HistorySummary summarizeHistory(const std::string& cwd, double limit) {
  HistorySummary h;
  h.path = records::ledgerPath(cwd);
  h.summaries = summarizeEntries(readLedgerEntries(h.path), limit);
  return h;
}

void printHistoryListing(std::ostream& out, const std::string& cwd, const HistorySummary& history) {
  out << "Vantle history · " << cwd << "\n";
  if (history.summaries.empty()) {
    out << "No Vantle runs found.\n";
    return;
  }
  int n = 0;
  for (const auto& s : history.summaries) {
    std::optional<int64_t> ms = s.at ? timeutil::parseIso(*s.at) : std::nullopt;
    std::string when = ms ? timeutil::localDateTime(*ms) : s.at && !s.at->empty() ? *s.at : "unknown time";
    out << "\n" << ++n << ". " << when << " · " << s.status << " · automatic · " << s.provider << "\n";
    out << "   " << s.task << "\n";
    if (!s.route.empty()) out << "   Route: " << text::join(s.route, " → ") << "\n";
    if (s.forecastCredits) {
      out << "   Forecast: " << fixed3(*s.forecastCredits) << " credits";
      if (s.forecastLow && s.forecastHigh)
        out << " · range " << fixed3(*s.forecastLow) << "–" << fixed3(*s.forecastHigh);
      out << "\n";
    }
    out << "   Actual: " << (s.credits ? fixed3(*s.credits) + " credits" : std::string("usage unavailable"));
    if (s.variancePercent)
      out << " · variance " << (*s.variancePercent >= 0 ? "+" : "") << text::toFixed(*s.variancePercent, 1)
          << "%";
    out << "\n";
    if (s.status == "paused") {
      out << "   Capacity pause: "
          << (s.pauseReason && !s.pauseReason->empty() ? *s.pauseReason : "provider capacity");
      if (s.pauseResetAt && !s.pauseResetAt->empty()) out << " · reset " << *s.pauseResetAt;
      out << "\n";
    }
    if (s.providerCostUsd) out << "   Provider cost: $" << text::toFixed(*s.providerCostUsd, 4) << " USD\n";
    out << "   QC: " << s.repairs << " repair(s) · " << s.retries << " retry(s) · residual risk "
        << s.residualRisk << "\n";
    if (s.creditByAction.is_object()) {
      const Json& c = s.creditByAction;
      out << "   Spend: scout " << fixed3(json::getNumber(c, "scout")) << " · analysis "
          << fixed3(json::getNumber(c, "read")) << " · implementation " << fixed3(json::getNumber(c, "edit"))
          << " · verification/QC " << fixed3(json::getNumber(c, "verify")) << "\n";
    }
    out << "   Thread continuity: " << (s.threadContinuity ? "✓" : "✗") << "\n";
  }
  out << "\nLedger: " << history.path << "\n";
}

std::vector<RunSummary> printHistory(std::ostream& out, const std::string& cwd, double limit) {
  HistorySummary history = summarizeHistory(cwd, limit);
  printHistoryListing(out, cwd, history);
  return history.summaries;
}

void to_json(Json& j, const RunSummary& s) {
  j = Json::object();
  j["runId"] = s.runId;
  j["at"] = json::optional(s.at);
  j["task"] = s.task;
  j["mode"] = s.mode;
  j["provider"] = s.provider;
  j["status"] = s.status;
  j["turns"] = s.turns;
  j["route"] = s.route;
  j["credits"] = json::optional(s.credits);
  j["forecastCredits"] = json::optional(s.forecastCredits);
  j["forecastLow"] = json::optional(s.forecastLow);
  j["forecastHigh"] = json::optional(s.forecastHigh);
  j["forecastConfidence"] = json::optional(s.forecastConfidence);
  j["variancePercent"] = json::optional(s.variancePercent);
  j["pauseReason"] = json::optional(s.pauseReason);
  j["pauseResetAt"] = json::optional(s.pauseResetAt);
  j["solBaseline"] = json::optional(s.solBaseline);
  j["savings"] = json::optional(s.savings);
  j["repairs"] = s.repairs;
  j["retries"] = s.retries;
  j["residualRisk"] = s.residualRisk;
  j["threadContinuity"] = s.threadContinuity;
  j["gitHead"] = json::optional(s.gitHead);
  j["baselineFingerprint"] = json::optional(s.baselineFingerprint);
  j["baselineDirtyFiles"] = json::optional(s.baselineDirtyFiles);
  j["benchmarkComparable"] = s.benchmarkComparable ? Json(*s.benchmarkComparable) : Json(nullptr);
  if (s.hasComparablePrior) {
    j["comparablePriorRunId"] = s.comparablePriorRunId;
    j["comparablePriorAt"] = json::optional(s.comparablePriorAt);
    j["comparablePriorCredits"] = json::optional(s.comparablePriorCredits);
    j["comparablePriorSavings"] = json::optional(s.comparablePriorSavings);
  }
  if (s.previousMatchingBaselineSame) j["previousMatchingBaselineSame"] = *s.previousMatchingBaselineSame;
  j["creditByAction"] = s.creditByAction;
  j["creditByQcCategory"] = s.creditByQcCategory;
  j["providerCostUsd"] = json::optional(s.providerCostUsd);
  j["baselineModel"] = json::optional(s.baselineModel);
}

void from_json(const Json& j, RunSummary& s) {
  s = RunSummary{};
  s.runId = json::getString(j, "runId");
  s.at = json::optString(j, "at");
  s.task = json::getString(j, "task");
  s.mode = json::getString(j, "mode", "automatic");
  s.provider = json::getString(j, "provider", "codex");
  s.status = json::getString(j, "status");
  s.turns = static_cast<int>(json::getWhole(j, "turns", 0, INT32_MIN, INT32_MAX));
  if (j.contains("route") && j["route"].is_array())
    for (const auto& r : j["route"])
      if (r.is_string()) s.route.push_back(r.get<std::string>());
  s.credits = json::optNumber(j, "credits");
  s.forecastCredits = json::optNumber(j, "forecastCredits");
  s.forecastLow = json::optNumber(j, "forecastLow");
  s.forecastHigh = json::optNumber(j, "forecastHigh");
  s.forecastConfidence = json::optNumber(j, "forecastConfidence");
  s.variancePercent = json::optNumber(j, "variancePercent");
  s.pauseReason = json::optString(j, "pauseReason");
  s.pauseResetAt = json::optString(j, "pauseResetAt");
  s.solBaseline = json::optNumber(j, "solBaseline");
  s.savings = json::optNumber(j, "savings");
  s.repairs = static_cast<int>(json::getWhole(j, "repairs", 0, INT32_MIN, INT32_MAX));
  s.retries = static_cast<int>(json::getWhole(j, "retries", 0, INT32_MIN, INT32_MAX));
  s.residualRisk = json::getString(j, "residualRisk", "unknown");
  s.threadContinuity = json::getBool(j, "threadContinuity", true);
  s.gitHead = json::optString(j, "gitHead");
  s.baselineFingerprint = json::optString(j, "baselineFingerprint");
  s.baselineDirtyFiles = json::optNumber(j, "baselineDirtyFiles");
  s.benchmarkComparable = json::optBool(j, "benchmarkComparable");
  if (auto prior = json::optString(j, "comparablePriorRunId")) {
    s.hasComparablePrior = true;
    s.comparablePriorRunId = *prior;
    s.comparablePriorAt = json::optString(j, "comparablePriorAt");
    s.comparablePriorCredits = json::optNumber(j, "comparablePriorCredits");
    s.comparablePriorSavings = json::optNumber(j, "comparablePriorSavings");
  }
  s.previousMatchingBaselineSame = json::optBool(j, "previousMatchingBaselineSame");
  s.creditByAction = j.contains("creditByAction") ? j["creditByAction"] : Json(nullptr);
  s.creditByQcCategory = j.contains("creditByQcCategory") ? j["creditByQcCategory"] : Json(nullptr);
  s.providerCostUsd = json::optNumber(j, "providerCostUsd");
  s.baselineModel = json::optString(j, "baselineModel");
}

void to_json(Json& j, const HistorySummary& h) {
  j = Json::object();
  j["path"] = h.path;
  j["summaries"] = Json::array();
  for (const auto& s : h.summaries) j["summaries"].push_back(s);
}

}  // namespace vantle::planning
