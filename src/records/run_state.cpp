/*
 * Reads fields of a run's JSON state, stores and lists states as <project>/.trelvo/runs/<id>.json,
 * and guards a run with a lock file beside its state. Most accessors check member types themselves
 * and fall back to empty values, 0 or nullopt when a member is missing or of another type.
 * saveRunState stamps updatedAt and writes the file whole; listRunStates reads each readable .json
 * state and orders them newest first by that stamp. lockRun records each lock it takes in a
 * process-wide set, so a second lockRun of the same run in this process returns an empty RunLock
 * instead of locking against itself. release removes the entry and closes the descriptor.
 */
#include "records/run_state.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "records/records_dir.h"

namespace fs = std::filesystem;

namespace vantle::records {

void to_json(Json& j, const PersistedStepResult& r) {
  j = Json::object();
  j["stage"] = r.stage;
  j["productStage"] = r.productStage;
  j["summary"] = r.summary;
  j["status"] = r.status;
}

void from_json(const Json& j, PersistedStepResult& r) {
  r.stage = json::getString(j, "stage");
  r.productStage = json::getString(j, "productStage");
  r.summary = json::getString(j, "summary");
  // A result saved without a status counts as completed.
  r.status = json::getString(j, "status", "completed");
}

void to_json(Json& j, const PauseRecord& p) {
  j = Json::object();
  j["reason"] = p.reason;
  j["stage"] = p.stage;
  // executionStep, usage, reserve and handoff are written only when set; resetAt is always written
  // through json::optional.
  if (p.executionStep) j["executionStep"] = *p.executionStep;
  j["resetAt"] = json::optional(p.resetAt);
  j["message"] = p.message;
  if (p.usage) j["usage"] = *p.usage;
  if (p.reserve) j["reserve"] = *p.reserve;
  if (p.handoff) j["handoff"] = *p.handoff;
}

void from_json(const Json& j, PauseRecord& p) {
  p.reason = json::getString(j, "reason");
  p.stage = json::getString(j, "stage");
  p.executionStep = json::optString(j, "executionStep");
  p.resetAt = json::optString(j, "resetAt");
  p.message = json::getString(j, "message");
  // usage, reserve and handoff are kept as raw JSON of whatever type they hold; when j is not an
  // object they stay empty.
  auto member = [&](const char* key) -> std::optional<Json> {
    if (!j.is_object() || !j.contains(key)) return std::nullopt;
    return j.at(key);
  };
  p.usage = member("usage");
  p.reserve = member("reserve");
  p.handoff = member("handoff");
}

std::string runId(const RunState& state) {
  return json::getString(state, "runId");
}
std::string status(const RunState& state) {
  return json::getString(state, "status");
}
std::optional<std::string> phase(const RunState& state) {
  return json::optString(state, "phase");
}
std::string task(const RunState& state) {
  return json::getString(state, "task");
}
std::string provider(const RunState& state) {
  return json::getString(state, "provider");
}
std::optional<std::string> threadId(const RunState& state) {
  return json::optString(state, "threadId");
}
std::optional<std::string> updatedAt(const RunState& state) {
  return json::optString(state, "updatedAt");
}

bool isResumable(const RunState& state) {
  const std::string s = status(state);
  // Only paused and running runs can be resumed.
  return s == RunStatus::PAUSED || s == RunStatus::RUNNING;
}

int64_t nextIndex(const RunState& state) {
  const Json* value = json::member(state, "nextIndex");
  double n = 0;
  // Accepts a number or a numeric string; any other type leaves n at 0. Example: "3" parses to 3,
  // while -1 or a non-finite value gives 0; json::toWhole then bounds the result by
  // MAX_SAFE_WHOLE.
  if (value && value->is_number())
    n = value->get<double>();
  else if (value && value->is_string())
    n = text::parseNumber(value->get<std::string>());
  if (!std::isfinite(n) || n < 0) return 0;
  return json::toWhole(n, 0, 0, json::MAX_SAFE_WHOLE);
}

Json executionStages(const RunState& state) {
  const Json* stages = json::member(state, "executionStages");
  // Returns a copy; a missing or non-array member gives an empty array, whose size the hand-off
  // prints as 0.
  return stages && stages->is_array() ? *stages : Json::array();
}

std::optional<Json> nextStep(const RunState& state) {
  const Json* stages = json::member(state, "executionStages");
  if (!stages || !stages->is_array()) return std::nullopt;
  // nextIndex never returns a negative value, so the cast keeps it. An index at or past the end,
  // e.g. 5 with 5 stages, means there is no next step.
  const auto index = static_cast<uint64_t>(nextIndex(state));
  if (index >= stages->size()) return std::nullopt;
  const Json& step = (*stages)[static_cast<size_t>(index)];
  // A non-object entry at that index counts as no step.
  return step.is_object() ? std::optional<Json>(step) : std::nullopt;
}

std::string stepLabel(const std::optional<Json>& step) {
  if (!step) return "No execution step has started yet";
  // productStageName is preferred over name. Each is stripped of carriage returns and trimmed, and
  // a step with neither gets a generic label.
  for (const char* key : {"productStageName", "name"}) {
    std::string value = text::trim(text::replaceAll(json::getString(*step, key), "\r", ""));
    if (!value.empty()) return value;
  }
  return "Current execution step";
}

PausePosition pausePosition(const RunState& state) {
  // Without a next step, both fields read "current work". The stage takes the product stage name
  // before the step name, but executionStep only ever takes name, so a step with only a product
  // stage name keeps "current work" there.
  PausePosition position{"current work", "current work"};
  const auto step = nextStep(state);
  if (!step) return position;
  const std::string name = json::getString(*step, "name");
  const std::string product = json::getString(*step, "productStageName");
  if (!product.empty())
    position.stage = product;
  else if (!name.empty())
    position.stage = name;
  if (!name.empty()) position.executionStep = name;
  return position;
}

Json savedPause(const RunState& state) {
  const Json* saved = json::member(state, "pause");
  // A missing pause, or one that is not an object, becomes JSON null, which pause() and
  // latestUsage treat as no pause.
  return saved && saved->is_object() ? *saved : Json(nullptr);
}

std::optional<PauseRecord> pause(const RunState& state) {
  const Json saved = savedPause(state);
  if (saved.is_null()) return std::nullopt;
  return saved.get<PauseRecord>();
}

Json latestUsage(const RunState& state) {
  const Json saved = savedPause(state);
  // Order of preference: the pause's usage, then usageAfter, then usageBefore; the first member
  // that is an object wins, otherwise null.
  for (const Json* usage :
       {json::member(saved, "usage"), json::member(state, "usageAfter"), json::member(state, "usageBefore")})
    if (usage && usage->is_object()) return *usage;
  return nullptr;
}

std::vector<PersistedStepResult> results(const RunState& state) {
  std::vector<PersistedStepResult> out;
  if (!state.is_object()) return out;
  auto it = state.find("results");
  if (it == state.end() || !it->is_array()) return out;
  // Non-object entries are skipped rather than failing the whole list.
  for (const auto& r : *it)
    if (r.is_object()) out.push_back(r.get<PersistedStepResult>());
  return out;
}

std::vector<std::string> completedProductStages(const RunState& state) {
  std::vector<std::string> out;
  if (!state.is_object()) return out;
  auto it = state.find("completedProductStages");
  if (it == state.end() || !it->is_array()) return out;
  for (const auto& s : *it)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

bool isSafeRunId(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The three-character set holds '/', '\' and NUL, so the id stays a single file name inside the
  // runs folder; "." and ".." are refused separately.
  return id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string runsDir(const std::string& cwd) {
  // recordsSubdir without create, so the path is returned even when the folder does not exist yet.
  return recordsSubdir(cwd, "runs");
}

std::string runStatePath(const std::string& cwd, const std::string& id) {
  return files::fromPath(files::toPath(runsDir(cwd)) / (id + ".json"));
}

RunState saveRunState(const std::string& cwd, const RunState& state) {
  auto id = state.is_object() ? json::optString(state, "runId") : std::nullopt;
  if (!id || id->empty()) throw Error("run state requires runId");
  // The id becomes a file name; one that would step out of the runs folder is refused.
  if (!isSafeRunId(*id)) throw Error("Invalid run id: " + *id);
  // The runs folder is created only after the id checks, so a refused state creates nothing.
  recordsSubdir(cwd, "runs", true);
  // Works on a copy: the caller's state keeps its old updatedAt, and the returned record carries
  // the new one.
  RunState record = state;
  record["updatedAt"] = timeutil::nowIso();
  files::writeFileAtomic(runStatePath(cwd, *id), json::dumpFile(record));
  return record;
}

RunState loadRunState(const std::string& cwd, const std::string& id) {
  const std::string notFound = "Vantle run state not found: " + id;
  // An unsafe id is reported as not found, just like a missing file.
  if (!isSafeRunId(id)) throw Error(notFound);
  std::string path = runStatePath(cwd, id);
  auto text = files::readRegularFile(path, MAX_RECORD_BYTES);
  if (!text) throw Error(notFound);
  RunState state;
  try {
    state = json::parse(*text);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  if (!state.is_object()) throw Error("Vantle run state is not a JSON object: " + id);
  return state;
}

std::vector<RunState> listRunStates(const std::string& cwd) {
  std::vector<RunState> states;
  std::error_code ec;
  // A missing or unreadable runs folder gives an empty list.
  fs::directory_iterator it(files::toPath(runsDir(cwd)), ec);
  if (ec) return states;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = files::fromPath(it->path().filename());
    // Only names ending in ".json" are read, so lock files and "<id>.json.tmp-…" files are
    // skipped.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    std::optional<Json> state;
    try {
      if (auto text = files::readRegularFile(files::fromPath(it->path()), MAX_RECORD_BYTES))
        state = json::tryParse(*text);
    } catch (const Error&) {
      continue;  // a link, a FIFO or an oversized file is not a state
    }
    // A file that does not parse, or parses to something other than an object, is skipped rather
    // than reported.
    if (state && state->is_object()) states.push_back(std::move(*state));
  }
  // Sort key: updatedAt, else createdAt, else empty. ISO stamps of one format compare correctly as
  // strings, so ">" puts the newest first and states without a stamp last; stable_sort keeps the
  // listing order of equal keys.
  auto key = [](const RunState& s) {
    if (auto u = json::optString(s, "updatedAt"); u && !u->empty()) return *u;
    if (auto c = json::optString(s, "createdAt"); c && !c->empty()) return *c;
    return std::string();
  };
  std::stable_sort(states.begin(), states.end(),
                   [&](const RunState& a, const RunState& b) { return key(a) > key(b); });
  return states;
}

std::optional<RunState> latestPausedRun(const std::string& cwd) {
  // The first paused state in that order, i.e. the most recently stamped one.
  for (auto& state : listRunStates(cwd))
    if (status(state) == RunStatus::PAUSED) return state;
  return std::nullopt;
}

namespace {

// Lock files this process holds: flock conflicts between two descriptors of one process too, so a
// second taking in the same process must not open the file again.
std::mutex heldMutex;
std::set<std::string> held;

std::string lockPath(const std::string& cwd, const std::string& id) {
  return files::fromPath(files::toPath(runsDir(cwd)) / (id + ".lock"));
}

// Temporary files of whole-file writes are named <file>.tmp-<pid>-<random>; one whose writer is no
// longer alive was left by a kill and is removed. A live writer's file is left alone.
void removeStrayTempFiles(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(files::toPath(dir), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = files::fromPath(it->path().filename());
    const size_t at = name.find(".json.tmp-");
    if (at == std::string::npos) continue;
    // 10 is the length of ".json.tmp-". Example: "a.json.tmp-1234-x9" gives rest "1234-x9" and
    // dash 4. The name qualifies only if the first non-digit of rest is that dash, so "12a-x" is
    // skipped.
    const std::string rest = name.substr(at + 10);
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash) continue;
    const long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
    // A pid of 0 or less, this process's own pid, or a live process leaves the file in place.
    if (pid <= 0 || pid == process::currentPid() || process::pidAlive(pid)) continue;
    std::error_code ignored;
    // Removal errors are ignored; the file is tried again at a later lockRun.
    fs::remove(it->path(), ignored);
  }
}

}  // namespace

RunLock::~RunLock() {
  release();
}

RunLock::RunLock(RunLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // The moved-from lock is left with fd -1, so its destructor releases nothing.
  other.fd_ = -1;
  other.path_.clear();
}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    // Drops any lock this object held before taking over the other's.
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
    other.path_.clear();
  }
  return *this;
}

