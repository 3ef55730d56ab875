// The step loop's rules that do no I/O: which verify steps are diagnostic, when a route counts as
// lower intelligence, and the printed step heading and route line (the scout's route line too). The
// scout's own route rules are in engine/scout.h, the verification loop's in
// engine/verification_rules.h.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context.h"

namespace vantle::engine {

// A verify step that is not an internal verification step and is followed later by an edit step.
bool isDiagnosticVerification(const std::vector<planning::ExecutionStep>& steps, size_t index);

// The route is lower than the previous one: an earlier tier, or the same model at an earlier effort.
bool isLowerIntelligence(const routing::RouteDecision& route,
                         const std::optional<routing::RouteDecision>& previous);

// The scout's list of stages, or null when the run has no scout or its stages are no list.
const Json* scoutStageList(const RunContext& ctx);

// "  ↳ Verify {product}", "[Product {k}/{n}] {name}" or "[{i + 1}/{count}] {name}".
std::string stepHeading(const RunContext& ctx, size_t index);

// "{prefix} {model} · {effort}  [{tier}, model {modelNeed}, effort {effortNeed}]"
std::string routeLine(std::string_view prefix, const routing::RouteDecision& decision);

}  // namespace vantle::engine
