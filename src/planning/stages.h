// Stage planning: what a job's list of execution steps is.
//
// An objective may carry the user's own numbered stage plan ("Stage 1 — Setup" heading lines).
// Such product stages are immutable boundaries: number, name, goal, action and text stay exactly as
// written; the scout may only raise (or, for `mechanical`, lower) their scores within bounds.
// Without a plan the stages come from the scout's reply. Either way every "edit" stage is followed
// by an internal verification step, and a shared introduction that asks for it puts a read-only
// "Continuation baseline" step first.
//
// Promises: every function here is pure (no I/O, no clock) and never throws on any input; a plan
// that is not well formed is simply no plan, and a saved plan that no longer matches its objective
// is rebuilt without repeating product stages that were already completed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "workspace/repo.h"

namespace vantle::planning {

// A product stage number as the user wrote it: any whole number up to 2^53, the integers that a
// JSON number (a double) holds exactly.
using StageNumber = int64_t;
inline constexpr StageNumber MAX_STAGE_NUMBER = 9007199254740992;

// One user-defined product stage. Scores are integers 0..100.
struct ExplicitStage {
  StageNumber number = 0;
  std::string name;    // "Stage {number} — {label}"
  std::string goal;    // the heading's label
  std::string action;  // read, edit, verify (inferred)
  int complexity = 0;
  int reasoning = 0;
  int risk = 0;
  int ambiguity = 0;
  int scope = 0;
  int mechanical = 0;
  int verificationDifficulty = 0;
  std::string sourceText;  // the stage's section of the objective, heading line included
  bool isExplicit = true;  // JSON member "explicit"
};
void to_json(Json& j, const ExplicitStage& s);
void from_json(const Json& j, ExplicitStage& s);

struct ExplicitStagePlan {
  std::string sharedContext;          // the objective's text before the first heading, trimmed
  std::vector<ExplicitStage> stages;  // sorted by number
  std::vector<std::string> headings;  // "{name}: {goal}", one per stage in the same order
};
void to_json(Json& j, const ExplicitStagePlan& p);
void from_json(const Json& j, ExplicitStagePlan& p);

// One entry of a run's `executionStages`. A step carries the fields of the product stage it was
// made from (a scout stage, or an explicit stage) plus the step fields; optional members are absent
// from the JSON when unset. Scores stay numbers as the scout sent them (limited, not rounded).
struct ExecutionStep {
  std::optional<StageNumber> number;  // product stage number (explicit stages)
  std::string name;
  std::string goal;
  std::string action;  // read, edit, verify
  std::optional<double> complexity;
  std::optional<double> reasoning;
  std::optional<double> risk;
  std::optional<double> ambiguity;
  std::optional<double> scope;
  std::optional<double> mechanical;
  std::optional<double> verificationDifficulty;
  std::optional<std::string> sourceText;
  std::optional<bool> isExplicit;               // JSON member "explicit"
  std::optional<std::string> assessmentSource;  // local-stage-analysis, scout+local-stage-analysis
  std::optional<bool> internalVerification;
  std::optional<bool> preflight;
  // The step fields below are written together: `productStageNumber` prints as null when the
  // product stage has no number and `productStageName` is set.
  std::optional<std::string> productStageName;
  std::optional<StageNumber> productStageNumber;
  std::optional<std::string> phase;  // work, verify, preflight
};
void to_json(Json& j, const ExecutionStep& s);
// Tolerant: missing or mistyped members stay unset; a `number` counts only when it is an integer.
void from_json(const Json& j, ExecutionStep& s);
ExecutionStep toExecutionStep(const ExplicitStage& stage);
Json stepsToJson(const std::vector<ExecutionStep>& steps);
// The entries of a JSON list as steps (anything else gives none).
std::vector<ExecutionStep> stepsFromJson(const Json& list);
// The stage list of a (normalised) scout report as steps.
std::vector<ExecutionStep> scoutStagesAsSteps(const Json& scout);

// The heading parsed from one line, when the line is a stage heading.
struct StageHeading {
  StageNumber number = 0;
  std::string label;
};
std::optional<StageHeading> parseStageHeading(std::string_view line);

// "read", "verify" or "edit" from a stage's label and text.
std::string inferStageAction(std::string_view label, std::string_view sourceText);

// The user's numbered plan, or none (fewer than two headings, or a number used twice).
std::optional<ExplicitStagePlan> extractExplicitStagePlan(const std::string& task,
                                                          const workspace::RepoSummary& repo);

inline constexpr std::string_view EXPLICIT_STAGES_LINE =
    "USER-DEFINED PRODUCT STAGES (immutable boundaries; score each stage locally and do not merge, "
    "truncate or renumber):";
// The text handed to the scout in place of the objective.
std::string buildScoutTask(const std::string& task, const std::optional<ExplicitStagePlan>& plan);

// The scout may raise a score within bounds (never below local, at most local + 18).
int upwardMerge(double local, double scout);
// The scout may lower `mechanical` within bounds (never above local, at least local - 18).
int downwardMerge(double local, double scout);

// The scout report with the explicit stages in place of its own (unchanged without a plan).
Json applyExplicitStagePlan(const Json& scout, const std::optional<ExplicitStagePlan>& plan);

// Whether a shared context asks for the read-only "Continuation baseline" step.
bool requestsContinuationPreflight(std::string_view sharedContext);
inline constexpr std::string_view CONTINUATION_BASELINE = "Continuation baseline";

// The execution steps for product stages: the optional preflight, then per stage its work step and,
// for "edit" stages, its internal verification step.
std::vector<ExecutionStep> executionStepsForStages(const std::vector<ExecutionStep>& stages,
                                                   std::string_view sharedContext = {});

// A saved record's product stage number: productStageNumber, number, or "Stage {n}" in its
// productStageName / name, or in the value itself when it is a text.
std::optional<StageNumber> stageNumberFrom(const Json& record);

struct PlanRecovery {
  bool changed = false;
  Json state;  // the run state, rebuilt when changed
  std::optional<ExplicitStagePlan> explicitPlan;
  int fromSteps = 0;
  int toSteps = 0;
  std::optional<StageNumber> targetStageNumber;
};

inline constexpr std::string_view PLAN_RECOVERED_MESSAGE =
    "Recovered immutable product-stage boundaries from the saved objective and repaired a "
    "stale/malformed execution plan without repeating completed product stages.";

// Compares a saved run state's plan with its objective and rebuilds it when stale or malformed.
PlanRecovery reconcilePersistedExplicitPlan(const Json& state, const workspace::RepoSummary& repo);

}  // namespace vantle::planning
