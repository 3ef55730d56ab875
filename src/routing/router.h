// Task scoring and intelligence routing: turns a task text (with its repository summary) or a
// planned stage into six 0..100 dimensions, derives a model need and an effort need, and maps them
// onto a tier (never `max`) and a reasoning effort; escalation proposes the next stronger setting
// (more effort on the same model first, then the next tier with a different model).
// Pure functions: no state, no files, no I/O. Decisions are values; escalation returns copies.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "workspace/repo.h"

namespace vantle::config {
struct Config;
}

namespace vantle::routing {

struct RouteDimensions {
  int reasoning = 0;
  int risk = 0;
  int ambiguity = 0;
  int scope = 0;
  int mechanical = 0;
  int verificationDifficulty = 0;
};

struct TaskScore {
  RouteDimensions dimensions;  // serialised as six top-level members
  int modelNeed = 0;
  int effortNeed = 0;
  int score = 0;  // equals modelNeed
  std::vector<std::string> reasons;
};

struct RouteDecision {
  std::string tier;
  std::string model;
  std::string effort;
  int score = 0;
  std::optional<int> modelNeed;  // always set by routing; optional when read from older records
  std::optional<int> effortNeed;
  std::optional<RouteDimensions> dimensions;
  std::vector<std::string> reasons;
};

// What routeStage reads from a scout stage or an execution step. Missing numbers take defaults.
struct StageInput {
  std::string action;  // read, edit or verify
  std::optional<double> complexity;
  std::optional<double> reasoning;
  std::optional<double> risk;
  std::optional<double> ambiguity;
  std::optional<double> scope;
  std::optional<double> mechanical;
  std::optional<double> verificationDifficulty;

  // Reads `action` and the numbers from a stage record; non-numbers count as missing.
  static StageInput fromJson(const Json& stage);
};

// The record describeDecision returns.
struct DecisionSummary {
  std::string model;
  std::string effort;
  std::string tier;
  std::optional<int> modelNeed;
  std::optional<int> effortNeed;
  std::optional<RouteDimensions> dimensions;
};

void to_json(Json& j, const RouteDimensions& d);
void from_json(const Json& j, RouteDimensions& d);
void to_json(Json& j, const TaskScore& s);
void to_json(Json& j, const RouteDecision& d);
void from_json(const Json& j, RouteDecision& d);
void to_json(Json& j, const DecisionSummary& d);

// The keyword lists (patterns, in order; the pattern text appears in reasons).
extern const std::vector<std::string> HARD;
extern const std::vector<std::string> MEDIUM;
extern const std::vector<std::string> EASY;
extern const std::vector<std::string> VERIFY;
extern const char* const EXPLORATORY_PATTERN;
extern const char* const SENSITIVE_PATTERN;

// Round half up, then limit to 0..100.
int clamp(double value);
int modelNeedOf(const RouteDimensions& d);
int effortNeedOf(const RouteDimensions& d);
// cheap / routine / strong from a model need and mode.
std::string tierFromNeed(int modelNeed, std::string_view mode);
// The target effort (low / medium / high) from an effort need and mode.
std::string targetEffort(int effortNeed, std::string_view mode);
// The nearest supported effort to the target (ties go to the lower effort).
std::string nearestSupportedEffort(const std::vector<std::string>& supportedEfforts, std::string_view target);

TaskScore scoreTask(std::string_view task, const workspace::RepoSummary& repo);
RouteDecision routeTask(std::string_view task, const workspace::RepoSummary& repo,
                        const config::Config& config);
RouteDecision routeStage(const StageInput& stage, const config::Config& config);
RouteDecision routeStage(const Json& stage, const config::Config& config);
// The next stronger decision, or nullopt when none exists. failureKind: reasoning, tests, unknown,
// evidence.
std::optional<RouteDecision> escalate(const RouteDecision& decision, const config::Config& config,
                                      std::string_view failureKind = "reasoning");
DecisionSummary describeDecision(const RouteDecision& decision);

}  // namespace vantle::routing
