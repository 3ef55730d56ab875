// Run history: grouping ledger entries by run, lifecycle status, spend and variance, benchmark links,
// limits and the printed listing.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "base/error.h"
#include "base/files.h"
#include "planning/history.h"

namespace vantle::planning {
namespace {

// Builds one ledger record from the three base fields: time, run id and kind. Extra fields are
// copied in afterwards, so a key named "at", "runId" or "kind" in `fields` would overwrite the
// base value.
Json entry(const std::string& at, const std::string& runId, const std::string& kind,
           Json fields = Json::object()) {
  Json e = Json::object();
  e["at"] = at;
  e["runId"] = runId;
  e["kind"] = kind;
  for (auto& [k, v] : fields.items()) e[k] = v;
  return e;
}

// A priced turn of kind "run". To model an unpriced turn, a test passes null credits and then
// erases the key. The default thread "t1" keeps every turn of a run on one thread unless a test
// passes another.
Json turn(const std::string& at, const std::string& runId, const std::string& model,
          const std::string& effort, Json credits, const std::string& thread = "t1") {
  return entry(at, runId, "run",
               {{"provider", "codex"},
                {"stage", "scout"},
                {"model", model},
                {"effort", effort},
                {"estimatedCredits", credits},
                {"threadId", thread}});
}

// A run_start record with a nested baseline. The benchmark test varies the fingerprint to make
// runs of the same task comparable or not.
Json start(const std::string& at, const std::string& runId, const std::string& task,
           Json fingerprint = nullptr) {
  return entry(
      at, runId, "run_start",
      {{"task", task},
       {"mode", "automatic"},
       {"provider", "codex"},
       {"baseline", {{"gitHead", "abc123"}, {"baselineFingerprint", fingerprint}, {"dirtyFiles", 2}}}});
}

// The awaiting run of the examples: start, two priced turns on one thread, a forecast of 10.
std::vector<Json> awaitingRun() {
  return {start("2026-01-01T10:00:00.000Z", "r1", "Fix the login page", "fp1"),
          turn("2026-01-01T10:00:01.000Z", "r1", "gpt-6-luna", "medium", 11.0),
          turn("2026-01-01T10:00:02.000Z", "r1", "gpt-6-luna", "medium", 2.5),
          entry("2026-01-01T10:00:03.000Z", "r1", "forecast_ready",
                {{"expectedCredits", 10.0}, {"lowCredits", 8.0}, {"highCredits", 14.0}, {"confidence", 52}})};
}

// The size check is a non-fatal EXPECT, so when no summary comes back, `at(0)` throws instead of
// reading past the end.
RunSummary only(const std::vector<Json>& entries) {
  auto summaries = summarizeEntries(entries);
  EXPECT_EQ(summaries.size(), 1u);
  return summaries.at(0);
}

// With no run_complete, spend is the sum of the turn credits, 11.0 + 2.5 = 13.5. The test expects
// no variance before completion, and residual risk reads "unknown" when no quality block was
// recorded.
TEST(History, AwaitingApprovalSumsTurnsWithoutVariance) {
  RunSummary s = only(awaitingRun());
  EXPECT_EQ(s.status, "awaiting_approval");
  EXPECT_EQ(s.turns, 2);
  EXPECT_EQ(s.credits, 13.5);
  EXPECT_FALSE(s.variancePercent);
  EXPECT_TRUE(s.threadContinuity);
  EXPECT_EQ(s.forecastCredits, 10.0);
  EXPECT_EQ(s.forecastConfidence, 52);
  EXPECT_EQ(s.task, "Fix the login page");
  EXPECT_EQ(s.at, "2026-01-01T10:00:00.000Z");
  EXPECT_EQ(s.gitHead, "abc123");
  EXPECT_EQ(s.baselineDirtyFiles, 2);
  EXPECT_EQ(s.residualRisk, "unknown");
  EXPECT_FALSE(s.benchmarkComparable);
}

TEST(History, CompletedRunUsesTheCompletionSpendAndPrintsVariance) {
  auto entries = awaitingRun();
  // The completion's estimatedCredits of 12 replaces the 13.5 turn sum. Variance against the
  // forecast of 10 is (12 - 10) / 10 = +20%.
  entries.push_back(entry("2026-01-01T11:00:00.000Z", "r1", "run_approved", {{"expectedCredits", 10.0}}));
  entries.push_back(entry("2026-01-01T12:00:00.000Z", "r1", "run_complete",
                          {{"task", "Fix the login page"},
                           {"quality", {{"repairCycles", 1}, {"retries", 2}, {"residualRisk", "low"}}},
                           {"estimatedCredits", 12},
                           {"providerCostUsd", 0.12345},
                           {"creditByAction", {{"scout", 1}, {"read", 2.5}, {"edit", 6}, {"verify", 2.5}}}}));
  RunSummary s = only(entries);
  EXPECT_EQ(s.status, "complete");
  EXPECT_EQ(s.credits, 12);
  ASSERT_TRUE(s.variancePercent);
  EXPECT_DOUBLE_EQ(*s.variancePercent, 20);
  EXPECT_EQ(s.repairs, 1);
  EXPECT_EQ(s.retries, 2);
  EXPECT_EQ(s.residualRisk, "low");

  // The listing prints the forecast range, actual spend and variance, and a provider cost to four
  // decimals (0.12345 shows as 0.1235). The spend line relabels the action keys: read as analysis,
  // edit as implementation and verify as verification/QC.
  std::ostringstream out;
  printHistoryListing(out, "/p", {"/p/.trelvo/ledger.jsonl", {s}});
  std::string text = out.str();
  EXPECT_NE(text.find("   Forecast: 10.000 credits · range 8.000–14.000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   Actual: 12.000 credits · variance +20.0%\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   Provider cost: $0.1235 USD\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   QC: 1 repair(s) · 2 retry(s) · residual risk low\n"), std::string::npos) << text;
  EXPECT_NE(
      text.find("   Spend: scout 1.000 · analysis 2.500 · implementation 6.000 · verification/QC 2.500\n"),
      std::string::npos)
      << text;
  // No run_paused entry was recorded, so no capacity-pause line may appear.
  EXPECT_EQ(text.find("Capacity pause"), std::string::npos);
}

// A completion below the forecast gives (7.5 - 10) / 10 = -25%, printed with a minus sign and no
// plus.
TEST(History, NegativeVarianceHasNoPlusSign) {
  auto entries = awaitingRun();
  entries.push_back(entry("2026-01-01T12:00:00.000Z", "r1", "run_complete", {{"estimatedCredits", 7.5}}));
  std::ostringstream out;
  printHistoryListing(out, "/p", {"/l", summarizeEntries(entries)});
  EXPECT_NE(out.str().find("   Actual: 7.500 credits · variance -25.0%\n"), std::string::npos) << out.str();
}

// A pause after approval sets the status to paused. The listing names the pause reason and the
// reset time taken from the entry.
TEST(History, PausedAfterApprovalNamesTheReason) {
  auto entries = awaitingRun();
  entries.push_back(entry("2026-01-01T11:00:00.000Z", "r1", "run_approved"));
  entries.push_back(entry("2026-01-01T11:30:00.000Z", "r1", "run_paused",
                          {{"reason", "handoff_reserve"}, {"resetAt", "2026-01-01T15:00:00.000Z"}}));
  RunSummary s = only(entries);
  EXPECT_EQ(s.status, "paused");
  std::ostringstream out;
  printHistoryListing(out, "/p", {"/l", {s}});
  EXPECT_NE(out.str().find("   Capacity pause: handoff_reserve · reset 2026-01-01T15:00:00.000Z\n"),
            std::string::npos)
      << out.str();
}

// The table pins the rule that the last lifecycle entry decides. forecast_ready gives
// awaiting_approval, run_approved or run_resumed give running, run_paused gives paused (even after
// a completion), and run_complete gives complete. Plain turns, or no entries at all, read as
// running.
TEST(History, LifecycleStatusFollowsTheLastEntries) {
  struct Case {
    std::vector<std::string> kinds;
    std::string status;
  };
  const Case cases[] = {
      {{"run_start", "run"}, "running"},
      {{"run_start", "run", "forecast_ready"}, "awaiting_approval"},
      {{"forecast_ready", "run_approved"}, "running"},
      {{"forecast_ready", "run_approved", "run_paused"}, "paused"},
      {{"forecast_ready", "run_approved", "run_paused", "run_resumed"}, "running"},
      {{"run_paused", "run_resumed", "run_complete"}, "complete"},
      {{"run_complete", "run_paused"}, "paused"},
      {{"run_paused"}, "paused"},
      {{"run_approved", "forecast_ready"}, "awaiting_approval"},
      {{}, "running"},
  };
  for (const auto& c : cases) {
    std::vector<Json> entries;
    // Every entry carries the same timestamp, so the status can only come from entry order.
    for (const auto& k : c.kinds) entries.push_back(entry("2026-01-01T00:00:00.000Z", "r", k));
    EXPECT_EQ(lifecycleStatus(entries), c.status) << ::testing::PrintToString(c.kinds);
  }
}

// One turn without estimatedCredits empties the whole spend, even though the other turn is priced
// at 1.0. The listing then prints "usage unavailable" instead of a number.
TEST(History, UnpricedTurnMakesSpendUnavailable) {
  Json unpriced = turn("2026-01-01T10:00:01.000Z", "r1", "m", "low", nullptr);
  unpriced.erase("estimatedCredits");
  RunSummary s = only({start("2026-01-01T10:00:00.000Z", "r1", "x"), unpriced,
                       turn("2026-01-01T10:00:02.000Z", "r1", "m", "low", 1.0)});
  EXPECT_FALSE(s.credits);
  std::ostringstream out;
  printHistoryListing(out, "/p", {"/l", {s}});
  EXPECT_NE(out.str().find("   Actual: usage unavailable\n"), std::string::npos) << out.str();
  // A run without turns has no spend either.
  EXPECT_FALSE(only({start("2026-01-01T10:00:00.000Z", "r2", "y")}).credits);
}

// The route drops only consecutive repeats. Of four turns, the first two identical ones merge into
// one hop, but the return to the first model after the second is kept, giving three hops. The turn
// on thread t2 breaks thread continuity.
TEST(History, RouteDropsConsecutiveRepeatsAndThreadsAreCounted) {
  RunSummary s = only({turn("2026-01-01T10:00:01.000Z", "r", "gpt-6-luna", "medium", 1.0),
                       turn("2026-01-01T10:00:02.000Z", "r", "gpt-6-luna", "medium", 1.0),
                       turn("2026-01-01T10:00:03.000Z", "r", "gpt-6.1-sol", "high", 1.0, "t2"),
                       turn("2026-01-01T10:00:04.000Z", "r", "gpt-6-luna", "medium", 1.0)});
  std::ostringstream out;
  printHistoryListing(out, "/p", {"/l", {s}});
  EXPECT_NE(out.str().find("   Route: gpt-6-luna·medium → gpt-6.1-sol·high → gpt-6-luna·medium\n"),
            std::string::npos)
      << out.str();
  EXPECT_FALSE(s.threadContinuity);
  EXPECT_NE(out.str().find("   Thread continuity: ✗\n"), std::string::npos);
  // Without run_start: the first entry's time, the placeholder task and the default provider.
  EXPECT_EQ(s.at, "2026-01-01T10:00:01.000Z");
  EXPECT_EQ(s.task, "(task not recorded in older run)");
  EXPECT_EQ(s.provider, "codex");
}

// With no quality block on a completion, the counts come from counting entries: one
// verification_repair gives 1 repair and two quality_retry entries give 2 retries.
TEST(History, QualityCountsFallBackToEntries) {
  RunSummary s = only({start("2026-01-01T10:00:00.000Z", "r", "x"),
                       entry("2026-01-01T10:00:01.000Z", "r", "verification_repair"),
                       entry("2026-01-01T10:00:02.000Z", "r", "quality_retry"),
                       entry("2026-01-01T10:00:03.000Z", "r", "quality_retry")});
  EXPECT_EQ(s.repairs, 1);
  EXPECT_EQ(s.retries, 2);
}

// Summaries come back newest first by start time. "newest" and "oldest" share both the task and
// fingerprint fpA, so "newest" is comparable and takes oldest's completion credits (9) and savings
// (30). "other" shares fpA but has a different task, so the task must match as well.
TEST(History, BenchmarkLinksRunsOfTheSameObjective) {
  std::vector<Json> entries = {
      start("2026-01-01T10:00:00.000Z", "oldest", "Same objective", "fpA"),
      entry("2026-01-01T10:30:00.000Z", "oldest", "run_complete",
            {{"estimatedCredits", 9}, {"estimatedSavingsPercent", 30}}),
      start("2026-01-02T10:00:00.000Z", "middle", "Same objective", "fpB"),
      start("2026-01-03T10:00:00.000Z", "newest", "Same objective", "fpA"),
      start("2026-01-04T10:00:00.000Z", "other", "Another objective", "fpA"),
  };
  auto summaries = summarizeEntries(entries);
  ASSERT_EQ(summaries.size(), 4u);
  EXPECT_EQ(summaries[0].runId, "other");
  EXPECT_FALSE(summaries[0].benchmarkComparable);
  EXPECT_FALSE(summaries[0].previousMatchingBaselineSame);

  const RunSummary& newest = summaries[1];
  EXPECT_EQ(newest.runId, "newest");
  EXPECT_EQ(newest.benchmarkComparable, true);
  EXPECT_EQ(newest.comparablePriorRunId, "oldest");
  EXPECT_EQ(newest.comparablePriorAt, "2026-01-01T10:00:00.000Z");
  EXPECT_EQ(newest.comparablePriorCredits, 9);
  EXPECT_EQ(newest.comparablePriorSavings, 30);
  // The baseline-same flag stays false even though a comparable prior run exists.
  EXPECT_EQ(newest.previousMatchingBaselineSame, false);

  const RunSummary& middle = summaries[2];
  // "middle" has the same task but fingerprint fpB, so it finds no comparable prior.
  EXPECT_EQ(middle.benchmarkComparable, false);
  EXPECT_FALSE(middle.hasComparablePrior);
  EXPECT_EQ(middle.previousMatchingBaselineSame, false);

  EXPECT_FALSE(summaries[3].benchmarkComparable);  // no earlier run

  // In JSON, the comparable-prior fields are left out when there is no prior. For a run with no
  // earlier same-task run, the baseline-same flag is left out and benchmarkComparable becomes
  // null.
  Json j = newest;
  EXPECT_EQ(j["comparablePriorRunId"], "oldest");
  EXPECT_EQ(j["previousMatchingBaselineSame"], false);
  Json m = middle;
  EXPECT_FALSE(m.contains("comparablePriorRunId"));
  Json o = summaries[0];
  EXPECT_FALSE(o.contains("previousMatchingBaselineSame"));
  EXPECT_TRUE(o["benchmarkComparable"].is_null());
}

// One run of the accuracy ledger: a forecast of 10 credits (the range only when given) and a
// completion at `actual`; no forecast at all when `expected` is null.
std::vector<Json> finishedRun(const std::string& day, const std::string& runId, Json expected, double actual,
                              bool range = true) {
  // The day is spliced straight into the timestamp, so callers pass two digits to keep the runs in
  // day order.
  const std::string at = "2026-02-" + day + "T10:00:00.000Z";
  std::vector<Json> out = {start(at, runId, "Objective " + runId)};
  if (!expected.is_null()) {
    Json forecast = {{"expectedCredits", expected}};
    // Without the low and high bounds, a run can never count as within range.
    if (range) forecast.update({{"lowCredits", 8.0}, {"highCredits", 14.0}});
    out.push_back(entry(at, runId, "forecast_ready", forecast));
  }
  out.push_back(entry(at, runId, "run_complete", {{"estimatedCredits", actual}}));
  return out;
}

// Four runs have a variance: +20, -25, -20 and +5. Only 12 and 8 fall within 8–14, so two are
// within range. The sorted values are -25, -20, +5, +20, and their median is the mean of the
// middle pair: (-20 + 5) / 2 = -7.5.
TEST(History, ForecastAccuracyOverTheListedRunsWithAVariance) {
  std::vector<Json> entries;
  for (auto run : {finishedRun("01", "in-high", 10.0, 12),            // +20.0, inside 8–14
                   finishedRun("02", "below", 10.0, 7.5),             // -25.0, below the range
                   finishedRun("03", "edge", 10.0, 8),                // -20.0, on the low end: inside
                   finishedRun("04", "no-range", 10.0, 10.5, false),  // +5.0, range unknown: not inside
                   finishedRun("05", "unforecast", nullptr, 5)})      // no variance: not counted
    entries.insert(entries.end(), run.begin(), run.end());
  for (auto e : awaitingRun()) entries.push_back(e);  // forecast but no completion: not counted

  // A limit of 20 keeps all six runs, so accuracy sees every completed run.
  auto summaries = summarizeEntries(entries, 20);
  auto accuracy = forecastAccuracy(summaries);
  ASSERT_TRUE(accuracy);
  EXPECT_EQ(accuracy->runs, 4);
  EXPECT_EQ(accuracy->withinRange, 2);
  EXPECT_DOUBLE_EQ(accuracy->medianVariancePercent, -7.5);  // the mean of -20 and +5

  std::ostringstream out;
  printHistoryListing(out, "/p", {"/p/.trelvo/ledger.jsonl", summaries});
  EXPECT_NE(
      out.str().find("   Thread continuity: ✓\n\nForecast accuracy: actual within the likely range in 2 of 4 "
                     "runs · median variance -7.5%\n\nLedger: /p/.trelvo/ledger.jsonl\n"),
      std::string::npos)
      << out.str();
  // Converting the summary to JSON carries the accuracy object, including the same sentence the
  // listing prints.
  const Json answer = HistorySummary{"/l", summaries};
  EXPECT_EQ(answer["accuracy"]["withinRange"], 2);
  EXPECT_EQ(answer["accuracy"]["line"],
            "Forecast accuracy: actual within the likely range in 2 of 4 runs · median variance -7.5%");

  // Only the listed runs count; one decimal, half up.
  auto newest = forecastAccuracy(summarizeEntries(entries, 2));  // unforecast, no-range
  ASSERT_TRUE(newest);
  EXPECT_EQ(forecastAccuracyLine(*newest),
            "Forecast accuracy: actual within the likely range in 0 of 1 runs · median variance +5.0%");
  // 0.25 rounds half up to one decimal, giving +0.3, and zero still gets a plus sign.
  EXPECT_EQ(signedPercent(0.25), "+0.3");
  EXPECT_EQ(signedPercent(0), "+0.0");

  // Nothing at all without a variance, in the listing and in the answer.
  auto none = summarizeEntries(awaitingRun());
  EXPECT_FALSE(forecastAccuracy(none));
  std::ostringstream plain;
  printHistoryListing(plain, "/p", {"/l", none});
  EXPECT_EQ(plain.str().find("Forecast accuracy"), std::string::npos);
  EXPECT_TRUE(Json(HistorySummary{"/l", none})["accuracy"].is_null());
}

TEST(History, LimitsAndNewestFirst) {
  std::vector<Json> entries;
  for (int i = 0; i < 12; ++i) {
    // Days are zero-padded so every timestamp has the same width.
    std::string at = "2026-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) + "T00:00:00.000Z";
    entries.push_back(start(at, "run" + std::to_string(i), "t"));
  }
  EXPECT_EQ(summarizeEntries(entries, 0).size(), 10u);
  EXPECT_EQ(summarizeEntries(entries, NAN).size(), 10u);
  EXPECT_EQ(summarizeEntries(entries, -3).size(), 1u);
  EXPECT_EQ(summarizeEntries(entries, 2.7).size(), 2u);
  EXPECT_EQ(summarizeEntries(entries, 50).size(), 12u);
  EXPECT_EQ(summarizeEntries(entries, -3)[0].runId, "run11");
}

// Records with no runId key at all fall into one group with an empty id. run_start is not a turn,
// so only the "run" record is counted.
TEST(History, EntriesWithoutRunIdShareOneGroup) {
  Json a = entry("2026-01-01T00:00:00.000Z", "", "run_start", {{"task", "legacy"}});
  a.erase("runId");
  Json b = entry("2026-01-01T00:00:01.000Z", "", "run");
  b.erase("runId");
  RunSummary s = only({a, b});
  EXPECT_EQ(s.runId, "");
  EXPECT_EQ(s.turns, 1);
}

// Reading an empty project yields no runs and the expected ledger path, without creating the
// directory.
TEST(History, ReadsTheProjectLedger) {
  files::TempDir dir;
  HistorySummary empty = summarizeHistory(dir.path());
  EXPECT_TRUE(empty.summaries.empty());
  EXPECT_EQ(empty.path, dir.path() + "/.trelvo/ledger.jsonl");
  EXPECT_FALSE(files::exists(dir.path() + "/.trelvo"));  // reading creates nothing

  std::ostringstream none;
  // With no runs, printHistory prints only the header and the "No ... runs found." line.
  printHistory(none, dir.path(), 10);
  EXPECT_EQ(none.str(), "Vantle history · " + dir.path() + "\nNo Vantle runs found.\n");

  std::string ledger;
  for (const auto& e : awaitingRun()) ledger += json::dumpCompact(e) + "\n";
  // The trailing blank line in the ledger is tolerated and yields no extra run.
  files::writeFileAtomic(empty.path, ledger + "\n");
  std::ostringstream out;
  auto summaries = printHistory(out, dir.path(), 10);
  ASSERT_EQ(summaries.size(), 1u);
  std::string text = out.str();
  // rfind with position 0 acts as a starts-with check.
  EXPECT_EQ(text.rfind("Vantle history · " + dir.path() + "\n\n1. ", 0), 0u) << text;
  EXPECT_NE(text.find(" · awaiting_approval · automatic · codex\n   Fix the login page\n"),
            std::string::npos);
  EXPECT_NE(text.find("   Thread continuity: ✓\n\nLedger: " + empty.path + "\n"), std::string::npos) << text;

  // A malformed line between two valid copies makes reading throw instead of skipping that line.
  files::writeFileAtomic(empty.path, ledger + "{not json\n" + ledger);
  EXPECT_THROW(summarizeHistory(dir.path()), Error);
}

}  // namespace
}  // namespace vantle::planning
