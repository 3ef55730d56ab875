// The dashboard's job runner: one DashboardJob per child process of Vantle's own command line
// (approve, resume, run), kept in memory for the life of the server. A child's output becomes a
// stream of events that any number of event-stream clients follow live or replay later; the two
// stdout markers with which the command line reports a pause turn the job "paused" and are never
// published (job_output.h reads the output). Saved paused or interrupted runs come back as paused
// jobs, once per run.
//
// Promises:
// - Everything here runs on the server's one event loop: child pipes, exit watching, heartbeats
//   and client bookkeeping; no locks.
// - A job's memory is bounded: at most `replayLimit` events and REPLAY_BYTES_LIMIT bytes of them
//   (the oldest go first; the newest event always stays), each line event at most
//   MAX_LINE_BYTES (a longer line is published in pieces, nothing dropped), and an unfinished
//   last line is held back up to MAX_PENDING_BYTES per stream before it is published as it is;
//   the rest of a line flushed that way is never taken for the start of a line (no marker there).
// - A line that arrives in several reads is handled as one line, so a marker is never missed.
// - A child that cannot be started ends its job "failed" with a stderr line saying why.
// - Jobs are never removed. A child is started with SIGTERM as its death signal, so it ends with
//   the dashboard the way Ctrl-C ends the command line: its run is saved paused with a hand-off.
// - stopChild and stopAll ask children to stop that same way; a child that has not ended
//   STOP_KILL_MS later is killed.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "dashboard/http.h"
#include "dashboard/job_context.h"
#include "dashboard/job_output.h"
#include "records/run_state.h"

namespace boost::asio {
class io_context;
}

namespace vantle::dashboard {

inline constexpr size_t REPLAY_LIMIT = 1200;
// The replay buffer's bytes, whatever the number of events: every client that connects is sent it
// whole, so it must stay well below what a client may hold unsent.
inline constexpr size_t REPLAY_BYTES_LIMIT = 4 * 1024 * 1024;
inline constexpr int64_t HEARTBEAT_MS = 5000;
// A child asked to stop has this long to save its pause before it is killed.
inline constexpr int64_t STOP_KILL_MS = 20000;

struct JobRunnerOptions {
  std::string program;  // the command line to start; empty: this process's own executable
  size_t replayLimit = REPLAY_LIMIT;
  int64_t heartbeatMs = HEARTBEAT_MS;
};

struct JobChild;   // the running child's pipes and exit watch (jobs.cpp)
struct JobClient;  // one live event-stream client and its heartbeat (jobs.cpp)

// Where a job stands; statusName gives the name the answers and events carry.
enum class JobStatus { Starting, Running, Paused, Complete, Failed };
const char* statusName(JobStatus status);
void to_json(Json& out, JobStatus status);
// A status equals its name ("paused"), as the answers show it.
bool operator==(JobStatus status, std::string_view name);
std::ostream& operator<<(std::ostream& out, JobStatus status);

struct DashboardJob {
  std::string id;
  std::optional<std::string> jobRunId;
  JobStatus status = JobStatus::Starting;
  std::string startedAt;
  std::string lastActivityAt;
  std::deque<std::string> lines;  // the replay buffer: events as compact JSON, oldest first
  size_t lineBytes = 0;           // the bytes of `lines`
  std::optional<int> exitCode;
  JobContext context;
  Json pause = nullptr;  // a PauseRecord or null
  Json usage = nullptr;  // a UsageSnapshot or null
  std::shared_ptr<JobChild> child;
  std::vector<std::shared_ptr<JobClient>> clients;

  bool live() const { return status == JobStatus::Running || status == JobStatus::Starting; }
};

// "Run is {status}, not {wanted}.": the refusal of a request that the job's status does not allow.
std::string statusRefusal(const DashboardJob& job, JobStatus wanted);

// One child to start: the command line's arguments and environment entries beyond the server's own.
struct ChildCommand {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// Linux takes no single argument longer than 128 KiB; an objective longer than this is handed to
// the child on its standard input (`run --task-stdin`).
inline constexpr size_t MAX_OBJECTIVE_ARGUMENT_BYTES = 64 * 1024;

class JobRunner {
 public:
  explicit JobRunner(boost::asio::io_context& loop, JobRunnerOptions options = {});
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // A new "starting" job whose buffer holds "Objective approved → {context.cwd}".
  DashboardJob& makeJob(std::optional<std::string> runId, JobContext context);
  // The job of a saved paused or "running" run: the first job made for that run id in that folder,
  // else a new paused job restored from the state.
  DashboardJob& attachSavedRun(const std::string& cwd, const records::RunState& state);
  DashboardJob* find(const std::string& id);
  // How many jobs are starting or running.
  size_t liveCount() const;

  // Starts the command line for the job (also used again on a paused job by continue). Its standard
  // input holds `input`, else it is the null device.
  void startChild(DashboardJob& job, const ChildCommand& command,
                  const std::optional<std::string>& input = std::nullopt);
  // Asks the job's child to stop as Ctrl-C asks the command line (SIGTERM); false when it has none.
  bool stopChild(DashboardJob& job);
  // Asks every running child to stop, then calls `done` once all have ended.
  void stopAll(std::function<void()> done);
  // Publishes a runner line ("system") or an output line.
  void publishLine(DashboardJob& job, const std::string& stream, const std::string& line);
  // Sends the replay buffer to a freshly opened stream; then either one unstored "state" event and
  // the end of the stream (a job that is not live) or live events and heartbeats until the child ends.
  void follow(DashboardJob& job, std::shared_ptr<EventClient> client);

  // Called on the loop after each child's end, once its "state" event went out.
  void onChildEnd(std::function<void(DashboardJob&)> observer);

  // GET /api/run/{id}
  Json snapshot(const DashboardJob& job) const;
  // The "state" event of the job as it stands now.
  static Json stateEvent(const DashboardJob& job);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The pause given to a job restored from a saved run ("running": an interrupted executor).
Json restoredPause(const records::RunState& state);

}  // namespace vantle::dashboard
