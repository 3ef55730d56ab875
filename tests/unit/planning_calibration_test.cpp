/*
 * Tests the forecast calibration: how historicalEstimate blends a cold credit estimate with the
 * median of earlier turns, how confidenceFromCalibration grades per-step sample counts, and how
 * turns are written to and read back from a calibration file under the home directory and a run
 * ledger under the working directory. recordCalibrationFromLedgerEntries writes the file that
 * readCalibrationSamples later pools with the ledger, so the file tests call them in that order
 * against fresh temporary directories. The reading tests pin down deduplication, provider
 * filtering, and how broken or torn lines are skipped.
 */
#include "planning/calibration.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../support/support.h"
#include "base/files.h"
#include "base/text.h"
#include "records/ledger.h"

namespace vantle::planning {
namespace {

// Builds a sample on the default route the tests compare against, so each case passes only the
// arguments it varies.
CalibrationSample sample(double credits, const std::string& action = "edit",
                         const std::string& effort = "medium", std::optional<double> modelNeed = 40,
                         std::optional<double> effortNeed = 40, const std::string& model = "gpt-6-luna") {
  // Numbers each sample's runId so that no two samples built here share a run id.
  static int counter = 0;
  CalibrationSample s;
  s.at = "2026-01-01T00:00:00.000Z";
  s.runId = "run-" + std::to_string(++counter);
  s.provider = "codex";
  s.model = model;
  s.effort = effort;
  s.action = action;
  s.modelNeed = modelNeed;
  s.effortNeed = effortNeed;
  s.credits = credits;
  return s;
}

// The route under estimate; the similar-route cases measure distance from its model need and
// effort need of 40.
const CalibrationRoute kRoute{"codex", "gpt-6-luna", "medium", "edit", 40, 40};

TEST(HistoricalEstimate, PicksTheMostSpecificGroupThatIsLargeEnough) {
  // With no samples at all, the cold estimate of 2.0 comes back untouched and has no median.
  auto cold = historicalEstimate({}, kRoute, 2.0);
  EXPECT_EQ(cold.method, "cold");
  EXPECT_EQ(cold.sampleCount, 0);
  EXPECT_DOUBLE_EQ(cold.credits, 2.0);
  EXPECT_FALSE(cold.observedMedian);

  // A single turn on the same route is enough for route history; its model need is absent, so it
  // cannot join the similar-route group.
  auto one = historicalEstimate({sample(1.0, "edit", "medium", std::nullopt)}, kRoute, 2.0);
  EXPECT_EQ(one.method, "route-history");
  EXPECT_EQ(one.sampleCount, 1);
  EXPECT_DOUBLE_EQ(*one.weight, 0.245);
  // The blend is cold × (1 − weight) + median × weight: 2.0 × 0.755 + 1.0 × 0.245 = 1.755.
  EXPECT_NEAR(one.credits, 1.755, 1e-12);

  // Two turns on the route whose needs lie near 40/40 form the more specific similar-route group;
  // their median is (1 + 3) / 2 = 2, and two samples weigh 0.31.
  auto similar = historicalEstimate(
      {sample(1.0, "edit", "medium", 50, 30), sample(3.0, "edit", "medium", 58, 22)}, kRoute, 2.0);
  EXPECT_EQ(similar.method, "similar-route-history");
  EXPECT_DOUBLE_EQ(*similar.weight, 0.31);
  EXPECT_DOUBLE_EQ(*similar.observedMedian, 2.0);

  // A model need of 59 puts the second turn out of range, while 58 was still close; one close turn
  // is too few, so both turns fall back to route history.
  auto onlyOneClose = historicalEstimate(
      {sample(1.0, "edit", "medium", 50, 30), sample(3.0, "edit", "medium", 59, 40)}, kRoute, 2.0);
  EXPECT_EQ(onlyOneClose.method, "route-history");
  EXPECT_EQ(onlyOneClose.sampleCount, 2);

  // Other actions on the same model: three turns reach the model-history group, with median 2 of
  // {1, 2, 6}.
  auto otherAction =
      historicalEstimate({sample(1, "read"), sample(2, "verify"), sample(6, "read")}, kRoute, 2.0);
  EXPECT_EQ(otherAction.method, "model-history");
  EXPECT_EQ(otherAction.sampleCount, 3);
  EXPECT_DOUBLE_EQ(*otherAction.observedMedian, 2);

  // Two such turns are not enough for model history, and no group is left except cold.
  auto twoOtherAction = historicalEstimate({sample(1, "read"), sample(2, "verify")}, kRoute, 2.0);
  EXPECT_EQ(twoOtherAction.method, "cold");

  // Other efforts on the same model also pool at the model level.
  auto otherEffort = historicalEstimate(
      {sample(1, "edit", "low"), sample(2, "edit", "high"), sample(4, "edit", "low")}, kRoute, 2.0);
  EXPECT_EQ(otherEffort.method, "model-history");

  // Turns on a different model are never used, however well the rest of the route matches.
  auto otherModel = historicalEstimate({sample(1, "edit", "medium", 40, 40, "gpt-6.1-sol"),
                                        sample(1, "edit", "medium", 40, 40, "gpt-6.1-sol")},
                                       kRoute, 2.0);
  EXPECT_EQ(otherModel.method, "cold");
}

TEST(HistoricalEstimate, WeightStopsAtNineSamplesAndMedianAveragesTheMiddle) {
  std::vector<CalibrationSample> ten;
  // Ten turns on the route; the weight grows with the count but stops at nine samples, so ten
  // still give 0.72.
  for (int i = 0; i < 10; ++i) ten.push_back(sample(1.0));
  auto capped = historicalEstimate(ten, kRoute, 3.0);
  EXPECT_DOUBLE_EQ(*capped.weight, 0.72);
  EXPECT_EQ(capped.sampleCount, 10);
  // An even count averages the two middle values, (2 + 3) / 2; an odd count takes the middle one
  // after sorting.
  EXPECT_DOUBLE_EQ(medianOf({1, 2, 3, 10}), 2.5);
  EXPECT_DOUBLE_EQ(medianOf({10, 1, 3}), 3);
}

TEST(Confidence, Table) {
  struct Case {
    std::vector<int> counts;
    int score;
    std::string label, method;
    int samples;
    double coverage;
  };
  // Each row lists the calibration samples of each step. Coverage is the share of steps that count
  // as calibrated, and a step with one sample counts as none: {1, 0, 0} gives 0 samples and 0
  // coverage, while {2} gives 2 samples and full coverage. Twenty samples over 80% of steps reach
  // HIGH, eight over two thirds give MEDIUM, and eight over one third give only LOW.
  const std::vector<Case> cases = {
      {{5, 5, 5, 5, 0}, 82, "HIGH", "calibrated", 20, 0.8},
      {{10, 10, 0, 0}, 68, "MEDIUM", "calibrated", 20, 0.5},
      {{4, 4, 0}, 68, "MEDIUM", "calibrated", 8, 2.0 / 3},
      {{8, 0, 0}, 52, "LOW", "partially calibrated", 8, 1.0 / 3},
      {{2}, 52, "LOW", "partially calibrated", 2, 1},
      {{1, 0, 0}, 36, "LOW", "cold estimate", 0, 0},
      {{}, 36, "LOW", "cold estimate", 0, 0},
  };
  for (const auto& c : cases) {
    auto conf = confidenceFromCalibration(c.counts);
    EXPECT_EQ(conf.score, c.score);
    EXPECT_EQ(conf.label, c.label);
    EXPECT_EQ(conf.method, c.method);
    EXPECT_EQ(conf.sampleCount, c.samples);
    EXPECT_DOUBLE_EQ(conf.coverage, c.coverage);
  }
}

// A ledger entry of kind run that qualifies for calibration; the tests break it by erasing or
// nulling one field at a time.
Json runEntry(const std::string& runId, const std::string& at, double credits,
              const std::string& stage = "Build") {
  return Json{{"at", at},
              {"runId", runId},
              {"kind", "run"},
              {"provider", "codex"},
              {"stage", stage},
              {"action", "edit"},
              {"phase", "edit"},
              {"tier", "routine"},
              {"model", "gpt-6-luna"},
              {"effort", "medium"},
              {"modelNeed", 40},
              {"effortNeed", 35},
              {"message", "Attempt 1, exit 0"},
              {"estimatedCredits", credits}};
}

// Gives each test its own home directory for the calibration file and its own working directory
// for the ledger, so nothing carries over between tests.
class CalibrationFiles : public ::testing::Test {
 protected:
  files::TempDir home{"vantle-cal-home-"};
  files::TempDir cwd{"vantle-cal-cwd-"};
  std::string ledgerPath() const { return cwd.path() + "/.trelvo/ledger.jsonl"; }
  // Replaces the ledger with one compact JSON object per line.
  void writeLedger(const std::vector<Json>& entries) {
    std::string text;
    for (const auto& e : entries) text += json::dumpCompact(e) + "\n";
    testing::writeText(ledgerPath(), text);
  }
};

TEST_F(CalibrationFiles, RecordingAppendsQualifyingTurnsOnly) {
  Json scout = runEntry("r1", "2026-01-01T00:00:00.000Z", 0.3, "scout");
  Json noModel = runEntry("r1", "2026-01-01T00:00:01.000Z", 0.5);
  noModel.erase("model");
  Json noCredits = runEntry("r1", "2026-01-01T00:00:02.000Z", 0);
  noCredits["estimatedCredits"] = nullptr;
  Json other = {{"kind", "stage_complete"}, {"estimatedCredits", 1}};
  // Scout turns, turns without a model or with null credits, and entries of another kind are all
  // skipped; with nothing left the count is 0 and the calibration file is not even created.
  EXPECT_EQ(recordCalibrationFromLedgerEntries({scout, noModel, noCredits, other}, home.path()), 0);
  EXPECT_FALSE(files::exists(calibrationPath(home.path())));

  Json a = runEntry("r1", "2026-01-01T00:00:03.000Z", 1.25);
  Json b = runEntry("r1", "2026-01-01T00:00:04.000Z", 0.5);
  b.erase("action");
  b.erase("provider");
  // The scout entry between them is skipped again, so two of the three are appended, in input
  // order.
  EXPECT_EQ(recordCalibrationFromLedgerEntries({a, scout, b}, home.path()), 2);
  auto text = files::readFile(calibrationPath(home.path()));
  ASSERT_TRUE(text);
  auto lines = text::splitLines(*text);
  ASSERT_GE(lines.size(), 2u);
  // The stored line keeps only the route, the needs and the credits, in this key order;
  // estimatedCredits becomes credits, and stage, phase, tier, message and kind are dropped.
  EXPECT_EQ(
      lines[0],
      "{\"at\":\"2026-01-01T00:00:03.000Z\",\"runId\":\"r1\",\"provider\":\"codex\",\"model\":\"gpt-6-luna\","
      "\"effort\":\"medium\",\"action\":\"edit\",\"modelNeed\":40,\"effortNeed\":35,\"credits\":1.25}");
  // The second entry lost its action and provider, yet its stored line still carries both.
  auto second = json::parse(lines[1]);
  EXPECT_EQ(second["action"], "edit");  // from the phase
  EXPECT_EQ(second["provider"], "codex");
  EXPECT_EQ(calibrationPath(home.path()), home.path() + "/.vantle/forecast-calibration.jsonl");
}

TEST_F(CalibrationFiles, ReadingPoolsFileAndLedgerAndCountsEachTurnOnce) {
  Json a = runEntry("r1", "2026-01-01T00:00:03.000Z", 1.25);
  Json b = runEntry("r1", "2026-01-01T00:00:04.000Z", 0.5);
  ASSERT_EQ(recordCalibrationFromLedgerEntries({a, b}, home.path()), 2);
  Json c = runEntry("r2", "2026-01-02T00:00:00.000Z", 2.0);
  Json claude = runEntry("r2", "2026-01-02T00:00:01.000Z", 2.0);
  claude["provider"] = "claude";
  // The ledger repeats both recorded turns and adds a new turn, a scout turn and a turn on another
  // provider.
  writeLedger({a, b, c, runEntry("r2", "2026-01-02T00:00:02.000Z", 9, "scout"), claude});

  // The ledger copies of a and b match turns already in the file and count once; the scout turn is
  // dropped and the other provider is filtered out, which leaves a, b and c.
  auto samples = readCalibrationSamples(cwd.path(), home.path(), "codex");
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_FALSE(samples[0].source);
  EXPECT_FALSE(samples[1].source);
  // File samples come first and carry no source; samples found only in the ledger are tagged
  // local-ledger, and the tag survives conversion to JSON.
  EXPECT_EQ(samples[2].runId, "r2");
  EXPECT_EQ(samples[2].source, "local-ledger");
  EXPECT_EQ(Json(samples[2])["source"], "local-ledger");

  // An empty provider filter keeps every provider.
  EXPECT_EQ(readCalibrationSamples(cwd.path(), home.path(), "").size(), 4u);
  EXPECT_EQ(readCalibrationSamples(cwd.path(), home.path(), "claude").size(), 1u);
}

TEST_F(CalibrationFiles, ABrokenFileContributesNothingButTheLedgerStillCounts) {
  Json a = runEntry("r1", "2026-01-01T00:00:03.000Z", 1.25);
  ASSERT_EQ(recordCalibrationFromLedgerEntries({a}, home.path()), 1);
  // One unparsable line makes the whole calibration file contribute nothing, not just that line.
  files::appendLine(calibrationPath(home.path()), "{not json");
  // The ledger's copy of the file's turn still counts: what the broken file added was taken back.
  writeLedger({a, runEntry("r3", "2026-01-03T00:00:00.000Z", 0.75)});
  // So r1 now comes from the ledger, with the ledger's source tag, and r3 follows it.
  auto samples = readCalibrationSamples(cwd.path(), home.path(), "codex");
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].runId, "r1");
  EXPECT_EQ(samples[0].source, "local-ledger");
  EXPECT_EQ(samples[1].runId, "r3");

