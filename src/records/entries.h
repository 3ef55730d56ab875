// Typed ledger entries: the kinds that several modules write or read (`run`, `run_start`,
// `run_paused`, `quality_retry`, `qc_spend`). Each kind has one record, one writer and one reader.
//
// Writers give the entry without `at` and `runId` (Ledger::add puts those first): `kind`, then the
// kind's members in the order the ledger has always kept, a member that is unknown written as null
// and a member that a variant does not have left out, exactly as described at each record.
// Readers read a streamed line or a parsed entry alike (json::LineEntry, held by value, so a reader
// lives as long as the line it was given) and read only the members asked for, so a reader over a
// long ledger stays cheap. A member that is missing or of another type
// reads as absent (nullopt, or empty text where the record holds plain text); a reader never throws.
// Numbers are read as written: a reader does not round what a hand-edited ledger holds.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/provider.h"
#include "base/json.h"
#include "base/json_lines.h"

namespace vantle::records {

namespace entry_kind {
inline constexpr std::string_view RUN = "run";
inline constexpr std::string_view RUN_START = "run_start";
inline constexpr std::string_view RUN_PAUSED = "run_paused";
inline constexpr std::string_view QUALITY_RETRY = "quality_retry";
inline constexpr std::string_view QC_SPEND = "qc_spend";
}  // namespace entry_kind

// The entry's `kind` when it is a string, else empty (valid as long as the entry).
std::string_view entryKind(const json::LineEntry& entry);

// `run`: one provider turn. Members in order: provider, stage, action (step turns only), phase, tier,
// model, effort, modelNeed, effortNeed, message, durationMs, usage, estimatedCredits, then
//   - the forecast's scout: costUsd (left out when unknown), threadId;
//   - a run's scout: threadId, requestedThreadId, costUsd;
//   - a step: costUsd, threadId, requestedThreadId.
// modelNeed, effortNeed, usage, estimatedCredits, costUsd and the threads are null when unknown.
struct RunEntry {
  enum class Origin { forecastScout, runScout, step };
  Origin origin = Origin::step;
  std::string provider;
  std::string stage;
  std::string action;
  std::string phase;
  std::string tier;
  std::string model;
  std::string effort;
  std::optional<int> modelNeed;
  std::optional<int> effortNeed;
  std::string message;
  int64_t durationMs = 0;
  std::optional<agent::TokenUsage> usage;
  std::optional<double> estimatedCredits;
  std::optional<double> costUsd;
  std::optional<std::string> threadId;
  std::optional<std::string> requestedThreadId;
  bool operator==(const RunEntry&) const = default;
};

// value() tells the origin by the members: a step's entry has an action; of the others, the
// forecast's has phase "forecast".
class RunEntryReader {
 public:
  explicit RunEntryReader(const json::LineEntry& entry) : e_(entry) {}
  std::optional<std::string_view> provider() const { return e_.textView("provider"); }
  std::optional<std::string_view> stage() const { return e_.textView("stage"); }
  std::optional<std::string_view> action() const { return e_.textView("action"); }
  std::optional<std::string_view> phase() const { return e_.textView("phase"); }
  std::optional<std::string_view> tier() const { return e_.textView("tier"); }
  std::optional<std::string_view> model() const { return e_.textView("model"); }
  std::optional<std::string_view> effort() const { return e_.textView("effort"); }
  std::optional<double> modelNeed() const { return e_.number("modelNeed"); }
  std::optional<double> effortNeed() const { return e_.number("effortNeed"); }
  std::optional<double> estimatedCredits() const { return e_.number("estimatedCredits"); }
  std::optional<double> costUsd() const { return e_.number("costUsd"); }
  std::optional<std::string_view> threadId() const { return e_.textView("threadId"); }
  std::optional<std::string_view> requestedThreadId() const { return e_.textView("requestedThreadId"); }
  // The turn's token usage; nullopt when it is not an object.
  std::optional<agent::TokenUsage> usage() const;
  bool isScout() const { return stage() == "scout"; }
  // Every member; the needs rounded toward zero within the range of int.
  RunEntry value() const;

