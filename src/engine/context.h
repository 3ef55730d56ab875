// The execution engine's working records for one invocation of runTrelvo: the RunContext (what the
// run knows while it runs), the per-step StepAttemptState with its QualityState, the
// StageResultRecord of each step completed in this invocation, and the RunOutcome every entry point
// returns. Nothing here outlives the process except what stateSnapshot() puts into a saved run state.
//
// Promises:
// - stateSnapshot() is the one place that turns a RunContext into a RunState; every save of the
//   engine (checkpoint, pause, completion) starts from it and only adds or replaces fields.
// - The provider thread's running token total (`threadUsage`) and cost (`threadCostUsd`) travel with
//   `threadId` in every snapshot, so the next turn on the thread (after a pause, a resume or the
//   forecast's scout) can hand them to runProvider and get that turn's own usage back.
// - A failed provider turn is a result; pauses are outcomes; errors are vantle::Error.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol.h"
#include "agent/provider.h"
#include "base/json.h"
#include "capacity/reserve.h"
#include "capacity/usage.h"
#include "config/config.h"
#include "planning/stages.h"
#include "records/entries.h"
#include "records/ledger.h"
#include "records/run_state.h"
#include "routing/router.h"
#include "workspace/repo.h"

namespace vantle::engine {

// Reads the provider's usage for the run's configuration with a time-out in milliseconds.
using UsageReader = std::function<capacity::UsageSnapshot(const config::Config& config, int64_t timeoutMs)>;
// readProviderUsage with the given time-out.
UsageReader defaultUsageReader();
// The time-out of the usage reads around a run's turns: at a pause, at completion and when an
// interrupted run is recovered.
inline constexpr int64_t USAGE_TIMEOUT_MS = 3500;

// Run-state members that carry the provider thread's running totals (see the promise above).
inline constexpr const char* THREAD_USAGE_FIELD = "threadUsage";
inline constexpr const char* THREAD_COST_FIELD = "threadCostUsd";

// A list of texts that keeps each text once, in insertion order.
struct OrderedSet {
  std::vector<std::string> items;
  // Adds the text unless present; true when it was added.
  bool add(const std::string& item);
  bool contains(std::string_view item) const;
  size_t size() const { return items.size(); }
  bool empty() const { return items.empty(); }
};

// Verification phases of a verify step (the stage prompt adapts to them).
namespace phase {
inline constexpr std::string_view INITIAL = "initial";
inline constexpr std::string_view DIAGNOSTIC = "diagnostic";
inline constexpr std::string_view RETRY = "retry";
inline constexpr std::string_view REVERIFY = "reverify";
inline constexpr std::string_view EVIDENCE_RETRY = "evidence_retry";
}  // namespace phase

// A verify step's quality obligations across all its turns.
struct QualityState {
  OrderedSet counterexamples;
  OrderedSet repairs;
  OrderedSet regressionTests;
  std::optional<Json> lastEvidence;  // the VerificationEvidence of the last judged turn
};

// Kept per execution step and reset for each step; never saved (a resumed step starts afresh).
struct StepAttemptState {
  routing::RouteDecision decision;  // the intelligence the next turn runs with
  int attempt = 0;                  // escalations so far (reset by a re-verification)
  int repairCycles = 0;
  std::string verificationPhase = "initial";
  std::string verificationReason;
  int evidenceRetriesAtCurrentIntelligence = 0;
  int evidenceRetryTurns = 0;
  int evidenceEffortEscalations = 0;
  bool reverifyCycle = false;
  QualityState qualityState;
  // The retry cause of the step's last judged turn (none when accepted or not judged).
  std::optional<std::string> retryCause;
};

// A step completed in this invocation.
struct StageResultRecord {
  planning::ExecutionStep stage;
  routing::RouteDecision decision;  // the route it completed with
  agent::StageReport result;        // the reply as finally judged
  int64_t durationMs = 0;           // of the last turn
  int repairCycles = 0;
  bool diagnosticVerification = false;
  // Verify steps: {counterexamples, repairs, regressionTests, executionAudit}; null for others.
  Json qualityEvidence = nullptr;
};
void to_json(Json& j, const StageResultRecord& r);

// The engine's working record for one invocation of runTrelvo.
struct RunContext {
  std::string runId;
  std::string task;
  std::string cwd;
  config::Config config;  // model substitution may replace models and catalogue during the run
  workspace::RepoSummary repo;
  std::optional<records::Ledger> ledger;  // bound to <cwd>/.trelvo/ledger.jsonl and runId
  UsageReader usageReader;
  std::optional<planning::ExplicitStagePlan> explicitPlan;
  std::string scoutTask;
  routing::RouteDecision initial;
  routing::RouteDecision scoutRoute;
  std::optional<agent::ScoutReport> scout;
  std::optional<std::vector<planning::ExecutionStep>> executionStages;
  std::optional<std::string> threadId;
  // Running totals of the provider thread after its last turn (see the promise at the top).
  std::optional<agent::TokenUsage> threadUsage;
  std::optional<double> threadCostUsd;
  std::optional<routing::RouteDecision> previousDecision;
  int64_t nextIndex = 0;
  OrderedSet completedProductStages;
  std::vector<records::PersistedStepResult> persistedResults;
  std::vector<StageResultRecord> results;  // this invocation only
  std::optional<records::RunState> planState;
  records::RunLock lock;  // held while this process drives the run

