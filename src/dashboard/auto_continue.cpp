/*
 * Keeps one armed capacity wait per dashboard job, each with a steady timer on the server's loop,
 * and mirrors every armed run in a per-user index file so restoreIndexed can arm it again after a
 * restart. set validates the paused run, writes the choice into the run state under the run lock,
 * indexes the run and arms it. Each timer fire runs check, which rereads the saved run, backs off
 * while another process holds the lock, reads capacity off the loop through the hooks, then
 * continues the job or hands over to keepWaiting. Entries are matched by pointer identity in
 * `armed`, so callbacks from a replaced or dropped entry do nothing. drop forgets only the
 * in-memory wait and index entry, while erase also removes the saved choice.
 */
#include "dashboard/auto_continue.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>

#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "capacity/wait.h"
#include "dashboard/request.h"
#include "settings/settings.h"

namespace asio = boost::asio;

namespace vantle::dashboard {

namespace {

// Member name of the choice inside the run state; savedChoice counts it only when it is an object
// whose enabled flag is true.
constexpr const char* CHOICE = "autoContinue";

std::string indexPath() {
  return config::userDir() + "/auto-continue.json";
}

using IndexEntry = std::pair<std::string, std::string>;  // folder, run id

// A missing file or one without a runs array gives an empty list; entries lacking either string,
// or whose run id fails isSafeRunId, are skipped.
std::vector<IndexEntry> readIndex() {
  std::vector<IndexEntry> out;
  auto document = json::readObjectFile(indexPath());
  const Json* runs = document ? json::member(*document, "runs") : nullptr;
  if (!runs || !runs->is_array()) return out;
  for (const auto& run : *runs) {
    auto cwd = json::optString(run, "cwd");
    auto runId = json::optString(run, "runId");
    if (cwd && runId && records::isSafeRunId(*runId)) out.emplace_back(*cwd, *runId);
  }
  return out;
}

// Rewrites the whole file from `entries` each time, creating the user folder first.
void writeIndex(const std::vector<IndexEntry>& entries) {
  Json runs = Json::array();
  for (const auto& [cwd, runId] : entries) runs.push_back({{"cwd", cwd}, {"runId", runId}});
  files::ensureDir(config::userDir());
  files::writeFileAtomic(indexPath(), json::dumpFile(Json{{"runs", runs}}));
}

// A pair already present is neither added nor written again, so arming the same run twice leaves
// one entry.
void addToIndex(const std::string& cwd, const std::string& runId) {
  auto entries = readIndex();
  for (const auto& entry : entries)
    if (entry == IndexEntry{cwd, runId}) return;
  entries.emplace_back(cwd, runId);
  writeIndex(entries);
}

// Best effort: an entry left behind is dropped at the next start when its run is no longer armed.
void removeFromIndex(const std::string& cwd, const std::string& runId) noexcept {
  try {
    auto entries = readIndex();
    auto it = std::find(entries.begin(), entries.end(), IndexEntry{cwd, runId});
    if (it == entries.end()) return;
    entries.erase(it);
    writeIndex(entries);
  } catch (const std::exception&) {
  }
}

// Changes the saved run under its lock, so that no process driving the run is overwritten: a run
// locked elsewhere fails with the lock's message.
void changeSavedRun(const std::string& cwd, const std::string& runId,
                    const std::function<void(records::RunState&)>& change) {
  // The lock object lives until the function returns, so load, change and save all happen under
  // it; if `change` throws, nothing is saved.
  records::RunLock lock = records::lockRun(cwd, runId);
  records::RunState state = records::loadRunState(cwd, runId);
  change(state);
  records::saveRunState(cwd, state);
}

const Json* savedChoice(const records::RunState& state) {
  const Json* choice = json::member(state, CHOICE);
  return choice && choice->is_object() && json::getBool(*choice, "enabled") ? choice : nullptr;
}

// Only these two reasons qualify; any other pause reason, or no pause at all, cannot continue
// automatically.
bool capacityPause(const records::RunState& state) {
  auto pause = records::pause(state);
  return pause && (pause->reason == "usage_limit" || pause->reason == "handoff_reserve");
}

// A missing key gives nullopt; otherwise the result is whatever parseIso makes of the text.
std::optional<int64_t> resetIn(const Json& record, const char* key) {
  auto text = json::optString(record, key);
  return text ? timeutil::parseIso(*text) : std::nullopt;
}

// The reset a paused job waits for: the pause's own, else its reserve's limiting window's, else the
// limiting window of the job's latest usage.
std::optional<int64_t> pausedReset(const DashboardJob& job) {
  if (auto reset = resetIn(job.pause, "resetAt")) return reset;
  const Json* reserve = json::member(job.pause, "reserve");
  const Json* window = reserve ? json::member(*reserve, "limitingWindow") : nullptr;
  if (window)
    if (auto reset = resetIn(*window, "resetsAt")) return reset;
  window = json::member(job.usage, "limitingWindow");
  return window ? resetIn(*window, "resetsAt") : std::nullopt;
}

}  // namespace

// Held through a shared_ptr so that timer and capacity callbacks keep only weak references; once
// AutoContinue is destroyed, those callbacks fail weak.lock() and return.
struct AutoContinue::Impl : std::enable_shared_from_this<AutoContinue::Impl> {
  struct Armed {
    explicit Armed(asio::io_context& loop) : timer(loop) {}
    std::string jobId, cwd, runId, provider, armedAt;
    capacity::CapacityWait wait;
    asio::steady_timer timer;
  };

