/*
 * Builds a substitute route when a model turns out unavailable. refreshUnavailableModel forces a
 * silent catalogue refresh and reloads the configuration with the run's own provider, mode and
 * flags. It then hands the fresh tier models to replacementDecisionForModels, which swaps in the
 * tier's new model and fits the effort to what that model supports. The run's configuration
 * changes only when a substitute is found.
 */
#include "engine/substitution.h"

#include <algorithm>

#include "base/error.h"
#include "catalog/catalog.h"

namespace vantle::engine {

namespace {

bool acceptsEffort(const std::vector<std::string>& efforts, std::string_view effort) {
  // An empty effort list accepts only "medium", so the front() call below is reached only with a
  // non-empty list.
  if (efforts.empty()) return effort == "medium";
  return std::find(efforts.begin(), efforts.end(), effort) != efforts.end();
}

}  // namespace

std::optional<routing::RouteDecision> replacementDecisionForModels(const routing::RouteDecision& decision,
                                                                   const catalog::TierModels& models) {
  if (!models.contains(decision.tier)) return std::nullopt;
  const auto& fresh = models.at(decision.tier);
  // A tier with no model, or one that still names the decision's own model, gives no substitute.
  if (fresh.model.empty() || fresh.model == decision.model) return std::nullopt;
  routing::RouteDecision substitute = decision;
  substitute.model = fresh.model;
  // Example: the decision's effort is "xhigh" and the model supports {"low","high"}. Neither
  // "xhigh" nor "medium" is accepted, so the effort becomes "low".
  if (!acceptsEffort(fresh.supportedEfforts, decision.effort)) {
    if (acceptsEffort(fresh.supportedEfforts, "medium"))
      substitute.effort = "medium";
    else
      substitute.effort = fresh.supportedEfforts.front();
  }
  substitute.reasons.push_back("model catalogue substitution for unavailable " + decision.model);
  return substitute;
}

std::optional<routing::RouteDecision> refreshUnavailableModel(RunContext& ctx,
                                                              const routing::RouteDecision& decision) {
  catalog::RefreshOptions refresh;
  refresh.force = true;
  refresh.url = ctx.config.catalogUrl;
  refresh.silent = true;
  config::Config fresh;
  try {
    catalog::refreshCatalog(refresh);
    config::ConfigOverrides overrides;
    overrides.provider = ctx.config.provider;
    overrides.mode = ctx.config.mode;
    overrides.providerBinary = ctx.config.providerBinary;
    overrides.skipGitRepoCheck = ctx.config.skipGitRepoCheck;
    overrides.dryRun = ctx.config.dryRun;
    // Only these settings carry over from the run; the rest is read afresh, and `fresh` is used
    // only if a substitute results.
    fresh = config::loadConfig(overrides);
  } catch (const Error&) {
    // A meta file that cannot be written or a catalogue that no longer resolves the provider's
    // tiers offers no substitute; the caller then treats the model as unavailable.
    return std::nullopt;
  }
  auto substitute = replacementDecisionForModels(decision, fresh.models);
  if (!substitute) return std::nullopt;
  // The fresh models and catalogue are copied into the run only after a substitute is confirmed,
  // so a refresh that yields none leaves the run's configuration as it was.
  ctx.config.models = fresh.models;
  ctx.config.catalog = fresh.catalog;
  ctx.config.catalogSource = fresh.catalogSource;
  ctx.config.catalogMeta = fresh.catalogMeta;
  return substitute;
}

}  // namespace vantle::engine
