#include "engine/run.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/prompts.h"
#include "agent/protocol.h"
#include "agent/provider.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "engine/completion.h"
#include "engine/control.h"
#include "engine/scout.h"
#include "engine/step_loop.h"
#include "engine/step_loop_rules.h"
#include "engine/substitution.h"
#include "planning/pricing.h"
#include "records/records_dir.h"
#include "workspace/repo.h"

namespace vantle::engine {

namespace {

std::optional<Json> savedObject(const records::RunState& state, const char* key) {
  const Json* value = json::member(state, key);
  if (!value || !value->is_object()) return std::nullopt;
  return *value;
}

std::optional<routing::RouteDecision> savedDecision(const records::RunState& state, const char* key) {
  auto value = savedObject(state, key);
  if (!value) return std::nullopt;
  return value->get<routing::RouteDecision>();
}

// How many steps at the head of the plan the saved results record as completed (one result per
// step, in order). A next index below it, damaged (-7, "three") or stale, would run a completed step
// again: the results prevail.
int64_t completedStepCount(const RunContext& ctx) {
  if (!ctx.executionStages) return 0;
  const auto& steps = *ctx.executionStages;
  size_t done = 0;
  while (done < steps.size() && done < ctx.persistedResults.size() &&
         ctx.persistedResults[done].stage == steps[done].name &&
         ctx.persistedResults[done].status == "completed")
    ++done;
  return static_cast<int64_t>(done);
}

// What the scout of a fresh run is told.
ScoutBrief scoutBrief(const RunContext& ctx) {
  return {.cwd = ctx.cwd,
          .task = ctx.task,
          .scoutTask = ctx.scoutTask,
          .repo = ctx.repo,
          .plan = ctx.explicitPlan,
          .objectiveMode = ctx.config.objectiveMode,
          .objectiveKind = ctx.config.objectiveKind,
          .workspaceKind = ctx.config.workspaceKind};
}

// Set-up steps 1 to 7: the context of this invocation, before the fresh or saved-plan path.
RunContext setUp(const std::string& task, const std::string& cwd, const config::Config& config,
                 const RunOptions& options) {
  RunContext ctx;
  ctx.task = task;
  ctx.cwd = cwd;
  ctx.config = config;
  ctx.usageReader = options.usageReader ? options.usageReader : defaultUsageReader();
  ctx.repo = workspace::inspectRepo(cwd);

  std::optional<planning::PlanRecovery> recovery;
  if (options.planState) {
    recovery = planning::reconcilePersistedExplicitPlan(*options.planState, ctx.repo);
    ctx.planState = recovery->changed ? recovery->state : *options.planState;
  }
  const auto& saved = ctx.planState;

  if (saved) {
    if (auto plan = savedObject(*saved, "explicitPlan"))
      ctx.explicitPlan = plan->get<planning::ExplicitStagePlan>();
  }
  if (!ctx.explicitPlan) ctx.explicitPlan = planning::extractExplicitStagePlan(task, ctx.repo);
  ctx.scoutTask = planning::buildScoutTask(task, ctx.explicitPlan);

  records::recordsDir(cwd, true);
  std::string savedId = saved ? records::runId(*saved) : "";
  ctx.runId = !savedId.empty()                           ? savedId
              : options.runId && !options.runId->empty() ? *options.runId
                                                         : uuidV4();
  // Nothing of the run is written before this process holds it (the entry points of approval and
  // resume already do; then this is a no-op).
  ctx.lock = records::lockRun(cwd, ctx.runId);
  // An agent CLI of a killed driver of this run may still be ending: gone before a turn starts, so
  // a run is never driven by two agents. Temporary folders of killed runs go too.
  process::sweepLeftovers();
  if (options.ledger && options.ledger->runId() == ctx.runId &&
      options.ledger->path() == records::ledgerPath(cwd))
    ctx.ledger = options.ledger;
  else
    ctx.ledger.emplace(records::ledgerPath(cwd), ctx.runId);

  if (recovery && recovery->changed) {
    records::saveRunState(cwd, *saved);
    ctx.log().add({{"kind", "plan_recovered"},
                   {"fromExecutionSteps", recovery->fromSteps},
                   {"toExecutionSteps", recovery->toSteps},
                   {"targetStageNumber", json::optional(recovery->targetStageNumber)},
                   {"message", planning::PLAN_RECOVERED_MESSAGE}});
    std::string line = fmt::format("Recovered saved product-stage plan · {} → {} execution step(s)",
                                   recovery->fromSteps, recovery->toSteps);
    if (recovery->targetStageNumber)
      line += fmt::format(" · continue at Stage {}", *recovery->targetStageNumber);
    printLine(line);
  }

  auto savedInitial = saved ? savedDecision(*saved, "initial") : std::nullopt;
  ctx.initial = savedInitial ? *savedInitial : routing::routeTask(ctx.scoutTask, ctx.repo, ctx.config);
  std::optional<routing::RouteDecision> savedScoutRoute;
  std::optional<routing::RouteDecision> savedPrevious;
  if (saved) {
    savedScoutRoute = savedDecision(*saved, "scoutRoute");
    savedPrevious = savedDecision(*saved, "previousDecision");
  }
  ctx.scoutRoute = savedScoutRoute ? *savedScoutRoute
                   : savedPrevious ? *savedPrevious
                                   : runScoutRoute(ctx.initial, ctx.config);
  ctx.previousDecision =
      savedPrevious ? savedPrevious : std::optional<routing::RouteDecision>(ctx.scoutRoute);
  if (saved) {
    ctx.scout = savedObject(*saved, "scout");
    if (saved->contains("executionStages") && saved->at("executionStages").is_array())
      ctx.executionStages = planning::stepsFromJson(saved->at("executionStages"));
    ctx.threadId = records::threadId(*saved);
    if (auto usage = savedObject(*saved, THREAD_USAGE_FIELD))
      ctx.threadUsage = usage->get<agent::TokenUsage>();
    ctx.threadCostUsd = json::optNumber(*saved, THREAD_COST_FIELD);
    // The engine's own variant of the saved next index: fitted to the plan, and (below) never behind
    // the steps that the saved results record as completed.
    ctx.nextIndex = std::min<int64_t>(records::nextIndex(*saved), static_cast<int64_t>(ctx.stepCount()));
    for (const auto& name : records::completedProductStages(*saved)) ctx.completedProductStages.add(name);
    ctx.persistedResults = records::results(*saved);
    ctx.nextIndex = std::max(ctx.nextIndex, completedStepCount(ctx));
  }
  return ctx;
}

// The scout loop of a fresh run: the paused outcome, or nothing once the scout succeeded.
std::optional<RunOutcome> runScoutLoop(RunContext& ctx) {
  const auto& config = ctx.config;
  auto stopHere = [&ctx] { return pauseUserStop(ctx, "Forecast/scout", std::string("Scout"), 0, "scout"); };
  while (true) {
    if (stopRequested()) return stopHere();
    if (auto outcome = checkCapacityReserve(ctx, "Forecast/scout", std::string("Scout"), 0, "scout"))
      return outcome;
    if (stopRequested()) return stopHere();

    const agent::ProviderResult turn =
        agent::runProvider(ctx.config, scoutRequest(scoutBrief(ctx), ctx.scoutRoute, config), liveActivity());
    const auto credits = planning::estimateTurnCredits(ctx.scoutRoute, turn.usage, config);
    ctx.log().add(scoutRunEntry(ScoutCaller::run, config, ctx.scoutRoute, turn, credits));
    if (turn.stopped || stopRequested()) return stopHere();
    checkBudget(ctx, "scout");

    if (turn.exitCode == 0) {
      if (!turn.threadId) throw Error("no " + agent::providerLabel(config) + " thread/session ID");
      auto plan = scoutPlan(ScoutCaller::run, turn.finalMessage, ctx.explicitPlan, config);
      ctx.scout = std::move(plan.scout);
      ctx.executionStages = std::move(plan.steps);
      ctx.threadId = turn.threadId;
      ctx.threadUsage = turn.threadUsageTotal;
      ctx.threadCostUsd = turn.threadCostTotal;
      ctx.previousDecision = ctx.scoutRoute;
      return std::nullopt;
    }
    if (agent::isGlobalProviderBlocker(turn.failureKind)) return pauseScoutProviderBlock(ctx, turn);
    if (turn.failureKind.value_or("") == agent::failure_kind::MODEL_UNAVAILABLE) {
      if (auto substitute = refreshUnavailableModel(ctx, ctx.scoutRoute)) {
        ctx.scoutRoute = *substitute;
        continue;
      }
    }
    std::string kind = turn.failureKind ? *turn.failureKind : "provider_process_failure";
    throw Error(agent::providerLabel(config) + " " + text::replaceAll(kind, "_", " ") +
                " during scout: " + providerFailureDetail(turn));
  }
}

// A fresh run: announce, check Git, honour a dry run, scout, make the plan and save it.
std::optional<RunOutcome> startFresh(RunContext& ctx) {
  const auto& config = ctx.config;
  const auto& repo = ctx.repo;
  ctx.log().add(runStartEntry(ScoutCaller::run, scoutBrief(ctx), config));
  const auto& initial = ctx.initial;
  const auto& scoutRoute = ctx.scoutRoute;
  ctx.log().add({{"kind", "route"},
                 {"stage", "scout"},
                 {"tier", scoutRoute.tier},
                 {"model", scoutRoute.model},
                 {"effort", scoutRoute.effort},
                 {"modelNeed", json::optional(scoutRoute.modelNeed)},
                 {"effortNeed", json::optional(scoutRoute.effortNeed)},
                 {"dimensions", scoutRoute.dimensions ? Json(*scoutRoute.dimensions) : Json(nullptr)},
                 {"message", fmt::format("Task model need {}; effort need {}; scout cost-capped",
                                         initial.modelNeed.value_or(initial.score),
                                         initial.effortNeed ? std::to_string(*initial.effortNeed) : "?")}});

  printLine();
  printLine("Vantle · automatic intelligence");
  printLine((config.objectiveMode ? "Workspace: " : "Project: ") + ctx.cwd);
  printLine(repo.isGitRepo ? fmt::format("Git: yes · {} dirty file(s)", repo.dirtyFiles) : "Git: no");
  printLine(routeLine("Scout →", scoutRoute));

  if (!repo.isGitRepo && !config.skipGitRepoCheck)
    throw Error("Project directory is not a Git repository: " + ctx.cwd +
                ". Run Vantle from the intended repository, use --cwd <path>, or pass --skip-git-check if a "
                "non-git project is intentional.");

  if (config.dryRun) {
    RunOutcome outcome;
    outcome.kind = RunOutcome::Kind::DryRun;
    outcome.runId = ctx.runId;
    Json ledger = Json::array();
    for (auto& entry : ctx.log().read()) ledger.push_back(std::move(entry));
    outcome.fields = {{"repo", repo},     {"initial", initial},       {"scoutRoute", scoutRoute},
                      {"scout", nullptr}, {"results", Json::array()}, {"ledger", std::move(ledger)}};
    return outcome;
  }

  if (auto paused = runScoutLoop(ctx)) return paused;
  ctx.nextIndex = 0;
  saveSnapshot(ctx, records::RunStatus::RUNNING, "execution");
  return std::nullopt;
}

// An approved or resumed run: announce where it continues and save it as running.
void startSaved(RunContext& ctx) {
  if (!ctx.scout || !ctx.executionStages || ctx.executionStages->empty())
    throw Error("Run " + ctx.runId + " does not contain a resumable execution plan.");
  printLine();
  printLine("Vantle · continuing approved job");
  printLine("Workspace: " + ctx.cwd);
  printLine(fmt::format("Resume: execution step {}/{}", ctx.nextIndex + 1, ctx.executionStages->size()));

  const auto& saved = *ctx.planState;
  const std::string savedStatus = records::status(saved);
  if (savedStatus == records::RunStatus::AWAITING_APPROVAL) {
    Json expected = nullptr;
    if (auto forecast = savedObject(saved, "forecast"))
      if (forecast->contains("expectedCredits")) expected = forecast->at("expectedCredits");
    ctx.log().add({{"kind", "run_approved"},
                   {"expectedCredits", expected},
                   {"message", "Forecast approved; execution started."}});
  } else {
    ctx.log().add({{"kind", "run_resumed"},
                   {"fromStatus", savedStatus.empty() ? "unknown" : savedStatus},
                   {"nextIndex", ctx.nextIndex},
                   {"message", "Paused job resumed with preserved provider thread."}});
  }
  saveSnapshot(ctx, records::RunStatus::RUNNING, "execution");
}

void printPlanLine(const RunContext& ctx) {
  const Json* stages = scoutStageList(ctx);
  const size_t products = stages ? stages->size() : 0;
  const size_t steps = ctx.stepCount();
  std::string line = fmt::format("Plan: {} product stage(s)", products);
  if (steps != products) line += fmt::format(" · {} execution step(s)", steps);
  std::string summary = ctx.scout ? json::getString(*ctx.scout, "summary") : "";
  if (!summary.empty()) line += " · " + summary;
  printLine(line);
}

}  // namespace

RunOutcome runTrelvo(const std::string& task, const std::string& cwd, const config::Config& config,
                     const RunOptions& options) {
  if (stopRequested()) throw Error(STOPPED_BEFORE_START);
  RunContext ctx = setUp(task, cwd, config, options);
  // Stopped before this invocation changed anything: the run stays exactly as it was.
  if (stopRequested()) throw Error(STOPPED_BEFORE_START);
  // The budget and the completion summary read the whole ledger: a damaged line stops the run here,
  // naming the file and the line, before any turn is paid for.
  ctx.log().read();
  if (!ctx.planState) {
    if (auto early = startFresh(ctx)) return *early;
  } else {
    startSaved(ctx);
  }
  printPlanLine(ctx);
  if (auto paused = runStepLoop(ctx)) return *paused;
  return completeRun(ctx);
}

}  // namespace vantle::engine
