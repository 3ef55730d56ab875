/*
 * Shared helpers of the engine: progress printing of agent text, the insertion-ordered set, the
 * run-state snapshot of a RunContext, the diagnostic text of a failed provider turn, the ledger
 * entry of a turn and the JSON form of outcomes. stateSnapshot builds every saved record from the
 * context and copies four members (forecast, usageBefore, planned, capacityFit) unchanged from the
 * saved plan state. saveSnapshot writes that record through records::saveRunState.
 */
#include "engine/context.h"

#include <algorithm>
#include <cstdio>

#include "base/console.h"
#include "base/text.h"

namespace vantle::engine {

UsageReader defaultUsageReader() {
  // Each call builds fresh read options with only the time-out set, so every other usage-read
  // option keeps its default.
  return [](const config::Config& config, int64_t timeoutMs) {
    capacity::UsageReadOptions options;
    options.timeoutMs = timeoutMs;
    return capacity::readProviderUsage(config, options);
  };
}

void printLine(std::string_view line) {
  // Lines carry agent text (summaries, deliverables, failure reasons): never a control sequence or
  // a forged marker line.
  std::string out = text::printable(line);
  // The newline is appended after text::printable has run, so the line's own terminator is never
  // filtered out.
  out += '\n';
  // The whole line goes out in one write and is flushed at once, so a process reading the pipe
  // gets complete lines without waiting for the buffer to fill.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

agent::ActivityHandler liveActivity() {
  // The static local is evaluated once, on the first call; later changes to the environment or to
  // stdout do not change the answer. Only the exact value "1" counts.
  static const bool shown = console::stdoutIsTerminal() || config::envValue("TRELVO_UI_CHILD") == "1";
  // An empty handler means the turn shows no activity lines at all.
  if (!shown) return {};
  return [](const agent::CommandActivity& activity) { printLine(agent::activityLine(activity)); };
}

bool OrderedSet::add(const std::string& item) {
  // A duplicate leaves the list and its order unchanged. contains is a linear search, so each add
  // costs time proportional to the current size.
  if (contains(item)) return false;
  items.push_back(item);
  return true;
}

bool OrderedSet::contains(std::string_view item) const {
  return std::find(items.begin(), items.end(), item) != items.end();
}

std::string productNameOf(const planning::ExecutionStep& step) {
  // A productStageName that is present but empty counts as absent, so the step's own name is used.
  if (step.productStageName && !step.productStageName->empty()) return *step.productStageName;
  return step.name;
}

void to_json(Json& j, const StageResultRecord& r) {
  // Resetting j to an object first keeps no member of whatever value j held before.
  j = Json::object();
  j["stage"] = r.stage;
  j["decision"] = r.decision;
  j["result"] = r.result;
  j["durationMs"] = r.durationMs;
  j["repairCycles"] = r.repairCycles;
  j["diagnosticVerification"] = r.diagnosticVerification;
  j["qualityEvidence"] = r.qualityEvidence;
}

namespace {

// The saved state's member, else null.
Json savedMember(const std::optional<records::RunState>& state, const char* key) {
  // Null when there is no saved state, when the state is not an object or when the key is missing;
  // otherwise a copy of the member.
  if (!state || !state->is_object() || !state->contains(key)) return nullptr;
  return state->at(key);
}

Json kindOf(const std::optional<std::string>& configured, const std::optional<records::RunState>& state,
            const char* key) {
  // A configured kind always wins. Otherwise only a string member of the saved state is used, so a
  // saved value of 5 or an object yields null.
  if (configured) return *configured;
  Json saved = savedMember(state, key);
  return saved.is_string() ? saved : Json(nullptr);
}

}  // namespace

records::RunState stateSnapshot(const RunContext& ctx, std::string_view status, std::string_view phase) {
  const auto& config = ctx.config;
  Json s = Json::object();
  s["runId"] = ctx.runId;
  s["status"] = std::string(status);
  // With an empty phase the key is left out entirely rather than stored as an empty string.
  if (!phase.empty()) s["phase"] = std::string(phase);
  s["task"] = ctx.task;
  s["cwd"] = ctx.cwd;
  s["provider"] = config.provider;
  s["mode"] = "automatic";
  s["objectiveMode"] = config.objectiveMode;
  s["objectiveKind"] = kindOf(config.objectiveKind, ctx.planState, "objectiveKind");
  s["workspaceKind"] = kindOf(config.workspaceKind, ctx.planState, "workspaceKind");
  s["repo"] = Json{{"gitHead", json::optional(ctx.repo.gitHead)},
                   {"baselineFingerprint", json::optional(ctx.repo.baselineFingerprint)},
                   {"dirtyFiles", ctx.repo.dirtyFiles}};
  s["initial"] = ctx.initial;
  s["scoutRoute"] = ctx.scoutRoute;
  // Each optional member of the context is written as null when unset, so every one of these keys
  // is present in every snapshot.
  s["scout"] = ctx.scout ? *ctx.scout : Json(nullptr);
  s["executionStages"] = ctx.executionStages ? planning::stepsToJson(*ctx.executionStages) : Json(nullptr);
  s["explicitPlan"] = ctx.explicitPlan ? Json(*ctx.explicitPlan) : Json(nullptr);
  s["threadId"] = json::optional(ctx.threadId);
  s[THREAD_USAGE_FIELD] = ctx.threadUsage ? Json(*ctx.threadUsage) : Json(nullptr);
  s[THREAD_COST_FIELD] = ctx.threadCostUsd ? json::number(*ctx.threadCostUsd) : Json(nullptr);
  s["previousDecision"] = ctx.previousDecision ? Json(*ctx.previousDecision) : Json(nullptr);
  s["nextIndex"] = ctx.nextIndex;
  // These four come only from the saved plan state, and each is null when there is no plan state
  // or it lacks the member.
  s["forecast"] = savedMember(ctx.planState, "forecast");
  s["usageBefore"] = savedMember(ctx.planState, "usageBefore");
  s["planned"] = savedMember(ctx.planState, "planned");
  s["capacityFit"] = savedMember(ctx.planState, "capacityFit");
  s["completedProductStages"] = ctx.completedProductStages.items;
  Json results = Json::array();
  // Only persistedResults is saved; the StageResultRecords of this invocation (ctx.results) never
  // enter the snapshot.
  for (const auto& r : ctx.persistedResults) results.push_back(r);
  s["results"] = std::move(results);
  return s;
}

records::RunState saveSnapshot(const RunContext& ctx, std::string_view status, std::string_view phase) {
  return records::saveRunState(ctx.cwd, stateSnapshot(ctx, status, phase));
}

namespace {

// Maximum lengths given to text::utf16Tail: the first for stderr and event messages, the second
// for the stdout tail.
constexpr size_t DETAIL_TAIL = 1600;
constexpr size_t STDOUT_TAIL = 1200;

// Walks the key path one object level at a time. A non-object, a missing key or a leaf that is not
// a non-empty string all give nullopt.
std::optional<std::string> nonEmptyText(const Json& obj, std::initializer_list<const char*> path) {
  const Json* cur = &obj;
  for (const char* key : path) {
    if (!cur->is_object() || !cur->contains(key)) return std::nullopt;
    cur = &cur->at(key);
  }
  if (!cur->is_string() || cur->get_ref<const std::string&>().empty()) return std::nullopt;
  return cur->get<std::string>();
}

std::optional<std::string> eventMessage(const Json& event) {
  // Precedence within one event: error.message, then message, then item.error.message, then
  // item.message.
  if (auto m = nonEmptyText(event, {"error", "message"})) return m;
  if (auto m = nonEmptyText(event, {"message"})) return m;
  if (auto m = nonEmptyText(event, {"item", "error", "message"})) return m;
  return nonEmptyText(event, {"item", "message"});
}

}  // namespace

std::string providerFailureDetail(const agent::ProviderResult& turn) {
  if (turn.failureMessage) {
    // A failure message made only of whitespace falls through to the stderr tail.
    std::string message = text::trim(*turn.failureMessage);
    if (!message.empty()) return message;
  }
  std::string err = text::trim(turn.stderrText);
  if (!err.empty()) return text::utf16Tail(err, DETAIL_TAIL);
  if (turn.events.is_array()) {
    // The events are walked newest first, and the first one carrying any message wins.
    for (auto it = turn.events.rbegin(); it != turn.events.rend(); ++it)
      if (auto m = eventMessage(*it)) return text::utf16Tail(*m, DETAIL_TAIL);
  }
  std::string exitCode = std::to_string(turn.exitCode);
  std::string out = text::trim(turn.stdoutText);
  // The stdout fallback is prefixed with the exit code and cut to the shorter stdout tail.
  if (!out.empty())
    return "Provider exited " + exitCode + ". Event stream tail: " + text::utf16Tail(out, STDOUT_TAIL);
  return "Provider exited " + exitCode + " without diagnostic output.";
}

records::RunEntry turnRunEntry(records::RunEntry::Origin origin, const config::Config& config,
                               const routing::RouteDecision& route, const agent::ProviderResult& turn,
                               const std::optional<double>& credits) {
  // Stage, action, phase, message and the requested thread are left at their defaults for the
  // caller to fill in.
  records::RunEntry entry;
  entry.origin = origin;
  entry.provider = config.provider;
  entry.tier = route.tier;
  entry.model = route.model;
  entry.effort = route.effort;
  entry.modelNeed = route.modelNeed;
  entry.effortNeed = route.effortNeed;
  entry.durationMs = turn.durationMs;
  entry.usage = turn.usage;
  entry.estimatedCredits = credits;
  entry.costUsd = turn.costUsd;
  entry.threadId = turn.threadId;
  return entry;
}

std::string RunOutcome::status() const {
  switch (kind) {
    case Kind::Paused:
      return records::RunStatus::PAUSED;
    case Kind::WaitingCapacity:
      return "waiting_capacity";
    // Completed and dry-run outcomes have no status text.
    default:
      return "";
  }
}

void to_json(Json& j, const RunOutcome& o) {
  if (o.kind == RunOutcome::Kind::Completed || o.kind == RunOutcome::Kind::DryRun) {
    // Completed and dry-run outcomes are their fields object as it stands, with no status member
    // added.
    j = o.fields;
    return;
  }
  j = Json::object();
  j["status"] = o.status();
  j["runId"] = o.runId;
  j["state"] = o.state;
  j["usage"] = o.usage ? Json(*o.usage) : Json(nullptr);
  // A waiting outcome ends with its reserve and carries no hand-off, thread or failure message.
  if (o.kind == RunOutcome::Kind::WaitingCapacity) {
    j["reserve"] = o.reserve ? Json(*o.reserve) : Json(nullptr);
    return;
  }
  j["handoff"] = o.handoff;
  // With includesThreadId set the key is always written, as null when there is no thread.
  if (o.includesThreadId) j["threadId"] = json::optional(o.threadId);
  if (o.failureMessage) j["failureMessage"] = *o.failureMessage;
}

}  // namespace vantle::engine
