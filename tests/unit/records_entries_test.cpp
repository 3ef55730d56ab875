// Typed ledger entries: each kind's exact line (member order, null versus left out, numbers), and its
// reader giving the value back from a parsed entry and from a streamed line alike, mistyped members
// reading as absent.
#include "records/entries.h"

#include <gtest/gtest.h>

#include <climits>

#include "base/files.h"
#include "records/records_dir.h"

namespace vantle::records {
namespace {

// The value read from `line` by a parsed entry and by a streamed one, which must agree.
template <class Reader>
auto readBoth(const std::string& line) {
  // The parsed path reads from an in-memory Json; the streamed path goes through a real file so
  // the line scanner is exercised as well.
  const Json parsed = json::parse(line);
  auto fromParsed = Reader(json::LineEntry(parsed)).value();
  files::TempDir dir;
  const std::string path = dir.path() + "/ledger.jsonl";
  // The trailing newline makes the file a one-line JSONL ledger.
  files::writeFileAtomic(path, line + "\n");
  // Kept optional so a scan that never reaches the callback is caught by the check below instead
  // of comparing against a default value.
  std::optional<decltype(fromParsed)> fromStream;
  // With a single line in the file, the callback runs at most once, so `fromStream` holds that
  // line's value.
  json::scanJsonLines(path, MAX_LEDGER_BYTES,
                      [&](const json::LineEntry& entry) { fromStream = Reader(entry).value(); });
  EXPECT_TRUE(fromStream.has_value());
  // Guarded so a missing streamed value fails once, without dereferencing an empty optional.
  if (fromStream) {
    EXPECT_EQ(*fromStream, fromParsed) << line;
  }
  // The parsed value is returned so callers can also assert single fields of it.
  return fromParsed;
}

// A named table row: the entry value and the exact compact line it must serialise to.
template <class Entry>
struct Row {
  std::string name;
  Entry value;
  std::string line;
};

// Each row's value is written as its line and read back as its value.
template <class Reader, class Entry>
void expectRoundTrips(const std::vector<Row<Entry>>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Exact string equality pins member order and null versus left out, not just the JSON value.
    EXPECT_EQ(json::dumpCompact(entryJson(row.value)), row.line);
    EXPECT_EQ(readBoth<Reader>(row.line), row.value);
  }
}

// Sets only the three fixed counters; callers add any other counter through `extra`.
agent::TokenUsage usage(int64_t input, int64_t cached, int64_t output) {
  agent::TokenUsage u;
  u.input_tokens = input;
  u.cached_input_tokens = cached;
  u.output_tokens = output;
  return u;
}

// Shared base for every run row; only the forecast-scout origin gets the `forecast` phase, every
// other origin starts as `scout`.
RunEntry turn(RunEntry::Origin origin) {
  RunEntry e;
  e.origin = origin;
  e.provider = "codex";
  e.stage = "scout";
  e.phase = origin == RunEntry::Origin::forecastScout ? "forecast" : "scout";
  e.tier = "fast";
  e.model = "gpt-luna";
  e.effort = "low";
  e.message = "Scout attempt 1, exit 0";
  e.durationMs = 1200;
  return e;
}

// The origin decides the layout: forecast scouts put a known costUsd before threadId and leave it
// out when unknown, run scouts write both thread ids before a null costUsd, and steps add action
// after stage and put costUsd before the thread ids.
TEST(RecordsEntries, RunEntryLinesByOrigin) {
  using Origin = RunEntry::Origin;
  RunEntry forecastKnown = turn(Origin::forecastScout);
  forecastKnown.message = "Forecast scout, exit 0";
  forecastKnown.modelNeed = 40;
  forecastKnown.effortNeed = 35;
  forecastKnown.usage = usage(100, 20, 30);
  // A counter outside the fixed three travels in `extra` and is written inside the usage object
  // after them.
  forecastKnown.usage->extra["reasoning_output_tokens"] = 5;
  forecastKnown.estimatedCredits = 2.5;
  forecastKnown.costUsd = 0.01;
  forecastKnown.threadId = "th-1";

  // Left without needs, usage, credits, cost or thread, so the unknown-value layout is shown.
  RunEntry forecastUnknown = turn(Origin::forecastScout);
  forecastUnknown.message = "Forecast scout, exit 1";

  RunEntry scout = turn(Origin::runScout);
  scout.estimatedCredits = 3;
  scout.threadId = "th-2";

  RunEntry step = turn(Origin::step);
  step.stage = "Build the parser";
  step.action = "verify";
  step.phase = "reverify";
  step.message = "Attempt 2, exit 0";
  step.usage = usage(10, 0, 5);
  step.costUsd = 0.125;
  step.requestedThreadId = "th-2";

  // Prefix shared only by the three scout rows; the step row changes the stage, so its line is
  // spelled out in full.
  const std::string common = R"({"kind":"run","provider":"codex","stage":"scout",)";
  expectRoundTrips<RunEntryReader, RunEntry>({
      {"forecast scout, all known", forecastKnown,
       common + R"("phase":"forecast","tier":"fast","model":"gpt-luna","effort":"low","modelNeed":40,)"
                R"("effortNeed":35,"message":"Forecast scout, exit 0","durationMs":1200,"usage":{)"
                R"("input_tokens":100,"cached_input_tokens":20,"output_tokens":30,)"
                R"("reasoning_output_tokens":5},"estimatedCredits":2.5,"costUsd":0.01,"threadId":"th-1"})"},
      {"forecast scout: unknown cost left out, the rest null", forecastUnknown,
       common + R"("phase":"forecast","tier":"fast","model":"gpt-luna","effort":"low","modelNeed":null,)"
                R"("effortNeed":null,"message":"Forecast scout, exit 1","durationMs":1200,"usage":null,)"
                R"("estimatedCredits":null,"threadId":null})"},
      {"run scout: threads before the cost, all present", scout,
       common + R"("phase":"scout","tier":"fast","model":"gpt-luna","effort":"low","modelNeed":null,)"
                R"("effortNeed":null,"message":"Scout attempt 1, exit 0","durationMs":1200,"usage":null,)"
                R"("estimatedCredits":3,"threadId":"th-2","requestedThreadId":null,"costUsd":null})"},
      {"step: action after the stage, cost before the threads", step,
       R"({"kind":"run","provider":"codex","stage":"Build the parser","action":"verify","phase":"reverify",)"
       R"("tier":"fast","model":"gpt-luna","effort":"low","modelNeed":null,"effortNeed":null,)"
       R"("message":"Attempt 2, exit 0","durationMs":1200,"usage":{"input_tokens":10,)"
       R"("cached_input_tokens":0,"output_tokens":5},"estimatedCredits":null,"costUsd":0.125,)"
       R"("threadId":null,"requestedThreadId":"th-2"})"},
  });
}

// Mistyped members read as empty or absent, and out-of-range or fractional numbers are forced into
// int.
TEST(RecordsEntries, RunEntryReaderToleratesMistypedMembers) {
  const std::string line =
      R"({"kind":"run","stage":7,"model":["m"],"effort":"high","estimatedCredits":"3","modelNeed":1e300,)"
      R"("effortNeed":-12.9,"usage":"lots","durationMs":-5.7,"costUsd":null,"threadId":{"id":1}})";
  const RunEntry read = readBoth<RunEntryReader>(line);
  EXPECT_EQ(read.origin, RunEntry::Origin::runScout);  // no action and no forecast phase
  EXPECT_EQ(read.stage, "");
  EXPECT_EQ(read.model, "");
  EXPECT_EQ(read.effort, "high");
  // The numeric string "3" is not turned into a number.
  EXPECT_EQ(read.estimatedCredits, std::nullopt);
  // 1e300 does not fit in an int, so modelNeed saturates at INT_MAX rather than overflowing.
  EXPECT_EQ(read.modelNeed, INT_MAX);
  // Fractions are cut toward zero: -12.9 reads as -12, and the duration -5.7 below as -5.
  EXPECT_EQ(read.effortNeed, -12);
  EXPECT_EQ(read.usage, std::nullopt);
  EXPECT_EQ(read.durationMs, -5);
  EXPECT_EQ(read.costUsd, std::nullopt);
  // An object where a string is expected reads as no thread.
  EXPECT_EQ(read.threadId, std::nullopt);

  // The accessors read numbers as written, and a usage object with mistyped counters as zero.
  const Json entry = json::parse(R"({"modelNeed":40.5,"usage":{"input_tokens":"x","output_tokens":9}})");
  const RunEntryReader reader{json::LineEntry(entry)};
  EXPECT_EQ(reader.modelNeed(), 40.5);
  ASSERT_TRUE(reader.usage().has_value());
  // Unlike the string usage above, a usage object still yields a value: the string input_tokens
  // reads as zero and the well-typed output_tokens keeps 9.
  EXPECT_EQ(reader.usage()->output_tokens, 9);
  EXPECT_FALSE(reader.isScout());
  // With no kind member, the kind reads as empty.
  EXPECT_EQ(entryKind(json::LineEntry(entry)), "");
}

// status is written last and only when set; an unset baseline writes null head and fingerprint
// with 0 dirty files, and both rows write mode as automatic.
TEST(RecordsEntries, RunStartLines) {
  RunStartEntry forecast;
  forecast.task = "Fix the \"parser\"";
  forecast.provider = "claude";
  forecast.repo = "/w/p";
  forecast.objectiveMode = true;
  forecast.objectiveKind = "repair";
  forecast.baseline = {"abc", "fp", 2};
  forecast.status = "forecasting";

  RunStartEntry run;
  run.task = "Build";
  run.provider = "codex";
  run.repo = "/w/q";

  expectRoundTrips<RunStartReader, RunStartEntry>({
      {"forecast: status last", forecast,
       R"({"kind":"run_start","task":"Fix the \"parser\"","mode":"automatic","provider":"claude",)"
       R"("repo":"/w/p","objectiveMode":true,"objectiveKind":"repair","workspaceKind":null,)"
       R"("baseline":{"gitHead":"abc","baselineFingerprint":"fp","dirtyFiles":2},"status":"forecasting"})"},
      {"run: no status, unknown baseline as nulls", run,
       R"({"kind":"run_start","task":"Build","mode":"automatic","provider":"codex","repo":"/w/q",)"
       R"("objectiveMode":false,"objectiveKind":null,"workspaceKind":null,)"
       R"("baseline":{"gitHead":null,"baselineFingerprint":null,"dirtyFiles":0}})"},
  });