void RunLock::release() noexcept {
  if (fd_ < 0) return;
  {
    std::lock_guard guard(heldMutex);
    held.erase(path_);
  }
  files::closeLock(fd_);  // closing the only descriptor releases the lock
  fd_ = -1;
  path_.clear();
}

RunLock lockRun(const std::string& cwd, const std::string& id) {
  if (!isSafeRunId(id)) throw Error("Invalid run id: " + id);
  const std::string dir = recordsSubdir(cwd, "runs", true);
  // Stray temporary files are cleaned each time a run is locked.
  removeStrayTempFiles(dir);
  const std::string path = lockPath(cwd, id);
  RunLock lock;
  // heldMutex stays held through lockFile, so two threads of this process cannot both open and
  // lock the same file.
  std::lock_guard guard(heldMutex);
  // Already held in this process: an empty RunLock (fd -1) is returned. Its release does nothing,
  // so the first holder keeps the lock until it releases it.
  if (held.count(path)) return lock;
  int fd = -1;
  std::string error;
  const files::LockResult taken = files::lockFile(path, fd, error);
  if (taken == files::LockResult::Busy)
    throw Error("Run " + id +
                " is being driven by another Vantle process; let it finish or stop it before you approve "
                "or resume this run.");
  if (taken == files::LockResult::Failed) throw Error("Cannot lock run " + id + ": " + error);
  // Recorded only after the lock succeeded, so a Busy or Failed result leaves the set unchanged.
  held.insert(path);
  lock.fd_ = fd;
  lock.path_ = path;
  return lock;
}

bool isRunLocked(const std::string& cwd, const std::string& id) {
  if (!isSafeRunId(id)) return false;
  const std::string path = lockPath(cwd, id);
  {
    std::lock_guard guard(heldMutex);
    // A lock held by this process reports false here; only locks held elsewhere count.
    if (held.count(path)) return false;
  }
  return files::fileLocked(path);
}

}  // namespace vantle::records
