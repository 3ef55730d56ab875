/*
 * Folds ledger entries into one compact record per run, then turns those records into run
 * summaries, a printed listing and JSON. Entries, streamed from the ledger file or given as a
 * vector, pass through RunFolds, which finds each run's RunFold by run id and hands the entry to
 * fold. fold keeps only what a summary reads, plus the positions of lifecycle entries that
 * statusOf compares. summarizeFolds drops abandoned forecasts and keys the rest. It sorts them
 * newest first, summarises only up to the limit, then benchmarkPass links listed runs to their
 * earlier runs. Route step texts are pooled in one RouteSteps, so a fold's route pointers live
 * only as long as that pool.
 */
#include "planning/history.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "base/json_lines.h"
#include "base/text.h"
#include "base/time.h"
#include "records/entries.h"
#include "records/ledger.h"
#include "records/records_dir.h"
#include "records/run_state.h"

namespace vantle::planning {

namespace {

using Text = std::optional<std::string>;

Text textOf(std::optional<std::string_view> v) {
  return v ? Text(std::string(*v)) : std::nullopt;
}

Text text(const json::LineEntry& e, std::string_view key) {
  return textOf(e.textView(key));
}

// A text that is not empty.
Text nonEmpty(std::optional<std::string_view> v) {
  // An empty text counts as absent, so the fallbacks further on (the run_complete's task or
  // provider, the default provider) still apply.
  return v && !v->empty() ? Text(std::string(*v)) : std::nullopt;
}

// Between a route step's model and its effort.
constexpr std::string_view DOT = "·";

// The route steps ("{model}·{effort}") of all runs, each text held once: a ledger has a few routes
// and many runs.
class RouteSteps {
 public:
  // Builds the key in the reused buffer, so a lookup of a known step allocates nothing. insert
  // returns the existing element when the text is already held, so equal steps share one address.
  // Element addresses of an unordered_set survive rehashing, which keeps the pointers in
  // RunFold::route valid.
  const std::string& of(std::string_view model, std::string_view effort) {
    key_.assign(model).append(DOT).append(effort);
    return *steps_.insert(key_).first;
  }