  // Each member is read only with its own type, while a baseline count keeps its raw number.
  const Json hostile =
      json::parse(R"({"at":5,"task":["t"],"objectiveMode":"yes","baseline":{"gitHead":1,"dirtyFiles":2.5}})");
  const RunStartReader reader{json::LineEntry(hostile)};
  // `at` is only read as text, so the number 5 reads as absent.
  EXPECT_EQ(reader.at(), std::nullopt);
  EXPECT_EQ(reader.task(), std::nullopt);
  EXPECT_EQ(reader.baseline().gitHead, std::nullopt);
  // The accessor keeps the fractional 2.5, while value() below truncates it to 2.
  EXPECT_EQ(reader.baseline().dirtyFiles, 2.5);
  // The string "yes" is not a boolean, so objectiveMode falls back to false.
  EXPECT_FALSE(reader.value().objectiveMode);
  EXPECT_EQ(reader.value().baseline.dirtyFiles, 2);
  // A baseline that is not an object gives no figures at all.
  EXPECT_EQ(RunStartReader(json::LineEntry(json::parse(R"({"baseline":[1]})"))).baseline().dirtyFiles,
            std::nullopt);
}

// The form decides the layout: a plain handoff has no resetAt, a reset handoff puts resetAt before
// the path, a failure handoff adds failureMessage after the path, and the budget form writes only
// its figures.
TEST(RecordsEntries, RunPausedLinesByForm) {
  using Form = RunPausedEntry::Form;
  // Shared handoff-form entry; usage is held as raw Json and written out as given.
  auto paused = [](Form form) {
    RunPausedEntry e;
    e.form = form;
    e.reason = "usage_limit";
    e.stage = "Build";
    e.usage = Json{{"available", false}};
    e.handoffPath = "/w/.trelvo/handoff.md";
    e.message = "Paused.";
    return e;
  };
  RunPausedEntry reset = paused(Form::resetHandoff);
  reset.threadId = "th";
  RunPausedEntry resetUnknown = paused(Form::resetHandoff);
  RunPausedEntry failure = paused(Form::failureHandoff);
  failure.failureMessage = "exit 2";
  RunPausedEntry budget;
  budget.form = Form::budget;
  budget.reason = "budget_exhausted";
  budget.stage = "scout";
  budget.spent = 10.5;
  budget.budget = 10;
  budget.message = "Budget reached.";

  const std::string head = R"({"kind":"run_paused","reason":"usage_limit","stage":"Build",)";
  const std::string usage = R"("usage":{"available":false},)";
  expectRoundTrips<RunPausedReader, RunPausedEntry>({
      {"scout blocker: no resetAt", paused(Form::handoff),
       head + R"("threadId":null,)" + usage +
           R"("handoffPath":"/w/.trelvo/handoff.md","message":"Paused."})"},
      {"reserve: resetAt before the path", reset,
       head + R"("threadId":"th",)" + usage +
           R"("resetAt":null,"handoffPath":"/w/.trelvo/handoff.md","message":"Paused."})"},
      {"reserve, unknown thread", resetUnknown,
       head + R"("threadId":null,)" + usage +
           R"("resetAt":null,"handoffPath":"/w/.trelvo/handoff.md","message":"Paused."})"},
      {"failure detail after the path", failure,
       head + R"("threadId":null,)" + usage +
           R"("handoffPath":"/w/.trelvo/handoff.md","failureMessage":"exit 2","message":"Paused."})"},
      {"budget: figures only", budget,
       R"({"kind":"run_paused","reason":"budget_exhausted","stage":"scout","spent":10.5,"budget":10,)"
       R"("message":"Budget reached."})"},
  });
  // A set resetAt must round-trip too, complementing the null rows above.
  RunPausedEntry withReset = paused(Form::resetHandoff);
  withReset.resetAt = "2026-01-01T00:00:00.000Z";
  EXPECT_EQ(readBoth<RunPausedReader>(json::dumpCompact(entryJson(withReset))), withReset);

  // A null reason, numeric resetAt and string spent all read as absent.
  const Json hostile = json::parse(R"({"reason":null,"resetAt":7,"spent":"1"})");
  const RunPausedReader reader{json::LineEntry(hostile)};
  EXPECT_EQ(reader.reason(), std::nullopt);
  EXPECT_EQ(reader.resetAt(), std::nullopt);
  EXPECT_EQ(reader.spent(), std::nullopt);
  EXPECT_EQ(reader.value().form, Form::budget);  // told by the member present, whatever its type
}

