// Continuing a capacity-paused job automatically, owned by the server so that it works with every
// page closed and after a restart. The user's choice lives in the run state as `autoContinue`
// ({enabled, maxWindows, armedAt, windowsPassed}); a small per-user index (<user dir>/
// auto-continue.json: the folder and run id of each armed run) lets a restarted dashboard find the
// armed runs again without a page, restore their jobs and arm them.
//
// Promises:
// - Checks run at the pause's reset time plus the margin, then every poll interval (capacity/wait.h
//   bounds them by windows); a check reads usage off the loop and, once the reserve clears, carries
//   out the continue route on the job (same child, same system line), never a second time while a
//   child runs, and not while another process holds the run's lock.
// - A manual continue or switching it off disarms it and erases the choice; a wait that used up its
//   windows erases it and says so on the job's stream. A continuation whose child comes back
//   waiting for capacity goes on waiting within the same windows; one that ran clears the choice
//   (the engine's saves do not carry it).
// - The choice is written under the run's lock: a run another process drives refuses (409).
#pragma once
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "base/json.h"
#include "capacity/reserve.h"
#include "capacity/usage.h"
#include "dashboard/capacity_check.h"
#include "dashboard/jobs.h"
#include "records/run_state.h"

namespace boost::asio {
class io_context;
}

namespace vantle::dashboard {

// What the scheduler borrows from the job routes.
struct AutoContinueHooks {
  // Reads usage and the reserve status for a provider off the loop; `done` runs on the loop with the
  // error, if any.
  std::function<void(const std::string& provider,
                     std::function<void(std::exception_ptr, const CapacityReading&)> done)>
      readCapacity;
  // The continue route's own start of the resume child on a paused job.
  std::function<void(DashboardJob& job, const records::RunState& state)> continueJob;
};

class AutoContinue {
 public:
  AutoContinue(boost::asio::io_context& loop, JobRunner& runner, AutoContinueHooks hooks);
  ~AutoContinue();
  AutoContinue(const AutoContinue&) = delete;
  AutoContinue& operator=(const AutoContinue&) = delete;

  // POST /api/run/{id}/auto-continue: arms or disarms the job's run; answers view().
  Json set(DashboardJob& job, bool enabled, int maxWindows);
  // A manual continue: disarms and erases the choice (a failure to write it changes nothing else).
  void disarm(DashboardJob& job);
  // A job attached from a saved run: armed when its saved choice is on.
  void restore(DashboardJob& job, const records::RunState& state);
  // At start: the indexed runs that are still paused and armed come back as restored jobs, armed.
  void restoreIndexed();
  // A job's child ended (its status is final for this child).
  void finished(DashboardJob& job);
  // {enabled, maxWindows, armedAt, windowsPassed, nextCheckAt} of an armed job, else null.
  Json view(const DashboardJob& job) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantle::dashboard
