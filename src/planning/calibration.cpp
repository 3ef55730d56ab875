#include "planning/calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>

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

namespace {

// Samples in the order they were kept, none with the key (sampleKey) of an earlier one. The keys'
// hashes sit in one open-addressing table of positions in the list; key texts are compared only
// where two hashes are equal.
class SampleSet {
 public:
  // False when the sample repeats the key of one kept before.
  bool add(CalibrationSample&& sample) {
    const std::string key = sampleKey(sample);
    const uint64_t hash = std::hash<std::string>{}(key);
    if ((samples_.size() + 1) * 2 > slots_.size()) resize(std::max<size_t>(64, slots_.size() * 2));
    size_t at = slotFor(hash, [&](size_t index) { return sampleKey(samples_[index]) == key; });
    if (slots_[at].index != EMPTY) return false;
    slots_[at] = {hash, samples_.size()};
    samples_.push_back(std::move(sample));
    return true;
  }
  size_t size() const { return samples_.size(); }
  // Takes back the samples kept after the first n.
  void truncate(size_t n) {
    while (samples_.size() > n) samples_.pop_back();
    std::vector<Slot> kept;
    for (const auto& slot : slots_)
      if (slot.index < n) kept.push_back(slot);
    slots_.assign(slots_.size(), Slot{});
    for (const auto& slot : kept) slots_[slotFor(slot.hash, [](size_t) { return false; })] = slot;
  }
  // Room for about as many samples as a file of that size holds at most (a sample's line is hundreds
  // of bytes), so that they are not moved as they come; pages not filled are never touched.
  void expect(uintmax_t fileBytes) {
    samples_.reserve(samples_.size() + static_cast<size_t>(std::min<uintmax_t>(fileBytes / 256, 1u << 18)));
  }
  std::vector<CalibrationSample> take() {
    slots_.clear();
    return std::move(samples_);
  }

 private:
  static constexpr size_t EMPTY = SIZE_MAX;
  struct Slot {
    uint64_t hash = 0;
    size_t index = EMPTY;
  };

  // The slot holding a position whose sample `same` accepts, or the empty slot the probe ends at.
  template <typename Same>
  size_t slotFor(uint64_t hash, const Same& same) const {
    const size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
    while (slots_[at].index != EMPTY && !(slots_[at].hash == hash && same(slots_[at].index)))
      at = (at + 1) & mask;
    return at;
  }
  void resize(size_t size) {
    std::vector<Slot> old(size);
    old.swap(slots_);
    for (const auto& slot : old)
      if (slot.index != EMPTY) slots_[slotFor(slot.hash, [](size_t) { return false; })] = slot;
  }

  std::vector<CalibrationSample> samples_;
  std::vector<Slot> slots_;  // a power of two in size, at most half full
};

}  // namespace

std::vector<CalibrationSample> readCalibrationSamples(const std::string& cwd, const std::string& home,
                                                      const std::string& provider) {
  // The file's samples first, then the ledger's; a sample whose key an earlier one had is dropped. A
  // file that counts as absent adds nothing: what it added before failing is taken back.
  SampleSet kept;
  auto keep = [&](CalibrationSample&& sample) {
    if (keepSample(sample, provider)) kept.add(std::move(sample));
  };
  auto readAll = [&](const std::string& path, const std::function<void(const json::LineEntry&)>& take) {
    const size_t before = kept.size();
    std::error_code error;
    const uintmax_t bytes = std::filesystem::file_size(files::toPath(path), error);
    kept.expect(error ? 0 : bytes);
    if (!readJsonLines(path, take)) kept.truncate(before);
  };
  readAll(calibrationPath(home), [&](const json::LineEntry& line) {
    keep(sampleFromFileRow(line.pick(
        {"at", "runId", "provider", "model", "effort", "action", "modelNeed", "effortNeed", "credits"})));
  });
  readAll(records::ledgerPath(cwd), [&](const json::LineEntry& line) {
    if (!isCalibrationEntry(line)) return;
    auto sample = sampleFromLedgerEntry(line);
    sample.source = "local-ledger";
    keep(std::move(sample));
  });
  return kept.take();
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
