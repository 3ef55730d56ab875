// The rules of a run's set-up that do no I/O: the scout turn's intelligence, the printed route line
// and where the reply schemas live. The run loop and the step loop both use them.
#pragma once
#include <string>
#include <string_view>

#include "config/config.h"
#include "routing/router.h"

namespace vantle::engine {

// The scout's intelligence for a fresh run: the initial route capped at the mode's ceiling tier
// ("strong" quality, "routine" balanced, "cheap" otherwise) and at effort "medium".
routing::RouteDecision scoutDecision(const routing::RouteDecision& initial, const config::Config& config);

// "{prefix} {model} · {effort}  [{tier}, model {modelNeed}, effort {effortNeed}]"
std::string routeLine(std::string_view prefix, const routing::RouteDecision& decision);

// The application's reply schema files (schemas/scout.schema.json, schemas/stage.schema.json).
std::string scoutSchemaPath();
std::string stageSchemaPath();

}  // namespace vantle::engine
