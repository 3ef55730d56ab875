// Model substitution and the credit estimate of one turn. When the provider reports a model as
// unavailable, the engine forces a catalogue refresh, reloads the configuration and takes the
// freshly resolved model of the same tier; this never counts as an escalation. The credit estimate
// prices a turn's own token usage with the catalogue's creditsPerMillion rates.
#pragma once
#include <optional>

#include "engine/context.h"

namespace vantle::engine {

// ((input - cached) x input rate + cached x cached rate + output x output rate) / 1,000,000 with
// input and output at least 0 and cached limited to 0..input; none without usage or rates.
std::optional<double> estimateCredits(const std::optional<agent::TokenUsage>& usage,
                                      const catalog::ModelSpec* spec);

// The ModelSpec of a decision's model: found by model id among the four tiers (in tier order),
// else the decision's tier's; null when neither exists.
const catalog::ModelSpec* specForDecision(const config::Config& config,
                                          const routing::RouteDecision& decision);

// The turn estimate on the decision's model.
std::optional<double> estimateTurnCredits(const config::Config& config,
                                          const routing::RouteDecision& decision,
                                          const std::optional<agent::TokenUsage>& usage);

// The decision moved to the fresh model of its tier, or none when the tier has no model or keeps
// the same one. The effort stays when supported, else "medium" when supported, else the new
// model's first supported effort.
std::optional<routing::RouteDecision> replacementDecisionForModels(const routing::RouteDecision& decision,
                                                                   const catalog::TierModels& models);

// Forces a catalogue refresh from the configured address, reloads the configuration for the run's
// provider and returns the substitute decision; with one, the run's configuration takes the fresh
// models and catalogue. A refresh or reload that fails leaves everything as it was (no substitute).
std::optional<routing::RouteDecision> refreshUnavailableModel(RunContext& ctx,
                                                              const routing::RouteDecision& decision);

}  // namespace vantle::engine
