/*
 * Turns a route decision and a turn's token usage into credit figures using the per-million rates
 * on the configured model specs. specOfDecision picks the spec by model name first and by tier key
 * second. estimateCreditsFromUsage prices measured tokens with that spec's rates. priceFactor
 * compares the route's weighted composite price with the routine tier's model.
 */
#include "planning/pricing.h"

#include <algorithm>

#include "config/config.h"

namespace vantle::planning {

namespace {

double compositePrice(const catalog::CreditRates& rates) {
  // Output weighs most: rates of 1 input, 0.1 cached and 4 output give 0.2 + 0.01 + 2.8 = 3.01.
  return 0.20 * rates.input + 0.10 * rates.cached + 0.70 * rates.output;
}

const catalog::ModelSpec* specByModel(const std::string& model, const config::Config& config) {
  for (const auto& spec : config.models)
    if (spec.model == model) return &spec;
  return nullptr;
}

}  // namespace

const catalog::ModelSpec* specOfDecision(const routing::RouteDecision& decision,
                                         const config::Config& config) {
  if (const auto* spec = specByModel(decision.model, config)) return spec;
  // The tier lookup runs only when no spec serves the decision's model name.
  if (!config.models.contains(decision.tier)) return nullptr;
  return &config.models.at(decision.tier);
}

std::optional<double> estimateCreditsFromUsage(const std::optional<agent::TokenUsage>& usage,
                                               const catalog::ModelSpec* spec) {
  if (!usage || !spec || !spec->creditsPerMillion) return std::nullopt;
  const auto& rates = *spec->creditsPerMillion;
  double input = std::max<double>(0, static_cast<double>(usage->input_tokens));
  // Cached tokens are counted inside input, so capping them at input keeps input - cached from
  // going negative; 1000 input with 1200 cached bills all 1000 at the cached rate.
  double cached = std::clamp<double>(static_cast<double>(usage->cached_input_tokens), 0, input);
  double output = std::max<double>(0, static_cast<double>(usage->output_tokens));
  return ((input - cached) * rates.input + cached * rates.cached + output * rates.output) / 1000000;
}

std::optional<double> estimateTurnCredits(const routing::RouteDecision& decision,
                                          const std::optional<agent::TokenUsage>& usage,
                                          const config::Config& config) {
  return estimateCreditsFromUsage(usage, specOfDecision(decision, config));
}

double priceFactor(const routing::RouteDecision& decision, const config::Config& config) {
  const auto* route = specOfDecision(decision, config);
  const auto* routine = specByModel(config.models.at("routine").model, config);
  if (route && routine && route->creditsPerMillion && routine->creditsPerMillion) {
    // The 0.0001 floor keeps a zero-priced routine model from dividing by zero; a route at 3.01
    // against a routine at 0.5 gives 6.02.
    double divisor = std::max(0.0001, compositePrice(*routine->creditsPerMillion));
    return std::clamp(compositePrice(*route->creditsPerMillion) / divisor, 0.65, 100.0);
  }
  // These fixed factors apply when either side has no spec or no rates.
  if (decision.tier == "max") return 12;
  if (decision.tier == "strong") return 5;
  return 1;
}

}  // namespace vantle::planning
