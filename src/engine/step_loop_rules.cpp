/*
 * Small rules the step loop relies on: which verify step is diagnostic, what counts as a
 * downgrade, how a step's heading is numbered, where the scout's stage list is found, and the
 * route line's format.
 */
#include "engine/step_loop_rules.h"

#include <fmt/format.h>

namespace vantle::engine {

bool isDiagnosticVerification(const std::vector<planning::ExecutionStep>& steps, size_t index) {
  const auto& step = steps[index];
  // A standalone verify step is diagnostic when an edit step follows it anywhere later in the
  // plan; internal verification steps never are.
  if (step.action != "verify" || step.internalVerification.value_or(false)) return false;
  for (size_t i = index + 1; i < steps.size(); ++i)
    if (steps[i].action == "edit") return true;
  return false;
}

bool isLowerIntelligence(const routing::RouteDecision& route,
                         const std::optional<routing::RouteDecision>& previous) {
  if (!previous) return false;
  if (config::tierIndex(route.tier) < config::tierIndex(previous->tier)) return true;
  // A route on a lower-ranked tier than the previous one gives true; the same model with a
  // lower-ranked effort gives true; a different model on the same tier gives false.
  return route.model == previous->model &&
         config::effortIndex(route.effort) < config::effortIndex(previous->effort);
}

std::string stepHeading(const RunContext& ctx, size_t index) {
  const auto& steps = *ctx.executionStages;
  const auto& step = steps[index];
  if (step.internalVerification.value_or(false)) return "  ↳ Verify " + productNameOf(step);
  if (step.productStageNumber) {
    const std::string product = productNameOf(step);
    int position = -1;
    size_t count = 0;
    if (const Json* stages = scoutStageList(ctx)) {
      count = stages->size();
      for (size_t k = 0; k < count; ++k)
        if ((*stages)[k].is_object() && json::getString((*stages)[k], "name") == product) {
          position = static_cast<int>(k);
          break;
        }
    }
    // Product stages are numbered by their name's position in the scout's stage list; a name not
    // found leaves position at -1, so it prints as 0.
    return fmt::format("[Product {}/{}] {}", position + 1, count, step.name);
  }
  return fmt::format("[{}/{}] {}", index + 1, steps.size(), step.name);
}

const Json* scoutStageList(const RunContext& ctx) {
  const Json* stages = ctx.scout ? json::member(*ctx.scout, "stages") : nullptr;
  return stages && stages->is_array() ? stages : nullptr;
}

std::string routeLine(std::string_view prefix, const routing::RouteDecision& decision) {
  return fmt::format("{} {} · {}  [{}, model {}, effort {}]", prefix, decision.model, decision.effort,
                     decision.tier, decision.modelNeed.value_or(decision.score),
                     decision.effortNeed ? std::to_string(*decision.effortNeed) : "?");
}

}  // namespace vantle::engine