 private:
  // Scratch buffer only; its content means nothing between calls.
  std::string key_;
  std::unordered_set<std::string> steps_;
};

// What a summary reads of a run's first run_start.
struct StartFields {
  Text at, task, provider;
  Text gitHead, baselineFingerprint;
  std::optional<double> baselineDirtyFiles;
};

// What a summary reads of a run's last run_complete.
struct CompleteFields {
  Text task, provider, residualRisk, baselineModel;
  std::optional<double> credits, solBaseline, savings, providerCostUsd, repairCycles, retries;
  Json creditByAction = nullptr, creditByQcCategory = nullptr;  // the spend records, when objects
};

struct ForecastFields {
  std::optional<double> expected, low, high, confidence;
};

struct PausedFields {
  Text reason, resetAt;
};

// One run's entries folded in ledger order: what its summary needs, without keeping the entries.
struct RunFold {
  std::string runId;
  // The number of entries folded so far, which also gives each entry its position for the last*
  // fields.
  long entries = 0;
  Text firstAt;
  std::optional<StartFields> start;
  std::optional<CompleteFields> complete;
  std::optional<ForecastFields> forecast;
  std::optional<PausedFields> paused;
  // Positions of the last entry of each lifecycle kind, -1 when there is none.
  long lastComplete = -1, lastPaused = -1, lastContinued = -1, lastForecast = -1;
  int turns = 0;
  std::vector<const std::string*> route;  // steps held by RouteSteps
  std::string thread;                     // the first provider thread of its turns
  bool otherThread = false;               // whether a turn ran on another
  // Cleared by the first turn without estimatedCredits. After that, keyOf no longer offers `spent`
  // as the run's credits.
  bool allPriced = true;
  double spent = 0;
  int repairEntries = 0;
  int retryEntries = 0;
  // Whether any entry came from the engine rather than from a forecast (its run_start with status
  // "forecasting" and its scout's `run`).
  bool executed = false;
};

// A forecast that ended before it was saved (its process killed or failed during the scout): no
// run state and nothing to approve or resume, so it is no run of the history.
bool abandonedForecast(const RunFold& run) {
  // For example, a run whose only entries are a run_start with status "forecasting" and scout
  // turns with phase "forecast", and no forecast_ready, is dropped from the listing.
  return !run.executed && run.lastForecast < 0;
}

// Task and provider go through nonEmpty, while the time and the baseline are taken as they are.
StartFields startFields(const json::LineEntry& e) {
  const records::RunStartReader start(e);
  auto baseline = start.baseline();
  return {textOf(start.at()),
          nonEmpty(start.task()),
          nonEmpty(start.provider()),
          std::move(baseline.gitHead),
          std::move(baseline.baselineFingerprint),
          baseline.dirtyFiles};
}

CompleteFields completeFields(const json::LineEntry& e) {
  CompleteFields f;
  f.task = nonEmpty(e.textView("task"));
  f.provider = nonEmpty(e.textView("provider"));
  f.credits = e.number("estimatedCredits");
  f.solBaseline = e.number("solBaselineCredits");
  f.savings = e.number("estimatedSavingsPercent");
  f.providerCostUsd = e.number("providerCostUsd");
  f.baselineModel = text(e, "baselineModel");
  auto quality = e.object("quality");
  if (quality) {
    f.repairCycles = quality->number("repairCycles");
    f.retries = quality->number("retries");
    f.residualRisk = text(*quality, "residualRisk");
  }
  // Each spend record is copied whole. The QC spend prefers the top-level creditByQcCategory and
  // falls back to quality.qcSpend.
  if (auto spend = e.object("creditByAction")) f.creditByAction = spend->whole();
  if (auto spend = e.object("creditByQcCategory"))
    f.creditByQcCategory = spend->whole();
  else if (auto spend = quality ? quality->object("qcSpend") : std::nullopt)
    f.creditByQcCategory = spend->whole();
  return f;
}

// Folds one entry (a streamed line or a parsed entry) into its run. Only the members a
// summary reads are taken; no entry is kept whole.
void fold(RunFold& run, RouteSteps& steps, const json::LineEntry& e) {
  // The position is taken before the count grows, so the first entry has position 0 and gives the
  // run its fallback time.
  const long index = run.entries++;
  if (index == 0) run.firstAt = text(e, "at");
  const std::string_view kind = records::entryKind(e);
  // `executed` only ever turns on. A run_start counts unless its status is "forecasting", a turn
  // counts unless its phase is "forecast", forecast_ready never counts, and any other kind always
  // counts.
  if (kind == records::entry_kind::RUN_START)
    run.executed = run.executed || !e.hasText("status", "forecasting");
  else if (kind == records::entry_kind::RUN)
    run.executed = run.executed || !e.hasText("phase", "forecast");
  else if (kind != "forecast_ready")
    run.executed = true;
  if (kind == records::entry_kind::RUN) {
    const records::RunEntryReader turn(e);
    ++run.turns;
    const std::string_view model = turn.model().value_or(std::string_view());
    const std::string_view effort = turn.effort().value_or(std::string_view());
    const std::string* last = run.route.empty() ? nullptr : run.route.back();
    // Compares the last step's text with "{model}·{effort}" piece by piece rather than building
    // the string. A step is added only when it differs, so turns at m/high, m/high, m/low give the
    // route [m·high, m·low]. A missing model or effort reads as empty.
    if (!last || last->size() != model.size() + DOT.size() + effort.size() || !last->starts_with(model) ||
        !last->ends_with(effort) || std::string_view(*last).substr(model.size(), DOT.size()) != DOT)
      run.route.push_back(&steps.of(model, effort));
    if (auto credits = turn.estimatedCredits())
      run.spent += *credits;
    else
      run.allPriced = false;
    auto thread = turn.threadId();
    // The first non-empty thread id becomes the run's thread, and any later, different id marks
    // the run as having left it.
    if (thread && !thread->empty()) {
      if (run.thread.empty())
        run.thread = std::string(*thread);
      else if (*thread != run.thread)
        run.otherThread = true;
    }
  } else if (kind == records::entry_kind::RUN_START) {
    // Only the first run_start is kept. For run_complete, forecast_ready and run_paused below,
    // each entry replaces the previous one, so the last wins.
    if (!run.start) run.start = startFields(e);
  } else if (kind == "run_complete") {
    run.complete = completeFields(e);
    run.lastComplete = index;
  } else if (kind == "forecast_ready") {
    run.forecast = ForecastFields{e.number("expectedCredits"), e.number("lowCredits"),
                                  e.number("highCredits"), e.number("confidence")};
    run.lastForecast = index;
  } else if (kind == records::entry_kind::RUN_PAUSED) {
    const records::RunPausedReader paused(e);
    run.paused = PausedFields{textOf(paused.reason()), textOf(paused.resetAt())};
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
  using records::RunStatus;
  // Checked in order. With forecast_ready at 2, run_approved at 3, run_paused at 5 and run_resumed
  // at 6: no complete, pause 5 is not after 6, and forecast 2 is not after 3, so the run reads as
  // running. A run_complete counts only when no later pause follows it.
  if (run.lastComplete >= 0 && run.lastComplete > run.lastPaused) return RunStatus::COMPLETE;
  if (run.lastPaused >= 0 && run.lastPaused > run.lastContinued) return RunStatus::PAUSED;
  if (run.lastForecast >= 0 && run.lastContinued < run.lastForecast) return RunStatus::AWAITING_APPROVAL;
  return RunStatus::RUNNING;
}

template <typename F, typename T>
auto fieldOf(const std::optional<F>& fields, T F::*member) -> T {
  return fields ? (*fields).*member : T{};
}

// Runs in order of their first entry, each entry folded into its run's record.
class RunFolds {
 public:
  // New runs are appended at the back. Their index_ key is a view of the fold's own runId, which
  // stays valid because the deque never moves existing folds.
  RunFold& of(std::string_view runId) {
    // A run's entries mostly follow one another: the last run is checked first.
    if (last_ < runs_.size() && runs_[last_].runId == runId) return runs_[last_];
    if (auto it = index_.find(runId); it != index_.end()) {
      last_ = it->second;
    } else {
      last_ = runs_.size();
      runs_.emplace_back().runId = std::string(runId);
      index_.emplace(runs_.back().runId, last_);
    }
    return runs_[last_];
  }
  std::deque<RunFold>& runs() { return runs_; }
  RouteSteps& steps() { return steps_; }

 private:
  std::deque<RunFold> runs_;                            // a deque: folds never move as runs are added
  std::unordered_map<std::string_view, size_t> index_;  // views of the folds' run ids
  RouteSteps steps_;
  // Index of the fold used last. With no runs yet, the size check in `of` fails, so the starting 0
  // is never read.
  size_t last_ = 0;
};

std::string fixed3(double v) {
  return text::toFixed(v, 3);
}

}  // namespace

// Worked values: NaN or 0 gives 10, and -3 gives 1. 2.7 truncates to 2, and 0.5 truncates to 0 but
// is raised to 1. Infinity or 5e9 is capped at 1e9.
size_t effectiveHistoryLimit(double limit) {
  if (std::isnan(limit) || limit == 0) return static_cast<size_t>(DEFAULT_HISTORY_LIMIT);
  if (limit < 0) return 1;
  if (std::isinf(limit) || limit >= 1e9) return static_cast<size_t>(1e9);
  return std::max<size_t>(1, static_cast<size_t>(limit));
}

// Every entry is folded into one record whatever its runId, so the caller passes a single run's
// entries. The step pool is local and dies with the call.
std::string lifecycleStatus(const std::vector<Json>& entries) {
  RunFold run;
  RouteSteps steps;
  for (const auto& e : entries) fold(run, steps, json::LineEntry(e));
  return statusOf(run);
}

namespace {

// The run's start time, objective, credits and baseline fingerprint, as its summary has them: what
// ordering the runs and linking each to its earlier runs needs.
struct RunKey {
  // Points into the fold it was made from, so a key is valid only while the RunFolds deque lives.
  RunFold* run;
  const Text* at;
  std::string_view task;
  const Text* fingerprint;
  std::optional<double> credits;
  std::optional<double> savings;
};

RunKey keyOf(RunFold& run) {
  // A shared empty Text, so the fingerprint pointer is never null. A run without a run_start reads
  // as having no fingerprint.
  static const Text NONE;
  // The first entry's time is used only when there is no run_start. A run_start without `at`
  // leaves the time absent.
  RunKey k{&run,
           run.start ? &run.start->at : &run.firstAt,
           "(task not recorded in older run)",
           &NONE,
           std::nullopt,
           std::nullopt};
  if (run.start && run.start->task)
    k.task = *run.start->task;
  else if (run.complete && run.complete->task)
    k.task = *run.complete->task;
  if (run.start) k.fingerprint = &run.start->baselineFingerprint;
  // The run_complete's estimatedCredits wins. Otherwise, turns of 0.4 and 0.6, both priced, give
  // 1.0, while a single unpriced turn leaves credits absent.
  if (run.complete && run.complete->credits)
    k.credits = run.complete->credits;
  else if (run.turns > 0 && run.allPriced)
    k.credits = run.spent;
  if (run.complete) k.savings = run.complete->savings;
  return k;
}

bool hasFingerprint(const RunKey& k) {
  return *k.fingerprint && !(*k.fingerprint)->empty();
}

// The summary of one run.
RunSummary summarizeRun(const RunKey& key) {
  const RunFold& run = *key.run;
  const auto& start = run.start;
  const auto& complete = run.complete;
  RunSummary s;
  s.runId = run.runId;
  s.at = *key.at;
  s.task = std::string(key.task);
  auto provider = fieldOf(start, &StartFields::provider);
  if (!provider) provider = fieldOf(complete, &CompleteFields::provider);
  // When neither entry names a provider, it falls back to "codex".
  s.provider = provider.value_or("codex");
  s.status = statusOf(run);

  s.turns = run.turns;
  for (const std::string* step : run.route) s.route.push_back(*step);
  s.threadContinuity = !run.otherThread;
  s.credits = key.credits;
  s.forecastCredits = fieldOf(run.forecast, &ForecastFields::expected);
  s.forecastLow = fieldOf(run.forecast, &ForecastFields::low);
  s.forecastHigh = fieldOf(run.forecast, &ForecastFields::high);
  s.forecastConfidence = fieldOf(run.forecast, &ForecastFields::confidence);
  // Only completed runs with a positive forecast get a variance. An actual of 1.2 against a
  // forecast of 1.0 gives +20.
  if (complete && s.credits && s.forecastCredits && *s.forecastCredits > 0)
    s.variancePercent = (*s.credits - *s.forecastCredits) / *s.forecastCredits * 100;

  s.pauseReason = fieldOf(run.paused, &PausedFields::reason);
  s.pauseResetAt = fieldOf(run.paused, &PausedFields::resetAt);
  s.solBaseline = fieldOf(complete, &CompleteFields::solBaseline);
  s.savings = key.savings;

  auto repairCycles = fieldOf(complete, &CompleteFields::repairCycles);
  // The run_complete's quality counts win, converted by json::toWhole within the int range.
  // Without them, the counted verification_repair and quality_retry entries are used.
  s.repairs = repairCycles ? static_cast<int>(json::toWhole(*repairCycles, 0, INT32_MIN, INT32_MAX))
                           : run.repairEntries;
  auto retries = fieldOf(complete, &CompleteFields::retries);
  s.retries = retries ? static_cast<int>(json::toWhole(*retries, 0, INT32_MIN, INT32_MAX)) : run.retryEntries;
  s.residualRisk = fieldOf(complete, &CompleteFields::residualRisk).value_or("unknown");

  s.gitHead = fieldOf(start, &StartFields::gitHead);
  s.baselineFingerprint = *key.fingerprint;
  s.baselineDirtyFiles = fieldOf(start, &StartFields::baselineDirtyFiles);
  s.creditByAction = fieldOf(complete, &CompleteFields::creditByAction);
  s.creditByQcCategory = fieldOf(complete, &CompleteFields::creditByQcCategory);
  s.providerCostUsd = fieldOf(complete, &CompleteFields::providerCostUsd);
  s.baselineModel = fieldOf(complete, &CompleteFields::baselineModel);
  return s;
}

// Links each listed run to the earlier runs of the same objective. One sweep from the oldest run
// keeps, per objective, the newest run seen so far, the newest run of each baseline fingerprint and
// whether any had one: what each run needs of its earlier runs.
void benchmarkPass(const std::vector<RunKey>& keys, std::vector<RunSummary>& listed) {
  // `keys` are sorted newest first and listed[i] is the summary of keys[i]. Walking from the back
  // therefore visits runs oldest first, and Earlier holds only runs older in that order. Unlisted
  // runs still update Earlier, so they can serve as priors for listed ones.
  struct Earlier {
    const RunKey* newest = nullptr;
    bool anyFingerprint = false;
    std::unordered_map<std::string_view, const RunKey*> byFingerprint;
  };
  std::unordered_map<std::string_view, Earlier> byTask;
  for (size_t i = keys.size(); i-- > 0;) {
    const RunKey& current = keys[i];
    // Keyed by views of the runs' task texts, which live in the folds or in keyOf's literal.
    Earlier& earlier = byTask[current.task];
    // Example for one task, oldest first: A (fingerprint x), B (y), C (x). At C, A matches, so C
    // is comparable with A as its prior, and previousMatchingBaselineSame is false because B has
    // y. At B, y is unknown but A had one, so B is not comparable.
    if (earlier.newest && hasFingerprint(current) && i < listed.size()) {
      RunSummary& s = listed[i];
      auto same = earlier.byFingerprint.find(**current.fingerprint);
      if (same != earlier.byFingerprint.end()) {
        s.benchmarkComparable = true;
        s.hasComparablePrior = true;
        s.comparablePriorRunId = same->second->run->runId;
        s.comparablePriorAt = *same->second->at;
        s.comparablePriorCredits = same->second->credits;
        s.comparablePriorSavings = same->second->savings;
      } else if (earlier.anyFingerprint) {
        s.benchmarkComparable = false;
      }
      // The first run of a task and runs without a fingerprint get none of these fields, and
      // benchmarkComparable stays unset.
      if (hasFingerprint(*earlier.newest))
        s.previousMatchingBaselineSame = **earlier.newest->fingerprint == **current.fingerprint;
    }
    earlier.newest = &current;
    if (hasFingerprint(current)) {
      earlier.anyFingerprint = true;
      earlier.byFingerprint[**current.fingerprint] = &current;
    }
  }
}

// The listed runs' summaries: every run ordered newest first by start time (ties keep ledger order),
// cut to the limit, linked to their earlier runs. Only the listed runs get a summary.
std::vector<RunSummary> summarizeFolds(std::deque<RunFold>& runs, double limit) {
  // Every kept run gets a key, not only the listed ones, because older unlisted runs can be
  // priors.
  std::vector<RunKey> keys;
  keys.reserve(runs.size());
  for (auto& run : runs)
    if (!abandonedForecast(run)) keys.push_back(keyOf(run));
  // Times are compared as plain strings, so their text format decides the order. A missing time
  // sorts as empty, after all others, and stable_sort keeps ledger order among ties.
  std::stable_sort(keys.begin(), keys.end(), [](const RunKey& a, const RunKey& b) {
    const std::string_view x = *a.at ? std::string_view(**a.at) : std::string_view();
    const std::string_view y = *b.at ? std::string_view(**b.at) : std::string_view();
    return x > y;
  });
  std::vector<RunSummary> listed;
  const size_t n = std::min(keys.size(), effectiveHistoryLimit(limit));
  listed.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    listed.push_back(summarizeRun(keys[k]));
  }
  benchmarkPass(keys, listed);
  return listed;
}

}  // namespace

std::vector<RunSummary> summarizeEntries(const std::vector<Json>& entries, double limit) {
  RunFolds folds;
  for (const auto& e : entries) {
    const json::LineEntry entry(e);
    // Entries without a runId share the empty id and so fold into one run.
    fold(folds.of(entry.textView("runId").value_or(std::string_view())), folds.steps(), entry);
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
    // The scan is bounded by MAX_LEDGER_BYTES. Each line is folded as it is read, so no entry is
    // kept.
    json::scanJsonLines(h.path, records::MAX_LEDGER_BYTES, [&](const json::LineEntry& line) {
      fold(folds.of(line.textView("runId").value_or(std::string_view())), folds.steps(), line);
    });
  } catch (const json::LineError& e) {
    throw Error(records::damagedLedgerMessage(h.path, e.line, e.parserMessage));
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
    // A parseable time prints as local date and time. An unparseable but non-empty time prints as
    // it is, and a missing or empty one as "unknown time".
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
    if (s.variancePercent) out << " · variance " << signedPercent(*s.variancePercent) << "%";
    out << "\n";
    // The pause reason and reset time are printed only while the status is paused, even though a
    // later-resumed run still carries them.
    if (s.status == records::RunStatus::PAUSED) {
      out << "   Capacity pause: "
          << (s.pauseReason && !s.pauseReason->empty() ? *s.pauseReason : "provider capacity");
      if (s.pauseResetAt && !s.pauseResetAt->empty()) out << " · reset " << *s.pauseResetAt;
      out << "\n";
    }
    if (s.providerCostUsd) out << "   Provider cost: $" << text::toFixed(*s.providerCostUsd, 4) << " USD\n";
    out << "   QC: " << s.repairs << " repair(s) · " << s.retries << " retry(s) · residual risk "
        << s.residualRisk << "\n";
    // Printed only when the run_complete carried the spend record as an object. Each figure is
    // read from it by json::getNumber.
    if (s.creditByAction.is_object()) {
      const Json& c = s.creditByAction;
      out << "   Spend: scout " << fixed3(json::getNumber(c, "scout")) << " · analysis "
          << fixed3(json::getNumber(c, "read")) << " · implementation " << fixed3(json::getNumber(c, "edit"))
          << " · verification/QC " << fixed3(json::getNumber(c, "verify")) << "\n";
    }
    out << "   Thread continuity: " << (s.threadContinuity ? "✓" : "✗") << "\n";
  }
  // Accuracy covers only the listed summaries, so it changes with the limit.
  if (auto accuracy = forecastAccuracy(history.summaries))
    out << "\n" << forecastAccuracyLine(*accuracy) << "\n";
  out << "\nLedger: " << history.path << "\n";
}

std::string signedPercent(double percent) {
  return (percent >= 0 ? "+" : "") + text::toFixed(percent, 1);
}

// Runs without a variance count toward neither number. Variances [-10, 5, 20, 30] give a median of
// 12.5, and [-10, 5, 20] give 5.
std::optional<ForecastAccuracy> forecastAccuracy(const std::vector<RunSummary>& summaries) {
  ForecastAccuracy accuracy;
  std::vector<double> variances;
  for (const auto& s : summaries) {
    if (!s.variancePercent) continue;
    variances.push_back(*s.variancePercent);
    if (s.credits && s.forecastLow && s.forecastHigh && *s.credits >= *s.forecastLow &&
        *s.credits <= *s.forecastHigh)
      ++accuracy.withinRange;
  }
  if (variances.empty()) return std::nullopt;
  accuracy.runs = static_cast<int>(variances.size());
  std::sort(variances.begin(), variances.end());
  const size_t mid = variances.size() / 2;
  accuracy.medianVariancePercent =
      variances.size() % 2 ? variances[mid] : (variances[mid - 1] + variances[mid]) / 2;
  return accuracy;
}

std::string forecastAccuracyLine(const ForecastAccuracy& accuracy) {
  return "Forecast accuracy: actual within the likely range in " + std::to_string(accuracy.withinRange) +
         " of " + std::to_string(accuracy.runs) + " runs · median variance " +
         signedPercent(accuracy.medianVariancePercent) + "%";
}

std::vector<RunSummary> printHistory(std::ostream& out, const std::string& cwd, double limit) {
  HistorySummary history = summarizeHistory(cwd, limit);
  printHistoryListing(out, cwd, history);
  return history.summaries;
}

// The benchmarkComparable key is always written, as null when unset. The prior-run keys appear
// only with a comparable prior, and previousMatchingBaselineSame only when it was set.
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
  // Resets to defaults first, so fields missing from `j` do not keep earlier values.
  s = RunSummary{};
  s.runId = json::getString(j, "runId");
  s.at = json::optString(j, "at");
  s.task = json::getString(j, "task");
  s.mode = json::getString(j, "mode", "automatic");
  s.provider = json::getString(j, "provider", "codex");
  s.status = json::getString(j, "status");
  s.turns = static_cast<int>(json::getWhole(j, "turns", 0, INT32_MIN, INT32_MAX));
  // Route items that are not strings are skipped.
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
  // hasComparablePrior is restored from the presence of a comparablePriorRunId string, which
  // mirrors how to_json writes these keys.
  if (auto prior = json::optString(j, "comparablePriorRunId")) {
    s.hasComparablePrior = true;
    s.comparablePriorRunId = *prior;
    s.comparablePriorAt = json::optString(j, "comparablePriorAt");
    s.comparablePriorCredits = json::optNumber(j, "comparablePriorCredits");
    s.comparablePriorSavings = json::optNumber(j, "comparablePriorSavings");
  }
  s.previousMatchingBaselineSame = json::optBool(j, "previousMatchingBaselineSame");
  // Copied as stored, whatever its JSON type. The listing prints spend only when it is an object.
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
  j["accuracy"] = nullptr;
  // Recomputed from the summaries each time rather than stored, and it stays null when no summary
  // has a variance.
  if (auto accuracy = forecastAccuracy(h.summaries))
    j["accuracy"] = {{"runs", accuracy->runs},
                     {"withinRange", accuracy->withinRange},
                     {"medianVariancePercent", accuracy->medianVariancePercent},
                     {"line", forecastAccuracyLine(*accuracy)}};
}

}  // namespace vantle::planning