// The layout is fixed: an unknown retryCause is written as null rather than left out, and empty
// strings stay in the line.
TEST(RecordsEntries, QualityRetryLines) {
  QualityRetryEntry classified{"Verify", "high", "counterexample", "Still fails", true, "tests"};
  QualityRetryEntry unclassified{"Verify", "unknown", std::nullopt, "", false, ""};
  expectRoundTrips<QualityRetryReader, QualityRetryEntry>({
      {"classified", classified,
       R"({"kind":"quality_retry","stage":"Verify","highestRisk":"high","retryCause":"counterexample",)"
       R"("message":"Still fails","missingRegressionTest":true,"failureKind":"tests"})"},
      {"unclassified: cause null", unclassified,
       R"({"kind":"quality_retry","stage":"Verify","highestRisk":"unknown","retryCause":null,)"
       R"("message":"","missingRegressionTest":false,"failureKind":""})"},
  });
  // Wrong types fall back to empty strings, nullopt and false; the string "true" is not taken as a
  // boolean.
  const QualityRetryEntry read =
      readBoth<QualityRetryReader>(R"({"retryCause":3,"missingRegressionTest":"true","stage":null})");
  EXPECT_EQ(read, (QualityRetryEntry{"", "", std::nullopt, "", false, ""}));
}

