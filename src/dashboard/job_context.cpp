/*
 * Converts a job's workspace context to JSON for the page, and builds that context either from
 * objective intake's answer or from a saved run's state. restoredJobContext fills missing kinds
 * with defaults, derives the label and the managed flag from the saved workspace kind, and always
 * sets created to false.
 */
#include "dashboard/job_context.h"

namespace vantle::dashboard {

void to_json(Json& j, const JobContext& c) {
  j = Json::object();
  j["cwd"] = c.cwd;
  j["kind"] = c.kind;
  j["workspaceKind"] = c.workspaceKind;
  j["label"] = c.label;
  j["managed"] = c.managed;
  j["created"] = c.created;
  j["externalActions"] = c.externalActions;
}

JobContext jobContextFrom(const workspace::ObjectiveContext& context) {
  return {context.cwd,     context.kind,    context.workspaceKind,  context.label,
          context.managed, context.created, context.externalActions};
}

JobContext restoredJobContext(const std::string& cwd, const records::RunState& state) {
  const std::string savedKind = json::getString(state, "objectiveKind");
  const std::string savedWorkspace = json::getString(state, "workspaceKind");
  JobContext c;
  c.cwd = cwd;
  c.kind = savedKind.empty() ? "software" : savedKind;
  c.workspaceKind = savedWorkspace.empty() ? "existing" : savedWorkspace;
  // Tests the saved string, not the defaulted one, so only an explicit "existing" yields the
  // existing-project label and managed false.
  const bool existing = savedWorkspace == "existing";
  c.label = existing ? "Existing project" : "Vantle workspace";
  c.managed = !existing;
  c.created = false;
  return c;
}

}  // namespace vantle::dashboard
