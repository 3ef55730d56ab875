// Pricing: what a turn costs in credit-equivalents, and which catalogue model a route is priced on.
// The forecast prices its projected turns and the scout with it, and the engine every turn it runs
// and the completion's baseline, so every credit figure of the system comes from the one formula here.
//
// Promises: pure (no I/O); a route, usage or model without rates gives no price rather than a guess.
#pragma once
#include <optional>

#include "agent/provider.h"
#include "routing/router.h"

namespace vantle::config {
struct Config;
}
namespace vantle::catalog {
struct ModelSpec;
}

namespace vantle::planning {

// The ModelSpec a decision is priced on: the first of the configuration's tier specs (in tier order)
// serving the decision's model, else the decision's tier's; null when neither exists.
const catalog::ModelSpec* specOfDecision(const routing::RouteDecision& decision,
                                         const config::Config& config);

// Credits of a measured turn on a ModelSpec: ((input - cached) x input rate + cached x cached rate +
// output x output rate) / 1,000,000 with input and output at least 0 and cached limited to 0..input;
// nullopt when the usage or the model's catalogue entry is missing or it has no creditsPerMillion rates.
std::optional<double> estimateCreditsFromUsage(const std::optional<agent::TokenUsage>& usage,
                                               const catalog::ModelSpec* spec);

// Credits of a measured turn on the decision's model.
std::optional<double> estimateTurnCredits(const routing::RouteDecision& decision,
                                          const std::optional<agent::TokenUsage>& usage,
                                          const config::Config& config);

// The route's composite price (0.20 input, 0.10 cached, 0.70 output) relative to the routine model's,
// limited to 0.65..100; without rates on either side the tier factors 1 (cheap, routine), 5 (strong)
// and 12 (max).
double priceFactor(const routing::RouteDecision& decision, const config::Config& config);

}  // namespace vantle::planning
