#include "planning/history.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "base/error.h"
#include "base/json_lines.h"
#include "base/text.h"
#include "base/time.h"
#include "records/entries.h"
#include "records/ledger.h"
#include "records/records_dir.h"

namespace vantle::planning {

namespace {

std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// A text member that is a non-empty string.
std::optional<std::string> textOf(const Json& e, const char* key) {
  return nonEmpty(json::optString(e, key));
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

const Json* present(const Json& e) {
  return e.is_null() ? nullptr : &e;
}

std::optional<std::string> textIn(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// What a summary reads of the run's first run_start.
struct StartFold {
  std::optional<std::string> at;
  std::optional<std::string> task;
  std::optional<std::string> provider;
  records::RunStartReader::Baseline baseline;
};

// What a summary reads of the run's last run_paused.
struct PauseFold {
  std::optional<std::string> reason;
  std::optional<std::string> resetAt;
};

// One run's entries folded in ledger order: what its summary needs, without keeping the entries.
struct RunFold {
  std::string runId;
  long entries = 0;
  std::optional<std::string> firstAt;
  std::optional<StartFold> start;   // the first run_start
  Json complete = nullptr;          // the last run_complete
  Json forecast = nullptr;          // the last forecast_ready
  std::optional<PauseFold> paused;  // the last run_paused
  // Positions of the last entry of each lifecycle kind, -1 when there is none.
  long lastComplete = -1, lastPaused = -1, lastContinued = -1, lastForecast = -1;
  int turns = 0;
  std::vector<std::string> route;
  std::set<std::string, std::less<>> threads;
  bool allPriced = true;
  double spent = 0;
  int repairEntries = 0;
  int retryEntries = 0;
};

// Folds one entry (a streamed line or a parsed entry) into its run. Turns and the kinds that only
// count or mark a position are read member by member; the few entries a summary keeps are reduced to
// the members it reads.
void fold(RunFold& run, const json::LineEntry& e) {
  const long index = run.entries++;
  if (index == 0) {
    auto at = e.textView("at");
    if (at) run.firstAt = std::string(*at);
  }
  const std::string_view kind = records::entryKind(e);
  if (kind == records::entry_kind::RUN) {
    const records::RunEntryReader turn(e);
    ++run.turns;
    const std::string_view model = turn.model().value_or(std::string_view());
    const std::string_view effort = turn.effort().value_or(std::string_view());
    constexpr std::string_view DOT = "·";
    const std::string* last = run.route.empty() ? nullptr : &run.route.back();
    if (!last || last->size() != model.size() + DOT.size() + effort.size() || !last->starts_with(model) ||
        !last->ends_with(effort) || std::string_view(*last).substr(model.size(), DOT.size()) != DOT)
      run.route.push_back(std::string(model) + std::string(DOT) + std::string(effort));
    if (auto credits = turn.estimatedCredits())
      run.spent += *credits;
    else
      run.allPriced = false;
    auto thread = turn.threadId();
    if (thread && !thread->empty() && run.threads.find(*thread) == run.threads.end())
      run.threads.insert(std::string(*thread));
  } else if (kind == records::entry_kind::RUN_START) {
    if (run.start) return;
    const records::RunStartReader start(e);
    run.start =
        StartFold{textIn(start.at()), textIn(start.task()), textIn(start.provider()), start.baseline()};
  } else if (kind == "run_complete") {
    run.complete =
        e.pick({"task", "provider", "estimatedCredits", "solBaselineCredits", "estimatedSavingsPercent",
                "quality", "creditByAction", "creditByQcCategory", "providerCostUsd", "baselineModel"});
    run.lastComplete = index;
  } else if (kind == "forecast_ready") {
    run.forecast = e.pick({"expectedCredits", "lowCredits", "highCredits", "confidence"});
    run.lastForecast = index;
  } else if (kind == records::entry_kind::RUN_PAUSED) {
    const records::RunPausedReader paused(e);
    run.paused = PauseFold{textIn(paused.reason()), textIn(paused.resetAt())};
    run.lastPaused = index;
  } else if (kind == "run_resumed" || kind == "run_approved") {
    run.lastContinued = index;
  } else if (kind == "verification_repair") {
    ++run.repairEntries;
  } else if (kind == records::entry_kind::QUALITY_RETRY) {
    ++run.retryEntries;
  }
}

std::string statusOf(const RunFold& run) {
  if (run.lastComplete >= 0 && run.lastComplete > run.lastPaused) return "complete";
  if (run.lastPaused >= 0 && run.lastPaused > run.lastContinued) return "paused";
  if (run.lastForecast >= 0 && run.lastContinued < run.lastForecast) return "awaiting_approval";
  return "running";
}

RunSummary summarizeRun(const RunFold& run) {
  RunSummary s;
  s.runId = run.runId;
  const StartFold* start = run.start ? &*run.start : nullptr;
  const Json* complete = present(run.complete);
  const Json* forecast = present(run.forecast);

  s.at = start ? start->at : run.firstAt;
  auto task = start ? nonEmpty(start->task) : std::nullopt;
  if (!task && complete) task = textOf(*complete, "task");
  s.task = task.value_or("(task not recorded in older run)");
  auto provider = start ? nonEmpty(start->provider) : std::nullopt;
  if (!provider && complete) provider = textOf(*complete, "provider");
  s.provider = provider.value_or("codex");
  s.status = statusOf(run);

  s.turns = run.turns;
  s.route = run.route;
  s.threadContinuity = run.threads.size() <= 1;
  if (auto actual = numberIn(complete, "estimatedCredits"))
    s.credits = actual;
  else if (s.turns > 0 && run.allPriced)
    s.credits = run.spent;

  s.forecastCredits = numberIn(forecast, "expectedCredits");
  s.forecastLow = numberIn(forecast, "lowCredits");
  s.forecastHigh = numberIn(forecast, "highCredits");
  s.forecastConfidence = numberIn(forecast, "confidence");
  if (complete && s.credits && s.forecastCredits && *s.forecastCredits > 0)
    s.variancePercent = (*s.credits - *s.forecastCredits) / *s.forecastCredits * 100;

  if (run.paused) {
    s.pauseReason = run.paused->reason;
    s.pauseResetAt = run.paused->resetAt;
  }
  s.solBaseline = numberIn(complete, "solBaselineCredits");
  s.savings = numberIn(complete, "estimatedSavingsPercent");

  Json quality = recordIn(complete, "quality");
  const Json* q = quality.is_object() ? &quality : nullptr;
  auto repairCycles = numberIn(q, "repairCycles");
  s.repairs = repairCycles ? static_cast<int>(json::toWhole(*repairCycles, 0, INT32_MIN, INT32_MAX))
                           : run.repairEntries;
  auto retries = numberIn(q, "retries");
  s.retries = retries ? static_cast<int>(json::toWhole(*retries, 0, INT32_MIN, INT32_MAX)) : run.retryEntries;
  s.residualRisk = stringIn(q, "residualRisk").value_or("unknown");

  if (start) {
    s.gitHead = start->baseline.gitHead;
    s.baselineFingerprint = start->baseline.baselineFingerprint;
    s.baselineDirtyFiles = start->baseline.dirtyFiles;
  }

  s.creditByAction = recordIn(complete, "creditByAction");
  s.creditByQcCategory = recordIn(complete, "creditByQcCategory");
  if (s.creditByQcCategory.is_null()) s.creditByQcCategory = recordIn(q, "qcSpend");
  s.providerCostUsd = numberIn(complete, "providerCostUsd");
  s.baselineModel = stringIn(complete, "baselineModel");
  return s;
}

// Runs in order of their first entry, each entry folded into its run's record.
class RunFolds {
 public:
  RunFold& of(std::string_view runId) {
    // A run's entries mostly follow one another: the last run is checked first.
    if (last_ < runs_.size() && runs_[last_].runId == runId) return runs_[last_];
    auto [it, inserted] = index_.try_emplace(std::string(runId), runs_.size());
    if (inserted) {
      runs_.emplace_back();
      runs_.back().runId = std::string(runId);
    }
    last_ = it->second;
    return runs_[last_];
  }
  std::vector<RunFold>& runs() { return runs_; }

 private:
  std::vector<RunFold> runs_;
  std::unordered_map<std::string, size_t> index_;
  size_t last_ = 0;
};

bool hasFingerprint(const RunSummary& s) {
  return s.baselineFingerprint && !s.baselineFingerprint->empty();
}

// Links each run to the earlier runs of the same objective (the summaries after it, newest first).
// One sweep from the oldest run keeps, per objective, the newest run seen so far, the newest run of
// each baseline fingerprint and whether any had one: what each run needs of its earlier runs.
void benchmarkPass(std::vector<RunSummary>& summaries) {
  struct Earlier {
    const RunSummary* newest = nullptr;
    bool anyFingerprint = false;
    std::unordered_map<std::string, const RunSummary*> byFingerprint;
  };
  std::unordered_map<std::string, Earlier> byTask;
  for (size_t i = summaries.size(); i-- > 0;) {
    RunSummary& current = summaries[i];
    Earlier& earlier = byTask[current.task];
    if (earlier.newest && hasFingerprint(current)) {
      auto same = earlier.byFingerprint.find(*current.baselineFingerprint);
      if (same != earlier.byFingerprint.end()) {
        current.benchmarkComparable = true;
        current.hasComparablePrior = true;
        current.comparablePriorRunId = same->second->runId;
        current.comparablePriorAt = same->second->at;
        current.comparablePriorCredits = same->second->credits;
        current.comparablePriorSavings = same->second->savings;
      } else if (earlier.anyFingerprint) {
        current.benchmarkComparable = false;
      }
      if (hasFingerprint(*earlier.newest))
        current.previousMatchingBaselineSame =
            *earlier.newest->baselineFingerprint == *current.baselineFingerprint;
    }
    earlier.newest = &current;
    if (hasFingerprint(current)) {
      earlier.anyFingerprint = true;
      earlier.byFingerprint[*current.baselineFingerprint] = &current;
    }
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
  RunFold run;
  for (const auto& e : entries) fold(run, json::LineEntry(e));
  return statusOf(run);
}

namespace {

std::vector<RunSummary> summarizeFolds(std::vector<RunFold>& runs, double limit) {
  std::vector<RunSummary> summaries;
  summaries.reserve(runs.size());
  for (const auto& run : runs) summaries.push_back(summarizeRun(run));
  std::stable_sort(summaries.begin(), summaries.end(), [](const RunSummary& a, const RunSummary& b) {
    return a.at.value_or("") > b.at.value_or("");
  });
  benchmarkPass(summaries);
  size_t n = effectiveHistoryLimit(limit);
  if (summaries.size() > n) summaries.resize(n);
  return summaries;
}

}  // namespace

std::vector<RunSummary> summarizeEntries(const std::vector<Json>& entries, double limit) {
  RunFolds folds;
  for (const auto& e : entries) {
    const json::LineEntry entry(e);
    fold(folds.of(entry.textView("runId").value_or(std::string_view())), entry);
  }
  return summarizeFolds(folds.runs(), limit);
}

HistorySummary summarizeHistory(const std::string& cwd, double limit) {
  HistorySummary h;
  h.path = records::ledgerPath(cwd);
  // Read directly rather than through records::Ledger, whose construction creates the folder:
  // listing the history of a folder must not write to it.
  RunFolds folds;
  try {
    json::scanJsonLines(h.path, records::MAX_LEDGER_BYTES, [&](const json::LineEntry& line) {
      fold(folds.of(line.textView("runId").value_or(std::string_view())), line);
    });
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
  h.summaries = summarizeFolds(folds.runs(), limit);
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
