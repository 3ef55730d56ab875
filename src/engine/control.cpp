/*
 * Run controls checked around execution steps: the credit budget, the provider capacity reserve,
 * user stops, and pauses for provider blockers, provider failures, step blockers and verification.
 * Every pause fills a PauseSpec and hands it to pauseRun, which reads usage if none was given,
 * snapshots the context as paused, writes the hand-off from that pending state, saves the state
 * with the hand-off recorded, appends a `run_paused` entry, prints the spec's lines and returns a
 * Paused outcome. checkBudget throws an Error instead of pausing. checkCapacityReserve returns an
 * outcome only when it pauses.
 */
#include "engine/control.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "agent/provider_cli.h"
#include "base/error.h"
#include "base/process.h"
#include "base/text.h"
#include "capacity/reserve.h"
#include "capacity/usage.h"
#include "records/entries.h"
#include "records/handoff.h"

namespace vantle::engine {

namespace {

constexpr int64_t USAGE_TIMEOUT_MS = 3500;
// Used whenever the configured warn percentage is 0, negative or NaN.
constexpr double DEFAULT_BUDGET_WARN_PERCENT = 75;

std::string credits3(double value) {
  return text::toFixed(value, 3);
}

// Used to log each warning kind at most once among the ledger's current entries.
bool hasEntryOfKind(const std::vector<Json>& entries, std::string_view kind) {
  for (const auto& e : entries)
    if (records::entryKind(json::LineEntry(e)) == kind) return true;
  return false;
}

// The reason as printed: underscores replaced by spaces.
std::string spaced(const std::string& reason) {
  return text::replaceAll(reason, "_", " ");
}

// One pause, as the common procedure needs it.
struct PauseSpec {
  // Execution is the default phase; the scout, reserve and user-stop callers pass their own.
  std::string phase = "execution";
  int64_t nextIndex = 0;
  std::optional<std::string> threadId;
  std::optional<routing::RouteDecision> previousDecision;
  records::PauseRecord record;
  std::optional<capacity::UsageSnapshot> usage;  // read here when none
  // The `run_paused` entry's form, its resetAt or failureMessage and its message; the rest is
  // filled in by the common procedure.
  records::RunPausedEntry entry;
  // The pause's printed lines, given the hand-off's path.
  std::function<void(const std::string& handoffPath)> print;
  // Only the scout's provider-block pause clears this, leaving threadId out of that outcome.
  bool includesThreadId = true;
  std::optional<std::string> failureMessage;
};

// The common pause procedure: pending state, hand-off, save, `run_paused`, lines, outcome.
RunOutcome pauseRun(RunContext& ctx, PauseSpec spec) {
  // A snapshot passed in spares a second read; the reserve check passes the one it has just
  // judged.
  const capacity::UsageSnapshot usage =
      spec.usage ? *spec.usage : ctx.usageReader(ctx.config, USAGE_TIMEOUT_MS);
  spec.record.usage = Json(usage);
  // Setting ctx.nextIndex before the snapshot makes both the saved record and the caller's context
  // point at the step to resume.
  ctx.nextIndex = spec.nextIndex;

  records::RunState pending = stateSnapshot(ctx, records::RunStatus::PAUSED, spec.phase);
  pending["nextIndex"] = spec.nextIndex;
  // The spec's thread replaces the context's thread in the saved state, and is written as null
  // when the spec has none.
  pending["threadId"] = json::optional(spec.threadId);
  // Without a decision in the spec, the snapshot keeps the context's own previousDecision.
  if (spec.previousDecision) pending["previousDecision"] = *spec.previousDecision;
  // The pause record goes in before the hand-off is written, so the hand-off is built from a state
  // that already names the pause.
  pending["pause"] = spec.record;

  records::HandoffOptions handoffOptions;
  handoffOptions.reason = spec.record.reason;
  handoffOptions.usage = usage;
  const records::HandoffRecord handoff = records::writeHandoff(ctx.cwd, pending, handoffOptions);

  // The hand-off is then stored in the pause record, and the record is written into the state
  // again so the saved state points at its hand-off.
  spec.record.handoff = Json(handoff);
  pending["pause"] = spec.record;
  records::RunState saved = records::saveRunState(ctx.cwd, pending);

  // Reason, stage, thread, usage and hand-off path are copied from the pause, so the ledger entry
  // and the saved state agree.
  spec.entry.reason = spec.record.reason;
  spec.entry.stage = spec.record.stage;
  spec.entry.threadId = spec.threadId;
  spec.entry.usage = Json(usage);
  spec.entry.handoffPath = handoff.path;
  ctx.log().add(records::entryJson(spec.entry));

  // Lines are printed only after the state is saved and the entry logged.
  spec.print(handoff.path);

  RunOutcome outcome;
  outcome.kind = RunOutcome::Kind::Paused;
  outcome.runId = ctx.runId;
  outcome.state = std::move(saved);
  outcome.usage = usage;
  outcome.handoff = Json(handoff);
  outcome.includesThreadId = spec.includesThreadId;
  outcome.threadId = spec.threadId;
  outcome.failureMessage = spec.failureMessage;
  return outcome;
}

// The lines of a pause during execution that names its reason and detail.
void printExecutionPause(const RunContext& ctx, const std::string& title, const std::string& detail,
                         const std::string& handoffPath) {
  // A blank line separates the pause block from the progress lines above it.
  printLine();
  printLine(title);
  printLine("Reason: " + detail);
  printLine("Handoff: " + handoffPath);
  printLine("Project files remain at: " + ctx.cwd);
  printLine(continueLine(ctx.cwd, ctx.runId));
}

// A pause of an execution step whose `run_paused` entry carries `failureMessage`.
RunOutcome pauseWithDetail(RunContext& ctx, const std::string& productStage, const std::string& stepName,
                           int64_t index, const std::string& reason, const std::string& detail,
                           std::optional<std::string> threadId, const std::string& ledgerMessage,
                           const std::string& title) {
  PauseSpec spec;
  spec.nextIndex = index;
  spec.threadId = std::move(threadId);
  spec.record.reason = reason;
  spec.record.stage = productStage;
  spec.record.executionStep = stepName;
  spec.record.message = detail;
  // The same detail goes into the pause record, the outcome and the ledger entry.
  spec.failureMessage = detail;
  spec.entry.form = records::RunPausedEntry::Form::failureHandoff;
  spec.entry.failureMessage = detail;
  spec.entry.message = ledgerMessage;
  // ctx is captured by reference; this is safe only because pauseRun calls the printer before it
  // returns. Title and detail are copied.
  spec.print = [&ctx, title, detail](const std::string& path) {
    printExecutionPause(ctx, title, detail, path);
  };
  return pauseRun(ctx, std::move(spec));
}

// The provider's failure message, else its stderr, read as a usage-limit message.
capacity::UsageLimitMessage blockerMessage(const agent::ProviderResult& turn) {
  // A failure message that is present but empty falls back to stderr.
  std::string source =
      turn.failureMessage && !turn.failureMessage->empty() ? *turn.failureMessage : turn.stderrText;
  return capacity::parseUsageLimitMessage(source);
}

}  // namespace

std::string continueLine(const std::string& cwd, const std::string& runId) {
  // The directory is shell-quoted; the run id is appended as it is.
  return "Continue later: vantle-ai resume --cwd " + text::shellQuote(cwd) + " --run-id " + runId;
}

void checkBudget(RunContext& ctx, const std::string& stage) {
  const auto& config = ctx.config;
  if (!config.budgetCredits) return;
  const double budget = *config.budgetCredits;
  // A missing, non-finite, zero or negative budget turns the whole check off, warning included.
  if (!std::isfinite(budget) || budget <= 0) return;

  const auto entries = ctx.log().readCurrent();
  double spent = 0;
  // Spent credits are the sum of the estimated credits of every `run` entry among the current
  // entries, skipping entries without a finite estimate.
  for (const auto& e : entries) {
    const json::LineEntry entry(e);
    if (records::entryKind(entry) != records::entry_kind::RUN) continue;
    auto credits = records::RunEntryReader(entry).estimatedCredits();
    if (credits && std::isfinite(*credits)) spent += *credits;
  }

  // Limited first, then 0 (a negative value included) and NaN mean the default.
  double percent =
      std::isnan(config.budgetWarnPercent) ? 0 : std::clamp(config.budgetWarnPercent, 0.0, 100.0);
  // Examples: 120 is clamped to 100; -5 is clamped to 0 and becomes 75; NaN becomes 0 and then 75.
  // A budget of 10 at 75% warns from 7.5 credits spent.
  if (percent == 0) percent = DEFAULT_BUDGET_WARN_PERCENT;
  const double warnAt = budget * percent / 100;

  // The warning is logged once, only if no `budget_warning` entry exists yet, but it is printed
  // each time it is logged.
  if (!hasEntryOfKind(entries, "budget_warning") && spent >= warnAt) {
    ctx.log().add({{"kind", "budget_warning"},
                   {"stage", stage},
                   {"spent", json::number(spent)},
                   {"budget", json::number(budget)},
                   {"message", "Credit budget " + credits3(spent) + "/" + credits3(budget)}});
    printLine("⚠ Budget warning · " + credits3(spent) + " / " + credits3(budget) + " credits");
  }
  // The stop is at spent >= budget, so spending exactly 10 of 10 stops. One call can log both the
  // warning and the stop.
  if (spent < budget) return;
  records::RunPausedEntry stop;
  stop.form = records::RunPausedEntry::Form::budget;
  stop.reason = "budget_exhausted";
  stop.stage = stage;
  stop.spent = spent;
  stop.budget = budget;
  stop.message = "Configured Vantle credit budget reached; repository and ledger preserved.";
  // The budget stop logs a `run_paused` entry and throws; it saves no state and writes no
  // hand-off.
  ctx.log().add(records::entryJson(stop));
  throw Error("VANTLE_BUDGET_EXHAUSTED: Vantle credit budget reached (" + credits3(spent) + " / " +
              credits3(budget) + "). Work and ledger are preserved.");
}

std::optional<RunOutcome> checkCapacityReserve(RunContext& ctx, const std::string& stage,
                                               const std::optional<std::string>& executionStep,
                                               int64_t nextIndex, const std::string& phase) {
  const auto& config = ctx.config;
  // When the reserve is disabled, no usage is read at all.
  if (!config.handoffReserveEnabled) return std::nullopt;

  const capacity::UsageSnapshot usage = ctx.usageReader(config, USAGE_TIMEOUT_MS);
  const capacity::ReserveStatus reserve =
      capacity::capacityReserveStatus(usage, config.handoffReservePercent, config.handoffWarningPercent);
  const std::string reserveText = text::jsNumber(reserve.reservePercent);

  // The warning is skipped when this same check also pauses, and it is logged only once per run's
  // current entries.
  if (reserve.shouldWarn && !reserve.shouldPause &&
      !hasEntryOfKind(ctx.log().readCurrent(), "handoff_reserve_warning")) {
    ctx.log().add({{"kind", "handoff_reserve_warning"},
                   {"stage", stage},
                   {"remainingPercent",
                    reserve.remainingPercent ? json::number(*reserve.remainingPercent) : Json(nullptr)},
                   {"reservePercent", json::number(reserve.reservePercent)},
                   {"usage", Json(usage)},
                   {"message", "Provider capacity is low; Vantle will protect the final " + reserveText +
                                   "% for continuity."}});
    // The remaining percentage is rounded half up for printing, shown as "?" when unknown or not
    // finite.
    const std::string remaining = reserve.remainingPercent && std::isfinite(*reserve.remainingPercent)
                                      ? text::jsNumber(text::roundHalfUp(*reserve.remainingPercent))
                                      : "?";
    printLine("⚠ Capacity low · " + remaining + "% remaining · " + reserveText +
              "% handoff reserve protected");
  }
  if (!reserve.shouldPause) return std::nullopt;

  // Only usage that explicitly reports itself unavailable counts as exhausted; unknown
  // availability makes it a reserve pause.
  const bool exhausted = usage.available.has_value() && !*usage.available;
  const std::string reason = exhausted ? "usage_limit" : "handoff_reserve";
  std::optional<std::string> resetAt;
  // The reset time comes from the reserve's limiting window first, else from the usage snapshot's
  // own.
  if (reserve.limitingWindow && reserve.limitingWindow->resetsAt)
    resetAt = reserve.limitingWindow->resetsAt;
  else if (usage.limitingWindow && usage.limitingWindow->resetsAt)
    resetAt = usage.limitingWindow->resetsAt;

  PauseSpec spec;
  spec.phase = phase;
  spec.nextIndex = nextIndex;
  spec.threadId = ctx.threadId;
  spec.usage = usage;
  spec.record.reason = reason;
  spec.record.stage = stage;
  // Without an execution step, the stage name stands in its place in the pause record.
  spec.record.executionStep = executionStep ? *executionStep : stage;
  spec.record.resetAt = resetAt;
  spec.record.message = exhausted
                            ? "Provider capacity is exhausted."
                            : "Vantle protected the final " + reserveText +
                                  "% of provider capacity and stopped before starting another model turn.";
  spec.record.reserve = Json(reserve);
  spec.entry.form = records::RunPausedEntry::Form::resetHandoff;
  spec.entry.resetAt = resetAt;
  spec.entry.message =
      exhausted
          ? "Provider capacity exhausted; local continuation handoff written."
          : "Handoff reserve reached before the next provider turn; local continuation handoff written.";
  // The reset time and exhausted flag are copied into the printer; ctx is used by reference during
  // pauseRun.
  spec.print = [&ctx, exhausted, resetAt](const std::string& path) {
    printLine();
    printLine(std::string("⏸ ") + (exhausted ? "Capacity" : "Handoff reserve") + " paused");
    printLine("Handoff: " + path);
    printLine("Project files remain at: " + ctx.cwd);
    if (resetAt) printLine("Expected reset: " + *resetAt);
    printLine(continueLine(ctx.cwd, ctx.runId));
  };
  return pauseRun(ctx, std::move(spec));
}

bool stopRequested() {
  // Any non-zero value from the process layer counts as a stop request.
  return process::stopRequested() != 0;
}

RunOutcome pauseUserStop(RunContext& ctx, const std::string& productStage,
                         const std::optional<std::string>& stepName, int64_t index,
                         const std::string& phase) {
  PauseSpec spec;
  spec.phase = phase;
  spec.nextIndex = index;
  spec.threadId = ctx.threadId;
  spec.record.reason = "user_stop";
  spec.record.stage = productStage;
  // A stop outside a step records the product stage as the execution step.
  spec.record.executionStep = stepName ? *stepName : productStage;
  spec.record.message = "Stopped by the user.";
  spec.entry.form = records::RunPausedEntry::Form::handoff;
  spec.entry.message = "Stopped by the user; local continuation handoff written.";
  spec.print = [&ctx](const std::string& path) {
    printLine();
    printLine("⏸ Stopped by the user");
    printLine("Handoff: " + path);
    printLine("Project files remain at: " + ctx.cwd);
    printLine(continueLine(ctx.cwd, ctx.runId));
  };
  return pauseRun(ctx, std::move(spec));
}

RunOutcome pauseScoutProviderBlock(RunContext& ctx, const agent::ProviderResult& turn) {
  const auto parsed = blockerMessage(turn);
  // A turn without a failure kind is treated as a usage limit.
  const std::string reason = turn.failureKind.value_or(std::string(agent::failure_kind::USAGE_LIMIT));

  PauseSpec spec;
  spec.phase = "scout";
  // A scout pause always resumes from index 0, on the turn's thread rather than the context's.
  spec.nextIndex = 0;
  spec.threadId = turn.threadId;
  spec.record.reason = reason;
  spec.record.stage = "scout";
  spec.record.resetAt = parsed.resetAt;
  spec.record.message = parsed.message;
  spec.includesThreadId = false;
  spec.entry.form = records::RunPausedEntry::Form::handoff;
  spec.entry.message = "Provider capacity/auth blocker during scout; local continuation handoff written.";
  // The scout pause prints no reset time and no continue line; for an authentication failure it
  // adds the provider's sign-in message.
  spec.print = [&ctx, reason](const std::string& path) {
    printLine();
    printLine("⏸ Capacity paused · " + spaced(reason));
    if (reason == agent::failure_kind::AUTH) printLine(agent::cliSignInMessage(ctx.config.provider));
    printLine("Handoff: " + path);
  };
  return pauseRun(ctx, std::move(spec));
}

RunOutcome pauseProviderBlock(RunContext& ctx, const std::string& productStage, const std::string& stepName,
                              int64_t index, const agent::ProviderResult& turn,
                              const routing::RouteDecision& decision,
                              const std::optional<std::string>& requestedThreadId) {
  const auto parsed = blockerMessage(turn);
  const std::string reason = turn.failureKind.value_or(std::string(agent::failure_kind::USAGE_LIMIT));

  PauseSpec spec;
  spec.nextIndex = index;
  // The context's thread is preferred, and the thread the turn asked for is used only when the
  // context has none.
  spec.threadId = ctx.threadId ? ctx.threadId : requestedThreadId;
  // The route of the blocked turn is saved as previousDecision for the resumed run.
  spec.previousDecision = decision;
  spec.record.reason = reason;
  spec.record.stage = productStage;
  spec.record.executionStep = stepName;
  spec.record.resetAt = parsed.resetAt;
  spec.record.message = parsed.message;
  const auto resetAt = parsed.resetAt;
  spec.entry.form = records::RunPausedEntry::Form::resetHandoff;
  spec.entry.resetAt = resetAt;
  spec.entry.message = "Provider capacity/auth blocker; local continuation handoff written.";
  spec.print = [&ctx, reason, resetAt](const std::string& path) {
    printLine();
    printLine("⏸ Capacity paused · " + spaced(reason));
    if (reason == agent::failure_kind::AUTH) printLine(agent::cliSignInMessage(ctx.config.provider));
    printLine("Handoff: " + path);
    if (resetAt) printLine("Expected reset: " + *resetAt);
    printLine(continueLine(ctx.cwd, ctx.runId));
  };
  return pauseRun(ctx, std::move(spec));
}

RunOutcome pauseProviderFailure(RunContext& ctx, const std::string& productStage, const std::string& stepName,
                                int64_t index, const agent::ProviderResult& turn, const std::string& reason) {
  // The thread is the context's, else the one the failed turn reported.
  return pauseWithDetail(ctx, productStage, stepName, index, reason, providerFailureDetail(turn),
                         ctx.threadId ? ctx.threadId : turn.threadId,
                         "Provider/process failure paused safely; intelligence was not escalated because a "
                         "non-zero provider exit is not evidence that the task needs a stronger model.",
                         "⏸ Execution paused · " + spaced(reason));
}

RunOutcome pauseStepBlocker(RunContext& ctx, const std::string& productStage, const std::string& stepName,
                            int64_t index, const agent::StageReport& reply) {
  // The reason is "stage_" plus the reply's failureKind, so "environment" becomes
  // "stage_environment".
  const std::string reason = "stage_" + json::getString(reply, "failureKind");
  std::string detail = json::getString(reply, "failureReason");
  // The detail falls back from failureReason to summary, then to a fixed sentence.
  if (detail.empty()) detail = json::getString(reply, "summary");
  if (detail.empty()) detail = "The current execution step is blocked by the environment or permissions.";
  return pauseWithDetail(
      ctx, productStage, stepName, index, reason, detail, ctx.threadId,
      "Environment/permissions blocker paused safely at the current execution step instead "
      "of stranding the run.",
      "⏸ Execution paused · " + spaced(reason));
}

RunOutcome pauseVerification(RunContext& ctx, const std::string& productStage, const std::string& stepName,
                             int64_t index, const std::string& reason, const std::string& message) {
  // A verification pause uses the caller's reason and message as they are, on the context's
  // thread.
  return pauseWithDetail(
      ctx, productStage, stepName, index, reason, message, ctx.threadId,
      "Verification/QC paused safely at the current execution step; completed implementation "
      "stages were preserved and no additional intelligence escalation was attempted.",
      "⏸ Verification paused safely");
}

}  // namespace vantle::engine
