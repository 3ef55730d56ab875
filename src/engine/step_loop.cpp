/*
 * Executes the run's execution steps in order from the saved next index. For each step runStepLoop
 * routes a decision, prints the heading and route, and calls a StepRun's runTurn repeatedly until
 * it reports Completed or Paused; errors propagate as exceptions. A StepRun keeps the per-step
 * attempt state and updates the shared RunContext: the thread id and its usage totals, the ledger,
 * results, completed product stages and nextIndex. It checkpoints with saveSnapshot when thread
 * totals change and after each completed step. A pause is stored in StepRun::pause and returned to
 * the caller.
 */
#include "engine/step_loop.h"

#include <fmt/format.h>

#include "agent/prompts.h"
#include "agent/protocol.h"
#include "base/error.h"
#include "base/text.h"
#include "engine/control.h"
#include "engine/run.h"
#include "engine/step_loop_rules.h"
#include "engine/substitution.h"
#include "engine/verification_loop.h"
#include "engine/verification_rules.h"
#include "planning/pricing.h"
#include "routing/router.h"
#include "workspace/repo.h"

namespace vantle::engine {

namespace {

std::string decisionText(const routing::RouteDecision& d) {
  return d.model + "·" + d.effort;
}

bool isVerify(const planning::ExecutionStep& step) {
  return step.action == "verify";
}

// What happens after one turn of a step.
enum class TurnEnd { Repeat, Completed, Paused };

// Per-step state for the turns of one step. ctx and steps are borrowed from runStepLoop; stepJson
// is the step as Json for the router and the prompt; st carries the decision, attempt count and
// verification state across turns; pause is set whenever a turn ends Paused; lastDurationMs is the
// latest turn's duration, stored with the result.
struct StepRun {
  RunContext& ctx;
  const std::vector<planning::ExecutionStep>& steps;
  size_t index;
  const planning::ExecutionStep& step;
  Json stepJson;
  bool diagnostic;
  StepAttemptState st;
  std::optional<RunOutcome> pause;
  int64_t lastDurationMs = 0;

  StepRef ref() const { return StepRef{step, stepJson, static_cast<int64_t>(index), diagnostic}; }
  std::string productName() const { return productNameOf(step); }

  // Built anew for every turn from the current decision, so an escalation or a substitution takes
  // effect on the next turn.
  agent::ProviderRequest request() const {
    const auto& config = ctx.config;
    agent::ProviderRequest req;
    req.cwd = ctx.cwd;
    agent::StagePromptContext context;
    context.phase = st.verificationPhase;
    context.reason = st.verificationReason;
    context.sharedContext = ctx.explicitPlan ? ctx.explicitPlan->sharedContext : "";
    context.objectiveMode = config.objectiveMode;
    context.objectiveKind = config.objectiveKind.value_or("");
    context.workspaceKind = config.workspaceKind.value_or("");
    req.prompt = agent::stagePrompt(ctx.task, stepJson, static_cast<int>(index),
                                    static_cast<int>(steps.size()), context);
    req.model = st.decision.model;
    req.effort = st.decision.effort;
    req.sandbox = step.action == "read" ? "read-only" : config.sandbox;
    req.approvalPolicy = config.approvalPolicy;
    req.outputSchema = agent::stageSchemaPath();
    req.threadId = ctx.threadId;
    // The running thread totals are passed only when continuing a thread, so the first turn of a
    // new thread has nothing to subtract.
    if (ctx.threadId) {
      req.threadUsageBefore = ctx.threadUsage;
      req.threadCostBefore = ctx.threadCostUsd;
    }
    req.skipGitRepoCheck = config.skipGitRepoCheck;
    return req;
  }

  void appendRunEntry(const agent::ProviderResult& turn, const std::optional<double>& credits,
                      const std::optional<std::string>& requested) {
    auto entry = turnRunEntry(records::RunEntry::Origin::step, ctx.config, st.decision, turn, credits);
    entry.stage = step.name;
    entry.action = step.action;
    entry.phase = isVerify(step) ? st.verificationPhase : step.action;
    // st.attempt counts escalations from zero, so the first attempt prints as 1; a model
    // substitution keeps the same number.
    entry.message = fmt::format("Attempt {}, exit {}", st.attempt + 1, turn.exitCode);
    // When the provider reports no thread id the requested one is recorded, so the entry still
    // names the thread the turn was sent to.
    if (!entry.threadId) entry.threadId = requested;
    entry.requestedThreadId = requested;
    ctx.log().add(records::entryJson(entry));
  }