  // A broken ledger is ignored the same way; missing files give nothing.
  testing::writeText(ledgerPath(), "garbage\n");
  // With both files broken, nothing remains.
  EXPECT_TRUE(readCalibrationSamples(cwd.path(), home.path(), "codex").empty());
  files::TempDir empty;
  // One empty directory serves as both the working and the home directory, and neither file exists
  // in it.
  EXPECT_TRUE(readCalibrationSamples(empty.path(), empty.path(), "codex").empty());
}

// A crash in the middle of an append loses that line only, in the calibration file and in the ledger.
TEST_F(CalibrationFiles, ATornLastLineLosesOnlyThatLine) {
  // The start of a line with no end, as a crash in the middle of an append leaves it.
  const std::string fragment = "{\"at\":\"2026-01-01T00:00:0";
  ASSERT_EQ(
      recordCalibrationFromLedgerEntries({runEntry("r1", "2026-01-01T00:00:03.000Z", 1.25)}, home.path()), 1);
  // Appended without a newline, so the fragment is the file's last line.
  std::ofstream(calibrationPath(home.path()), std::ios::app) << fragment;
  testing::writeText(ledgerPath(),
                     json::dumpCompact(runEntry("r3", "2026-01-03T00:00:00.000Z", 0.75)) + "\n" + fragment);
  // Each file's complete line still counts: r1 from the calibration file and r3 from the ledger.
  EXPECT_EQ(readCalibrationSamples(cwd.path(), home.path(), "codex").size(), 2u);

  // The next append ends the fragment and marks it as torn, so it stays skipped.
  ASSERT_EQ(
      recordCalibrationFromLedgerEntries({runEntry("r4", "2026-01-04T00:00:00.000Z", 0.5)}, home.path()), 1);
  // appendJsonLines is the ledger's own append path, so the ledger's fragment is ended the same
  // way as the file's.
  records::appendJsonLines(ledgerPath(), json::dumpCompact(runEntry("r5", "2026-01-05T00:00:00.000Z", 0.5)));
  EXPECT_EQ(readCalibrationSamples(cwd.path(), home.path(), "codex").size(), 4u);
}

