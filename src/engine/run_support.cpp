/*
 * Derives a fresh run's scout route from the initial route and the configured mode, formats the
 * one-line route summary, and builds the paths of the two reply schemas under the shipped data
 * directory. Nothing here reads or writes anything beyond the configuration it is given.
 */
#include <fmt/format.h>

#include <algorithm>

#include "config/config.h"
#include "engine/run_support.h"

namespace vantle::engine {

namespace {

// Stands in for a model that lists no supported efforts, so efforts.front() below always has an
// element to return.
const std::vector<std::string> DEFAULT_EFFORTS = {"medium"};

bool supports(const std::vector<std::string>& efforts, std::string_view effort) {
  return std::find(efforts.begin(), efforts.end(), effort) != efforts.end();
}

}  // namespace

routing::RouteDecision scoutDecision(const routing::RouteDecision& initial, const config::Config& config) {
  const std::string ceiling = config.mode == "quality"    ? "strong"
                              : config.mode == "balanced" ? "routine"
                                                          : "cheap";
  routing::RouteDecision scout = initial;
  const int initialTier = config::tierIndex(initial.tier);
  // A known tier ranked below the ceiling is kept. A negative (unknown) index or a tier at or
  // above the ceiling becomes the ceiling, so balanced mode turns any tier not ranked below
  // "routine" into "routine".
  scout.tier = initialTier >= 0 && initialTier < config::tierIndex(ceiling) ? initial.tier : ceiling;
  const auto& spec = config.models.at(scout.tier);
  scout.model = spec.model;
  const auto& efforts = spec.supportedEfforts.empty() ? DEFAULT_EFFORTS : spec.supportedEfforts;

  std::string effort = initial.effort;
  // An effort the model does not offer falls back to "medium", else to the model's first listed
  // effort, which the cap below may still lower.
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

std::string routeLine(std::string_view prefix, const routing::RouteDecision& decision) {
  return fmt::format("{} {} · {}  [{}, model {}, effort {}]", prefix, decision.model, decision.effort,
                     decision.tier, decision.modelNeed.value_or(decision.score),
                     decision.effortNeed ? std::to_string(*decision.effortNeed) : "?");
}

std::string scoutSchemaPath() {
  return config::shippedDataDir() + "/schemas/scout.schema.json";
}
std::string stageSchemaPath() {
  return config::shippedDataDir() + "/schemas/stage.schema.json";
}

}  // namespace vantle::engine