 private:
  json::LineEntry e_;
};

// `run_start`: a forecast or a run without a saved plan begins. Members in order: task, mode
// ("automatic"), provider, repo, objectiveMode, objectiveKind, workspaceKind (null when unknown),
// baseline (gitHead, baselineFingerprint, dirtyFiles), then status, only when set (a forecast's).
struct RunBaseline {
  std::optional<std::string> gitHead;
  std::optional<std::string> baselineFingerprint;
  int64_t dirtyFiles = 0;
  bool operator==(const RunBaseline&) const = default;
};

struct RunStartEntry {
  std::string task;
  std::string provider;
  std::string repo;
  bool objectiveMode = false;
  std::optional<std::string> objectiveKind;
  std::optional<std::string> workspaceKind;
  RunBaseline baseline;
  std::optional<std::string> status;
  bool operator==(const RunStartEntry&) const = default;
};

class RunStartReader {
 public:
  explicit RunStartReader(const json::LineEntry& entry) : e_(entry) {}
  std::optional<std::string_view> at() const { return e_.textView("at"); }
  std::optional<std::string_view> task() const { return e_.textView("task"); }
  std::optional<std::string_view> provider() const { return e_.textView("provider"); }
  // The baseline's members (nullopt when the baseline or the member is missing or mistyped).
  struct Baseline {
    std::optional<std::string> gitHead;
    std::optional<std::string> baselineFingerprint;
    std::optional<double> dirtyFiles;
  };
  Baseline baseline() const;
  // Every member; dirtyFiles rounded toward zero.
  RunStartEntry value() const;

 private:
  json::LineEntry e_;
};

// `run_paused`: a run paused with a hand-off, or stopped at its credit budget. Members in order:
// reason, stage, then by form
//   - handoff:        threadId, usage, handoffPath
//   - resetHandoff:   threadId, usage, resetAt, handoffPath
//   - failureHandoff: threadId, usage, handoffPath, failureMessage
//   - budget:         spent, budget
// then message. threadId, resetAt, spent and budget are null when unknown.
struct RunPausedEntry {
  enum class Form { handoff, resetHandoff, failureHandoff, budget };
  Form form = Form::handoff;
  std::string reason;
  std::string stage;
  std::optional<std::string> threadId;
  Json usage = nullptr;  // the UsageSnapshot read at the pause
  std::optional<std::string> resetAt;
  std::string handoffPath;
  std::string failureMessage;
  double spent = 0;
  double budget = 0;
  std::string message;
  bool operator==(const RunPausedEntry&) const = default;
};

class RunPausedReader {
 public:
  explicit RunPausedReader(const json::LineEntry& entry) : e_(entry) {}
  std::optional<std::string_view> reason() const { return e_.textView("reason"); }
  std::optional<std::string_view> stage() const { return e_.textView("stage"); }
  std::optional<std::string_view> resetAt() const { return e_.textView("resetAt"); }
  std::optional<std::string_view> handoffPath() const { return e_.textView("handoffPath"); }
  std::optional<double> spent() const { return e_.number("spent"); }
  std::optional<double> budget() const { return e_.number("budget"); }
  // Every member; the form is told by the members present (spent, failureMessage, resetAt).
  RunPausedEntry value() const;

 private:
  json::LineEntry e_;
};

// `quality_retry`: a verify turn did not complete. Members in order: stage, highestRisk,
// retryCause (null when unclassified), message, missingRegressionTest, failureKind.
struct QualityRetryEntry {
  std::string stage;
  std::string highestRisk;
  std::optional<std::string> retryCause;
  std::string message;
  bool missingRegressionTest = false;
  std::string failureKind;
  bool operator==(const QualityRetryEntry&) const = default;
};

class QualityRetryReader {
 public:
  explicit QualityRetryReader(const json::LineEntry& entry) : e_(entry) {}
  std::optional<std::string_view> retryCause() const { return e_.textView("retryCause"); }
  // Every member; missingRegressionTest is false unless it is true.
  QualityRetryEntry value() const;

 private:
  json::LineEntry e_;
};

// `qc_spend`: what a verify turn cost, by QC category. Members in order: stage, phase, category,
// retryCause, estimatedCredits (each null when unknown), model, effort.
struct QcSpendEntry {
  std::string stage;
  std::string phase;
  std::string category;
  std::optional<std::string> retryCause;
  std::optional<double> estimatedCredits;
  std::string model;
  std::string effort;
  bool operator==(const QcSpendEntry&) const = default;
};

class QcSpendReader {
 public:
  explicit QcSpendReader(const json::LineEntry& entry) : e_(entry) {}
  std::optional<std::string_view> category() const { return e_.textView("category"); }
  std::optional<std::string_view> retryCause() const { return e_.textView("retryCause"); }
  std::optional<double> estimatedCredits() const { return e_.number("estimatedCredits"); }
  QcSpendEntry value() const;

 private:
  json::LineEntry e_;
};

// The writers: `kind` and the members, for Ledger::add.
Json entryJson(const RunEntry& entry);
Json entryJson(const RunStartEntry& entry);
Json entryJson(const RunPausedEntry& entry);
Json entryJson(const QualityRetryEntry& entry);
Json entryJson(const QcSpendEntry& entry);

}  // namespace vantle::records
