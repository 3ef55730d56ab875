/*
 * The dashboard's HTTP API: addRoutes registers one table binding each method and path to a
 * handler over a single shared RouteState, which holds the server context and the folder-dialog
 * flag. Handlers read inputs through the request helpers. Quick local looks are answered on the
 * loop; usage reads, diagnostics, catalog refresh, forecasts and the native folder dialog go to a
 * worker through answerOffLoop or offLoop so the loop keeps serving. dashboardStatus builds the
 * status object that both /api/status and /api/project/prepare return. Anything a handler throws
 * is answered by the server's guard.
 */
#include "dashboard/routes.h"

#include <sstream>

#include "agent/provider_cli.h"
#include "base/text.h"
#include "catalog/catalog.h"
#include "config/config.h"
#include "dashboard/capacity_check.h"
#include "dashboard/job_context.h"
#include "dashboard/request.h"
#include "diagnostics/doctor.h"
#include "engine/forecast_job.h"
#include "planning/history.h"
#include "records/run_state.h"
#include "routing/router.h"
#include "workspace/folders.h"
#include "workspace/project.h"
#include "workspace/repo.h"

namespace vantle::dashboard {

namespace {

// The most folders one search returns, passed as the search options' limit.
constexpr size_t SEARCH_LIMIT = 50;
// A double because historyLimit returns whatever number the query text parses to, NaN included.
constexpr double HISTORY_LIMIT = 20;

// What these routes share: the server's context, and whether a folder dialog is open (one at a
// time: a page, or anything else, asking again while one is open is refused rather than stacking
// dialogs on the user's desktop).
struct RouteState {
  // A reference: the context must outlive the router that holds this state.
  ServerContext& server;
  // Shared so the dialog's completion, which runs later on the loop, can clear the flag through
  // its own copy.
  std::shared_ptr<bool> pickerOpen = std::make_shared<bool>(false);
};

using Reply = std::shared_ptr<Exchange>;

// Chosen at compile time; any system not listed here reports "linux".
const char* platformName() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#else
  return "linux";
#endif
}

// A member given as text; an empty text counts as not given.
std::optional<std::string> givenText(const Json& body, const char* member) {
  // A value that is not a string still throws textMember's 400; only "" is dropped.
  auto value = textMember(body, member);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// For each catalog provider: the label falls back to its id, the status to "unknown", and "models"
// comes from resolveProviderModels. "allModels" is the raw entry's "models" member only when raw
// is an object and that member is an object too; otherwise it is an empty object.
Json providerSummaries(const catalog::ModelCatalog& catalog) {
  Json list = Json::array();
  for (const auto& provider : catalog.providers) {
    Json summary = Json::object();
    summary["id"] = provider.id;
    summary["label"] = provider.label.value_or(provider.id);
    summary["status"] = provider.status.value_or("unknown");
    summary["effortControl"] = provider.effortControl;
    summary["models"] = catalog::resolveProviderModels(catalog, provider.id).models;
    auto models = provider.raw.is_object() ? provider.raw.find("models") : provider.raw.end();
    summary["allModels"] = provider.raw.is_object() && models != provider.raw.end() && models->is_object()
                               ? *models
                               : Json::object();
    list.push_back(std::move(summary));
  }
  return list;
}

// Only these fields of the forecast reach the page; of the scout's result, only its "summary" text
// is sent.
Json publicForecast(const planning::JobForecast& forecast) {
  Json out = Json::object();
  out["runId"] = forecast.runId;
  out["status"] = forecast.status;
  out["task"] = forecast.task;
  out["cwd"] = forecast.cwd;
  out["provider"] = forecast.provider;
  out["objectiveKind"] = json::optional(forecast.objectiveKind);
  out["workspaceKind"] = json::optional(forecast.workspaceKind);
  out["planned"] = forecast.planned;
  out["forecast"] = forecast.forecast;
  out["usage"] = forecast.usage;
  out["capacityFit"] = forecast.capacityFit;
  out["scoutSummary"] = json::getString(forecast.scout, "summary");
  return out;
}

// The history limit: absent or empty is 20; otherwise read as JavaScript's Number() reads it (text
// that is no number gives NaN, which the history treats as its default).
double historyLimit(const std::optional<std::string>& text) {
  // "" and "   " both give 20; "5" gives 5.
  if (!text || text::trim(*text).empty()) return HISTORY_LIMIT;
  return text::parseNumber(*text);
}

// The balanced configuration for the query's `provider`, else `fallback` (nullopt: the configured
// default).
std::shared_ptr<config::Config> queryConfig(const Request& request,
                                            const std::optional<std::string>& fallback) {
  // A provider query given but empty counts as absent, so `fallback` decides: usage passes
  // "codex", setup and doctor pass nullopt.
  auto provider = queryValue(request, "provider");
  return std::make_shared<config::Config>(
      balancedConfig(provider && !provider->empty() ? provider : fallback));
}

// ---- the routes ----

void status(RouteState& routes, const Request& request, const Reply& exchange) {
  // An explicit cwd must name an existing folder, or the route fails "Project directory not
  // found". With no resumable run state, the target stays empty and status answers with null cwd,
  // repo and project.
  std::optional<std::string> target;
  auto cwd = queryValue(request, "cwd");
  if (cwd && !cwd->empty()) {
    target = optionalFolder(cwd, routes.server.cwd);
  } else {
    // A page opened fresh finds a job paused or interrupted in the dashboard's own folder.
    for (const auto& state : records::listRunStates(routes.server.cwd)) {
      if (records::isResumable(state)) {
        target = routes.server.cwd;
        break;
      }
    }
  }
  exchange->reply(jsonResponse(200, dashboardStatus(target)));
}

void usage(RouteState& routes, const Request& request, const Reply& exchange) {
  // The configuration is built on the loop and moved in with a copy of the usage reader, so the
  // worker never touches RouteState.
  auto config = queryConfig(request, std::string("codex"));
  answerOffLoop(routes.server, exchange, [config, reader = routes.server.usageReader] {
    return jsonResponse(200, reader(*config, USAGE_TIMEOUT_MS));
  });
}

// The set-up card: whether the provider CLI is there and signed in, and the doctor's report.
void setup(RouteState& routes, const Request& request, const Reply& exchange) {
  auto config = queryConfig(request, std::nullopt);
  answerOffLoop(routes.server, exchange,
                [config] { return jsonResponse(200, diagnostics::providerReadiness(*config)); });
}

void doctor(RouteState& routes, const Request& request, const Reply& exchange) {
  auto config = queryConfig(request, std::nullopt);
  // The doctor writes its report into a stream; it is sent as plain text marked no-store so the
  // browser never shows a stale report.
  answerOffLoop(routes.server, exchange, [config] {
    std::ostringstream report;
    diagnostics::doctor(*config, &report);
    Response response;
    response.contentType = "text/plain; charset=utf-8";
    response.body = report.str();
    response.headers.emplace_back("cache-control", "no-store");
    return response;
  });
}

void folderRoots(RouteState& routes, const Request&, const Reply& exchange) {
  Json out = Json::object();
  out["roots"] = workspace::folderRoots(routes.server.cwd);
  out["platform"] = platformName();
  exchange->reply(jsonResponse(200, out));
}

// An absent or empty path lists the dashboard's own folder; a path that is not a folder fails
// before anything is listed.
void folderList(RouteState& routes, const Request& request, const Reply& exchange) {
  exchange->reply(jsonResponse(
      200, workspace::listFolders(requiredFolder(queryValue(request, "path"), routes.server.cwd))));
}

void folderSearch(RouteState& routes, const Request& request, const Reply& exchange) {
  workspace::SearchOptions options;
  options.cwd = routes.server.cwd;
  options.limit = SEARCH_LIMIT;
  // An absent query is searched as empty text.
  exchange->reply(
      jsonResponse(200, workspace::searchProjectFolders(queryValue(request, "q").value_or(""), options)));
}

void folderPick(RouteState& routes, const Request& request, const Reply& exchange) {
  const Json body = readJsonBody(request);
  auto startPath = givenText(body, "startPath");
  const std::string& cwd = routes.server.cwd;
  // A start path that names no folder fails here, before any dialog opens; a blank one starts in
  // the dashboard's folder.
  const std::string start = startPath ? optionalFolder(startPath, cwd).value_or(cwd) : cwd;
  std::shared_ptr<bool> open = routes.pickerOpen;
  // The 409 comes after the body checks, so a malformed request is answered 400 or 415 even while
  // a dialog is open.
  if (*open) throw HttpError(409, "A folder dialog is already open.");
  auto result = std::make_shared<Response>();
  // offLoop is used directly rather than offLoopThen so the flag is cleared before the guard, even
  // when the dialog fails.
  routes.server.offLoop(
      [start, result] {
        // A cancelled dialog is still a 200, with a null path and method "cancelled".
        auto picked = workspace::pickFolderNative(start);
        *result = picked ? jsonResponse(200, *picked)
                         : jsonResponse(200, Json{{"path", nullptr}, {"method", "cancelled"}});
      },
      [open, result, exchange](std::exception_ptr error) {
        *open = false;
        // The flag is already cleared, so a failing reply here cannot leave later picks refused.
        guarded(exchange, [&] {
          if (error) std::rethrow_exception(error);
          exchange->reply(std::move(*result));
        });
      });
  // Only once the wait is under way: its end is posted to this loop, so it comes after this line.
  *open = true;
}

// The folder is required, falling back to the dashboard's folder; the answer is the preparation's
// JSON with the fresh status of the prepared folder added as "status".
void projectPrepare(RouteState& routes, const Request& request, const Reply& exchange) {
  const Json body = readJsonBody(request);
  workspace::ProjectPreparation prepared =
      workspace::prepareProject(requiredFolder(textMember(body, "cwd"), routes.server.cwd));
  Json out = prepared;
  out["status"] = dashboardStatus(prepared.cwd);
  exchange->reply(jsonResponse(200, out));
}

// An objective as the preview and the forecast take it: the body's task, folder and provider.
struct ObjectiveRequest {
  // Trimmed, non-empty, free of NUL (objectiveOf).
  std::string task;
  // Empty when the body's cwd is absent or blank; otherwise an existing absolute folder.
  std::optional<std::string> folder;
  std::optional<std::string> provider;
};

// The task is read first, so a request missing both task and folder reports the task.
ObjectiveRequest objectiveRequest(const RouteState& routes, const Request& request) {
  const Json body = readJsonBody(request);
  ObjectiveRequest out;
  out.task = objectiveOf(body);
  out.folder = optionalFolder(textMember(body, "cwd"), routes.server.cwd);
  out.provider = givenText(body, "provider");
  return out;
}

// The balanced configuration of an objective of this kind.
config::ConfigOverrides objectiveOverrides(const std::optional<std::string>& provider,
                                           const std::string& kind, const std::string& workspaceKind) {
  // Starts from the balanced overrides for the provider, then marks objective mode with the
  // objective's kind and workspace kind.
  config::ConfigOverrides overrides = balancedOverrides(provider);
  overrides.objectiveMode = true;
  overrides.objectiveKind = kind;
  overrides.workspaceKind = workspaceKind;
  return overrides;
}

void objectivePreview(RouteState& routes, const Request& request, const Reply& exchange) {
  const ObjectiveRequest objective = objectiveRequest(routes, request);
  workspace::ObjectivePreview preview = workspace::previewObjective(objective.task, objective.folder);
  // A chosen folder always means workspace kind "existing"; without one, the classifier's
  // workspace strategy is used.
  config::ConfigOverrides overrides = objectiveOverrides(
      objective.provider, preview.classification.kind,
      objective.folder ? std::string("existing") : preview.classification.workspaceStrategy);
  overrides.dryRun = true;
  config::Config config = config::loadConfig(overrides);
  Json out = Json::object();
  out["provider"] = config.provider;
  out["objective"] = preview;
  out["route"] = routing::routeTask(objective.task, preview.repo, config);
  exchange->reply(jsonResponse(200, out));
}

void objectiveForecast(RouteState& routes, const Request& request, const Reply& exchange) {
  // Intake prepares the folder (a blocking local step) before capacity is looked at; the usage read
  // and the scout turn then wait off the loop.
  const ObjectiveRequest objective = objectiveRequest(routes, request);
  const std::string task = objective.task;
  auto intake = std::make_shared<workspace::ObjectiveContext>(
      workspace::prepareObjectiveContext(task, objective.folder));
  // Unlike the preview, a forecast with no provider uses "codex" rather than the configured
  // default.
  config::ConfigOverrides overrides =
      objectiveOverrides(objective.provider.value_or("codex"), intake->kind, intake->workspaceKind);
  // The forecast keeps the git repository check on, whatever the balanced overrides set.
  overrides.skipGitRepoCheck = false;
  auto config = std::make_shared<config::Config>(config::loadConfig(overrides));
  answerOffLoop(routes.server, exchange, [task, intake, config, reader = routes.server.usageReader] {
    const CapacityReading reading = readCapacityNow(*config, reader);
    // Refused only when usage is known to be unavailable (false, not unknown) or the reserve says
    // to pause; the refusal carries the job context so the page can still show it.
    if (reading.usage.available == std::optional<bool>(false) || reading.reserve.shouldPause)
      throw capacityRefusal(reading, FORECAST_REFUSAL, {{"context", jobContext(*intake)}});
    engine::ForecastOptions options;
    options.objectiveKind = intake->kind;
    options.workspaceKind = intake->workspaceKind;
    options.usageBefore = reading.usage;
    // The reader captures the shared config so the forecast can read usage again later with its
    // own timeout while the config stays alive.
    options.usageReader = [reader, config](int64_t timeoutMs) { return reader(*config, timeoutMs); };
    planning::JobForecast forecast = engine::forecastJob(task, intake->cwd, *config, options);
    Json out = Json::object();
    out["context"] = jobContext(*intake);
    out["forecast"] = publicForecast(forecast);
    return jsonResponse(200, out);
  });
}

void history(RouteState& routes, const Request& request, const Reply& exchange) {
  auto folder = optionalFolder(queryValue(request, "cwd"), routes.server.cwd);
  // With no folder, nothing is read: the answer is an empty summary list.
  if (!folder) return exchange->reply(jsonResponse(200, Json{{"summaries", Json::array()}}));
  exchange->reply(
      jsonResponse(200, planning::summarizeHistory(*folder, historyLimit(queryValue(request, "limit")))));
}

void models(RouteState&, const Request&, const Reply& exchange) {
  catalog::CatalogStatus status = catalog::catalogStatus();
  Json out = Json::object();
  out["source"] = status.source;
  out["version"] = json::optional(status.catalog.catalogVersion);
  out["updatedAt"] = json::optional(status.catalog.updatedAt);
  out["checkedAt"] = json::optional(status.checkedAt);
  out["stale"] = status.stale;
  out["providers"] = providerSummaries(status.catalog);
  exchange->reply(jsonResponse(200, out));
}

void catalogRefresh(RouteState& routes, const Request&, const Reply& exchange) {
  // Forced and silent: the catalog is fetched even when fresh, and the refreshed result is the
  // answer.
  answerOffLoop(routes.server, exchange, [] {
    catalog::RefreshOptions options;
    options.force = true;
    options.silent = true;
    return jsonResponse(200, catalog::refreshCatalog(options));
  });
}

// The plan kept for older scripts: the route of a task in an existing folder, in any mode.
void plan(RouteState& routes, const Request& request, const Reply& exchange) {
  const Json body = readJsonBody(request);
  // A missing folder fails before any configuration is loaded.
  const std::string folder = requiredFolder(textMember(body, "cwd"), routes.server.cwd);
  config::ConfigOverrides overrides = balancedOverrides(givenText(body, "provider"));
  // A mode given as non-empty text overrides the configured one.
  if (auto mode = givenText(body, "mode")) overrides.mode = *mode;
  overrides.dryRun = true;
  config::Config config = config::loadConfig(overrides);
  workspace::RepoSummary repo = workspace::inspectRepo(folder);
  Json out = Json::object();
  out["mode"] = config.mode;
  out["provider"] = config.provider;
  out["repo"] = repo;
  // Unlike the objective routes, the task is not checked: an absent task is routed as empty text.
  out["route"] = routing::routeTask(textMember(body, "task").value_or(""), repo, config);
  exchange->reply(jsonResponse(200, out));
}

}  // namespace

Json jobContext(const workspace::ObjectiveContext& context) {
  return jobContextFrom(context);
}

Json dashboardStatus(const std::optional<std::string>& target) {
  // Always the default provider's balanced configuration; the page's choice of provider plays no
  // part here.
  config::Config config = balancedConfig(std::nullopt);
  catalog::CatalogStatus catalogState = catalog::catalogStatus();
  Json out = Json::object();
  out["version"] = config::VERSION;
  out["provider"] = config.provider;
  out["catalog"] = {{"source", catalogState.source},
                    {"version", json::optional(catalogState.catalog.catalogVersion)},
                    {"updatedAt", json::optional(catalogState.catalog.updatedAt)},
                    {"checkedAt", json::optional(catalogState.checkedAt)},
                    {"stale", catalogState.stale}};
  out["providers"] = providerSummaries(catalogState.catalog);
  // With no target, cwd, repo and project are all null; with one, project is still null when the
  // folder has no project to read.
  out["cwd"] = target ? Json(*target) : Json(nullptr);
  out["repo"] = target ? Json(workspace::inspectRepo(*target)) : Json(nullptr);
  auto project = target ? workspace::readProject(*target) : std::nullopt;
  out["project"] = project ? Json(*project) : Json(nullptr);
  // Whether the default provider's CLI can be started at all (a look at the disk, no child): the
  // page's set-up card asks /api/setup for the sign-in too.
  auto cli = agent::findProviderCli(config.providerBinary);
  // Exactly one of path and message is non-null: the CLI's path when it is found, else the message
  // saying it is missing.
  out["providerCli"] = {
      {"path", cli ? Json(cli->path) : Json(nullptr)},
      {"message",
       cli ? Json(nullptr) : Json(agent::cliMissingMessage(config.provider, config.providerBinary))}};
  return out;
}

void addRoutes(Router& router, ServerContext& context) {
  // One RouteState serves every handler in the table; each registered lambda keeps it alive
  // through its own copy of the shared pointer.
  addRouteTable<RouteState>(router, std::make_shared<RouteState>(RouteState{context}),
                            {
                                {"GET", "/api/status", status},
                                {"GET", "/api/usage", usage},
                                {"GET", "/api/setup", setup},
                                {"GET", "/api/doctor", doctor},
                                {"GET", "/api/folders/roots", folderRoots},
                                {"GET", "/api/folders/list", folderList},
                                {"GET", "/api/folders/search", folderSearch},
                                {"POST", "/api/folders/pick", folderPick},
                                {"POST", "/api/project/prepare", projectPrepare},
                                {"POST", "/api/objective/preview", objectivePreview},
                                {"POST", "/api/objective/forecast", objectiveForecast},
                                {"GET", "/api/history", history},
                                {"GET", "/api/models", models},
                                {"POST", "/api/catalog/refresh", catalogRefresh},
                                {"POST", "/api/plan", plan},
                            });
}

}  // namespace vantle::dashboard
