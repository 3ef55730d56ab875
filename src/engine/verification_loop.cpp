/*
 * Carries a verify step's reply through judgement and retry bookkeeping, with all state kept on
 * the shared StepAttemptState. judgeCompletedReply audits a completed reply against the turn's
 * command executions and folds counterexamples, repairs and regression tests into the step's
 * lasting quality state. It then either completes the step, restarts verification after a repair,
 * or marks the reply failed. classifyNotCompletedReply settles the retry cause, may turn the
 * failure into an evidence failure, and writes the turn's quality_retry and qc_spend entries
 * unless the judge already did so, as the TurnRecord flags record. evidenceRetryPolicy spends the
 * evidence budgets or pauses the run, and requireFreshSemanticEvidence throws when a
 * re-verification lacks fresh evidence.
 */
#include "engine/verification_loop.h"

#include "engine/verification_rules.h"

#include <fmt/format.h>

#include "agent/prompts.h"
#include "base/error.h"
#include "base/text.h"
#include "engine/control.h"
#include "records/entries.h"
#include "routing/router.h"
#include "workspace/repo.h"

namespace vantle::engine {

namespace {

// The reply's failure reason, else its summary.
std::string reasonOrSummary(const Json& reply) {
  // A reply with neither a failure reason nor a summary yields an empty string.
  std::string reason = json::getString(reply, "failureReason");
  return reason.empty() ? json::getString(reply, "summary") : reason;
}

Json causeJson(const std::optional<std::string>& cause) {
  // A missing cause is logged as JSON null, not as an empty string.
  return cause ? Json(*cause) : Json(nullptr);
}

Json listJson(const std::vector<std::string>& items) {
  return Json(items);
}

void addAll(OrderedSet& set, const std::vector<std::string>& items) {
  for (const auto& item : items) set.add(item);
}

// A rejection made by the step's obligations of earlier turns (no evidence audit of its own).
quality::VerificationAssessment obligationRejection(const quality::VerificationAssessment& verdict,
                                                    std::string cause, std::string reason) {
  // Fields not set here keep their defaults, so the original verdict's evidence audit is not
  // carried over. The audit was already stored in the quality state before this rejection replaces
  // the verdict.
  quality::VerificationAssessment rejection;
  rejection.accepted = false;
  rejection.retry = true;
  rejection.failureKind = "tests";
  rejection.retryCause = std::move(cause);
  rejection.reason = std::move(reason);
  rejection.highestRisk = verdict.highestRisk;
  rejection.residualRisks = verdict.residualRisks;
  return rejection;
}

// Marks the reply failed with the verdict's kind and reason.
void markFailed(agent::StageReport& reply, const quality::VerificationAssessment& verdict) {
  // The reason goes into both failureReason and summary, so readers of either field see it. A
  // verdict without a kind is filed as "tests".
  std::string reason = verdict.reason.value_or("");
  reply["status"] = "failed";
  reply["failureKind"] = verdict.failureKind.value_or("tests");
  reply["failureReason"] = reason;
  reply["summary"] = reason;
}

// The repair cycle and the clean re-verification that follows it.
void startReverification(RunContext& ctx, const StepRef& ref, StepAttemptState& st,
                         const quality::VerificationAssessment& verdict, const agent::StageReport& reply) {
  const auto& config = ctx.config;
  const std::string& name = ref.step.name;
  // The counter is raised before the check, so with a limit of 2 the third repair cycle throws.
  // Nothing here resets it, so cycles add up across the step's re-verifications.
  st.repairCycles += 1;
  if (st.repairCycles > config.maxVerificationRepairCycles)
    throw Error(fmt::format("Stage '{}' exceeded {} verification repair cycles.", name,
                            config.maxVerificationRepairCycles));
  // These lists come from this reply only, not from the accumulated quality state, so the log
  // entry shows what this cycle found and repaired.
  auto counterexamples = agent::stringList(reply, "counterexamplesFound");
  auto repairs = agent::stringList(reply, "repairsApplied");
  auto regressionTests = agent::stringList(reply, "regressionTestsAdded");
  std::string reason = verdict.reason.value_or("");
  ctx.log().add({{"kind", "verification_repair"},
                 {"stage", name},
                 {"cycle", st.repairCycles},
                 {"model", st.decision.model},
                 {"effort", st.decision.effort},
                 {"message", reason},
                 {"counterexamples", listJson(counterexamples)},
                 {"repairs", listJson(repairs)},
                 {"regressionTests", listJson(regressionTests)}});
  printLine(fmt::format("↻ Verification found and repaired a counterexample · cycle {}/{}", st.repairCycles,
                        config.maxVerificationRepairCycles));
  // Only the first counterexample and the first regression test are printed; the full lists are in
  // the log entry above.
  if (!counterexamples.empty()) printLine("  Counterexample: " + counterexamples.front());
  if (!regressionTests.empty()) printLine("  Regression test: " + regressionTests.front());

  // The step is routed afresh from its own JSON, which drops any escalation reached during
  // verification. The old decision is still readable here, so the log and the printed line can
  // show both routes before it is overwritten.
  routing::RouteDecision fresh = routing::routeStage(ref.stepJson, config);
  const routing::RouteDecision& old = st.decision;
  ctx.log().add(
      {{"kind", "reverify_reset"},
       {"stage", name},
       {"cycle", st.repairCycles},
       {"fromTier", old.tier},
       {"fromModel", old.model},
       {"fromEffort", old.effort},
       {"tier", fresh.tier},
       {"model", fresh.model},
       {"effort", fresh.effort},
       {"message", "Post-repair verification reset: " + decisionText(old) + " → " + decisionText(fresh)}});
  printLine(fmt::format("  Reverify route → {} · {} (reset from {} · {})", fresh.model, fresh.effort,
                        old.model, old.effort));
  st.decision = fresh;
  // The attempt and evidence counters restart with the new route, so the re-verification gets its
  // full evidence budgets again. repairCycles is kept, so the cycle limit still holds.
  st.attempt = 0;
  st.evidenceRetriesAtCurrentIntelligence = 0;
  st.evidenceRetryTurns = 0;
  st.evidenceEffortEscalations = 0;
  st.reverifyCycle = true;
  st.verificationPhase = std::string(phase::REVERIFY);
  st.verificationReason = reason;
}

}  // namespace

JudgeAction judgeCompletedReply(RunContext& ctx, const StepRef& ref, StepAttemptState& st, TurnRecord& turn,
                                agent::StageReport& reply) {
  const auto& config = ctx.config;
  const std::string& name = ref.step.name;
  // The phase is copied before it changes below, so this turn's log entries are filed under the
  // phase the turn actually ran in.
  const std::string turnPhase = st.verificationPhase;

  std::optional<workspace::RepoSummary> after;
  // The repository is inspected after the turn only in a Git repository. `changed` stays unknown
  // (logged as null) unless both a before and an after snapshot exist.
  if (ctx.repo.isGitRepo) after = workspace::inspectRepo(ctx.cwd);
  std::optional<bool> changed;
  if (turn.before && after) changed = turn.before->baselineFingerprint != after->baselineFingerprint;

  // Outside Git the repository is still inspected for its languages and tests, just without a
  // fingerprint comparison.
  const workspace::RepoSummary signals = after ? *after : workspace::inspectRepo(ctx.cwd);
  // Objective mode with no detected language and no tests counts as non-code work.
  const bool nonCode = config.objectiveMode && signals.languages.empty() && !signals.hasTests;

  quality::VerificationOptions options;
  // Example: with tests present and objective mode off, executed evidence is required and
  // non-command evidence is not allowed. With objective mode on, no languages and no tests, both
  // options flip.
  options.requireExecutedEvidence = !nonCode && (signals.hasTests || !signals.languages.empty());
  options.allowNonCommandEvidence = nonCode;
  // Diagnostic steps need no adversarial checks, and requiredCoverageTags gives them no coverage
  // tags either.
  options.requireAdversarialChecks = !ref.diagnostic;
  options.repositoryChangedDuringTurn = changed;
  options.verificationPhase = turnPhase;
  options.requiredCoverageTags = requiredCoverageTags(ref.step, ref.diagnostic);

  quality::VerificationAssessment verdict =
      quality::assessVerification(reply, turn.result.commandExecutions, options);
  // The cause and the audit are stored before any obligation rejection below. That rejection
  // refreshes retryCause but leaves this evidence in place for the printed audit.
  st.retryCause = verdict.retryCause;
  st.qualityState.lastEvidence =
      verdict.evidence ? std::optional<Json>(Json(*verdict.evidence)) : std::optional<Json>();

  auto& quality = st.qualityState;
  // A reply rejected for evidence adds nothing to the lasting counterexample, repair and
  // regression lists. Any other reply, accepted or not, adds its lists.
  if (verdict.failureKind.value_or("") != "evidence") {
    addAll(quality.counterexamples, agent::stringList(reply, "counterexamplesFound"));
    addAll(quality.repairs, agent::stringList(reply, "repairsApplied"));
    addAll(quality.regressionTests, agent::stringList(reply, "regressionTestsAdded"));
  }

  // Obligations outlive the turn: an accepted reply is overturned while counterexamples are
  // recorded but no repair at all is, or repairs are recorded but no regression test. Example:
  // turn 1 reports a counterexample and turn 2 a repair only. Turn 2's accepted verdict then
  // becomes a repair_failure rejection flagged missingRegressionTest.
  if (verdict.accepted && !quality.counterexamples.empty()) {
    if (quality.repairs.empty()) {
      verdict = obligationRejection(verdict, "counterexample",
                                    "A previously reproduced counterexample remains unresolved; repair and "
                                    "regression coverage are required before completion.");
    } else if (quality.regressionTests.empty()) {
      verdict = obligationRejection(verdict, "repair_failure",
                                    "A previously discovered counterexample caused a repair but still has no "
                                    "durable regression test.");
      verdict.missingRegressionTest = true;
    }
    st.retryCause = verdict.retryCause;
  }

  ctx.log().add({{"kind", "quality_assessment"},
                 {"stage", name},
                 {"phase", turnPhase},
                 {"accepted", verdict.accepted},
                 {"highestRisk", verdict.highestRisk},
                 {"retryCause", causeJson(verdict.retryCause)},
                 {"message", verdict.reason.value_or("Verification evidence accepted")},
                 {"counterexamples", quality.counterexamples.size()},
                 {"repairs", quality.repairs.size()},
                 {"regressionTests", quality.regressionTests.size()},
                 {"repositoryChangedDuringTurn", changed ? Json(*changed) : Json(nullptr)},
                 {"evidence", verdict.evidence ? Json(*verdict.evidence) : Json(nullptr)}});
  // Every judged reply gets its qc_spend entry here, and the flag keeps classifyNotCompletedReply
  // from writing a second one for the turn.
  ctx.log().add(records::entryJson(records::QcSpendEntry{
      name, turnPhase,
      qcSpendCategory(verdict.requiresReverify, reply, turnPhase, ref.diagnostic, verdict.retryCause),
      verdict.retryCause, turn.credits, st.decision.model, st.decision.effort}));
  turn.qcSpendWritten = true;
  // The verdict stays on the turn, so classifyNotCompletedReply reuses its retry cause and risk
  // instead of classifying the reply again.
  turn.verdict = verdict;

  // A required re-verification takes precedence over acceptance: the reply is not marked failed,
  // and the turn repeats under the reset route.
  if (verdict.requiresReverify) {
    startReverification(ctx, ref, st, verdict, reply);
    return JudgeAction::Repeat;
  }
  if (verdict.accepted) return JudgeAction::Complete;

  markFailed(reply, verdict);
  st.verificationReason = verdict.reason.value_or("");
  // This reads the failure kind markFailed just wrote. An evidence failure keeps the
  // same-intelligence counter. Any other failure resets that counter and moves to the retry phase,
  // or back to REVERIFY inside a re-verification cycle.
  if (json::getString(reply, "failureKind") == "evidence") {
    st.verificationPhase = std::string(phase::EVIDENCE_RETRY);
  } else {
    st.verificationPhase = std::string(st.reverifyCycle ? phase::REVERIFY : phase::RETRY);
    st.evidenceRetriesAtCurrentIntelligence = 0;
  }
  ctx.log().add(records::entryJson(
      records::QualityRetryEntry{name, verdict.highestRisk, verdict.retryCause, verdict.reason.value_or(""),
                                 verdict.missingRegressionTest, json::getString(reply, "failureKind")}));
  turn.qualityRetryWritten = true;
  return JudgeAction::Rejected;
}

void classifyNotCompletedReply(RunContext& ctx, const StepRef& ref, StepAttemptState& st, TurnRecord& turn,
                               agent::StageReport& reply) {
  // A judged turn keeps the judge's cause. Otherwise the reply is classified without execution
  // data, from the current phase alone, and only then is st.retryCause updated here.
  std::optional<std::string> cause = turn.verdict ? turn.verdict->retryCause : std::nullopt;
  if (!cause) {
    quality::VerificationOptions options;
    options.verificationPhase = st.verificationPhase;
    cause = quality::classifyVerificationRetryCause(reply, std::nullopt, options);
    st.retryCause = cause;
  }

  const std::string kind = text::toLower(json::getString(reply, "failureKind"));
  const bool evidenceOnly = cause && quality::isEvidenceOnlyCause(*cause);
  // An evidence-only cause becomes an evidence failure only on a diagnostic step, in an evidence
  // retry phase, or when the reply blames the environment or permissions. Example: kind
  // "Environment" qualifies after lowercasing, while kind "tests" on a non-diagnostic step outside
  // an evidence retry stays a tests failure.
  if (evidenceOnly && (ref.diagnostic || st.verificationPhase == phase::EVIDENCE_RETRY ||
                       kind == "environment" || kind == "permissions")) {
    reply["failureKind"] = "evidence";
    st.verificationPhase = std::string(phase::EVIDENCE_RETRY);
    std::string reason = reasonOrSummary(reply);
    // A fixed text stands in for an empty reason, since evidenceRetryPolicy falls back to this
    // reason when the reply has no failureReason.
    st.verificationReason = reason.empty() ? "verification evidence could not be collected" : reason;
  }

  const std::string& name = ref.step.name;
  if (!turn.qualityRetryWritten) {
    // Without a verdict the risk label comes from the reply's residualRisks, read as an empty
    // array when that field is absent or the reply is not an object.
    std::string risk = turn.verdict ? turn.verdict->highestRisk
                                    : quality::riskLabel(reply.is_object() && reply.contains("residualRisks")
                                                             ? reply.at("residualRisks")
                                                             : Json::array());
    ctx.log().add(records::entryJson(records::QualityRetryEntry{
        name, risk, cause, reasonOrSummary(reply), false, json::getString(reply, "failureKind")}));
    turn.qualityRetryWritten = true;
  }
  if (!turn.qcSpendWritten) {
    // This entry is filed under the phase as it stands now, which the step above may already have
    // set to EVIDENCE_RETRY. The judge's entry, by contrast, uses the turn's starting phase.
    ctx.log().add(records::entryJson(
        records::QcSpendEntry{name, st.verificationPhase,
                              qcSpendCategory(false, reply, st.verificationPhase, ref.diagnostic, cause),
                              cause, turn.credits, st.decision.model, st.decision.effort}));
    turn.qcSpendWritten = true;
  }
}

std::optional<RunOutcome> evidenceRetryPolicy(RunContext& ctx, const StepRef& ref, StepAttemptState& st,
                                              const agent::StageReport& reply) {
  const auto& config = ctx.config;
  const std::string& name = ref.step.name;
  // Diagnostic steps draw on their own total evidence budget.
  const int budget = ref.diagnostic ? config.maxDiagnosticEvidenceRetryTurns : config.maxEvidenceRetryTurns;
  std::string failureReason = json::getString(reply, "failureReason");
  // The reason printed in the pause message falls back to the one stored by the classifier or the
  // judge.
  if (failureReason.empty()) failureReason = st.verificationReason;
  const std::string cause = st.retryCause.value_or("evidence_collection");

  // A spent budget goes straight to the verification pause at the end, the policy's one way out
  // that is not a retry.
  const bool budgetSpent = st.evidenceRetryTurns >= budget;

  // First stage: retries on the unchanged route, each also counted against the total budget.
  // Example with a same-intelligence limit of 2, a budget of 4 and one escalation allowed:
  // failures 1 and 2 retry here and failure 3 escalates effort, resetting the counter. Failure 4
  // retries again (turn 4 of 4), and failure 5 pauses.
  if (!budgetSpent && st.evidenceRetriesAtCurrentIntelligence < config.maxEvidenceRetriesSameIntelligence) {
    st.evidenceRetriesAtCurrentIntelligence += 1;
    st.evidenceRetryTurns += 1;
    st.verificationPhase = std::string(phase::EVIDENCE_RETRY);
    ctx.log().add({{"kind", "evidence_retry"},
                   {"stage", name},
                   {"tier", st.decision.tier},
                   {"model", st.decision.model},
                   {"effort", st.decision.effort},
                   {"retryCause", cause},
                   {"retryTurn", st.evidenceRetryTurns},
                   {"retryBudget", budget},
                   {"message", fmt::format("Retrying command evidence at same intelligence ({}/{})",
                                           st.evidenceRetryTurns, budget)}});
    printLine(
        fmt::format("Retry evidence → {} · {} (same intelligence)", st.decision.model, st.decision.effort));
    return std::nullopt;
  }

  // Second stage, for non-diagnostic steps only: the router's evidence escalation is taken only
  // when it keeps the same model. An escalation to another model, or none at all, falls through to
  // the pause.
  if (!budgetSpent && !ref.diagnostic && st.evidenceEffortEscalations < config.maxEvidenceEffortEscalations) {
    auto next = routing::escalate(st.decision, config, "evidence");
    if (next && next->model == st.decision.model) {
      st.evidenceEffortEscalations += 1;
      st.evidenceRetryTurns += 1;
      st.verificationPhase = std::string(phase::EVIDENCE_RETRY);
      ctx.log().add({{"kind", "effort_escalation"},
                     {"stage", name},
                     {"tier", next->tier},
                     {"model", next->model},
                     {"effort", next->effort},
                     {"retryCause", cause},
                     {"message", "evidence: " + decisionText(st.decision) + " → " + decisionText(*next)}});
      printLine(escalationLabel(st.decision, *next) + " (evidence)");
      // The old decision was logged and printed before this point. The new effort gets a fresh
      // same-intelligence count, and the attempt number rises.
      st.decision = *next;
      st.attempt += 1;
      st.evidenceRetriesAtCurrentIntelligence = 0;
      return std::nullopt;
    }
  }

  // Both messages end in the pause. The text tells an exhausted total budget apart from exhausted
  // same-intelligence and escalation allowances.
  return pauseVerification(
      ctx, productNameOf(ref.step), name, ref.index, "verification_evidence",
      budgetSpent ? fmt::format("Stage '{}' verification evidence retry budget exhausted after {} retry "
                                "turn(s): {}",
                                name, st.evidenceRetryTurns, failureReason)
                  : fmt::format("Stage '{}' verification evidence could not be validated inside the "
                                "evidence-only retry budget: {}",
                                name, failureReason));
}

void requireFreshSemanticEvidence(const StepRef& ref, const StepAttemptState& st, const TurnRecord& turn,
                                  const agent::StageReport& reply) {
  // The thrown error carries the reply's failure reason, or its summary when the reason is empty.
  if (hasFreshSemanticEvidence(st.retryCause, reply, turn.result.commandExecutions)) return;
  throw Error(
      fmt::format("Stage '{}' reverify could not justify stronger intelligence without fresh semantic "
                  "evidence: {}",
                  ref.step.name, reasonOrSummary(reply)));
}

}  // namespace vantle::engine
