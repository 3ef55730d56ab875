// Model substitution. When the provider reports a model as unavailable, the engine forces a catalogue
// refresh, reloads the configuration and takes the freshly resolved model of the same tier; this
// never counts as an escalation. (A turn's credits: planning/pricing.h.)
#pragma once
#include <optional>

#include "engine/context.h"

namespace vantle::engine {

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
