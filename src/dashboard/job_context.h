// The workspace a dashboard forecast or job works in, as the page sees it: the folder, the
// objective's kinds and how the folder came to be. Forecast answers and every job carry one.
#pragma once
#include <string>
#include <vector>

#include "base/json.h"
#include "records/run_state.h"
#include "workspace/objective.h"

namespace vantle::dashboard {

struct JobContext {
  std::string cwd;
  std::string kind = "software";
  std::string workspaceKind = "existing";
  std::string label = "Existing project";
  bool managed = false;
  bool created = false;
  std::vector<std::string> externalActions;
};

void to_json(Json& j, const JobContext& c);

// The seven members copied from objective intake's answer.
JobContext jobContextFrom(const workspace::ObjectiveContext& context);
// The context of a saved run found again: its kinds from the run state, never "created".
// A run saved without a workspace kind reads as "existing" yet labelled and flagged as managed.
JobContext restoredJobContext(const std::string& cwd, const records::RunState& state);

}  // namespace vantle::dashboard
