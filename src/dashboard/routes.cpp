#include "dashboard/routes.h"

#include <sstream>

#include "agent/provider_cli.h"
#include "base/text.h"
#include "capacity/reserve.h"
#include "capacity/usage.h"
#include "catalog/catalog.h"
#include "config/config.h"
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

constexpr int64_t USAGE_TIMEOUT_MS = 5000;
constexpr size_t SEARCH_LIMIT = 50;
constexpr double HISTORY_LIMIT = 20;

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
  auto value = textMember(body, member);
  if (value && value->empty()) return std::nullopt;
  return value;
}

config::Config balancedConfig(const std::optional<std::string>& provider) {
  config::ConfigOverrides overrides;
  if (provider) overrides.provider = *provider;
  overrides.mode = "balanced";
  return config::loadConfig(overrides);
}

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
  if (!text || text::trim(*text).empty()) return HISTORY_LIMIT;
  return text::parseNumber(*text);
}

// The balanced configuration for the query's `provider`, else `fallback` (nullopt: the configured
// default); null after answering the error when it cannot be loaded.
std::shared_ptr<config::Config> queryConfig(const Request& request, const std::shared_ptr<Exchange>& exchange,
                                            const std::optional<std::string>& fallback) {
  try {
    auto provider = queryValue(request, "provider");
    return std::make_shared<config::Config>(
        balancedConfig(provider && !provider->empty() ? provider : fallback));
  } catch (...) {
    exchange->reply(errorAnswer(std::current_exception()));
    return nullptr;
  }
}

void statusRoute(const Request& request, const std::shared_ptr<Exchange>& exchange,
                 const ServerContext& context) {
  answer(exchange, [&] {
    std::optional<std::string> target;
    auto cwd = queryValue(request, "cwd");
    if (cwd && !cwd->empty()) {
      target = optionalFolder(cwd, context.cwd);
    } else {
      // A page opened fresh finds a job paused or interrupted in the dashboard's own folder.
      for (const auto& state : records::listRunStates(context.cwd)) {
        if (records::isResumable(state)) {
          target = context.cwd;
          break;
        }
      }
    }
    return jsonResponse(200, dashboardStatus(target));
  });
}

void forecastRoute(const Request& request, const std::shared_ptr<Exchange>& exchange,
                   ServerContext& context) {
  // Intake prepares the folder (a blocking local step) before capacity is looked at; the usage read
  // and the scout turn then wait off the loop.
  std::string task;
  std::shared_ptr<workspace::ObjectiveContext> intake;
  std::shared_ptr<config::Config> config;
  try {
    Json body = readJsonBody(request);
    task = objectiveOf(body);
    auto folder = optionalFolder(textMember(body, "cwd"), context.cwd);
    auto provider = givenText(body, "provider");
    intake = std::make_shared<workspace::ObjectiveContext>(workspace::prepareObjectiveContext(task, folder));
    config::ConfigOverrides overrides;
    overrides.provider = provider.value_or("codex");
    overrides.mode = "balanced";
    overrides.objectiveMode = true;
    overrides.objectiveKind = intake->kind;
    overrides.workspaceKind = intake->workspaceKind;
    overrides.skipGitRepoCheck = false;
    config = std::make_shared<config::Config>(config::loadConfig(overrides));
  } catch (...) {
    exchange->reply(errorAnswer(std::current_exception()));
    return;
  }
  auto reader = context.usageReader;
  answerOffLoop(context, exchange, [task, intake, config, reader] {
    capacity::UsageSnapshot usage = reader(*config, USAGE_TIMEOUT_MS);
    capacity::ReserveStatus reserve =
        capacity::capacityReserveStatus(usage, config->handoffReservePercent, config->handoffWarningPercent);
    if (usage.available == std::optional<bool>(false) || reserve.shouldPause) {
      std::string message =
          reserve.state == "reserve"
              ? "Vantle is protecting the final " + text::jsNumber(reserve.reservePercent) +
                    "% of provider capacity. Forecast analysis is paused until capacity recovers."
              : "Provider capacity is currently exhausted. Vantle preserved your objective; analyse it after "
                "capacity resets.";
      Json extra = Json::object();
      extra["usage"] = usage;
      extra["reserve"] = reserve;
      extra["context"] = jobContext(*intake);
      return errorResponse(409, message, extra);
    }
    engine::ForecastOptions options;
    options.objectiveKind = intake->kind;
    options.workspaceKind = intake->workspaceKind;
    options.usageBefore = usage;
    options.usageReader = [reader, config](int64_t timeoutMs) { return reader(*config, timeoutMs); };
    planning::JobForecast forecast = engine::forecastJob(task, intake->cwd, *config, options);
    Json out = Json::object();
    out["context"] = jobContext(*intake);
    out["forecast"] = publicForecast(forecast);
    return jsonResponse(200, out);
  });
}

}  // namespace