  Impl(asio::io_context& loop, JobRunner& runner, AutoContinueHooks hooks)
      : loop(loop), runner(runner), hooks(std::move(hooks)), timing(capacity::waitTimingFromEnvironment()) {}

  asio::io_context& loop;
  JobRunner& runner;
  AutoContinueHooks hooks;
  capacity::WaitTiming timing;
  std::map<std::string, std::shared_ptr<Armed>> armed;  // by dashboard job id

  // Cancelling makes the pending handler run with an error code and return. The saved choice in
  // the run is left as it is.
  void drop(const std::string& jobId) {
    auto it = armed.find(jobId);
    if (it == armed.end()) return;
    it->second->timer.cancel();
    removeFromIndex(it->second->cwd, it->second->runId);
    armed.erase(it);
  }

  // Forgets the job's wait and erases the saved choice (best effort when `quiet`). A run that holds
  // no choice is not written at all.
  void erase(DashboardJob& job, bool quiet) {
    // Dropping comes first, so the wait stops even when the write below fails. Loading before
    // locking avoids a locked save when no choice is stored.
    drop(job.id);
    if (!job.jobRunId) return;
    try {
      if (!json::member(records::loadRunState(job.context.cwd, *job.jobRunId), CHOICE)) return;
      changeSavedRun(job.context.cwd, *job.jobRunId,
                     [](records::RunState& state) { state.erase(std::string(CHOICE)); });
    } catch (const std::exception&) {
      if (!quiet) throw;
    }
  }

  // maxWindows is read with getWhole using the default and the bounds 1 and 20, and an empty
  // provider becomes codex. When the job is re-armed, the old timer is cancelled and the old
  // entry's pending callbacks fail current().
  void arm(DashboardJob& job, const records::RunState& state, const Json& choice) {
    auto entry = std::make_shared<Armed>(loop);
    entry->jobId = job.id;
    entry->cwd = job.context.cwd;
    entry->runId = records::runId(state);
    entry->provider = records::provider(state).empty() ? "codex" : records::provider(state);
    entry->armedAt = json::getString(choice, "armedAt");
    const int64_t now = timeutil::nowMillis();
    const auto windows = json::getWhole(choice, "maxWindows", capacity::DEFAULT_WAIT_WINDOWS, 1, 20);
    entry->wait = capacity::startWait(static_cast<int>(windows), now, pausedReset(job), timing);
    // Overwrites the count startWait began with, so a restored run keeps the windows it has
    // already used.
    entry->wait.windowsPassed = static_cast<int>(json::getWhole(choice, "windowsPassed", 0, 0, 20));
    if (auto old = armed.find(job.id); old != armed.end()) old->second->timer.cancel();
    armed[job.id] = entry;
    schedule(entry);
  }

  void schedule(const std::shared_ptr<Armed>& entry) {
    // A check time already past gives delay 0, which fires on the next turn of the loop. Example:
    // nextCheckMs 1000 ms after now waits 1000 ms; 200 ms before now waits 0.
    const int64_t delay = std::max<int64_t>(0, entry->wait.nextCheckMs - timeutil::nowMillis());
    entry->timer.expires_after(std::chrono::milliseconds(delay));
    // The handler holds the entry strongly but the Impl only weakly, so a pending timer does not
    // keep the Impl alive.
    entry->timer.async_wait([weak = weak_from_this(), entry](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      self->check(entry);
    });
  }

