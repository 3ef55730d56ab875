/*
 * Runs the dashboard's jobs as child processes on one event loop and sends their output to
 * event-stream clients. JobRunner forwards each call to a shared Impl. startChild launches the
 * child and reads both pipes, and each read feeds a JobOutput whose sink turns text into line
 * events and marker reports into the job's run id, usage and pause. publish adds each event to the
 * job's bounded replay buffer and sends it to the job's clients, batched per read. Once the child
 * has exited and both pipes are closed, finish sets the status, sends a state event, ends every
 * client and wakes stopAll's waiters.
 */
#include "dashboard/jobs.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <unordered_map>

#include "base/digest.h"
#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "dashboard/job_child.h"

namespace asio = boost::asio;

namespace vantle::dashboard {

// Pairs a client's stream with its own heartbeat timer. The timer is cancelled by finish, by the
// stream's close callback, by follow when the stream is already gone and by Impl's destructor.
struct JobClient {
  JobClient(asio::io_context& loop, std::shared_ptr<EventClient> stream)
      : stream(std::move(stream)), heartbeat(loop) {}
  std::shared_ptr<EventClient> stream;
  asio::steady_timer heartbeat;
};

namespace {

// Indexed by the pipe number the read callbacks carry: 0 is stdout and 1 is stderr, matching the
// two read calls in startChild.
const char* STREAM_NAMES[2] = {"stdout", "stderr"};

// Server-sent-events framing: a "data: " field closed by a blank line. The reserve of 8 covers the
// six-byte prefix and the two newlines.
std::string frame(const std::string& event) {
  std::string out;
  out.reserve(event.size() + 8);
  out += "data: ";
  out += event;
  out += "\n\n";
  return out;
}

Json lineEvent(const std::string& stream, const std::string& line) {
  return {{"kind", "line"}, {"at", timeutil::nowIso()}, {"stream", stream}, {"line", line}};
}

// The first member of `record` among `keys` that is present and not null; null when none.
Json firstPresent(const Json& record, std::initializer_list<const char*> keys) {
  // A value that is not an object has no members to look up, so the answer is null.
  if (!record.is_object()) return nullptr;
  for (const char* key : keys) {
    auto it = record.find(key);
    if (it != record.end() && !it->is_null()) return *it;
  }
  return nullptr;
}

}  // namespace

// True when the job's run is saved complete: a child that found its run already finished (a run
// whose final save had failed, then recovered from its ledger) ends with an error, not a failure.
bool savedComplete(const DashboardJob& job) {
  // A job that never learned a run id has no saved run to check.
  if (!job.jobRunId) return false;
  try {
    return records::status(records::loadRunState(job.context.cwd, *job.jobRunId)) ==
           records::RunStatus::COMPLETE;
  } catch (const std::exception&) {
    // A missing or unreadable state counts as not complete, so finish falls back to the exit code
    // alone.
    return false;
  }
}

// Held by shared pointer so that pipe, exit and timer callbacks can capture weak_from_this and do
// nothing once the runner is destroyed.
struct JobRunner::Impl : std::enable_shared_from_this<JobRunner::Impl> {
  Impl(asio::io_context& loop, JobRunnerOptions options) : loop(loop), options(std::move(options)) {
    // If the executable's path is also unknown, startChild publishes that as the reason and does
    // not start a child.
    if (this->options.program.empty()) this->options.program = files::executablePath();
  }
  // Closing children and cancelling timers completes their pending waits; the callbacks then fail
  // to lock the expired weak pointer and return.
  ~Impl() {
    for (auto& job : jobs) {
      if (job->child) job->child->close();
      for (auto& client : job->clients) client->heartbeat.cancel();
    }
  }

  asio::io_context& loop;
  JobRunnerOptions options;
  std::vector<std::unique_ptr<DashboardJob>> jobs;  // in the order of making
  std::function<void(DashboardJob&)> childEnded;
  // Points into `jobs`. The pointers stay valid because each job lives in its own unique_ptr, so
  // growing the vector never moves it, and no code here removes a job.
  std::unordered_map<std::string, DashboardJob*> byId;

  DashboardJob& add(std::unique_ptr<DashboardJob> job) {
    DashboardJob& ref = *job;
    byId[ref.id] = &ref;
    jobs.push_back(std::move(job));
    return ref;
  }

