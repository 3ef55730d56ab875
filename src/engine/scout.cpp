/*
 * Builds what the scout turn needs for its two callers: the route each caller uses, the provider
 * request, the `run_start` and `run` ledger entries, and the conversion of the scout's final
 * message into the validated plan and its execution steps. Each function takes a ScoutCaller and
 * branches on it only where the forecast and the fresh run differ; none of them runs a turn or
 * writes anything.
 */
#include "engine/scout.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/prompts.h"
#include "agent/protocol.h"
#include "engine/context.h"
#include "records/entries.h"

namespace vantle::engine {

namespace {

// Used when a model lists no supported efforts, so front() always has an element.
const std::vector<std::string> DEFAULT_EFFORTS = {"medium"};

bool supports(const std::vector<std::string>& efforts, std::string_view effort) {
  return std::find(efforts.begin(), efforts.end(), effort) != efforts.end();
}

bool forForecast(ScoutCaller caller) {
  return caller == ScoutCaller::forecast;
}

}  // namespace

routing::RouteDecision forecastScoutRoute(const routing::RouteDecision& initial,
                                          const config::Config& config) {
  routing::RouteDecision route = initial;
  const int tier = config::tierIndex(initial.tier);
  const int routine = config::tierIndex("routine");
  // A negative (unknown) tier index becomes "routine"; otherwise the lower of the two indexes
  // wins, so a tier ranked above routine is lowered to it and one ranked below is kept.
  route.tier =
      std::string(config::TIER_ORDER[static_cast<size_t>(tier < 0 ? routine : std::min(tier, routine))]);
  const auto& spec = config.models.at(route.tier);
  route.model = spec.model;
  const auto& efforts = spec.supportedEfforts;
  // The initial effort plays no part here: the result is "medium" when the model lists no efforts
  // or offers it, else its first listed effort.
  route.effort = efforts.empty() || supports(efforts, "medium") ? "medium" : efforts.front();
  return route;
}

routing::RouteDecision runScoutRoute(const routing::RouteDecision& initial, const config::Config& config) {
  const std::string ceiling = config.mode == "quality"    ? "strong"
                              : config.mode == "balanced" ? "routine"
                                                          : "cheap";
  routing::RouteDecision scout = initial;
  const int initialTier = config::tierIndex(initial.tier);
  // A tier ranked below the mode's ceiling stays; any other tier, including an unknown one,
  // becomes the ceiling.
  scout.tier = initialTier >= 0 && initialTier < config::tierIndex(ceiling) ? initial.tier : ceiling;
  const auto& spec = config.models.at(scout.tier);
  scout.model = spec.model;
  const auto& efforts = spec.supportedEfforts.empty() ? DEFAULT_EFFORTS : spec.supportedEfforts;

  std::string effort = initial.effort;
  // An unsupported initial effort falls back first; the cap below then lowers anything ranked
  // above "medium", taking the first listed effort ranked at or below it when "medium" is missing.
  // E.g. efforts {"high", "low"} with initial "high", where high ranks above medium and low below:
  // medium is absent, so the scan returns "low".
  if (!supports(efforts, effort)) effort = supports(efforts, "medium") ? "medium" : efforts.front();
  if (config::effortIndex(effort) > config::effortIndex("medium")) {
    if (supports(efforts, "medium")) {
      effort = "medium";
    } else {
      auto atOrBelow = std::find_if(efforts.begin(), efforts.end(), [](const std::string& e) {
        int i = config::effortIndex(e);
        return i >= 0 && i <= config::effortIndex("medium");
      });
      effort = atOrBelow != efforts.end() ? *atOrBelow : efforts.front();
    }
  }
  scout.effort = effort;
  scout.reasons.push_back("scout model capped at " + ceiling);
  scout.reasons.push_back("scout effort capped at medium");
  return scout;
}

Json runStartEntry(ScoutCaller caller, const ScoutBrief& brief, const config::Config& config) {
  const auto& repo = brief.repo;
  records::RunStartEntry entry;
  entry.task = brief.task;
  entry.provider = config.provider;
  entry.repo = brief.cwd;
  entry.objectiveMode = brief.objectiveMode;
  entry.objectiveKind = brief.objectiveKind;
  entry.workspaceKind = brief.workspaceKind;
  entry.baseline = {repo.gitHead, repo.baselineFingerprint, repo.dirtyFiles};
  // Only the forecast marks its start entry; a fresh run's entry keeps the record's default
  // status.
  if (forForecast(caller)) entry.status = "forecasting";
  return records::entryJson(entry);
}

agent::ProviderRequest scoutRequest(const ScoutBrief& brief, const routing::RouteDecision& route,
                                    const config::Config& config) {
  agent::ScoutPromptOptions promptOptions;
  if (brief.plan) promptOptions.explicitStages = brief.plan->headings;
  promptOptions.objectiveMode = brief.objectiveMode;
  promptOptions.objectiveKind = brief.objectiveKind.value_or("");
  agent::ProviderRequest request;
  request.cwd = brief.cwd;
  request.prompt = agent::scoutPrompt(brief.scoutTask, Json(brief.repo), promptOptions);
  request.model = route.model;
  request.effort = route.effort;
  // No threadId is set, so the provider starts a new thread; the sandbox requested is read-only
  // whatever config.sandbox says.
  request.sandbox = "read-only";
  request.approvalPolicy = config.approvalPolicy;
  request.outputSchema = agent::scoutSchemaPath();
  request.skipGitRepoCheck = config.skipGitRepoCheck;
  return request;
}

Json scoutRunEntry(ScoutCaller caller, const config::Config& config, const routing::RouteDecision& route,
                   const agent::ProviderResult& turn, const std::optional<double>& credits) {
  const bool forecast = forForecast(caller);
  using Origin = records::RunEntry::Origin;
  // A provider that reports the turn's cost (Claude Code) has it recorded for the scout as for every
  // later turn: without it the run's provider-reported total could never be complete.
  auto entry =
      turnRunEntry(forecast ? Origin::forecastScout : Origin::runScout, config, route, turn, credits);
  entry.stage = "scout";
  entry.phase = forecast ? "forecast" : "scout";
  // The scout turn is never escalated, so its attempt number is fixed at 1.
  entry.message = fmt::format("{}, exit {}", forecast ? "Forecast scout" : "Scout attempt 1", turn.exitCode);
  return records::entryJson(entry);
}

ScoutPlan scoutPlan(ScoutCaller caller, const std::string& finalMessage,
                    const std::optional<planning::ExplicitStagePlan>& plan, const config::Config& config) {
  Json reply = agent::parseJson(finalMessage, forForecast(caller) ? "Forecast scout" : "Scout");
  const int explicitCount = plan ? static_cast<int>(plan->stages.size()) : 0;
  // The stage limit grows to the explicit plan's size, so an explicit plan longer than maxStages
  // still validates: maxStages 4 with 6 explicit stages allows 6.
  agent::validateScout(reply, std::max(config.maxStages, explicitCount));
  ScoutPlan result;
  result.scout = planning::applyExplicitStagePlan(reply, plan);
  auto stages = planning::scoutStagesAsSteps(result.scout);
  // Explicit plans and objective mode get execution steps built from the stages, with the plan's
  // shared context (empty without a plan); otherwise the scout's stages are the steps.
  if (plan || config.objectiveMode)
    result.steps = planning::executionStepsForStages(stages, plan ? plan->sharedContext : std::string());
  else
    result.steps = std::move(stages);
  return result;
}

}  // namespace vantle::engine
