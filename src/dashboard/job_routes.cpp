// The job routes: approving a forecast, resuming or continuing a saved run, the capacity check and
// hand-off of a paused job, the event stream and snapshot of a job, and the two compatibility run
// routes. Every job runs as a child of this program (jobs.h). A refused request changes nothing;
// waits (usage reads, objective intake, hand-off writing) run off the loop.
#include "dashboard/job_routes.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cmath>

#include "base/error.h"
#include "base/process.h"
#include "base/text.h"
#include "capacity/reserve.h"
#include "capacity/wait.h"
#include "config/config.h"
#include "dashboard/auto_continue.h"
#include "dashboard/jobs.h"
#include "dashboard/request.h"
#include "records/handoff.h"
#include "records/run_state.h"
#include "workspace/objective.h"
#include "workspace/repo.h"

namespace vantle::dashboard {

namespace {

// Bundles the state every route handler shares: the server context, the job runner that owns the
// jobs, and the auto-continue scheduler. The scheduler is built from a reference to the runner, so
// runner must stay declared before autoContinue.
struct Routes {
  Routes(ServerContext& server, boost::asio::io_context& loop, JobRunnerOptions options,
         AutoContinueHooks hooks)
      : server(server), runner(loop, std::move(options)), autoContinue(loop, runner, std::move(hooks)) {}
  ServerContext& server;
  JobRunner runner;
  AutoContinue autoContinue;
};

using Reply = std::shared_ptr<Exchange>;

// Looks up the job named by the {id} path parameter. A missing parameter and an unknown id both
// answer 404, so handlers can use the returned reference without checks.
DashboardJob& jobOf(Routes& routes, const Request& request) {
  auto id = request.params.find("id");
  DashboardJob* job = id == request.params.end() ? nullptr : routes.runner.find(id->second);
  if (!job) throw HttpError(404, "Run not found");
  return *job;
}

// A state with no saved provider falls back to the given default, "codex" unless the caller passes
// another.
std::string savedProvider(const records::RunState& state, const std::string& fallback = "codex") {
  std::string saved = records::provider(state);
  return saved.empty() ? fallback : saved;
}

// Copies a member's value out, or null when it is absent, so callers can test is_array or is_null
// on the result.
Json member(const Json& record, const char* key) {
  const Json* value = json::member(record, key);
  return value != nullptr ? *value : Json(nullptr);
}

// Builds the reply body of a newly started job: its id, its run id when known (else null), and its
// context.
Json started(const DashboardJob& job) {
  return {{"id", job.id}, {"jobRunId", json::optional(job.jobRunId)}, {"context", Json(job.context)}};
}

// Reads usage through readCapacityThen. A failed read is rethrown inside guarded, the same wrapper
// that runs done, so both failures and refusals thrown by done go through the exchange.
void readCapacity(Routes& routes, const std::string& provider, const Reply& exchange,
                  std::function<void(const CapacityReading&)> done) {
  readCapacityThen(
      routes.server, provider,
      [exchange, done = std::move(done)](std::exception_ptr error, const CapacityReading& reading) {
        guarded(exchange, [&] {
          if (error) std::rethrow_exception(error);
          done(reading);
        });
      });
}

// The resumable-run record of a saved run and the job attached to it.
// True when another live process (not a job of this dashboard) holds the run's lock: a resume
// would be refused, so none is offered.
bool drivenElsewhere(const records::RunState& state, const DashboardJob& job) {
  // A live job of this dashboard holds the lock itself, so only a lock with no live job behind it
  // counts as driven elsewhere.
  return !job.live() && records::isRunLocked(job.context.cwd, records::runId(state));
}

// Builds the record the page shows for a resumable run, preferring the job's live pause and usage
// over the saved ones.
Json resumableRecord(const records::RunState& state, const DashboardJob& job) {
  Json nextStep = nullptr;
  if (const auto stage = records::nextStep(state)) {
    auto text = [&](const char* key) { return json::optional(json::optString(*stage, key)); };
    Json name = text("name");
    Json product = text("productStageName");
    // productStageName falls back to the stage name when it is missing, so a named stage always
    // has a product label.
    nextStep = {
        {"name", name}, {"productStageName", product.is_null() ? name : product}, {"action", text("action")}};
  }
  const Json completed = member(state, "completedProductStages");
  const std::string task = records::task(state);
  Json updatedAt = json::optional(json::optString(state, "updatedAt"));
  // A state that was never updated reports its creation time instead; with neither time it is
  // null.
  if (updatedAt.is_null()) updatedAt = json::optional(json::optString(state, "createdAt"));
  // Both ids are reported: runId is the saved run's and uiRunId the dashboard job's. A blank task
  // shows a generic title.
  return {{"runId", records::runId(state)},
          {"uiRunId", job.id},
          {"status", records::status(state)},
          {"uiStatus", job.status},
          {"task", task.empty() ? "Existing Vantle job" : task},
          {"phase", json::optional(records::phase(state))},
          {"nextIndex", records::nextIndex(state)},
          {"totalSteps", records::executionStages(state).size()},
          {"completedProductStages", completed.is_array() ? completed : Json::array()},
          {"nextStep", nextStep},
          {"provider", savedProvider(state)},
          {"pause", !job.pause.is_null() ? job.pause : records::savedPause(state)},
          {"usage", job.usage},
          {"updatedAt", updatedAt},
          {"drivenElsewhere", drivenElsewhere(state, job)}};
}

// Builds the command line of a resume child; the empty second member adds no environment.
ChildCommand resumeCommand(const std::string& folder, const std::string& runId,
                           const records::RunState& state) {
  return {{"resume", "--cwd", folder, "--run-id", runId, "--provider", savedProvider(state)}, {}};
}

// The continue route's start of the preserved job, also used by the automatic continue: the same
// job, the same system line, the same `resume` child.
void startContinuation(JobRunner& runner, DashboardJob& job, const records::RunState& state) {
  // Clears the pause first, so the job no longer reports the pause that this continuation ends.
  job.pause = nullptr;
  runner.publishLine(job, "system", "Capacity available → continuing the preserved job.");
  // A job without a run id passes an empty --run-id.
  runner.startChild(job, resumeCommand(job.context.cwd, job.jobRunId.value_or(""), state));
}

// ---- the routes ----

void resumable(Routes& routes, const Request& request, const Reply& exchange) {
  // Without a usable folder, or with no resumable run in it, the answer is {"run": null}.
  auto folder = optionalFolder(queryValue(request, "cwd"), routes.server.cwd);
  if (folder) {
    // Only the first resumable state found is reported. Attaching it also restores its
    // auto-continue choice before the record is built.
    for (const auto& state : records::listRunStates(*folder)) {
      if (!records::isResumable(state)) continue;
      DashboardJob& job = routes.runner.attachSavedRun(*folder, state);
      routes.autoContinue.restore(job, state);
      return exchange->reply(jsonResponse(200, {{"run", resumableRecord(state, job)}}));
    }
  }
  exchange->reply(jsonResponse(200, {{"run", nullptr}}));
}

void resume(Routes& routes, const Request& request, const Reply& exchange) {
  const Json body = readJsonBody(request);
  const std::string folder = requiredFolder(textMember(body, "cwd"), routes.server.cwd);
  // A missing runId reaches loadRunState as an empty string.
  const std::string runId = textMember(body, "runId").value_or("");
  const auto state = records::loadRunState(folder, runId);
  // Both checks come before any job is made, so a refused resume leaves the runner unchanged.
  if (!records::isResumable(state))
    throw HttpError(409, "Run is " + records::status(state) + ", not resumable.");
  // A locked run is being driven by another process, so starting a second child on it is refused
  // here.
  if (records::isRunLocked(folder, runId))
    throw HttpError(
        409, "Run " + runId + " is being driven by another Vantle process; let it finish or stop it first.");
  DashboardJob& job = routes.runner.makeJob(runId, restoredJobContext(folder, state));
  routes.runner.publishLine(job, "system", "Continuing saved Vantle job → " + runId);
  routes.runner.startChild(job, resumeCommand(folder, runId, state));
  exchange->reply(jsonResponse(202, started(job)));
}

void approve(Routes& routes, const Request& request, const Reply& exchange) {
  const Json body = readJsonBody(request);
  const std::string folder = requiredFolder(textMember(body, "cwd"), routes.server.cwd);
  const std::string runId = textMember(body, "runId").value_or("");
  // An empty runId is refused outright here, unlike resume, which passes it on.
  if (runId.empty()) throw HttpError(400, "runId is required");
  const auto state = records::loadRunState(folder, runId);
  const std::string status = records::status(state);
  if (status != records::RunStatus::AWAITING_APPROVAL)
    throw HttpError(409, "Forecast is " + status + ", not awaiting approval.");
  const std::string bodyProvider = textMember(body, "provider").value_or("");
  // The run's saved provider wins. The body's provider fills in only when none was saved, and
  // "codex" is used when neither is given.
  const std::string provider = savedProvider(state, bodyProvider.empty() ? "codex" : bodyProvider);
  DashboardJob& job = routes.runner.makeJob(runId, restoredJobContext(folder, state));
  routes.runner.startChild(job,
                           {{"approve", "--cwd", folder, "--run-id", runId, "--provider", provider}, {}});
  exchange->reply(jsonResponse(202, started(job)));
}

void continueJob(Routes& routes, const Request& request, const Reply& exchange) {
  DashboardJob& job = jobOf(routes, request);
  // Only a paused job can continue, and the refusal names the status it expected.
  if (job.status != JobStatus::Paused) throw HttpError(409, statusRefusal(job, JobStatus::Paused));
  const std::string folder = job.context.cwd;
  const std::string runId = job.jobRunId.value_or("");
  const auto state = records::loadRunState(folder, runId);
  // Only the id goes into the callback, which looks the job up again rather than holding the
  // reference across the capacity read.
  const std::string id = job.id;
  readCapacity(routes, savedProvider(state), exchange, [&routes, id, state, exchange](auto& reading) {
    DashboardJob& job = *routes.runner.find(id);
    // Records the fresh usage on the job even if the continue is then refused.
    job.usage = reading.usage;
    // Another request may have continued the job while usage was read.
    if (job.status != JobStatus::Paused) throw HttpError(409, statusRefusal(job, JobStatus::Paused));
    const Json usage = reading.usage;
    const Json reserve = reading.reserve;
    const auto pause = records::pause(state);
    const std::string reason = pause ? pause->reason : std::string();
    // Only a pause caused by the usage limit or the hand-off reserve is held back by the reading.
    // A pause for any other reason continues whatever the reserve says.
    if ((reason == "usage_limit" || reason == "handoff_reserve") && reading.reserve.shouldPause)
      throw capacityRefusal(reading, CONTINUE_REFUSAL);
    // Disarms the scheduler before starting, so it cannot start a second continuation of the same
    // job.
    routes.autoContinue.disarm(job);
    startContinuation(routes.runner, job, state);
    exchange->reply(jsonResponse(202, {{"id", job.id},
                                       {"jobRunId", json::optional(job.jobRunId)},
                                       {"status", job.status},
                                       {"usage", usage},
                                       {"reserve", reserve}}));
  });
}

void capacityCheck(Routes& routes, const Request& request, const Reply& exchange) {
  DashboardJob& job = jobOf(routes, request);
  // A job with no saved run id reads the default provider's capacity.
  std::string provider = "codex";
  if (job.jobRunId) provider = savedProvider(records::loadRunState(job.context.cwd, *job.jobRunId));
  const std::string id = job.id;
  readCapacity(routes, provider, exchange, [&routes, id, exchange](auto& reading) {
    DashboardJob& job = *routes.runner.find(id);
    job.usage = reading.usage;
    const bool paused = job.status == JobStatus::Paused;
    // Sets ready only when the job is paused and the reserve would not pause it again.
    exchange->reply(jsonResponse(200, {{"usage", job.usage},
                                       {"reserve", Json(reading.reserve)},
                                       {"paused", paused},
                                       {"ready", paused && !reading.reserve.shouldPause},
                                       {"autoContinue", routes.autoContinue.view(job)}}));
  });
}

void handoff(Routes& routes, const Request& request, const Reply& exchange) {
  DashboardJob& job = jobOf(routes, request);
  // A hand-off needs the saved run, and a job without a run id has none.
  if (!job.jobRunId) throw HttpError(404, "Saved Vantle run state not found");
  const std::string folder = job.context.cwd;
  const auto state = records::loadRunState(folder, *job.jobRunId);
  const Json saved = records::savedPause(state);
  const auto pause = records::pause(state);
  records::HandoffOptions options;
  // The saved pause's reason carries over; without one, the hand-off is recorded as
  // manual_handoff.
  options.reason = pause && !pause->reason.empty() ? pause->reason : "manual_handoff";
  // The job's latest reading wins over the usage saved in the state.
  const Json usage = !job.usage.is_null() ? job.usage : records::latestUsage(state);
  if (usage.is_object()) {
    try {
      options.usage = usage.get<capacity::UsageSnapshot>();
    } catch (const std::exception&) {
      // A usage record this version cannot read: the document says the usage is unavailable.
    }
  }
  // The record is shared so that the off-loop writer and the on-loop reply see the same record.
  auto record = std::make_shared<records::HandoffRecord>();
  const std::string id = job.id;
  // Writing the hand-off and taking the workspace checkpoint run off the loop. The second callback
  // runs afterwards and updates the job.
  offLoopThen(
      routes.server, exchange,
      [record, folder, state, options] {
        *record = records::writeHandoff(folder, state, workspace::handoffCheckpoint(folder), options);
      },
      [&routes, id, record, saved, exchange] {
        DashboardJob& job = *routes.runner.find(id);
        // Attaches the hand-off to the job's live pause, else to the saved pause, else to a new
        // object.
        Json pause = !job.pause.is_null() ? job.pause : saved.is_object() ? saved : Json::object();
        pause["handoff"] = *record;
        job.pause = std::move(pause);
        exchange->reply(jsonResponse(200, {{"handoff", Json(*record)}}));
      });
}

// POST /api/run/{id}/auto-continue {"enabled": true|false, "maxWindows": 1..20 (default 3)}
void setAutoContinue(Routes& routes, const Request& request, const Reply& exchange) {
  DashboardJob& job = jobOf(routes, request);
  const Json body = readJsonBody(request);
  const Json* enabled = json::member(body, "enabled");
  if (!enabled || !enabled->is_boolean()) throw HttpError(400, "enabled must be true or false");
  const Json* windows = json::member(body, "maxWindows");
  double maxWindows = capacity::DEFAULT_WAIT_WINDOWS;
  if (windows && !windows->is_null()) {
    // A maxWindows that is not a number becomes 0, which fails the range check below.
    maxWindows = windows->is_number() ? windows->get<double>() : 0;
    // Refuses values outside the window range as well as fractions, e.g. 2.5 fails because
    // floor(2.5) is 2.
    if (!(maxWindows >= capacity::MIN_WAIT_WINDOWS && maxWindows <= capacity::MAX_WAIT_WINDOWS) ||
        maxWindows != std::floor(maxWindows))
      throw HttpError(400, "maxWindows must be a whole number from 1 to 20");
  }
  // By here the value is whole and in range, so the int cast loses nothing.
  Json choice = routes.autoContinue.set(job, enabled->get<bool>(), static_cast<int>(maxWindows));
  exchange->reply(jsonResponse(200, {{"autoContinue", choice}}));
}

void events(Routes& routes, const Request& request, const Reply& exchange) {
  DashboardJob& job = jobOf(routes, request);
  // Hands the exchange's event stream to the runner, which publishes the job's events on it.
  routes.runner.follow(job, exchange->startEventStream());
}

void snapshot(Routes& routes, const Request& request, const Reply& exchange) {
  exchange->reply(jsonResponse(200, routes.runner.snapshot(jobOf(routes, request))));
}

// POST /api/objective/run (objective intake picks the folder) and POST /api/run (an existing project).
void compatibilityRun(Routes& routes, const Request& request, const Reply& exchange, bool objective) {
  const Json body = readJsonBody(request);
  const std::string task = objectiveOf(body);
  const auto cwd = textMember(body, "cwd");
  const auto folder = optionalFolder(cwd, routes.server.cwd);
  std::string provider = textMember(body, "provider").value_or("");
  // An absent or empty provider means "codex".
  if (provider.empty()) provider = "codex";
  // Shared by both routes: it makes a job with no run id yet, starts a run child in the chosen
  // folder, and answers 202 with the job's id and context.
  auto launch = [&routes, task, provider, exchange](const JobContext& context,
                                                    std::map<std::string, std::string> env) {
    DashboardJob& job = routes.runner.makeJob(std::nullopt, context);
    ChildCommand command{{"run", "--cwd", context.cwd, "--provider", provider}, std::move(env)};
    std::optional<std::string> input;
    // Where the system caps the whole command line (Windows), every objective goes through stdin.
    if (process::argumentLimit() != 0 && task.size() <= MAX_OBJECTIVE_ARGUMENT_BYTES) {
      // "--" ends the options: an objective that reads like an option stays the objective.
      command.args.push_back("--");
      command.args.push_back(task);
    } else {
      // Longer than one argument may be: the child reads it from its standard input.
      command.args.push_back("--task-stdin");
      input = task;
    }
    routes.runner.startChild(job, command, input);
    exchange->reply(jsonResponse(202, {{"id", job.id}, {"context", Json(job.context)}}));
  };
  // A project run takes the given folder, or one derived from the server's, and needs no intake.
  if (!objective) {
    JobContext context;
    // Without a usable given folder, requiredFolder decides from the server's folder alone.
    context.cwd = folder ? *folder : requiredFolder(std::nullopt, routes.server.cwd);
    return launch(context, {});
  }
  // Intake runs off the loop, and its result is shared into the launch that runs on the loop
  // afterwards.
  auto intake = std::make_shared<workspace::ObjectiveContext>();
  offLoopThen(
      routes.server, exchange,
      [intake, task, folder] { *intake = workspace::prepareObjectiveContext(task, folder); },
      [intake, launch] {
        JobContext context = jobContextFrom(*intake);
        // The environment tells the child that it runs in objective mode, and which objective and
        // workspace kinds intake chose.
        launch(context, {{"VANTLE_OBJECTIVE_MODE", "1"},
                         {"VANTLE_OBJECTIVE_KIND", context.kind},
                         {"VANTLE_WORKSPACE_KIND", context.workspaceKind}});
      });
}

void objectiveRun(Routes& routes, const Request& request, const Reply& exchange) {
  compatibilityRun(routes, request, exchange, true);
}

void projectRun(Routes& routes, const Request& request, const Reply& exchange) {
  compatibilityRun(routes, request, exchange, false);
}

// POST /api/run/{id}/stop: the child is asked to stop as Ctrl-C asks the command line; the job's
// "state" event then reports the pause (`user_stop`) once the child has saved it.
void stopJob(Routes& routes, const Request& request, const Reply& exchange) {
  // Refused when the job is not live or when stopChild declines; in either case nothing is
  // published.
  DashboardJob& job = jobOf(routes, request);
  if (!job.live() || !routes.runner.stopChild(job))
    throw HttpError(409, statusRefusal(job, JobStatus::Running));
  routes.runner.publishLine(job, "system", "Stop requested → pausing the job safely.");
  exchange->reply(jsonResponse(202, {{"id", job.id},
                                     {"jobRunId", json::optional(job.jobRunId)},
                                     {"status", job.status},
                                     {"stopping", true}}));
}

}  // namespace

// Builds the shared Routes, connects the scheduler, the runner and the server context to it, and
// registers every job route.
void addJobRoutes(Router& router, ServerContext& context, boost::asio::io_context& loop,
                  const std::string& jobProgram) {
  JobRunnerOptions options;
  options.program = jobProgram;
  // The scheduler reaches the routes through a weak pointer set once they exist.
  auto self = std::make_shared<std::weak_ptr<Routes>>();
  AutoContinueHooks hooks;
  hooks.readCapacity = [&context](const std::string& provider,
                                  std::function<void(std::exception_ptr, const CapacityReading&)> done) {
    readCapacityThen(context, provider, std::move(done));
  };
  // Does nothing once the routes are gone. The weak pointer is filled only after Routes is built,
  // so a call before then is ignored.
  hooks.continueJob = [self](DashboardJob& job, const records::RunState& state) {
    if (auto routes = self->lock()) startContinuation(routes->runner, job, state);
  };
  auto routes = std::make_shared<Routes>(context, loop, std::move(options), std::move(hooks));
  *self = routes;
  // Each child end is passed to the scheduler. The weak pointer keeps the runner's callback from
  // holding the routes alive.
  routes->runner.onChildEnd([weak = std::weak_ptr<Routes>(routes)](DashboardJob& job) {
    if (auto r = weak.lock()) r->autoContinue.finished(job);
  });
  // Restores saved auto-continue choices only after the hooks and the end callback are wired.
  routes->autoContinue.restoreIndexed();
  std::weak_ptr<Routes> weakRoutes = routes;
  // Server shutdown asks every job to stop. Once the routes are gone, done is still posted to the
  // loop rather than dropped.
  context.stopJobs = [weakRoutes, &loop](std::function<void()> done) {
    auto routes = weakRoutes.lock();
    if (!routes) return boost::asio::post(loop, std::move(done));
    routes->runner.stopAll(std::move(done));
  };
  // Reports 0 live jobs once the routes are gone.
  context.liveJobs = [weak = std::weak_ptr<Routes>(routes)] {
    auto routes = weak.lock();
    return routes ? routes->runner.liveCount() : size_t{0};
  };
  addRouteTable<Routes>(router, routes,
                        {
                            {"GET", "/api/project/resumable", resumable},
                            {"POST", "/api/project/resume", resume},
                            {"POST", "/api/objective/approve", approve},
                            {"POST", "/api/objective/run", objectiveRun},
                            {"POST", "/api/run", projectRun},
                            {"POST", "/api/run/{id}/continue", continueJob},
                            {"POST", "/api/run/{id}/stop", stopJob},
                            {"GET", "/api/run/{id}/capacity", capacityCheck},
                            {"POST", "/api/run/{id}/auto-continue", setAutoContinue},
                            {"POST", "/api/run/{id}/handoff", handoff},
                            {"GET", "/api/run/{id}/events", events},
                            {"GET", "/api/run/{id}", snapshot},
                        });
}

// This overload passes an empty program to JobRunnerOptions.
void addJobRoutes(Router& router, ServerContext& context, boost::asio::io_context& loop) {
  addJobRoutes(router, context, loop, "");
}

}  // namespace vantle::dashboard
