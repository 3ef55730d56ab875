#include "cli/commands.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/console.h"
#include "base/error.h"
#include "base/exit_cleanup.h"
#include "base/http.h"
#include "base/process.h"
#include "base/time.h"
#include "capacity/reserve.h"
#include "capacity/usage.h"
#include "catalog/catalog.h"
#include "cli/output.h"
#include "config/config.h"
#include "dashboard/record.h"
#include "dashboard/server.h"
#include "diagnostics/doctor.h"
#include "diagnostics/setup.h"
#include "engine/approval.h"
#include "engine/forecast_job.h"
#include "engine/run.h"
#include "planning/history.h"
#include "records/handoff.h"
#include "records/run_state.h"
#include "routing/router.h"
#include "workspace/objective.h"
#include "workspace/project.h"
#include "workspace/repo.h"

namespace vantle::cli::commands {

namespace {

Json pauseOf(const engine::RunOutcome& outcome) {
  return records::savedPause(outcome.state);
}

Json usageOf(const engine::RunOutcome& outcome) {
  return outcome.usage ? Json(*outcome.usage) : Json(nullptr);
}

// Approve and resume always run in objective mode, with the Git check on.
config::ConfigOverrides jobExtras() {
  config::ConfigOverrides extra;
  extra.objectiveMode = true;
  extra.skipGitRepoCheck = false;
  return extra;
}

// A saved run keeps its provider: approve and resume load that provider's configuration when the
// command line named another one (or none, and the default differs).
engine::EntryOptions jobEntry(const ParsedCommand& p) {
  engine::EntryOptions options;
  options.configForProvider = [&p](const std::string& provider) {
    ParsedCommand saved = p;
    saved.provider = provider;
    return configFor(saved, jobExtras());
  };
  return options;
}

// The exit code of a job command: 0, or 128 + the signal when a stop request paused the run (the
// pause is saved and its marker printed all the same).
int jobExitCode() {
  const int signal = process::stopRequested();
  return signal ? 128 + signal : 0;
}

}  // namespace

// The last stdout line of a paused approve, resume or run.
void printPausedMarker(const ParsedCommand& p, const engine::RunOutcome& outcome) {
  std::cout << pausedMarker(outcome.runId, p.cwd, usageOf(outcome), pauseOf(outcome)) << std::endl;
}

// The end of a resume that still waits for capacity: the notice, the usage block and the marker.
void printWaitingOutcome(const ParsedCommand& p, const engine::RunOutcome& outcome) {
  printWaitingCapacity(std::cout, outcome.usage.value_or(capacity::UsageSnapshot{}));
  Json reserve = outcome.reserve ? Json(*outcome.reserve) : Json(nullptr);
  std::cout << waitingCapacityMarker(outcome.runId, p.cwd, usageOf(outcome), reserve, pauseOf(outcome))
            << std::endl;
}

int setup(const ParsedCommand& p) {
  diagnostics::setupTrelvo(p.provider, "balanced", p.catalogUrl, true);
  return 0;
}

int models(const ParsedCommand& p) {
  catalog::printModels(p.refresh);
  return 0;
}

int init(const ParsedCommand& p) {
  auto result = workspace::initProject(p.cwd);
  printInitReport(std::cout, result.repo.gitHead, result.path);
  return 0;
}

int prepare(const ParsedCommand& p) {
  auto result = workspace::prepareProject(p.cwd);
  printPrepareReport(std::cout, result.prepared, result.cwd, result.repo.gitHead,
                     result.baselineCreated ? std::optional<int64_t>(result.baselineFiles) : std::nullopt,
                     result.path);
  return 0;
}

namespace {

constexpr int64_t STOP_ANSWER_MS = 10000;
constexpr int64_t STOP_WAIT_MS = 15000;

bool isLoopback(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1" || address == "[::1]";
}

http::Response askToStop(const std::string& url, const std::string& secret, bool stopJobs) {
  Json body = {{"secret", secret}, {"stopJobs", stopJobs}};
  return http::post(url + "/api/shutdown", {{"content-type", "application/json"}}, body.dump(),
                    STOP_ANSWER_MS);
}

std::string answerError(const http::Response& r) {
  if (!r.error.empty()) return r.error;
  try {
    Json body = json::parse(r.body);
    if (body.is_object() && body.contains("error") && body.at("error").is_string())
      return body.at("error").get<std::string>();
  } catch (const std::exception&) {
  }
  return "status " + std::to_string(r.status);
}

}  // namespace

int ui(const ParsedCommand& p) {
  dashboard::UiServerOptions options;
  options.cwd = p.cwd;
  options.port = static_cast<int>(p.port);
  options.open = p.open;
  // What killed runs left (agent CLIs whose owner is gone, their temporary folders) goes first.
  process::sweepLeftovers();
  // The record is made first so that the server's stop route and the file share one secret.
  dashboard::DashboardRecord record = dashboard::recordFor(options.host, 0);
  options.stopSecret = record.secret;
  // A granted stop request ends the dashboard exactly as SIGTERM does, through the stop handlers.
  options.onStop = [] { process::requestStop(15); };
  auto server = dashboard::createUiServer(std::move(options));
  record.port = server->port();
  try {
    dashboard::writeDashboardRecord(record);
    files::addExitCleanup([] { dashboard::removeDashboardRecord(process::currentPid()); });
  } catch (const std::exception& e) {
    std::cerr << "Vantle: the dashboard's address was not recorded (" << e.what()
              << "); 'vantle-ai ui --stop' and the desktop launcher will not find it." << std::endl;
  }
  // Ctrl-C, SIGTERM and SIGHUP (a granted stop request included) end the dashboard deliberately:
  // its jobs pause first.
  process::StopCatcher stop([server = server.get()](int) { server->shutdown(); });
  server->run();
  dashboard::removeDashboardRecord(process::currentPid());
  return jobExitCode();
}

int stopUi(const ParsedCommand&) {
  auto record = dashboard::readDashboardRecord();
  if (!record || !process::ownProcessRuns(record->pid) || !isLoopback(record->address))
    throw Error("No running Vantle dashboard of this user was found.");
  const std::string host = record->address.find(':') != std::string::npos && record->address.front() != '['
                               ? "[" + record->address + "]"
                               : record->address;
  const std::string url = "http://" + host + ":" + std::to_string(record->port);
  http::Response r = askToStop(url, record->secret, false);
  if (r.status == 409) {
    std::string question = answerError(r) + " Stopping Vantle stops it the way Ctrl-C does. Stop it? [y/N] ";
    if (!console::stdinIsTerminal())
      throw Error(answerError(r) + " Run 'vantle-ai ui --stop' in a terminal to confirm stopping it.");
    std::cout << question << std::flush;
    std::string reply;
    std::getline(std::cin, reply);
    if (reply != "y" && reply != "Y" && reply != "yes") {
      std::cout << "Vantle UI · " << url << " left running." << std::endl;
      return 0;
    }
    r = askToStop(url, record->secret, true);
  }
  if (r.status != 200) throw Error("The dashboard at " + url + " did not stop: " + answerError(r));
  const int64_t deadline = timeutil::nowMillis() + STOP_WAIT_MS;
  while (process::ownProcessRuns(record->pid)) {
    if (timeutil::nowMillis() > deadline) throw Error("The dashboard at " + url + " is still running.");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::cout << "Vantle UI · " << url << " stopped." << std::endl;
  return 0;
}

void refreshCatalogIfDue(const ParsedCommand& p, bool force) {
  catalog::RefreshOptions options;
  options.force = force;
  options.url = p.catalogUrl;
  catalog::maybeRefreshCatalog(options);
}

int usage(const ParsedCommand& p) {
  printUsage(std::cout, capacity::readProviderUsage(configFor(p)));
  return 0;
}

int handoff(const ParsedCommand& p) {
  std::optional<records::RunState> state;
  if (p.runId) state = records::loadRunState(p.cwd, *p.runId);
  if (!state) state = records::latestPausedRun(p.cwd);
  if (!state) {
    auto states = records::listRunStates(p.cwd);
    if (!states.empty()) state = states.front();
  }
  if (!state) throw Error("No Vantle run state found in this workspace.");

  records::HandoffOptions options;
  const auto pause = records::pause(*state);
  options.reason = pause && !pause->reason.empty() ? pause->reason : "manual_handoff";
  if (const Json usage = records::latestUsage(*state); usage.is_object())
    options.usage = usage.get<capacity::UsageSnapshot>();
  records::HandoffRecord record = records::writeHandoff(p.cwd, *state, options);
  printHandoffReport(std::cout, record.projectPath, record.path, record.prompt);
  return 0;
}

int forecast(const ParsedCommand& p) {
  auto context = workspace::prepareObjectiveContext(
      p.task, p.cwdExplicit ? std::optional<std::string>(p.cwd) : std::nullopt);
  printIntake(std::cout, context.label, context.managed, context.cwd);
  config::ConfigOverrides extra;
  extra.objectiveMode = true;
  extra.objectiveKind = context.kind;
  extra.workspaceKind = context.workspaceKind;
  extra.skipGitRepoCheck = false;
  config::Config config = configFor(p, extra);
  engine::ForecastOptions options;
  options.objectiveKind = context.kind;
  options.workspaceKind = context.workspaceKind;
  printForecast(std::cout, engine::forecastJob(p.task, context.cwd, config, options));
  return 0;
}

// Approve, resume and run take Ctrl-C, SIGTERM and SIGHUP as a stop request: the agent CLI and what
// it started are ended, and the run pauses with reason `user_stop` (engine/control.h).
int approve(const ParsedCommand& p) {
  process::StopCatcher stop;
  engine::RunOutcome outcome =
      engine::executeForecastRun(p.cwd, *p.runId, configFor(p, jobExtras()), jobEntry(p));
  if (outcome.paused()) printPausedMarker(p, outcome);
  return jobExitCode();
}

int resume(const ParsedCommand& p) {
  const config::Config config = configFor(p, jobExtras());
  const engine::EntryOptions entry = jobEntry(p);
  engine::RunOutcome outcome = [&] {
    process::StopCatcher stop;  // a stop signal pauses the run cleanly
    return engine::resumeTrelvo(p.cwd, p.runId, config, entry);
  }();
  if (outcome.kind == engine::RunOutcome::Kind::WaitingCapacity) {
    printWaitingOutcome(p, outcome);
    // The wait writes nothing, so a stop signal while it waits ends the command at once.
    if (p.wait) outcome = waitForCapacity(p, std::move(outcome), config, entry);
  }
  if (outcome.paused()) printPausedMarker(p, outcome);
  return jobExitCode();
}

int doctor(const ParsedCommand& p, const config::Config& legacy) {
  bool ok = diagnostics::doctor(legacy);
  if (ok && p.probe) ok = diagnostics::probeModels(legacy, p.cwd);
  return ok ? 0 : 1;
}

int history(const ParsedCommand& p, const config::Config&) {
  planning::printHistory(std::cout, p.cwd, p.limit);
  return 0;
}

int plan(const ParsedCommand& p, const config::Config& legacy) {
  workspace::RepoSummary repo =
      p.cwdExplicit ? workspace::inspectRepo(p.cwd) : workspace::previewObjective(p.task, std::nullopt).repo;
  Json record = Json::object();
  record["mode"] = legacy.mode;
  record["provider"] = legacy.provider;
  record["repo"] = repo;
  record["route"] = routing::routeTask(p.task, repo, legacy);
  std::cout << json::dumpPretty(record) << "\n";
  return 0;
}

int run(const ParsedCommand& p, const config::Config& legacy) {
  process::StopCatcher stop;
  engine::RunOutcome outcome = engine::runTrelvo(p.task, p.cwd, legacy);
  if (outcome.paused()) printPausedMarker(p, outcome);
  return jobExitCode();
}

}  // namespace vantle::cli::commands
