// Forecast calibration: what past turns on the same route actually cost.
//
// Every step turn of an execution is a ledger `run` entry with its measured credits. Completed runs
// are appended to a per-user file, `~/.vantle/forecast-calibration.jsonl` (one compact sample per
// line, never rewritten; route, action and cost only, never prompts or code). At forecast time the
// file's samples and the workspace ledger's are pooled and de-duplicated, and each step's cold
// estimate is blended with the median of the most specific matching group.
//
// Promises: reading never fails: a missing file gives no samples and a file with any unparsable
// line is ignored as a whole. Scout turns are never samples. Recording appends only and throws
// vantle::Error on a file-system failure (its caller ignores it).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_lines.h"

namespace vantle::planning {

struct CalibrationSample {
  std::string at;
  std::string runId;
  std::string provider;
  std::string model;
  std::string effort;
  std::string action;
  std::optional<double> modelNeed;
  std::optional<double> effortNeed;
  double credits = 0;
  std::optional<std::string> source;  // "local-ledger" for samples read from a workspace ledger
};
void to_json(Json& j, const CalibrationSample& s);

// The route of the step being estimated.
struct CalibrationRoute {
  std::string provider;
  std::string model;
  std::string effort;
  std::string action;
  std::optional<double> modelNeed;
  std::optional<double> effortNeed;
};

struct CalibratedEstimate {
  double credits = 0;
  int sampleCount = 0;
  std::string method = "cold";  // cold, similar-route-history, route-history, model-history
  std::optional<double> observedMedian;
  std::optional<double> weight;
};

struct CalibrationConfidence {
  int score = 36;
  std::string label = "LOW";             // HIGH, MEDIUM, LOW
  std::string method = "cold estimate";  // calibrated, partially calibrated, cold estimate
  int sampleCount = 0;
  double coverage = 0;
};

// `<home>/.vantle/forecast-calibration.jsonl`; an empty home means the user's home folder.
std::string calibrationPath(const std::string& home = "");

// Ledger entries that are samples: kind "run", stage not "scout", numeric estimatedCredits.
bool isCalibrationEntry(const Json& entry);
bool isCalibrationEntry(const json::LineEntry& entry);
CalibrationSample sampleFromLedgerEntry(const Json& entry);
CalibrationSample sampleFromLedgerEntry(const json::LineEntry& entry);

// The pooled, de-duplicated samples of the calibration file and `<cwd>/.trelvo/ledger.jsonl`,
// limited to one provider when `provider` is not empty.
std::vector<CalibrationSample> readCalibrationSamples(const std::string& cwd, const std::string& home = "",
                                                      const std::string& provider = "");

// The de-duplication key: runId|model|effort|action|credits (6 decimals)|at.
std::string sampleKey(const CalibrationSample& sample);

// The median of values (mean of the two middle ones for an even count); 0 for none.
double medianOf(std::vector<double> values);

CalibratedEstimate historicalEstimate(const std::vector<CalibrationSample>& samples,
                                      const CalibrationRoute& route, double coldEstimate);

// The confidence of a forecast from its steps' sample counts.
CalibrationConfidence confidenceFromCalibration(const std::vector<int>& sampleCounts);

// Appends the run's qualifying entries (with a model and an effort) to the calibration file and
// returns how many; writes nothing when there are none.
int recordCalibrationFromLedgerEntries(const std::vector<Json>& entries, const std::string& home = "");

}  // namespace vantle::planning