Json jobContext(const workspace::ObjectiveContext& context) {
  return jobContextFrom(context);
}

Json dashboardStatus(const std::optional<std::string>& target) {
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
  out["cwd"] = target ? Json(*target) : Json(nullptr);
  out["repo"] = target ? Json(workspace::inspectRepo(*target)) : Json(nullptr);
  auto project = target ? workspace::readProject(*target) : std::nullopt;
  out["project"] = project ? Json(*project) : Json(nullptr);
  // Whether the default provider's CLI can be started at all (a look at the disk, no child): the
  // page's set-up card asks /api/setup for the sign-in too.
  auto cli = agent::findProviderCli(config.providerBinary);
  out["providerCli"] = {
      {"path", cli ? Json(cli->path) : Json(nullptr)},
      {"message",
       cli ? Json(nullptr) : Json(agent::cliMissingMessage(config.provider, config.providerBinary))}};
  return out;
}

void addRoutes(Router& router, ServerContext& context) {
  ServerContext* ctx = &context;

  router.add("GET", "/api/status", [ctx](const Request& request, std::shared_ptr<Exchange> exchange) {
    statusRoute(request, exchange, *ctx);
  });

  router.add("GET", "/api/usage", [ctx](const Request& request, std::shared_ptr<Exchange> exchange) {
    auto config = queryConfig(request, exchange, std::string("codex"));
    if (!config) return;
    auto reader = ctx->usageReader;
    answerOffLoop(*ctx, exchange,
                  [config, reader] { return jsonResponse(200, reader(*config, USAGE_TIMEOUT_MS)); });
  });

  // The set-up card: whether the provider CLI is there and signed in, and the doctor's report.
  router.add("GET", "/api/setup", [ctx](const Request& request, std::shared_ptr<Exchange> exchange) {
    auto config = queryConfig(request, exchange, std::nullopt);
    if (!config) return;
    answerOffLoop(*ctx, exchange,
                  [config] { return jsonResponse(200, diagnostics::providerReadiness(*config)); });
  });

  router.add("GET", "/api/doctor", [ctx](const Request& request, std::shared_ptr<Exchange> exchange) {
    auto config = queryConfig(request, exchange, std::nullopt);
    if (!config) return;
    answerOffLoop(*ctx, exchange, [config] {
      std::ostringstream report;
      diagnostics::doctor(*config, &report);
      Response response;
      response.contentType = "text/plain; charset=utf-8";
      response.body = report.str();
      response.headers.emplace_back("cache-control", "no-store");
      return response;
    });
  });

  router.add("GET", "/api/folders/roots", [ctx](const Request&, std::shared_ptr<Exchange> exchange) {
    answer(exchange, [&] {
      Json out = Json::object();
      out["roots"] = workspace::folderRoots(ctx->cwd);
      out["platform"] = platformName();
      return jsonResponse(200, out);
    });
  });

  router.add("GET", "/api/folders/list", [ctx](const Request& request, std::shared_ptr<Exchange> exchange) {
    answer(exchange, [&] {
      return jsonResponse(200, workspace::listFolders(requiredFolder(queryValue(request, "path"), ctx->cwd)));
    });
  });

  router.add("GET", "/api/folders/search", [ctx](const Request& request, std::shared_ptr<Exchange> exchange) {
    answer(exchange, [&] {
      workspace::SearchOptions options;
      options.cwd = ctx->cwd;
      options.limit = SEARCH_LIMIT;
      return jsonResponse(200,
                          workspace::searchProjectFolders(queryValue(request, "q").value_or(""), options));
    });
  });

  // One folder dialog at a time: a page (or anything else) asking again while one is open is refused
  // rather than stacking dialogs on the user's desktop.
  auto pickerOpen = std::make_shared<bool>(false);
  router.add("POST", "/api/folders/pick",
             [ctx, pickerOpen](const Request& request, std::shared_ptr<Exchange> exchange) {
               std::string start;
               try {
                 Json body = readJsonBody(request);
                 auto startPath = givenText(body, "startPath");
                 start = startPath ? optionalFolder(startPath, ctx->cwd).value_or(ctx->cwd) : ctx->cwd;
                 if (*pickerOpen) throw HttpError(409, "A folder dialog is already open.");
               } catch (...) {
                 return exchange->reply(errorAnswer(std::current_exception()));
               }
               *pickerOpen = true;
               auto result = std::make_shared<Response>();
               try {
                 ctx->offLoop(
                     [start, result] {
                       auto picked = workspace::pickFolderNative(start);
                       *result = picked ? jsonResponse(200, *picked)
                                        : jsonResponse(200, Json{{"path", nullptr}, {"method", "cancelled"}});
                     },
                     [pickerOpen, result, exchange](std::exception_ptr error) {
                       *pickerOpen = false;
                       exchange->reply(error ? errorAnswer(error) : std::move(*result));
                     });
               } catch (...) {
                 *pickerOpen = false;
                 exchange->reply(errorAnswer(std::current_exception()));
               }
             });

  router.add("POST", "/api/project/prepare",
             [ctx](const Request& request, std::shared_ptr<Exchange> exchange) {
               answer(exchange, [&] {
                 Json body = readJsonBody(request);
                 workspace::ProjectPreparation prepared =
                     workspace::prepareProject(requiredFolder(textMember(body, "cwd"), ctx->cwd));
                 Json out = prepared;
                 out["status"] = dashboardStatus(prepared.cwd);
                 return jsonResponse(200, out);
               });
             });

  router.add("POST", "/api/objective/preview",
             [ctx](const Request& request, std::shared_ptr<Exchange> exchange) {
               answer(exchange, [&] {
                 Json body = readJsonBody(request);
                 std::string task = objectiveOf(body);
                 auto folder = optionalFolder(textMember(body, "cwd"), ctx->cwd);
                 auto provider = givenText(body, "provider");
                 workspace::ObjectivePreview preview = workspace::previewObjective(task, folder);
                 config::ConfigOverrides overrides;
                 if (provider) overrides.provider = *provider;
                 overrides.mode = "balanced";
                 overrides.dryRun = true;
                 overrides.objectiveMode = true;
                 overrides.objectiveKind = preview.classification.kind;
                 overrides.workspaceKind =
                     folder ? std::string("existing") : preview.classification.workspaceStrategy;
                 config::Config config = config::loadConfig(overrides);
                 Json out = Json::object();
                 out["provider"] = config.provider;
                 out["objective"] = preview;
                 out["route"] = routing::routeTask(task, preview.repo, config);
                 return jsonResponse(200, out);
               });
             });

  router.add("POST", "/api/objective/forecast",
             [ctx](const Request& request, std::shared_ptr<Exchange> exchange) {
               forecastRoute(request, exchange, *ctx);
             });

  router.add("GET", "/api/history", [ctx](const Request& request, std::shared_ptr<Exchange> exchange) {
    answer(exchange, [&] {
      auto folder = optionalFolder(queryValue(request, "cwd"), ctx->cwd);
      if (!folder) return jsonResponse(200, Json{{"summaries", Json::array()}});
      return jsonResponse(200,
                          planning::summarizeHistory(*folder, historyLimit(queryValue(request, "limit"))));
    });
  });

  router.add("GET", "/api/models", [](const Request&, std::shared_ptr<Exchange> exchange) {
    answer(exchange, [] {
      catalog::CatalogStatus status = catalog::catalogStatus();
      Json out = Json::object();
      out["source"] = status.source;
      out["version"] = json::optional(status.catalog.catalogVersion);
      out["updatedAt"] = json::optional(status.catalog.updatedAt);
      out["checkedAt"] = json::optional(status.checkedAt);
      out["stale"] = status.stale;
      out["providers"] = providerSummaries(status.catalog);
      return jsonResponse(200, out);
    });
  });

  router.add("POST", "/api/catalog/refresh", [ctx](const Request&, std::shared_ptr<Exchange> exchange) {
    answerOffLoop(*ctx, exchange, [] {
      catalog::RefreshOptions options;
      options.force = true;
      options.silent = true;
      return jsonResponse(200, catalog::refreshCatalog(options));
    });
  });

  router.add("POST", "/api/plan", [ctx](const Request& request, std::shared_ptr<Exchange> exchange) {
    answer(exchange, [&] {
      Json body = readJsonBody(request);
      std::string folder = requiredFolder(textMember(body, "cwd"), ctx->cwd);
      config::ConfigOverrides overrides;
      if (auto provider = givenText(body, "provider")) overrides.provider = *provider;
      overrides.mode = givenText(body, "mode").value_or("balanced");
      overrides.dryRun = true;
      config::Config config = config::loadConfig(overrides);
      workspace::RepoSummary repo = workspace::inspectRepo(folder);
      Json out = Json::object();
      out["mode"] = config.mode;
      out["provider"] = config.provider;
      out["repo"] = repo;
      out["route"] = routing::routeTask(textMember(body, "task").value_or(""), repo, config);
      return jsonResponse(200, out);
    });
  });
}

}  // namespace vantle::dashboard