  // Events published while one read of a child's output is handled go to the clients as one chunk.
  DashboardJob* holdingFor = nullptr;
  // Framed events waiting for the end of the current read; onData sends and empties it.
  std::string held;

  // lineBytes counts the compact text without framing. Trimming drops the oldest events until both
  // bounds hold, but never the newest: one event larger than REPLAY_BYTES_LIMIT stays alone. With
  // replayLimit 3, a fourth event pushes out the first.
  void publish(DashboardJob& job, const Json& event) {
    std::string text = json::dumpCompact(event);
    std::string data = frame(text);
    job.lineBytes += text.size();
    job.lines.push_back(std::move(text));
    while (job.lines.size() > options.replayLimit ||
           (job.lineBytes > REPLAY_BYTES_LIMIT && job.lines.size() > 1)) {
      job.lineBytes -= job.lines.front().size();
      job.lines.pop_front();
    }
    // Inside onData for this same job, the frame goes to `held` so the whole read reaches each
    // client as one send.
    if (&job == holdingFor) {
      held += data;
      return;
    }
    send(job, data);
  }

  void send(DashboardJob& job, const std::string& data) {
    // The `held` of a read that produced no events is empty, and nothing is sent for it.
    if (data.empty()) return;
    // A client may close (and leave the set) while it is sent to.
    auto clients = job.clients;
    for (auto& client : clients)
      if (client->stream->isOpen()) client->stream->send(data);
  }

  void publishLine(DashboardJob& job, const std::string& stream, const std::string& line) {
    // Each piece returned by linePieces becomes its own line event with the same stream name, so a
    // long line is split and nothing is dropped.
    for (auto& piece : linePieces(line)) publish(job, lineEvent(stream, piece));
  }

  // One line read from the child: text is published, a marker's report becomes the job's.
  void apply(DashboardJob& job, int which, OutputLine line) {
    if (auto* text = std::get_if<std::string>(&line)) return publishLine(job, STREAM_NAMES[which], *text);
    auto* report = std::get_if<MarkerReport>(&line);
    // Any other kind of output line is ignored.
    if (!report) return;
    // A report without a run id keeps the id the job already has. Usage and pause are always
    // replaced by the report's.
    if (report->runId) job.jobRunId = *report->runId;
    job.usage = std::move(report->usage);
    job.pause = std::move(report->pause);
  }

  // Captures the job by reference; the reference stays valid because jobs stay in `jobs` for the
  // runner's life.
  JobOutput::Sink sinkFor(DashboardJob& job) {
    return [this, &job](int which, OutputLine line) { apply(job, which, std::move(line)); };
  }

  // While holdingFor names this job, every event the sink publishes during feed collects in
  // `held`. Those events then go to each client in one send.
  void onData(DashboardJob& job, JobOutput& output, int which, std::string_view piece) {
    holdingFor = &job;
    job.lastActivityAt = timeutil::nowIso();
    output.feed(which, piece, sinkFor(job));
    holdingFor = nullptr;
    send(job, held);
    held.clear();
  }

  // Reads one pipe again and again. Each callback handles its data and queues the next read until
  // an error or the end of the stream. Child and output are kept alive by shared pointer; Impl is
  // captured only weakly.
  void read(DashboardJob* job, std::shared_ptr<JobChild> child, std::shared_ptr<JobOutput> output,
            int which) {
    child->read(which, [weak = weak_from_this(), job, child, output, which](
                           const boost::system::error_code& ec, std::string_view data) {
      auto self = weak.lock();
      // A read cancelled by close, or one arriving after the runner is gone, does nothing more.
      if (!self || ec == asio::error::operation_aborted) return;
      // Data that arrives together with an error or the end is still handled before the stream is
      // closed.
      if (!data.empty()) self->onData(*job, *output, which, data);
      if (!ec) return self->read(job, child, output, which);
      // End of the stream (or a read error, which ends it the same way).
      output->finish(which, self->sinkFor(*job));
      child->open[which] = false;
      child->closeStream(which);
      // Whichever of the exit and the two pipe ends comes last is the one that finishes the job.
      self->finishIfDone(*job, child);
    });
  }

  void watchExit(DashboardJob* job, const std::shared_ptr<JobChild>& child) {
    child->watchExit([weak = weak_from_this(), job, child] {
      if (auto self = weak.lock()) self->finishIfDone(*job, child);
    });
  }

