#include "planning/calibration.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_set>

#include "base/error.h"
#include "base/files.h"
#include "base/json_lines.h"
#include "base/text.h"
#include "records/entries.h"
#include "records/ledger.h"
#include "records/records_dir.h"

namespace vantle::planning {

namespace {

// Reads a JSON Lines file line by line, handing each value to `take`; false when the file is missing
// or counts as absent (a link, a FIFO, an oversized file, or a line other than a torn append that
// does not parse). The caller keeps what `take` gathered only when the read succeeds.
bool readJsonLines(const std::string& path, const std::function<void(const json::LineEntry&)>& take) {
  try {
    return json::scanJsonLines(path, records::MAX_LEDGER_BYTES, take);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<double> finiteNumber(const Json& obj, const char* key) {
  auto v = json::optNumber(obj, key);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

CalibrationSample sampleFromFileRow(const Json& row) {
  CalibrationSample s;
  s.at = json::getString(row, "at");
  s.runId = json::getString(row, "runId");
  s.provider = json::getString(row, "provider");
  s.model = json::getString(row, "model");
  s.effort = json::getString(row, "effort");
  s.action = json::getString(row, "action");
  s.modelNeed = finiteNumber(row, "modelNeed");
  s.effortNeed = finiteNumber(row, "effortNeed");
  auto credits = json::optNumber(row, "credits");
  s.credits = credits ? *credits : std::nan("");
  return s;
}

bool keepSample(const CalibrationSample& s, const std::string& provider) {
  if (!provider.empty() && s.provider != provider) return false;
  if (!std::isfinite(s.credits)) return false;
  return !s.model.empty() && !s.effort.empty() && !s.action.empty();
}

bool needsClose(const CalibrationSample& s, const CalibrationRoute& route) {
  if (!s.modelNeed || !s.effortNeed || !route.modelNeed || !route.effortNeed) return false;
  return std::fabs(*s.modelNeed - *route.modelNeed) <= 18 &&
         std::fabs(*s.effortNeed - *route.effortNeed) <= 18;
}

}  // namespace

void to_json(Json& j, const CalibrationSample& s) {
  j = Json::object();
  j["at"] = s.at;
  j["runId"] = s.runId;
  j["provider"] = s.provider;
  j["model"] = s.model;
  j["effort"] = s.effort;
  j["action"] = s.action;
  j["modelNeed"] = json::optional(s.modelNeed);
  j["effortNeed"] = json::optional(s.effortNeed);
  j["credits"] = json::number(s.credits);
  if (s.source) j["source"] = *s.source;
}

std::string calibrationPath(const std::string& home) {
  std::string base = home.empty() ? files::homeDir() : home;
  return base + "/.vantle/forecast-calibration.jsonl";
}

bool isCalibrationEntry(const json::LineEntry& entry) {
  if (records::entryKind(entry) != records::entry_kind::RUN) return false;
  const records::RunEntryReader turn(entry);
  if (turn.isScout()) return false;
  auto credits = turn.estimatedCredits();
  return credits && std::isfinite(*credits);
}

CalibrationSample sampleFromLedgerEntry(const json::LineEntry& entry) {
  const records::RunEntryReader turn(entry);
  auto text = [](std::optional<std::string_view> v) { return std::string(v.value_or(std::string_view())); };
  auto finite = [](std::optional<double> v) { return v && std::isfinite(*v) ? v : std::nullopt; };
  CalibrationSample s;
  s.at = text(entry.textView("at"));
  s.runId = text(entry.textView("runId"));
  s.provider = text(turn.provider());
  if (s.provider.empty()) s.provider = "codex";
  s.model = text(turn.model());
  s.effort = text(turn.effort());
  s.action = text(turn.action());
  if (s.action.empty()) s.action = text(turn.phase());
  if (s.action.empty()) s.action = "read";
  s.modelNeed = finite(turn.modelNeed());
  s.effortNeed = finite(turn.effortNeed());
  s.credits = turn.estimatedCredits().value_or(0);
  return s;
}

bool isCalibrationEntry(const Json& entry) {
  return isCalibrationEntry(json::LineEntry(entry));
}

CalibrationSample sampleFromLedgerEntry(const Json& entry) {
  return sampleFromLedgerEntry(json::LineEntry(entry));
}

std::string sampleKey(const CalibrationSample& s) {
  return s.runId + "|" + s.model + "|" + s.effort + "|" + s.action + "|" + text::toFixed(s.credits, 6) + "|" +
         s.at;
}

std::vector<CalibrationSample> readCalibrationSamples(const std::string& cwd, const std::string& home,
                                                      const std::string& provider) {
  std::vector<CalibrationSample> kept;
  std::unordered_set<std::string> seen;
  // The file's samples first, then the ledger's; a sample whose key an earlier one had is dropped.
  auto keepAll = [&](std::vector<CalibrationSample>& samples) {
    for (auto& sample : samples)
      if (seen.insert(sampleKey(sample)).second) kept.push_back(std::move(sample));
  };
  std::vector<CalibrationSample> fromFile;
  if (readJsonLines(calibrationPath(home), [&](const json::LineEntry& line) {
        auto sample = sampleFromFileRow(line.pick(
            {"at", "runId", "provider", "model", "effort", "action", "modelNeed", "effortNeed", "credits"}));
        if (keepSample(sample, provider)) fromFile.push_back(std::move(sample));
      }))
    keepAll(fromFile);
  fromFile = {};
  std::vector<CalibrationSample> fromLedger;
  if (readJsonLines(records::ledgerPath(cwd), [&](const json::LineEntry& line) {
        if (!isCalibrationEntry(line)) return;
        auto sample = sampleFromLedgerEntry(line);
        sample.source = "local-ledger";
        if (keepSample(sample, provider)) fromLedger.push_back(std::move(sample));
      }))
    keepAll(fromLedger);
  return kept;
}

double medianOf(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) / 2;
}

CalibratedEstimate historicalEstimate(const std::vector<CalibrationSample>& samples,
                                      const CalibrationRoute& route, double coldEstimate) {
  std::vector<const CalibrationSample*> routeRows, exactRows, similarRows, modelRows;
  for (const auto& s : samples) {
    if (s.provider != route.provider || s.model != route.model) continue;
    if (s.action == route.action) modelRows.push_back(&s);
    if (s.effort != route.effort) continue;
    routeRows.push_back(&s);
    if (s.action != route.action) continue;
    exactRows.push_back(&s);
    if (needsClose(s, route)) similarRows.push_back(&s);
  }

  const std::vector<const CalibrationSample*>* group = nullptr;
  std::string method;
  if (similarRows.size() >= 2) {
    group = &similarRows;
    method = "similar-route-history";
  } else if (!exactRows.empty()) {
    group = &exactRows;
    method = "route-history";
  } else if (routeRows.size() >= 3) {
    group = &routeRows;
    method = "model-history";
  } else if (modelRows.size() >= 3) {
    group = &modelRows;
    method = "model-history";
  }

  CalibratedEstimate out;
  if (!group) {
    out.credits = coldEstimate;
    return out;
  }
  std::vector<double> credits;
  for (const auto* s : *group) credits.push_back(s->credits);
  double observed = medianOf(credits);
  double weight = std::min(0.72, 0.18 + 0.065 * static_cast<double>(group->size()));
  out.credits = coldEstimate * (1 - weight) + observed * weight;
  out.sampleCount = static_cast<int>(group->size());
  out.method = method;
  out.observedMedian = observed;
  out.weight = weight;
  return out;
}

CalibrationConfidence confidenceFromCalibration(const std::vector<int>& sampleCounts) {
  int total = 0;
  int covered = 0;
  for (int n : sampleCounts) {
    total += std::max(0, n);
    if (n > 0) ++covered;
  }
  double coverage = sampleCounts.empty() ? 0 : static_cast<double>(covered) / sampleCounts.size();
  if (total >= 20 && coverage >= 0.7) return {82, "HIGH", "calibrated", total, coverage};
  if (total >= 8 && coverage >= 0.45) return {68, "MEDIUM", "calibrated", total, coverage};
  if (total >= 2) return {52, "LOW", "partially calibrated", total, coverage};
  return {36, "LOW", "cold estimate", 0, 0};
}

int recordCalibrationFromLedgerEntries(const std::vector<Json>& entries, const std::string& home) {
  std::vector<std::string> lines;
  for (const auto& entry : entries) {
    if (!isCalibrationEntry(entry)) continue;
    auto sample = sampleFromLedgerEntry(entry);
    if (sample.model.empty() || sample.effort.empty()) continue;
    lines.push_back(json::dumpCompact(Json(sample)));
  }
  if (lines.empty()) return 0;
  // One append for the whole run keeps its block of lines together in the file.
  records::appendJsonLines(calibrationPath(home), text::join(lines, "\n"));
  return static_cast<int>(lines.size());
}

}  // namespace vantle::planning