  // A turn whose process failed: substitute a missing model, else pause.
  TurnEnd onProcessFailure(const agent::ProviderResult& turn, const std::optional<std::string>& requested) {
    const std::string kind = turn.failureKind.value_or("");
    // A substitution replaces the decision and repeats the turn without raising st.attempt; when
    // no substitute is found the failure falls through to the pauses below.
    if (kind == agent::failure_kind::MODEL_UNAVAILABLE) {
      if (auto substitute = refreshUnavailableModel(ctx, st.decision)) {
        ctx.log().add({{"kind", "model_substitution"},
                       {"stage", step.name},
                       {"tier", substitute->tier},
                       {"fromModel", st.decision.model},
                       {"model", substitute->model},
                       {"effort", substitute->effort},
                       {"message", "Unavailable model " + st.decision.model + " replaced by " +
                                       substitute->model + " from refreshed catalogue"}});
        printLine("Model update → " + st.decision.model + " → " + substitute->model);
        st.decision = *substitute;
        return TurnEnd::Repeat;
      }
    }
    if (agent::isGlobalProviderBlocker(turn.failureKind)) {
      pause = pauseProviderBlock(ctx, productName(), step.name, static_cast<int64_t>(index), turn,
                                 st.decision, requested);
      return TurnEnd::Paused;
    }
    // Known non-task failure kinds keep their own name as the pause reason; anything else is
    // recorded as a generic process failure. No path here escalates.
    std::string reason =
        agent::isNonTaskProviderFailure(turn.failureKind) ? kind : "provider_process_failure";
    pause = pauseProviderFailure(ctx, productName(), step.name, static_cast<int64_t>(index), turn, reason);
    return TurnEnd::Paused;
  }

  // More intelligence for a task failure, within the step's escalation limit.
  bool escalateForFailure(const std::string& failureKind, const TurnRecord& turn,
                          const agent::StageReport& reply) {
    // Only reasoning, tests and unknown failures may escalate. With maxEscalationsPerStage 2,
    // attempts 0 and 1 can escalate and attempt 2 cannot; routing::escalate returning nothing also
    // ends escalation.
    if (failureKind != "reasoning" && failureKind != "tests" && failureKind != "unknown") return false;
    if (st.attempt >= ctx.config.maxEscalationsPerStage) return false;
    auto next = routing::escalate(st.decision, ctx.config, failureKind);
    if (!next) return false;
    if (st.reverifyCycle) requireFreshSemanticEvidence(ref(), st, turn, reply);
    // The same model means only the effort rose, which the ledger records as an effort escalation.
    const bool sameModel = next->model == st.decision.model;
    ctx.log().add(
        {{"kind", sameModel ? "effort_escalation" : "model_escalation"},
         {"stage", step.name},
         {"tier", next->tier},
         {"model", next->model},
         {"effort", next->effort},
         {"retryCause", json::optional(st.retryCause)},
         {"message", failureKind + ": " + decisionText(st.decision) + " → " + decisionText(*next)}});
    printLine(escalationLabel(st.decision, *next) + " (" + failureKind + ")");
    st.decision = *next;
    st.attempt += 1;
    // A new intelligence level starts with a fresh count of evidence retries.
    st.evidenceRetriesAtCurrentIntelligence = 0;
    return true;
  }

  // A stop request pauses the run at this step.
  TurnEnd stopHere() {
    pause = pauseUserStop(ctx, productName(), step.name, static_cast<int64_t>(index), "execution");
    return TurnEnd::Paused;
  }