  // Waiting for the exit and both pipes means no output can arrive after the state event. A second
  // call for the same child, or a call for an older child, finds job.child changed and only closes
  // it.
  void finishIfDone(DashboardJob& job, const std::shared_ptr<JobChild>& child) {
    if (!child->exited || child->open[0] || child->open[1]) return;
    child->close();
    if (job.child != child) return;
    finish(job, child->exitCode);
  }

  // Children asked to stop by stopAll and the callbacks waiting for them.
  std::vector<std::function<void()>> whenAllStopped;

  bool stopChild(DashboardJob& job) {
    auto child = job.child;
    // A child that has already exited but still has open pipes is not asked again; false tells the
    // caller nothing was sent.
    if (!child || child->exited) return false;
    child->stop(STOP_KILL_MS);
    return true;
  }

  // finish is what clears job.child, so a child that exited but still has open pipes still counts
  // as running here.
  bool anyChildRunning() const {
    for (const auto& job : jobs)
      if (job->child) return true;
    return false;
  }

  // `done` is queued and checked at once, so with no children running it is posted right away
  // rather than called inside stopAll.
  void stopAll(std::function<void()> done) {
    for (auto& job : jobs) stopChild(*job);
    whenAllStopped.push_back(std::move(done));
    notifyIfAllStopped();
  }

  void notifyIfAllStopped() {
    if (whenAllStopped.empty() || anyChildRunning()) return;
    auto callbacks = std::move(whenAllStopped);
    // The moved-from vector is cleared so that it is surely empty. Posting the callbacks keeps
    // them out of the handler that ended the last child.
    whenAllStopped.clear();
    for (auto& callback : callbacks) asio::post(loop, std::move(callback));
  }

  // A pause record, or usage reporting "available" false, gives Paused. Otherwise exit code 0 or a
  // saved-complete run gives Complete, and anything else gives Failed. For example, exit 1 with a
  // recorded pause is Paused.
  void finish(DashboardJob& job, int exitCode) {
    job.exitCode = exitCode;
    job.child = nullptr;
    const bool unavailable = job.usage.is_object() && job.usage.contains("available") &&
                             job.usage["available"].is_boolean() && !job.usage["available"].get<bool>();
    if (!job.pause.is_null() || unavailable)
      job.status = JobStatus::Paused;
    else
      job.status = exitCode == 0 || savedComplete(job) ? JobStatus::Complete : JobStatus::Failed;
    publish(job, stateEvent(job));
    // Clients are moved out before their streams are ended, so close callbacks that erase from
    // job.clients cannot change the list being looped over.
    auto clients = std::move(job.clients);
    job.clients.clear();
    for (auto& client : clients) {
      client->heartbeat.cancel();
      client->stream->end();
    }
    // The observer sees the job after its state event and its clients' ends; stopAll waiters are
    // checked last.
    if (childEnded) childEnded(job);
    notifyIfAllStopped();
  }

  void startChild(DashboardJob& job, const ChildCommand& command, const std::optional<std::string>& input) {
    // A job runs one child at a time; a second start throws and leaves the job unchanged.
    if (job.child) throw Error("Job " + job.id + " already has a running child");
    job.status = JobStatus::Running;
    job.exitCode.reset();
    // A continued job keeps its first start time.
    if (job.startedAt.empty()) job.startedAt = timeutil::nowIso();
    job.lastActivityAt = timeutil::nowIso();

    process::Options o;
    o.argv.push_back(options.program);
    o.argv.insert(o.argv.end(), command.args.begin(), command.args.end());
    o.cwd = job.context.cwd;
    o.env = command.env;
    // Set after copying command.env, so the command cannot override this entry.
    o.env["TRELVO_UI_CHILD"] = "1";
    o.stdinData = input;
    auto child = std::make_shared<JobChild>(loop);
    try {
      if (options.program.empty()) throw Error("the path of this program is unknown");
      child->start(o);
    } catch (const std::exception& e) {
      publishLine(job, "stderr", std::string("Could not start the Vantle command line: ") + e.what());
      // The failed child is never stored on the job, so finish records exit 1 with no child
      // attached.
      return finish(job, 1);
    }
    job.child = child;
    auto output = std::make_shared<JobOutput>();
    // Both pipes feed the same JobOutput, told apart by the index 0 or 1.
    read(&job, child, output, 0);
    read(&job, child, output, 1);
    watchExit(&job, child);
  }