  // True only while this exact entry is the one stored for its job; the stale entry of a re-armed
  // or dropped job fails.
  bool current(const std::shared_ptr<Armed>& entry) const {
    auto it = armed.find(entry->jobId);
    return it != armed.end() && it->second == entry;
  }

  // After a check that found no capacity: the next one, or the end of the wait.
  void keepWaiting(DashboardJob& job, const std::shared_ptr<Armed>& entry, std::optional<int64_t> reset) {
    const int before = entry->wait.windowsPassed;
    // continueWait advances the wait and returns false once the windows are used up; the choice is
    // then erased quietly after the line is published.
    if (!capacity::continueWait(entry->wait, timeutil::nowMillis(), reset, timing)) {
      runner.publishLine(job, "system",
                         "Automatic continue stopped: capacity did not return within " +
                             std::to_string(entry->wait.maxWindows) + " five-hour window(s).");
      erase(job, true);
      return;
    }
    // Saves only when a window boundary was crossed. A failed save is ignored, and the count kept
    // in memory goes on.
    if (entry->wait.windowsPassed != before) {
      // Kept in the run, so that a restart does not grant the windows again.
      const int passed = entry->wait.windowsPassed;
      try {
        changeSavedRun(entry->cwd, entry->runId, [passed](records::RunState& state) {
          // Updates only a choice that is still an object, so a choice erased in the meantime is
          // not recreated.
          if (auto it = state.find(CHOICE); it != state.end() && it->is_object())
            (*it)["windowsPassed"] = passed;
        });
      } catch (const std::exception&) {
      }
    }
    schedule(entry);
  }

  void check(const std::shared_ptr<Armed>& entry) {
    DashboardJob* job = runner.find(entry->jobId);
    // A stale entry, a vanished job or a job that is no longer paused ends the check without
    // touching the index.
    if (!current(entry) || !job || job->status != JobStatus::Paused) return;
    records::RunState state;
    try {
      state = records::loadRunState(entry->cwd, entry->runId);
    } catch (const std::exception&) {
      return drop(entry->jobId);
    }
    // Switched off or moved on elsewhere (another dashboard, the command line): nothing to do.
    if (records::status(state) != records::RunStatus::PAUSED || !savedChoice(state))
      return drop(entry->jobId);
    // Another process holds the lock, so the next check is pushed one poll interval out and usage
    // is not read.
    if (records::isRunLocked(entry->cwd, entry->runId)) {
      entry->wait.nextCheckMs = timeutil::nowMillis() + timing.pollMs;
      return schedule(entry);
    }
    // Everything is checked again in the callback because the job or entry may have changed during
    // the read. A read error counts as no capacity with no known reset, and a reserve that still
    // pauses uses the reading's reset. Otherwise the continue hook starts the child with the state
    // loaded before the read.
    hooks.readCapacity(entry->provider, [weak = weak_from_this(), entry, state](
                                            std::exception_ptr error, const CapacityReading& reading) {
      auto self = weak.lock();
      if (!self || !self->current(entry)) return;
      DashboardJob* job = self->runner.find(entry->jobId);
      if (!job || job->status != JobStatus::Paused) return;
      if (error) return self->keepWaiting(*job, entry, std::nullopt);
      job->usage = reading.usage;
      if (reading.reserve.shouldPause)
        return self->keepWaiting(*job, entry, capacity::readingResetMs(reading.usage, reading.reserve));
      self->hooks.continueJob(*job, state);
    });
  }

