// Run state store: one JSON document per run at <project>/.trelvo/runs/<runId>.json, the
// checkpoint from which a job is approved, resumed, recovered, handed off and shown.
// A RunState stays an ordered JSON object (it carries records owned by other modules and fields
// this module does not know); the typed accessors below read the fields that callers share.
// Every save replaces the whole file atomically (temp file, fsync, rename) and stamps updatedAt,
// so a crash leaves the old state or the new one, never a torn or empty file. A run id is a file
// name: an id that is empty, "." or "..", or holds a path separator is never used as a path.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace vantle::records {

// The whole record; see the accessors for the shared fields.
using RunState = Json;

struct PersistedStepResult {
  std::string stage;
  std::string productStage;
  std::string summary;
  std::string status = "completed";
};

// Why and where a run paused. `usage` (UsageSnapshot), `reserve` (ReserveStatus) and `handoff`
// (HandoffRecord) are kept as the JSON records of their modules.
struct PauseRecord {
  std::string reason;
  std::string stage;
  std::optional<std::string> executionStep;  // absent for a provider block during the scout
  std::optional<std::string> resetAt;        // null when unknown
  std::string message;
  std::optional<Json> usage;
  std::optional<Json> reserve;  // capacity-reserve pauses only
  std::optional<Json> handoff;
};

void to_json(Json& j, const PersistedStepResult& r);
void from_json(const Json& j, PersistedStepResult& r);
void to_json(Json& j, const PauseRecord& p);
void from_json(const Json& j, PauseRecord& p);

// The status values of a saved run: the forecast saves the first, the engine the others.
struct RunStatus {
  static constexpr const char* AWAITING_APPROVAL = "awaiting_approval";
  static constexpr const char* RUNNING = "running";  // executing, or left by a process that died
  static constexpr const char* PAUSED = "paused";
  static constexpr const char* COMPLETE = "complete";  // final
};

// Typed accessors (missing or mistyped fields read as the fallback).
std::string runId(const RunState& state);
std::string status(const RunState& state);
// True for a state that resume continues and the dashboard offers: "paused", or "running" (live
// elsewhere, or interrupted).
bool isResumable(const RunState& state);
std::optional<std::string> phase(const RunState& state);
std::string task(const RunState& state);
std::string provider(const RunState& state);
std::optional<std::string> threadId(const RunState& state);
// The index into `executionStages` of the next step to run, one rule for every reader: a number, or
// a text that reads as one (stored files of earlier versions hold it so), cut to its whole part and
// limited to 2^53-1; missing, below 0 or not a number reads 0. The engine then fits it to the plan
// (engine/run.cpp); readers here do not, so an index past the end means "no next step".
int64_t nextIndex(const RunState& state);
// `executionStages` when it is a list, else an empty list.
Json executionStages(const RunState& state);
// The execution step at nextIndex: the object there, or none when the state has no plan, the index
// is past its end or the entry is no object.
std::optional<Json> nextStep(const RunState& state);
// The next step named, in the two forms its readers need (side by side, one rule: the product stage
// name, else the step's name, else a fallback):
// - stepLabel: the hand-off's label. Names are cleaned first (carriage returns removed, trimmed);
//   "Current execution step" for a step without names, "No execution step has started yet" without
//   a step.
// - pausePosition: the stage and execution step of a pause made from the saved state (an interrupted
//   run, a restored job), names as saved: stage = product stage name, else name, else "current work";
//   executionStep = name, else "current work".
std::string stepLabel(const std::optional<Json>& step);
struct PausePosition {
  std::string stage;
  std::string executionStep;
};
PausePosition pausePosition(const RunState& state);
// The saved pause as stored (every field, in file order), or null when the state has none. Readers
// that echo the pause take this one; readers of its fields take pause().
Json savedPause(const RunState& state);
std::optional<PauseRecord> pause(const RunState& state);
// The latest usage the state records (a UsageSnapshot object): the one read at the pause, else after
// completion (`usageAfter`), else before the forecast (`usageBefore`); null when none is an object.
Json latestUsage(const RunState& state);
std::vector<PersistedStepResult> results(const RunState& state);
std::vector<std::string> completedProductStages(const RunState& state);
std::optional<std::string> updatedAt(const RunState& state);

// True for an id that can name a state file (not empty, ".", ".." and no path separator).
bool isSafeRunId(const std::string& runId);
// <cwd>/.trelvo/runs/<runId>.json
std::string runStatePath(const std::string& cwd, const std::string& runId);
std::string runsDir(const std::string& cwd);

// Writes the state whole and returns it as written (with its new updatedAt). Throws
// "run state requires runId" without an id, "Invalid run id: {runId}" for an unsafe one.
RunState saveRunState(const std::string& cwd, const RunState& state);
// Throws "Vantle run state not found: {runId}" (unknown or unsafe id) or the parser's error.
RunState loadRunState(const std::string& cwd, const std::string& runId);
// Every readable state, most recently updated first.
std::vector<RunState> listRunStates(const std::string& cwd);
// The newest paused state, or nullopt.
std::optional<RunState> latestPausedRun(const std::string& cwd);

// The lock of a run: an advisory lock (an open-file-description lock, fcntl) on
// <cwd>/.trelvo/runs/<runId>.lock, held by the process that drives the run for as long as it does. The system
// releases it when that process ends, however it ends (kill -9 included), so a run whose lock is free and
// whose state says "running" was interrupted, and one whose lock is held is live. The lock file itself stays.
class RunLock {
 public:
  RunLock() = default;
  ~RunLock();
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  friend RunLock lockRun(const std::string& cwd, const std::string& runId);
  void release() noexcept;
  int fd_ = -1;
  std::string path_;
};

// Takes the lock of a run, first removing temporary files that writers which have since died left
// in the runs folder. Throws "Run {runId} is being driven by another Vantle process; let it finish or
// stop it before you approve or resume this run." when another process holds it. In the process
// that already holds it, returns an empty lock (the first one keeps holding).
RunLock lockRun(const std::string& cwd, const std::string& runId);
// True when another process holds the lock of the run (a live run, not an interrupted one).
bool isRunLocked(const std::string& cwd, const std::string& runId);

}  // namespace vantle::records