  // Rearms after each beat. It stops when the timer is cancelled, the runner is gone, the job is
  // no longer live, the client has left the set or its stream is closed.
  void heartbeat(DashboardJob* job, const std::shared_ptr<JobClient>& client) {
    client->heartbeat.expires_after(std::chrono::milliseconds(options.heartbeatMs));
    client->heartbeat.async_wait([weak = weak_from_this(), job, client](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      auto& clients = job->clients;
      if (!job->live() || std::find(clients.begin(), clients.end(), client) == clients.end()) return;
      if (!client->stream->isOpen()) return;
      Json beat = {
          {"kind", "heartbeat"}, {"at", timeutil::nowIso()}, {"lastActivityAt", job->lastActivityAt}};
      client->stream->send(frame(json::dumpCompact(beat)));
      self->heartbeat(job, client);
    });
  }

  void follow(DashboardJob& job, std::shared_ptr<EventClient> stream) {
    std::string replay;
    for (const auto& event : job.lines) replay += frame(event);
    // The whole replay goes out as one send, oldest event first.
    if (!replay.empty()) stream->send(std::move(replay));
    // A job that is not live gets a fresh state event, which is not stored, and then the stream is
    // ended.
    if (!job.live()) {
      stream->send(frame(json::dumpCompact(JobRunner::stateEvent(job))));
      stream->end();
      return;
    }
    auto client = std::make_shared<JobClient>(loop, stream);
    job.clients.push_back(client);
    DashboardJob* jobPtr = &job;
    std::weak_ptr<JobClient> weakClient = client;
    // The client owns the stream, so the stream's stored callback holds the client weakly; a
    // strong capture would keep both alive.
    stream->onClose([weak = weak_from_this(), jobPtr, weakClient] {
      auto self = weak.lock();
      auto client = weakClient.lock();
      if (!self || !client) return;
      client->heartbeat.cancel();
      auto& clients = jobPtr->clients;
      clients.erase(std::remove(clients.begin(), clients.end(), client), clients.end());
    });
    if (!stream->isOpen()) {  // gone while the replay was sent
      client->heartbeat.cancel();
      auto& clients = job.clients;
      clients.erase(std::remove(clients.begin(), clients.end(), client), clients.end());
      return;
    }
    heartbeat(jobPtr, client);
  }
};

// For example, a running job asked to continue gives "Run is running, not paused."
std::string statusRefusal(const DashboardJob& job, JobStatus wanted) {
  return std::string("Run is ") + statusName(job.status) + ", not " + statusName(wanted) + ".";
}

const char* statusName(JobStatus status) {
  switch (status) {
    case JobStatus::Starting:
      return "starting";
    case JobStatus::Running:
      return "running";
    case JobStatus::Paused:
      return "paused";
    case JobStatus::Complete:
      return "complete";
    case JobStatus::Failed:
      return "failed";
  }
  // Reached only for a value outside the enum.
  return "failed";
}

void to_json(Json& out, JobStatus status) {
  out = statusName(status);
}

bool operator==(JobStatus status, std::string_view name) {
  return name == statusName(status);
}

std::ostream& operator<<(std::ostream& out, JobStatus status) {
  return out << statusName(status);
}

JobRunner::JobRunner(asio::io_context& loop, JobRunnerOptions options)
    : impl_(std::make_shared<Impl>(loop, std::move(options))) {}

JobRunner::~JobRunner() = default;

// The job opens with a "system" line, so its first follower sees the folder it runs in.
DashboardJob& JobRunner::makeJob(std::optional<std::string> runId, JobContext context) {
  auto job = std::make_unique<DashboardJob>();
  job->id = uuidV4();
  job->jobRunId = std::move(runId);
  job->status = JobStatus::Starting;
  job->startedAt = job->lastActivityAt = timeutil::nowIso();
  job->context = std::move(context);
  DashboardJob& ref = impl_->add(std::move(job));
  impl_->publishLine(ref, "system", "Objective approved → " + ref.context.cwd);
  return ref;
}

// A run still marked RUNNING was interrupted, so a new interrupted_run pause is built that keeps
// only the saved pause's handoff. Otherwise the saved pause is used as it is, or a generic
// saved_pause is built when there is none.
Json restoredPause(const records::RunState& state) {
  const records::PausePosition position = records::pausePosition(state);
  const Json saved = records::savedPause(state);
  if (records::status(state) == records::RunStatus::RUNNING) {
    return {{"reason", "interrupted_run"},
            {"stage", position.stage},
            {"executionStep", position.executionStep},
            {"resetAt", nullptr},
            {"message",
             "Recovered an interrupted Vantle run from a previous local process. Continue only when no other "
             "Vantle executor is still active."},
            {"usage", records::latestUsage(state)},
            {"handoff", firstPresent(saved, {"handoff"})}};
  }
  if (!saved.is_null()) return saved;
  return {{"reason", "saved_pause"},
          {"stage", position.stage},
          {"executionStep", position.executionStep},
          {"resetAt", nullptr},
          {"message", "Recovered a saved Vantle pause from disk."},
          {"usage", records::latestUsage(state)},
          {"handoff", nullptr}};
}

// A job already made for the same run id and folder is returned, so restoring a run again makes no
// duplicate.
DashboardJob& JobRunner::attachSavedRun(const std::string& cwd, const records::RunState& state) {
  const std::string runId = records::runId(state);
  for (auto& job : impl_->jobs)
    if (job->jobRunId == runId && job->context.cwd == cwd) return *job;
  auto job = std::make_unique<DashboardJob>();
  job->id = uuidV4();
  job->jobRunId = runId;
  job->status = JobStatus::Paused;
  const std::string now = timeutil::nowIso();
  // The start time prefers createdAt, then updatedAt, then now; last activity uses the same fields
  // in the other order.
  job->startedAt =
      json::optString(state, "createdAt").value_or(json::optString(state, "updatedAt").value_or(now));
  job->lastActivityAt =
      json::optString(state, "updatedAt").value_or(json::optString(state, "createdAt").value_or(now));
  job->context = restoredJobContext(cwd, state);
  job->pause = restoredPause(state);
  // Usage comes from the pause when it carries any, else from the state's latest usage.
  job->usage = firstPresent(job->pause, {"usage"});
  if (job->usage.is_null()) job->usage = records::latestUsage(state);
  DashboardJob& ref = impl_->add(std::move(job));
  impl_->publishLine(ref, "system", "Saved Vantle job restored → " + runId);
  return ref;
}

DashboardJob* JobRunner::find(const std::string& id) {
  auto it = impl_->byId.find(id);
  return it == impl_->byId.end() ? nullptr : it->second;
}

size_t JobRunner::liveCount() const {
  size_t count = 0;
  // Starting and Running jobs are counted; paused, complete and failed jobs are not.
  for (const auto& job : impl_->jobs) count += job->live() ? 1 : 0;
  return count;
}

void JobRunner::startChild(DashboardJob& job, const ChildCommand& command,
                           const std::optional<std::string>& input) {
  impl_->startChild(job, command, input);
}

bool JobRunner::stopChild(DashboardJob& job) {
  return impl_->stopChild(job);
}

void JobRunner::stopAll(std::function<void()> done) {
  impl_->stopAll(std::move(done));
}

void JobRunner::publishLine(DashboardJob& job, const std::string& stream, const std::string& line) {
  impl_->publishLine(job, stream, line);
}

void JobRunner::onChildEnd(std::function<void(DashboardJob&)> observer) {
  impl_->childEnded = std::move(observer);
}

void JobRunner::follow(DashboardJob& job, std::shared_ptr<EventClient> client) {
  impl_->follow(job, std::move(client));
}

Json JobRunner::stateEvent(const DashboardJob& job) {
  return {{"kind", "state"},
          {"at", timeutil::nowIso()},
          {"status", job.status},
          {"exitCode", job.exitCode ? Json(*job.exitCode) : Json(nullptr)},
          {"pause", job.pause},
          {"usage", job.usage},
          {"jobRunId", json::optional(job.jobRunId)}};
}

Json JobRunner::snapshot(const DashboardJob& job) const {
  Json lines = Json::array();
  // Each stored event is parsed back, so "lines" holds objects rather than strings.
  for (const auto& event : job.lines) lines.push_back(json::parse(event));
  Json context = job.context;
  return {{"id", job.id},
          {"jobRunId", json::optional(job.jobRunId)},
          {"status", job.status},
          {"exitCode", job.exitCode ? Json(*job.exitCode) : Json(nullptr)},
          {"startedAt", job.startedAt},
          {"lastActivityAt", job.lastActivityAt},
          {"lines", std::move(lines)},
          {"context", std::move(context)},
          {"pause", job.pause},
          {"usage", job.usage}};
}

}  // namespace vantle::dashboard