  TurnEnd runTurn() {
    const auto stage = productName();
    // Stop is checked on both sides of the capacity check, so a request arriving during it still
    // pauses before any turn is spent.
    if (stopRequested()) return stopHere();
    if (auto outcome = checkCapacityReserve(ctx, stage, step.name, static_cast<int64_t>(index),
                                            std::string("execution"))) {
      pause = std::move(outcome);
      return TurnEnd::Paused;
    }
    if (stopRequested()) return stopHere();
    // The thread id before the turn, used to detect a thread change and recorded as the requested
    // thread.
    const std::optional<std::string> requested = ctx.threadId;
    std::optional<workspace::RepoSummary> before;
    // A repository snapshot taken before verify turns in Git repositories, handed to the
    // verification judging through TurnRecord.
    if (isVerify(step) && ctx.repo.isGitRepo) before = workspace::inspectRepo(ctx.cwd);

    const agent::ProviderResult turn = agent::runProvider(ctx.config, request(), liveActivity());
    const auto credits = planning::estimateTurnCredits(st.decision, turn.usage, ctx.config);
    appendRunEntry(turn, credits, requested);
    if (turn.threadId) ctx.threadId = turn.threadId;
    if (ctx.threadId) {
      // Saving only when a total or the thread changed skips a checkpoint for turns that left the
      // saved totals as they were.
      const bool changed = ctx.threadUsage != turn.threadUsageTotal ||
                           ctx.threadCostUsd != turn.threadCostTotal || ctx.threadId != requested;
      ctx.threadUsage = turn.threadUsageTotal;
      ctx.threadCostUsd = turn.threadCostTotal;
      // The next turn of the thread subtracts this running total, and this turn's tokens are in the
      // ledger already: a process lost later in the step must not leave the older total saved, or
      // the first turn after the resume counts them again. Within a step the thread is the only
      // part of the context that has changed since the last checkpoint, so the checkpoint's own
      // snapshot is what gets written.
      if (changed) saveSnapshot(ctx, records::RunStatus::RUNNING, "execution");
    }
    // A turn cut short by a stop keeps its `run` entry (the tokens it reported) and nothing else.
    if (turn.stopped || stopRequested()) return stopHere();
    // Only now, with the total saved: a budget stop ends the process and the resume goes on from it.
    checkBudget(ctx, stage);
    lastDurationMs = turn.durationMs;

    // A failed process is handled before its message is parsed; its tokens are already logged and
    // its thread totals saved.
    if (turn.exitCode != 0) return onProcessFailure(turn, requested);

    Json reply = agent::parseJson(turn.finalMessage, "Stage '" + step.name + "'");
    agent::validateStage(reply);
    TurnRecord record{turn, credits, std::move(before), std::nullopt, false, false};

    if (isVerify(step)) {
      // A completed verify reply is judged first and may send the step to another turn. Status is
      // read again afterwards, so a reply whose status is not completed at that point goes to
      // classification.
      if (json::getString(reply, "status") == "completed") {
        JudgeAction action = judgeCompletedReply(ctx, ref(), st, record, reply);
        if (action == JudgeAction::Repeat) return TurnEnd::Repeat;
      }
      if (json::getString(reply, "status") != "completed")
        classifyNotCompletedReply(ctx, ref(), st, record, reply);
    }

    const std::string status = json::getString(reply, "status");
    if (status == "completed") {
      complete(reply);
      return TurnEnd::Completed;
    }
    const std::string failureKind = json::getString(reply, "failureKind");
    // Evidence failures go to the retry policy before any escalation: it returns an outcome to
    // pause on, or nothing to repeat the turn.
    if (failureKind == "evidence") {
      pause = evidenceRetryPolicy(ctx, ref(), st, reply);
      return pause ? TurnEnd::Paused : TurnEnd::Repeat;
    }
    if (escalateForFailure(failureKind, record, reply)) return TurnEnd::Repeat;
    // Permissions and environment failures are not among the kinds escalateForFailure accepts, so
    // they reach this pause; any other unhandled failure throws.
    if (failureKind == "permissions" || failureKind == "environment") {
      pause = pauseStepBlocker(ctx, productName(), step.name, static_cast<int64_t>(index), reply);
      return TurnEnd::Paused;
    }
    throw Error("Stage '" + step.name + "' " + status + ": " + json::getString(reply, "failureReason"));
  }

