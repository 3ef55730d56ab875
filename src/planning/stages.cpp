/*
 * Splits a task written under numbered "Stage N — label" headings into an explicit plan and scores
 * each stage locally. Those local scores are merged with a scout's per-stage assessment, and each
 * stage is expanded into execution steps: an optional preflight first, a work step per stage, and
 * a verification step after each edit stage. Plans and steps round-trip through JSON.
 * reconcilePersistedExplicitPlan re-derives the plan from a saved state's task; when the saved
 * plan no longer matches, it rebuilds the scout, the steps and nextIndex so that completed stages
 * are skipped. Stage numbers link headings, saved records, results and the resume target.
 */
#include "planning/stages.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "base/patterns.h"
#include "base/text.h"
#include "records/run_state.h"
#include "routing/router.h"

namespace vantle::planning {

namespace {

// A score as a clamped integer; a value that is not a number counts as 0.
int clampValue(double value) {
  // Infinities saturate: +inf becomes 100 and -inf becomes 0; finite values go through
  // text::clampScore.
  if (!std::isfinite(value)) {
    if (std::isnan(value)) return 0;
    return value > 0 ? 100 : 0;
  }
  return text::clampScore(value);
}

int clampJson(const Json& record, const char* key) {
  // An absent number counts as 0 before clamping.
  auto v = json::optNumber(record, key);
  return clampValue(v ? *v : 0);
}

// An integral JSON number within the stage number range (as JavaScript's Number.isInteger).
std::optional<StageNumber> integerOf(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  double d = value.get<double>();
  // Fractions such as 2.5 and non-finite values are rejected, while 3.0 becomes 3.
  if (!std::isfinite(d) || d != std::floor(d)) return std::nullopt;
  // Magnitudes beyond MAX_STAGE_NUMBER are rejected before the cast; a negative whole number
  // within range still passes.
  if (std::fabs(d) > static_cast<double>(MAX_STAGE_NUMBER)) return std::nullopt;
  return static_cast<StageNumber>(d);
}

// Digits as a stage number; nullopt when the number is beyond the range.
std::optional<StageNumber> parseDigits(std::string_view digits) {
  StageNumber value = 0;
  for (char c : digits) {
    // The range is checked after every digit, so a long digit run fails at the first digit that
    // pushes the value past MAX_STAGE_NUMBER.
    value = value * 10 + (c - '0');
    if (value > MAX_STAGE_NUMBER) return std::nullopt;
  }
  return value;
}

const re2::RE2& headingPattern() {
  // Allows leading blanks, up to six '#' marks, a case-insensitive "stage", a number, then an em
  // dash, en dash, colon or hyphen; the lazy label capture leaves trailing blanks out, so "##
  // Stage 2: Add cache" gives 2 and "Add cache".
  static const auto re = patterns::cs(
      "^[ \\t]*(?:#{1,6}[ \\t]*)?(?i:stage)[ \\t]+([0-9]+)[ \\t]*(?:—|–|:|-)[ \\t]*(.*?)[ \\t]*$");
  return *re;
}

const re2::RE2& readPattern() {
  // Phrases that mark a stage as inspecting rather than changing the repository.
  static const auto re =
      patterns::ci("do not modify|read-only|read only|baseline and upgrade map|inspect [^\\n\\r]* baseline");
  return *re;
}

const re2::RE2& verifyPattern() {
  // "verify" must be followed by a non-word character or the end of text, so "verifying" does not
  // match but "verify." does.
  static const auto re = patterns::ci(
      "final regression|regression[^\\n\\r]*review|full test suite|verification only|"
      "verify(?:[^A-Za-z0-9_]|$)");
  return *re;
}

const re2::RE2& preflightPattern() {
  // The middle alternative lets "before modifying anything" be followed, within 900 characters and
  // across line breaks, by test suite, baseline or git state.
  static const auto re = patterns::ci(
      "continuation[ -]baseline|before modifying anything(?s:.){0,900}?(?:test suite|baseline|git state)|"
      "establish (?:the )?(?:current |continuation )?baseline");
  return *re;
}

const re2::RE2& stageNumberPattern() {
  // Finds the first "stage N" anywhere in a text, ignoring case.
  static const auto re = patterns::ci("stage[ \\t]+([0-9]+)");
  return *re;
}

void putNumber(Json& j, const char* key, const std::optional<double>& v) {
  // An absent score leaves the key out rather than writing null.
  if (v) j[key] = json::number(*v);
}

struct HeadingLine {
  size_t start = 0;
  StageHeading heading;
};

std::vector<HeadingLine> findHeadingLines(const std::string& task) {
  std::vector<HeadingLine> found;
  size_t pos = 0;
  // Allowing pos to equal the size lets a trailing empty line be examined; the break below ends
  // the loop at the end of text.
  while (pos <= task.size()) {
    // Splitting on either \r or \n turns CRLF into a line plus an empty line, and the empty line
    // never parses as a heading.
    size_t end = task.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = task.size();
    if (auto heading = parseStageHeading(std::string_view(task).substr(pos, end - pos))) {
      // start is the line's offset in the task, used later to slice each stage's source text.
      found.push_back({pos, *heading});
    }
    if (end == task.size()) break;
    pos = end + 1;
  }
  return found;
}

ExecutionStep preflightStep(const std::vector<ExecutionStep>& stages, std::string_view sharedContext) {
  const ExecutionStep* first = stages.empty() ? nullptr : &stages.front();
  auto base = [&](const std::optional<double> ExecutionStep::*member, double fallback) {
    // A missing first stage, a missing score or a score of 0 all fall back to the default.
    if (!first || !(first->*member) || *(first->*member) == 0) return fallback;
    return *(first->*member);
  };
  auto scaled = [](double value, double factor, double lo, double hi) {
    return std::clamp(text::roundHalfUp(value * factor), lo, hi);
  };
  ExecutionStep step;
  step.name = std::string(CONTINUATION_BASELINE);
  step.goal =
      "Inspect the current repository before edits, record Git state, run the existing test suite where "
      "available, and establish the continuation baseline without changing production behaviour.";
  step.action = "read";
  // A first-stage complexity of 60 gives 60 x 0.42 = 25.2, rounded to 25 within 18..42; with no
  // stages, 30 gives 12.6, rounded to 13 and raised to 18.
  step.complexity = scaled(base(&ExecutionStep::complexity, 30), 0.42, 18, 42);
  step.reasoning = scaled(base(&ExecutionStep::reasoning, 30), 0.38, 15, 38);
  step.risk = scaled(base(&ExecutionStep::risk, 20), 0.35, 10, 32);
  step.ambiguity = scaled(base(&ExecutionStep::ambiguity, 20), 0.35, 8, 30);
  step.scope = scaled(base(&ExecutionStep::scope, 35), 0.50, 18, 45);
  step.mechanical = 70;
  step.verificationDifficulty = 28;
  step.sourceText = std::string(sharedContext);
  step.isExplicit = true;
  // The preflight flag and the null product stage number mark this step as unnumbered, which the
  // resume logic below relies on.
  step.preflight = true;
  step.productStageName = std::string(CONTINUATION_BASELINE);
  step.productStageNumber = std::nullopt;
  step.phase = "preflight";
  return step;
}

ExecutionStep verificationStep(const ExecutionStep& stage) {
  auto atLeast = [](double floor, const std::optional<double>& value, double factor) {
    return std::max(floor, text::roundHalfUp(value.value_or(0) * factor));
  };
  // Copying the stage carries its number, source text and other fields over before name, goal,
  // scores and phase are overridden.
  ExecutionStep step = stage;
  step.name = stage.name + " · Verification";
  step.goal = "Verify the completed work for " + stage.name +
              ". Run relevant tests/checks, adversarially validate the changed behaviour and preserve the "
              "stage's compatibility contract.";
  step.action = "verify";
  // Each score is the stage's score scaled down with a floor: complexity 40 gives 26, while
  // complexity 20 gives 13, raised to 20.
  step.complexity = atLeast(20, stage.complexity, 0.65);
  step.reasoning = atLeast(18, stage.reasoning, 0.62);
  step.risk = atLeast(12, stage.risk, 0.72);
  step.ambiguity = atLeast(8, stage.ambiguity, 0.55);
  step.scope = atLeast(12, stage.scope, 0.65);
  step.mechanical = std::max(55.0, stage.mechanical.value_or(0));
  step.verificationDifficulty = std::max(42.0, stage.verificationDifficulty.value_or(0));
  step.internalVerification = true;
  // Cleared because the step is copied from the stage.
  step.preflight.reset();
  step.productStageName = stage.name;
  // The verification step shares the stage's number, so saved-plan checks and resume logic can
  // pair it with its work step.
  step.productStageNumber = stage.number;
  step.phase = "verify";
  return step;
}

std::optional<StageNumber> numberFromText(const Json& value) {
  // Only strings are read; a string with no "stage N", or with an out-of-range number, gives
  // nullopt.
  if (!value.is_string()) return std::nullopt;
  std::string digits;
  if (!re2::RE2::PartialMatch(value.get<std::string>(), stageNumberPattern(), &digits)) return std::nullopt;
  return parseDigits(digits);
}

Json listOf(const Json& state, const char* key) {
  // Returns a copy of the array field, or an empty array when the state is not an object or the
  // field is not an array.
  if (state.is_object()) {
    auto it = state.find(key);
    if (it != state.end() && it->is_array()) return *it;
  }
  return Json::array();
}

bool isTrue(const Json& record, const char* key) {
  return json::getBool(record, key, false);
}

// Whether the saved plan still matches the re-derived one (see reconcilePersistedExplicitPlan).
bool savedPlanHealthy(const Json& state, const ExplicitStagePlan& plan) {
  const Json saved = state.is_object() && state.contains("explicitPlan") ? state["explicitPlan"] : Json();
  const Json savedStages = listOf(saved, "stages");
  // The saved plan must have the same stage count and the same numbers, position by position, as
  // the re-derived plan.
  if (savedStages.size() != plan.stages.size()) return false;
  for (size_t i = 0; i < plan.stages.size(); ++i) {
    auto number = savedStages[i].is_object() && savedStages[i].contains("number")
                      ? integerOf(savedStages[i]["number"])
                      : std::nullopt;
    if (number != plan.stages[i].number) return false;
  }
  const Json steps = listOf(state, "executionStages");
  for (const auto& stage : plan.stages) {
    const Json* work = nullptr;
    bool verified = false;
    for (const auto& step : steps) {
      if (stageNumberFrom(step) != stage.number) continue;
      std::string phase = json::getString(step, "phase");
      // The first non-verification step whose phase is "work" or empty counts as the stage's work
      // step.
      if (!work && !isTrue(step, "internalVerification") && (phase.empty() || phase == "work")) work = &step;
      if (isTrue(step, "internalVerification") && json::getString(step, "action") == "verify")
        verified = true;
    }
    // The work step's action must equal the re-derived action, so a changed heading wording that
    // flips read, edit or verify marks the plan unhealthy.
    if (!work || json::getString(*work, "action") != stage.action) return false;
    // An edit stage also needs a verification step with action "verify" under its number.
    if (stage.action == "edit" && !verified) return false;
  }
  return true;
}

}  // namespace

// ---- records --------------------------------------------------------------------------------------

void to_json(Json& j, const ExplicitStage& s) {
  j = Json::object();
  j["number"] = s.number;
  j["name"] = s.name;
  j["goal"] = s.goal;
  j["action"] = s.action;
  j["complexity"] = s.complexity;
  j["reasoning"] = s.reasoning;
  j["risk"] = s.risk;
  j["ambiguity"] = s.ambiguity;
  j["scope"] = s.scope;
  j["mechanical"] = s.mechanical;
  j["verificationDifficulty"] = s.verificationDifficulty;
  j["sourceText"] = s.sourceText;
  j["explicit"] = s.isExplicit;
}

void from_json(const Json& j, ExplicitStage& s) {
  s = ExplicitStage{};
  if (!j.is_object()) return;
  // A number that is present but not an in-range integer becomes 0.
  if (j.contains("number")) s.number = integerOf(j["number"]).value_or(0);
  s.name = json::getString(j, "name");
  s.goal = json::getString(j, "goal");
  s.action = json::getString(j, "action");
  // Scores are read as clamped integers, and a missing score is 0.
  s.complexity = clampJson(j, "complexity");
  s.reasoning = clampJson(j, "reasoning");
  s.risk = clampJson(j, "risk");
  s.ambiguity = clampJson(j, "ambiguity");
  s.scope = clampJson(j, "scope");
  s.mechanical = clampJson(j, "mechanical");
  s.verificationDifficulty = clampJson(j, "verificationDifficulty");
  s.sourceText = json::getString(j, "sourceText");
  // "explicit" defaults to true when absent.
  s.isExplicit = json::getBool(j, "explicit", true);
}

void to_json(Json& j, const ExplicitStagePlan& p) {
  j = Json::object();
  j["sharedContext"] = p.sharedContext;
  j["stages"] = p.stages;
  j["headings"] = p.headings;
}

void from_json(const Json& j, ExplicitStagePlan& p) {
  p = ExplicitStagePlan{};
  p.sharedContext = json::getString(j, "sharedContext");
  for (const auto& s : listOf(j, "stages")) p.stages.push_back(s.get<ExplicitStage>());
  for (const auto& h : listOf(j, "headings"))
    if (h.is_string()) p.headings.push_back(h.get<std::string>());
}

void to_json(Json& j, const ExecutionStep& s) {
  j = Json::object();
  if (s.number) j["number"] = *s.number;
  j["name"] = s.name;
  j["goal"] = s.goal;
  j["action"] = s.action;
  putNumber(j, "complexity", s.complexity);
  putNumber(j, "reasoning", s.reasoning);
  putNumber(j, "risk", s.risk);
  putNumber(j, "ambiguity", s.ambiguity);
  putNumber(j, "scope", s.scope);
  putNumber(j, "mechanical", s.mechanical);
  putNumber(j, "verificationDifficulty", s.verificationDifficulty);
  if (s.sourceText) j["sourceText"] = *s.sourceText;
  if (s.isExplicit) j["explicit"] = *s.isExplicit;
  if (s.assessmentSource) j["assessmentSource"] = *s.assessmentSource;
  if (s.internalVerification) j["internalVerification"] = *s.internalVerification;
  if (s.preflight) j["preflight"] = *s.preflight;
  // Whenever a product stage name exists, productStageNumber is written too, as null if unknown;
  // this is how the preflight step records that it has no stage.
  if (s.productStageName) {
    j["productStageName"] = *s.productStageName;
    j["productStageNumber"] = s.productStageNumber ? Json(*s.productStageNumber) : Json(nullptr);
  } else if (s.productStageNumber) {
    j["productStageNumber"] = *s.productStageNumber;
  }
  if (s.phase) j["phase"] = *s.phase;
}

void from_json(const Json& j, ExecutionStep& s) {
  s = ExecutionStep{};
  if (!j.is_object()) return;
  // Unlike ExplicitStage, an unusable number stays nullopt here instead of becoming 0.
  if (j.contains("number")) s.number = integerOf(j["number"]);
  s.name = json::getString(j, "name");
  s.goal = json::getString(j, "goal");
  s.action = json::getString(j, "action");
  // Scores keep their absence, so an assessment without a field stays without it after a round
  // trip.
  s.complexity = json::optNumber(j, "complexity");
  s.reasoning = json::optNumber(j, "reasoning");
  s.risk = json::optNumber(j, "risk");
  s.ambiguity = json::optNumber(j, "ambiguity");
  s.scope = json::optNumber(j, "scope");
  s.mechanical = json::optNumber(j, "mechanical");
  s.verificationDifficulty = json::optNumber(j, "verificationDifficulty");
  s.sourceText = json::optString(j, "sourceText");
  s.isExplicit = json::optBool(j, "explicit");
  s.assessmentSource = json::optString(j, "assessmentSource");
  s.internalVerification = json::optBool(j, "internalVerification");
  s.preflight = json::optBool(j, "preflight");
  s.productStageName = json::optString(j, "productStageName");
  if (j.contains("productStageNumber")) s.productStageNumber = integerOf(j["productStageNumber"]);
  s.phase = json::optString(j, "phase");
}

ExecutionStep toExecutionStep(const ExplicitStage& stage) {
  // Assessment source, verification, preflight, product stage and phase are left unset.
  ExecutionStep s;
  s.number = stage.number;
  s.name = stage.name;
  s.goal = stage.goal;
  s.action = stage.action;
  s.complexity = stage.complexity;
  s.reasoning = stage.reasoning;
  s.risk = stage.risk;
  s.ambiguity = stage.ambiguity;
  s.scope = stage.scope;
  s.mechanical = stage.mechanical;
  s.verificationDifficulty = stage.verificationDifficulty;
  s.sourceText = stage.sourceText;
  s.isExplicit = stage.isExplicit;
  return s;
}

Json stepsToJson(const std::vector<ExecutionStep>& steps) {
  Json list = Json::array();
  for (const auto& s : steps) list.push_back(s);
  return list;
}

std::vector<ExecutionStep> stepsFromJson(const Json& list) {
  std::vector<ExecutionStep> steps;
  if (!list.is_array()) return steps;
  for (const auto& item : list) steps.push_back(item.get<ExecutionStep>());
  return steps;
}

std::vector<ExecutionStep> scoutStagesAsSteps(const Json& scout) {
  return stepsFromJson(listOf(scout, "stages"));
}

// ---- headings and extraction ----------------------------------------------------------------------

std::optional<StageHeading> parseStageHeading(std::string_view line) {
  std::string digits, label;
  // FullMatch requires the whole line to be a heading.
  if (!re2::RE2::FullMatch(re2::StringPiece(line.data(), line.size()), headingPattern(), &digits, &label)) {
    return std::nullopt;
  }
  label = text::trim(label);
  // A heading with nothing after the separator is not a heading.
  if (label.empty()) return std::nullopt;
  // "Stage 99999999999: x" exceeds the number range and is not a heading.
  auto number = parseDigits(digits);
  if (!number) return std::nullopt;
  return StageHeading{*number, label};
}

std::string inferStageAction(std::string_view label, std::string_view sourceText) {
  // Read wins over verify; read is looked for in both the label and the body, verify only in the
  // label, and everything else is an edit.
  if (patterns::search(label, readPattern()) || patterns::search(sourceText, readPattern())) return "read";
  if (patterns::search(label, verifyPattern())) return "verify";
  return "edit";
}

std::optional<ExplicitStagePlan> extractExplicitStagePlan(const std::string& task,
                                                          const workspace::RepoSummary& repo) {
  auto lines = findHeadingLines(task);
  // Fewer than two headings, or any repeated stage number, means the task is not an explicit plan.
  if (lines.size() < 2) return std::nullopt;
  std::set<StageNumber> numbers;
  for (const auto& line : lines) {
    if (!numbers.insert(line.heading.number).second) return std::nullopt;
  }

  ExplicitStagePlan plan;
  // Text before the first heading is shared by every stage.
  plan.sharedContext = text::trim(std::string_view(task).substr(0, lines.front().start));
  for (size_t i = 0; i < lines.size(); ++i) {
    // Each stage's source runs from its own heading line to the start of the next heading, or to
    // the end of the task.
    size_t end = i + 1 < lines.size() ? lines[i + 1].start : task.size();
    const auto& heading = lines[i].heading;
    ExplicitStage stage;
    stage.number = heading.number;
    stage.name = "Stage " + std::to_string(heading.number) + " — " + heading.label;
    stage.goal = heading.label;
    stage.sourceText = text::trim(std::string_view(task).substr(lines[i].start, end - lines[i].start));
    stage.action = inferStageAction(heading.label, stage.sourceText);
    auto score = routing::scoreTask(stage.sourceText, repo);
    // Complexity averages the router's model and effort needs: 70 and 50 give 60.
    stage.complexity = clampValue((score.modelNeed + score.effortNeed) / 2.0);
    stage.reasoning = score.dimensions.reasoning;
    stage.risk = score.dimensions.risk;
    stage.ambiguity = score.dimensions.ambiguity;
    stage.scope = score.dimensions.scope;
    stage.mechanical = score.dimensions.mechanical;
    stage.verificationDifficulty = score.dimensions.verificationDifficulty;
    // Verify stages get a verification difficulty of at least 55.
    if (stage.action == "verify") stage.verificationDifficulty = std::max(55, stage.verificationDifficulty);
    plan.stages.push_back(std::move(stage));
  }
  // Stages are ordered by number even when headings appear out of order, so 3, 1, 2 becomes 1, 2,
  // 3; headings are built afterwards in that order.
  std::stable_sort(plan.stages.begin(), plan.stages.end(),
                   [](const ExplicitStage& a, const ExplicitStage& b) { return a.number < b.number; });
  for (const auto& stage : plan.stages) plan.headings.push_back(stage.name + ": " + stage.goal);
  return plan;
}

std::string buildScoutTask(const std::string& task, const std::optional<ExplicitStagePlan>& plan) {
  // Without a plan the scout sees the task unchanged.
  if (!plan) return task;
  std::vector<std::string> parts;
  // The result is the shared context, a blank line, EXPLICIT_STAGES_LINE, another blank line, and
  // then one "- name: goal" line per stage.
  if (!plan->sharedContext.empty()) parts.push_back(plan->sharedContext);
  parts.emplace_back(EXPLICIT_STAGES_LINE);
  std::vector<std::string> lines;
  for (const auto& heading : plan->headings) lines.push_back("- " + heading);
  parts.push_back(text::join(lines, "\n"));
  return text::join(parts, "\n\n");
}

// ---- applying the plan ----------------------------------------------------------------------------

int upwardMerge(double local, double scout) {
  // The scout can only raise a local score. Local 40 with scout 90 blends to 16.8 + 52.2 = 69, but
  // the result is capped at 40 + 18 = 58.
  int l = clampValue(local), s = clampValue(scout);
  if (s <= l) return l;
  int blend = clampValue(l * 0.42 + s * 0.58);
  return std::min(l + 18, blend);
}

int downwardMerge(double local, double scout) {
  // The mirror image: the scout can only lower a score. Local 80 with scout 20 blends to 44 + 9 =
  // 53, but the result is floored at 80 - 18 = 62.
  int l = clampValue(local), s = clampValue(scout);
  if (s >= l) return l;
  int blend = clampValue(l * 0.55 + s * 0.45);
  return std::max(l - 18, blend);
}

Json applyExplicitStagePlan(const Json& scout, const std::optional<ExplicitStagePlan>& plan) {
  if (!plan) return scout;
  const Json assessments = listOf(scout, "stages");
  // Scout assessments are paired with stages by position, and only when both lists have the same
  // length; otherwise every stage keeps its local scores.
  const bool useAssessments = assessments.size() == plan->stages.size();
  auto scoutValue = [](const Json& record, const char* key) {
    auto v = json::optNumber(record, key);
    return v ? *v : 0.0;
  };

  Json stages = Json::array();
  for (size_t i = 0; i < plan->stages.size(); ++i) {
    const ExplicitStage& local = plan->stages[i];
    ExecutionStep stage = toExecutionStep(local);
    if (!useAssessments) {
      stage.assessmentSource = "local-stage-analysis";
      stages.push_back(stage);
      continue;
    }
    const Json& a = assessments[i];
    stage.complexity = upwardMerge(local.complexity, scoutValue(a, "complexity"));
    stage.reasoning = upwardMerge(local.reasoning, scoutValue(a, "reasoning"));
    stage.risk = upwardMerge(local.risk, scoutValue(a, "risk"));
    stage.ambiguity = upwardMerge(local.ambiguity, scoutValue(a, "ambiguity"));
    stage.scope = upwardMerge(local.scope, scoutValue(a, "scope"));
    // Mechanical is the one score merged downward; all the others can only rise.
    stage.mechanical = downwardMerge(local.mechanical, scoutValue(a, "mechanical"));
    stage.verificationDifficulty =
        upwardMerge(local.verificationDifficulty, scoutValue(a, "verificationDifficulty"));
    stage.assessmentSource = "scout+local-stage-analysis";
    stages.push_back(stage);
  }

  // Other scout fields are kept; only the summary and the stages are replaced.
  Json out = scout.is_object() ? scout : Json::object();
  out["summary"] = "Explicit " + std::to_string(plan->stages.size()) +
                   "-stage user plan preserved. Vantle will execute each numbered product stage as an "
                   "immutable boundary and use the scout's stage-local risk assessment for routing.";
  out["stages"] = std::move(stages);
  return out;
}

// ---- execution steps ------------------------------------------------------------------------------

bool requestsContinuationPreflight(std::string_view sharedContext) {
  return patterns::search(sharedContext, preflightPattern());
}

std::vector<ExecutionStep> executionStepsForStages(const std::vector<ExecutionStep>& stages,
                                                   std::string_view sharedContext) {
  std::vector<ExecutionStep> steps;
  // The preflight step goes first and scales its scores from the first stage.
  if (requestsContinuationPreflight(sharedContext)) steps.push_back(preflightStep(stages, sharedContext));
  for (const auto& stage : stages) {
    ExecutionStep work = stage;
    work.productStageName = stage.name;
    work.productStageNumber = stage.number;
    work.phase = "work";
    steps.push_back(std::move(work));
    // Only edit stages get a verification step, so read, edit and verify stages give 4 steps, or 5
    // with a preflight.
    if (stage.action == "edit") steps.push_back(verificationStep(stage));
  }
  return steps;
}

// ---- saved plans ----------------------------------------------------------------------------------

std::optional<StageNumber> stageNumberFrom(const Json& record) {
  // Strings are matched as text; objects prefer a non-null productStageNumber, else "number", and
  // fall back to name text only when neither is an in-range integer.
  if (record.is_string()) return numberFromText(record);
  if (!record.is_object()) return std::nullopt;
  Json direct;
  auto psn = record.find("productStageNumber");
  if (psn != record.end() && !psn->is_null()) {
    direct = *psn;
  } else if (record.contains("number")) {
    direct = record["number"];
  }
  if (auto n = integerOf(direct)) return n;
  for (const char* key : {"productStageName", "name"}) {
    auto text = json::optString(record, key);
    // Only the first non-empty name is tried; if productStageName has no "stage N", name is not
    // consulted.
    if (text && !text->empty()) return numberFromText(Json(*text));
  }
  return std::nullopt;
}

PlanRecovery reconcilePersistedExplicitPlan(const Json& state, const workspace::RepoSummary& repo) {
  PlanRecovery recovery;
  recovery.state = state;
  auto task = json::optString(state, "task");
  // Without a task, or without an explicit plan in it, the state is returned as it is.
  if (!task || task->empty()) return recovery;
  auto plan = extractExplicitStagePlan(*task, repo);
  if (!plan) return recovery;
  recovery.explicitPlan = plan;
  // A healthy saved plan is kept as it is, with only explicitPlan filled in.
  if (savedPlanHealthy(state, *plan)) return recovery;

  const Json savedSteps = listOf(state, "executionStages");
  const Json savedScout = state.contains("scout") ? state["scout"] : Json();

  // Saved assessments by stage number: the scout's stages first, then the steps; first one wins.
  std::map<StageNumber, Json> saved;
  const Json scoutStages = listOf(savedScout, "stages");
  for (const Json* list : {&scoutStages, &savedSteps}) {
    for (const auto& record : *list) {
      if (auto n = stageNumberFrom(record)) saved.emplace(*n, record);
    }
  }
  Json assessments = Json::array();
  for (const auto& stage : plan->stages) {
    auto it = saved.find(stage.number);
    // Stages with no saved record, or whose record is not an object, such as a plain string, use
    // their local scores.
    if (it == saved.end() || !it->second.is_object()) {
      assessments.push_back(toExecutionStep(stage));
      continue;
    }
    Json record = it->second;
    // Labels and actions come from the re-derived plan, while any saved scores in the record are
    // kept.
    record["name"] = stage.name;
    record["goal"] = stage.goal;
    record["action"] = stage.action;
    assessments.push_back(std::move(record));
  }

  Json base;
  if (savedScout.is_object()) {
    base = savedScout;
  } else {
    // Without a saved scout, the base takes the highest local scores; deep reasoning is flagged
    // when any stage's reasoning is 70 or more.
    int complexity = 0, risk = 0, ambiguity = 0, scope = 0;
    bool deep = false;
    for (const auto& s : plan->stages) {
      complexity = std::max(complexity, s.complexity);
      risk = std::max(risk, s.risk);
      ambiguity = std::max(ambiguity, s.ambiguity);
      scope = std::max(scope, s.scope);
      deep = deep || s.reasoning >= 70;
    }
    base = Json::object();
    base["summary"] = "";
    base["complexity"] = complexity;
    base["risk"] = risk;
    base["ambiguity"] = ambiguity;
    base["scope"] = scope;
    base["requiresDeepReasoning"] = deep;
    base["stages"] = Json::array();
    base["successCriteria"] = Json::array();
  }
  base["stages"] = std::move(assessments);
  // The assessment list is built with one entry per plan stage, so the merge always uses it,
  // raising scores only where the saved values exceed the local ones.
  Json scout = applyExplicitStagePlan(base, plan);
  auto steps = executionStepsForStages(scoutStagesAsSteps(scout), plan->sharedContext);

  // Where to continue: the saved next index; past the end means "no old next step".
  const int64_t savedIndex = records::nextIndex(state);
  // The saved index is capped at the saved step count: nextIndex 9 with 7 saved steps gives 7,
  // which means there is no target.
  const size_t savedNext = static_cast<size_t>(std::min<int64_t>(savedIndex, int64_t(savedSteps.size())));
  std::optional<StageNumber> target;
  std::string targetPhase = "work";
  if (savedNext < savedSteps.size()) {
    const Json& old = savedSteps[savedNext];
    target = stageNumberFrom(old);
    // Resume on the verification step when the old next step was one.
    if (isTrue(old, "internalVerification") || json::getString(old, "phase") == "verify")
      targetPhase = "verify";
  }

  std::set<StageNumber> completed;
  // Entries may be strings or objects; both go through stageNumberFrom.
  for (const auto& name : listOf(state, "completedProductStages")) {
    if (auto n = stageNumberFrom(name)) completed.insert(*n);
  }
  const Json results = listOf(state, "results");
  for (const auto& result : results) {
    if (!result.is_object()) continue;
    auto status = result.find("status");
    bool absent = status == result.end() || status->is_null();
    // A result counts as completed when its status is missing, null or "completed".
    if (!absent && !(status->is_string() && status->get<std::string>() == "completed")) continue;
    auto n = numberFromText(result.contains("productStage") ? result["productStage"] : Json());
    if (!n) n = numberFromText(result.contains("stage") ? result["stage"] : Json());
    if (n) completed.insert(*n);
  }
  // Any saved index, result or completed stage counts as prior progress, which decides whether the
  // preflight step still runs.
  const bool priorProgress = savedIndex > 0 || !results.empty() || !completed.empty();
  auto isCompleted = [&](const ExecutionStep& s) {
    return s.productStageNumber && completed.count(*s.productStageNumber) > 0;
  };

  size_t next = steps.size();
  bool placed = false;
  // First choice is the step with the same stage and phase as the old next step, unless that stage
  // is already completed.
  if (target && !completed.count(*target)) {
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].productStageNumber == target && steps[i].phase == targetPhase) {
        next = i;
        placed = true;
        break;
      }
    }
  }
  if (!placed) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const auto& s = steps[i];
      bool unnumbered = s.preflight.value_or(false) || !s.productStageNumber;
      // Otherwise the first numbered step of an uncompleted stage is chosen; before any progress,
      // the unnumbered preflight step qualifies as well.
      if ((!priorProgress && unnumbered) || (s.productStageNumber && !isCompleted(s))) {
        next = i;
        break;
      }
    }
  }
  // Steps of completed stages, and the preflight once there is progress, are then skipped; when
  // all are done, next equals the step count.
  while (next < steps.size() &&
         ((priorProgress && steps[next].preflight.value_or(false)) || isCompleted(steps[next]))) {
    ++next;
  }

  // The state is reported as changed whenever the saved plan was unhealthy, even if the rebuilt
  // steps match the saved ones in count.
  recovery.changed = true;
  recovery.fromSteps = static_cast<int>(savedSteps.size());
  recovery.toSteps = static_cast<int>(steps.size());
  recovery.targetStageNumber = target;
  // The other fields of the state are kept; plan, scout, steps and the next index are replaced.
  Json rebuilt = state.is_object() ? state : Json::object();
  rebuilt["explicitPlan"] = *plan;
  rebuilt["scout"] = std::move(scout);
  rebuilt["executionStages"] = stepsToJson(steps);
  rebuilt["nextIndex"] = static_cast<int64_t>(next);
  recovery.state = std::move(rebuilt);
  return recovery;
}

}  // namespace vantle::planning