// Unknown retryCause and credits are written as null, keeping the member list fixed.
TEST(RecordsEntries, QcSpendLines) {
  QcSpendEntry known{"Verify", "initial", "adversarialVerification", "evidence", 1.75, "gpt-sol", "high"};
  QcSpendEntry unknown{"Verify", "retry", "reverification", std::nullopt, std::nullopt, "m", "e"};
  expectRoundTrips<QcSpendReader, QcSpendEntry>({
      {"known", known,
       R"({"kind":"qc_spend","stage":"Verify","phase":"initial","category":"adversarialVerification",)"
       R"("retryCause":"evidence","estimatedCredits":1.75,"model":"gpt-sol","effort":"high"})"},
      {"unknown cause and credits as null", unknown,
       R"({"kind":"qc_spend","stage":"Verify","phase":"retry","category":"reverification",)"
       R"("retryCause":null,"estimatedCredits":null,"model":"m","effort":"e"})"},
  });
  // An object for category and an array for credits read as empty and unknown.
  const QcSpendEntry read = readBoth<QcSpendReader>(R"({"category":{"x":1},"estimatedCredits":[2]})");
  EXPECT_EQ(read.category, "");
  EXPECT_EQ(read.estimatedCredits, std::nullopt);
}

}  // namespace
}  // namespace vantle::records