  void complete(const agent::StageReport& reply) {
    printLine("✓ " + json::getString(reply, "summary"));
    const bool last = index + 1 == steps.size();
    const std::string deliverable = json::getString(reply, "deliverable");
    // Internal verification steps print their deliverable only when they are the plan's last step;
    // every other step prints any non-empty deliverable.
    if (!deliverable.empty() && (!step.internalVerification.value_or(false) || last)) {
      printLine();
      printLine("Deliverable:");
      printLine(deliverable);
    }
    auto artifacts = agent::stringList(reply, "artifacts");
    if (!artifacts.empty()) printLine("  Artifacts: " + text::join(artifacts, ", "));
    if (isVerify(step)) printEvidenceLines(st, reply);

    StageResultRecord record;
    record.stage = step;
    record.decision = st.decision;
    record.result = reply;
    record.durationMs = lastDurationMs;
    record.repairCycles = st.repairCycles;
    record.diagnosticVerification = diagnostic;
    if (isVerify(step)) {
      const auto& q = st.qualityState;
      // Verify steps record the quality evidence gathered across their turns, with null when no
      // execution audit was kept.
      record.qualityEvidence = {{"counterexamples", q.counterexamples.items},
                                {"repairs", q.repairs.items},
                                {"regressionTests", q.regressionTests.items},
                                {"executionAudit", q.lastEvidence ? *q.lastEvidence : Json(nullptr)}};
    }
    ctx.results.push_back(std::move(record));
    ctx.previousDecision = st.decision;

    const std::string product = productName();
    // A product counts as completed after its last step: with steps whose products are A, A, B,
    // product A is added after the second step.
    if (last || productNameOf(steps[index + 1]) != product) ctx.completedProductStages.add(product);

    records::PersistedStepResult persisted;
    persisted.stage = step.name;
    persisted.productStage = product;
    persisted.summary = json::getString(reply, "summary");
    persisted.status = json::getString(reply, "status");
    ctx.persistedResults.push_back(persisted);
    ctx.log().add({{"kind", "stage_complete"},
                   {"stage", step.name},
                   {"productStage", product},
                   {"executionStep", index},
                   {"model", st.decision.model},
                   {"effort", st.decision.effort},
                   {"message", json::getString(reply, "summary")}});
    // nextIndex moves past this step before the checkpoint, so a resume starts at the following
    // step.
    ctx.nextIndex = static_cast<int64_t>(index) + 1;
    saveSnapshot(ctx, records::RunStatus::RUNNING, "execution");
  }
};

}  // namespace

std::optional<RunOutcome> runStepLoop(RunContext& ctx) {
  // Without an execution plan there is nothing to run and no pause to return.
  if (!ctx.executionStages) return std::nullopt;
  const auto& steps = *ctx.executionStages;
  // A negative nextIndex starts at 0; one at or past the end runs nothing.
  for (size_t i = static_cast<size_t>(std::max<int64_t>(ctx.nextIndex, 0)); i < steps.size(); ++i) {
    const auto& step = steps[i];
    StepRun run{ctx, steps, i, step, Json(step), isDiagnosticVerification(steps, i), {}, std::nullopt, 0};
    // Each step is routed afresh, so the escalations of an earlier step do not carry over.
    run.st.decision = routing::routeStage(run.stepJson, ctx.config);
    const auto& decision = run.st.decision;
    // Only a lower tier, or a lower effort on the same model, counts as a downgrade; it is logged
    // but the step still runs at the routed level.
    if (isLowerIntelligence(decision, ctx.previousDecision)) {
      ctx.log().add({{"kind", "downgrade"},
                     {"stage", step.name},
                     {"tier", decision.tier},
                     {"model", decision.model},
                     {"effort", decision.effort},
                     {"message", decisionText(*ctx.previousDecision) + " → " + decisionText(decision)}});
    }
    printLine();
    printLine(stepHeading(ctx, i));
    printLine(routeLine("Route →", decision));
    // Diagnostic verify steps start in the diagnostic phase, every other step in the initial one.
    run.st.verificationPhase = std::string(run.diagnostic ? phase::DIAGNOSTIC : phase::INITIAL);

    TurnEnd end = TurnEnd::Repeat;
    while (end == TurnEnd::Repeat) end = run.runTurn();
    // The paused outcome is returned at once; later steps stay unrun and nextIndex still points at
    // this step.
    if (end == TurnEnd::Paused) return std::move(run.pause);
  }
  return std::nullopt;
}

}  // namespace vantle::engine