  records::Ledger& log() { return *ledger; }
  size_t stepCount() const { return executionStages ? executionStages->size() : 0; }
};

// The state snapshot: every run state the engine saves is this record of the context plus
// `status` and `phase` (phase omitted when empty). Callers add or replace fields (pause, actual,
// usageAfter, nextIndex, previousDecision, threadId) before saving.
records::RunState stateSnapshot(const RunContext& ctx, std::string_view status, std::string_view phase);
// Saves stateSnapshot(ctx, status, phase) and returns the record as written.
records::RunState saveSnapshot(const RunContext& ctx, std::string_view status, std::string_view phase);

// The product stage a step belongs to: its productStageName, else its name.
std::string productNameOf(const planning::ExecutionStep& step);
// "{model}·{effort}", as the ledger's route changes name a decision.
std::string decisionText(const routing::RouteDecision& decision);

// Prints one progress line on stdout and flushes it, so a reader of the stream (the dashboard's job
// runner) sees every line as it happens.
void printLine(std::string_view line = {});

// What a turn of the engine shows while it runs: the agent's commands as activity lines
// (agent::activityLine) when stdout is a terminal or the process is a dashboard job
// (TRELVO_UI_CHILD=1); otherwise nothing, so output that scripts read stays as it is.
agent::ActivityHandler liveActivity();

// The diagnostic text of a failed provider turn: its failure message, else the tail of its stderr,
// else the newest event's error message, else the tail of its stdout, else a fixed text.
std::string providerFailureDetail(const agent::ProviderResult& turn);

// The `run` entry of a provider turn on a route: provider, route, duration, usage, credits, cost and
// the turn's thread. The caller names the stage, action, phase and message (and the requested thread).
records::RunEntry turnRunEntry(records::RunEntry::Origin origin, const config::Config& config,
                               const routing::RouteDecision& route, const agent::ProviderResult& turn,
                               const std::optional<double>& credits);

// What runTrelvo and the entry points of the engine return (errors are thrown instead).
struct RunOutcome {
  enum class Kind { Paused, WaitingCapacity, Completed, DryRun };
  Kind kind = Kind::Completed;
  std::string runId;
  // Paused and waiting: the saved state and the usage read at the pause / by the capacity gate.
  records::RunState state = nullptr;
  std::optional<capacity::UsageSnapshot> usage;
  // Paused: the HandoffRecord as JSON; `threadId` is part of the outcome only when
  // `includesThreadId`; `failureMessage` only when set.
  Json handoff = nullptr;
  bool includesThreadId = false;
  std::optional<std::string> threadId;
  std::optional<std::string> failureMessage;
  // Waiting for capacity.
  std::optional<capacity::ReserveStatus> reserve;
  // Completed and dry run: the variant's fields, in order (runId included for completed).
  Json fields = Json::object();

  // "paused", "waiting_capacity", or empty for completed and dry-run outcomes.
  std::string status() const;
  bool paused() const { return kind == Kind::Paused; }
};
// The outcome as the record its variant lists.
void to_json(Json& j, const RunOutcome& o);

}  // namespace vantle::engine
