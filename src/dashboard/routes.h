// The dashboard's routes that involve no job: status, usage, folders, project preparation, objective
// preview and forecast, history, models, catalogue refresh and the plan kept for older scripts.
// Blocking local work (Git, folder walks, file reads) runs on the loop; waits on a provider, the
// network or the user (usage reads, the scout turn, the catalogue download, the folder picker) run
// off it.
#pragma once
#include <optional>
#include <string>

#include "base/json.h"
#include "dashboard/http.h"
#include "workspace/objective.h"

namespace vantle::dashboard {

void addRoutes(Router& router, ServerContext& context);

// The status answer: configuration, catalogue and providers, and for a target folder its
// repository summary and project record (all three null without one).
Json dashboardStatus(const std::optional<std::string>& target);

// The workspace description sent with forecasts and jobs.
Json jobContext(const workspace::ObjectiveContext& context);

}  // namespace vantle::dashboard