  // Null for a job that is not armed; nextCheckAt is given only while the job is paused and is
  // null otherwise.
  Json view(const DashboardJob& job) const {
    auto it = armed.find(job.id);
    if (it == armed.end()) return nullptr;
    const Armed& entry = *it->second;
    return {{"enabled", true},
            {"maxWindows", entry.wait.maxWindows},
            {"armedAt", entry.armedAt},
            {"windowsPassed", entry.wait.windowsPassed},
            {"nextCheckAt", job.status == JobStatus::Paused
                                ? Json(timeutil::isoFromMillis(entry.wait.nextCheckMs))
                                : Json(nullptr)}};
  }
};

AutoContinue::AutoContinue(asio::io_context& loop, JobRunner& runner, AutoContinueHooks hooks)
    : impl_(std::make_shared<Impl>(loop, runner, std::move(hooks))) {}

// Cancelled handlers see an error and return, so no check runs after destruction.
AutoContinue::~AutoContinue() {
  for (auto& [id, entry] : impl_->armed) entry->timer.cancel();
}

// A job that is not paused gets 409 and one without a saved run gets 404, before any file is
// touched. Disabling erases without quiet, so a write failure reaches the caller.
Json AutoContinue::set(DashboardJob& job, bool enabled, int maxWindows) {
  if (job.status != JobStatus::Paused) throw HttpError(409, statusRefusal(job, JobStatus::Paused));
  if (!job.jobRunId) throw HttpError(404, "Saved Vantle run state not found");
  const std::string cwd = job.context.cwd;
  const std::string runId = *job.jobRunId;
  try {
    if (!enabled) {
      impl_->erase(job, false);
      return view(job);
    }
    Json choice;
    // Status and pause reason are checked on the locked state that is about to be saved; an
    // HttpError thrown here leaves the file unwritten.
    changeSavedRun(cwd, runId, [&](records::RunState& state) {
      if (records::status(state) != records::RunStatus::PAUSED)
        throw HttpError(409, "Run is " + records::status(state) + ", not paused.");
      if (!capacityPause(state)) throw HttpError(409, "Only a capacity pause can continue automatically.");
      choice = {{"enabled", true},
                {"maxWindows", maxWindows},
                {"armedAt", timeutil::nowIso()},
                {"windowsPassed", 0}};
      state[CHOICE] = choice;
    });
    // The index entry is added only after the choice is saved, and arm reloads the state so that
    // it sees the choice just written.
    addToIndex(cwd, runId);
    impl_->arm(job, records::loadRunState(cwd, runId), choice);
    return view(job);
  } catch (const HttpError&) {
    throw;
  } catch (const Error& e) {
    // The run's lock is held elsewhere: the run is being driven, so not paused for this choice.
    if (records::isRunLocked(cwd, runId)) throw HttpError(409, e.what());
    throw;
  }
}

void AutoContinue::disarm(DashboardJob& job) {
  impl_->erase(job, true);
}

// Jobs that are not paused, already armed, or whose saved run is not paused are skipped, so
// repeated calls for the same job do nothing.
void AutoContinue::restore(DashboardJob& job, const records::RunState& state) {
  if (job.status != JobStatus::Paused || impl_->armed.count(job.id) ||
      records::status(state) != records::RunStatus::PAUSED)
    return;
  if (const Json* choice = savedChoice(state)) impl_->arm(job, state, *choice);
}

void AutoContinue::restoreIndexed() {
  // Each run is handled on its own: one that fails to load, is no longer paused or is switched off
  // leaves the index, and the rest go on.
  for (const auto& [cwd, runId] : readIndex()) {
    try {
      records::RunState state = records::loadRunState(cwd, runId);
      if (records::status(state) != records::RunStatus::PAUSED || !savedChoice(state)) {
        removeFromIndex(cwd, runId);
        continue;
      }
      restore(impl_->runner.attachSavedRun(cwd, state), state);
    } catch (const std::exception&) {
      removeFromIndex(cwd, runId);
    }
  }
}

// Only armed jobs matter. Any outcome other than a child that came back paused with the choice
// still saved, including a failed load, drops the wait without touching the saved run.
void AutoContinue::finished(DashboardJob& job) {
  auto it = impl_->armed.find(job.id);
  if (it == impl_->armed.end()) return;
  auto entry = it->second;
  try {
    records::RunState state = records::loadRunState(entry->cwd, entry->runId);
    // Back waiting for capacity at the child's own gate: nothing was written, the wait goes on.
    if (job.status == JobStatus::Paused && records::status(state) == records::RunStatus::PAUSED &&
        savedChoice(state)) {
      const Json* window = json::member(job.usage, "limitingWindow");
      return impl_->keepWaiting(job, entry, window ? resetIn(*window, "resetsAt") : std::nullopt);
    }
  } catch (const std::exception&) {
  }
  impl_->drop(job.id);
}

Json AutoContinue::view(const DashboardJob& job) const {
  return impl_->view(job);
}

}  // namespace vantle::dashboard