TEST_F(CalibrationFiles, FileSamplesWithoutCreditsOrRouteAreDropped) {
  // Six lines: two identical samples, one with an empty model, one with null credits, a blank
  // line, and one without a provider.
  testing::writeText(
      calibrationPath(home.path()),
      "{\"provider\":\"codex\",\"model\":\"m\",\"effort\":\"low\",\"action\":\"edit\",\"credits\":1}\n"
      "{\"provider\":\"codex\",\"model\":\"m\",\"effort\":\"low\",\"action\":\"edit\",\"credits\":1}\n"
      "{\"provider\":\"codex\",\"model\":\"\",\"effort\":\"low\",\"action\":\"edit\",\"credits\":1}\n"
      "{\"provider\":\"codex\",\"model\":\"m\",\"effort\":\"low\",\"action\":\"edit\",\"credits\":null}\n"
      "\n"
      "{\"model\":\"m\",\"effort\":\"low\",\"action\":\"edit\",\"credits\":2}\n");
  // The first two share a key (no runId, no time), so they count once.
  EXPECT_EQ(readCalibrationSamples(cwd.path(), home.path(), "codex").size(), 1u);
  // Without a provider filter the provider-less sample is kept as well, which makes two.
  EXPECT_EQ(readCalibrationSamples(cwd.path(), home.path(), "").size(), 2u);
}

}  // namespace
}  // namespace vantle::planning
