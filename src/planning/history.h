// Run history of one project, derived only from its ledger (.trelvo/ledger.jsonl); run state files
// are never read. Entries are grouped by run id (entries without one share the empty id), each group
// becomes a RunSummary, and summaries are listed newest first by their start time. A run's status is
// read from the order of its lifecycle entries, so a forecast or run cut off mid-way reads "running".
// A ledger line that is not valid JSON fails the whole history with the JSON reader's message.
#pragma once
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"

namespace vantle::planning {

struct RunSummary {
  std::string runId;
  std::optional<std::string> at;
  std::string task;
  std::string mode = "automatic";
  std::string provider = "codex";
  std::string status;  // a records::RunStatus value, read from the ledger
  int turns = 0;
  std::vector<std::string> route;  // "{model}·{effort}", consecutive repeats removed
  std::optional<double> credits;
  std::optional<double> forecastCredits;
  std::optional<double> forecastLow;
  std::optional<double> forecastHigh;
  std::optional<double> forecastConfidence;
  std::optional<double> variancePercent;
  std::optional<std::string> pauseReason;
  std::optional<std::string> pauseResetAt;
  std::optional<double> solBaseline;
  std::optional<double> savings;
  int repairs = 0;
  int retries = 0;
  std::string residualRisk = "unknown";
  bool threadContinuity = true;
  std::optional<std::string> gitHead;
  std::optional<std::string> baselineFingerprint;
  std::optional<double> baselineDirtyFiles;
  std::optional<bool> benchmarkComparable;
  // Present only when a comparable earlier run (same objective, same baseline) was found.
  bool hasComparablePrior = false;
  std::string comparablePriorRunId;
  std::optional<std::string> comparablePriorAt;
  std::optional<double> comparablePriorCredits;
  std::optional<double> comparablePriorSavings;
  // Present only when this run and the newest earlier run of the same objective both have a
  // baseline fingerprint.
  std::optional<bool> previousMatchingBaselineSame;
  Json creditByAction = nullptr;
  Json creditByQcCategory = nullptr;
  std::optional<double> providerCostUsd;
  std::optional<std::string> baselineModel;
};

struct HistorySummary {
  std::string path;
  std::vector<RunSummary> summaries;
};
// The dashboard's answer adds `accuracy` after the summaries: {runs, withinRange,
// medianVariancePercent, line}, or null when no listed run has a variance.

// How well the forecasts of the listed runs held: over the runs that have a variance, how many ended
// with their actual spend inside the forecast's likely range (both ends known, ends included), and
// the median variance (the mean of the two middle ones for an even count).
struct ForecastAccuracy {
  int runs = 0;
  int withinRange = 0;
  double medianVariancePercent = 0;
};

// nullopt when no summary has a variance.
std::optional<ForecastAccuracy> forecastAccuracy(const std::vector<RunSummary>& summaries);
// "Forecast accuracy: actual within the likely range in {k} of {n} runs · median variance {±p}%"
std::string forecastAccuracyLine(const ForecastAccuracy& accuracy);
// A variance as the listing prints it: one decimal, "+" for 0 or more ("+20.0", "-25.0").
std::string signedPercent(double percent);

void to_json(Json& j, const RunSummary& s);
void from_json(const Json& j, RunSummary& s);
void to_json(Json& j, const HistorySummary& h);

constexpr double DEFAULT_HISTORY_LIMIT = 10;

// The number of runs a limit lists: 10 for 0 or NaN, 1 for a negative limit, else its whole part
// (at least 1).
size_t effectiveHistoryLimit(double limit);

// The status of one run's entries (in ledger order).
std::string lifecycleStatus(const std::vector<Json>& entries);

// Builds the summaries from ledger entries (all runs, in ledger order), newest first, benchmark
// fields set, cut to the limit.
std::vector<RunSummary> summarizeEntries(const std::vector<Json>& entries,
                                         double limit = DEFAULT_HISTORY_LIMIT);

// Reads <cwd>/.trelvo/ledger.jsonl (missing: no runs) and summarises it.
HistorySummary summarizeHistory(const std::string& cwd, double limit = DEFAULT_HISTORY_LIMIT);

// Prints the listing of an already built history of the project `cwd`.
void printHistoryListing(std::ostream& out, const std::string& cwd, const HistorySummary& history);

// Prints the history listing of `cwd` and returns its summaries.
std::vector<RunSummary> printHistory(std::ostream& out, const std::string& cwd,
                                     double limit = DEFAULT_HISTORY_LIMIT);

}  // namespace vantle::planning
