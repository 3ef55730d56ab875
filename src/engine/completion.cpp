/*
 * Turns a finished run's ledger into its figures and closes the run. completionFigures folds the
 * ledger entries into counts, credit totals, traces and QC spend, and sets a total only when every
 * entry that feeds it gave a usable number. completeRun works out those figures before its own
 * entry exists. It then prints the summary, appends `run_complete`, rereads the ledger for
 * calibration and completed stages, saves the state as complete with the actual figures and
 * post-run usage, and returns the outcome with the full ledger. If a process dies between that
 * append and the save, resumeTrelvo still finds `run_complete` and saves the run as complete.
 */
#include "engine/completion.h"

#include <algorithm>
#include <cmath>

#include "agent/protocol.h"
#include "base/text.h"
#include "capacity/usage.h"
#include "planning/calibration.h"
#include "planning/pricing.h"
#include "quality/assessment.h"
#include "records/entries.h"

namespace vantle::engine {

namespace {

// Time limit passed to the usage reader for the post-run snapshot stored as usageAfter.
constexpr int64_t USAGE_TIMEOUT_MS = 3500;
// Keys of creditByAction. All four start at zero, so the spend-by-phase line can read every key.
const std::vector<std::string> ACTIONS = {"scout", "read", "edit", "verify"};
// Only QC spend entries in these categories are counted. Any other category is skipped entirely.
const std::vector<std::string> QC_CATEGORIES = {"evidenceCollection", "adversarialVerification",
                                                "counterexampleRepair", "reverification"};

std::string_view kindOf(const Json& entry) {
  return records::entryKind(json::LineEntry(entry));
}

// NaN or infinite values count as missing, so such a turn is treated as unmeasured.
std::optional<double> finite(std::optional<double> n) {
  if (n && std::isfinite(*n)) return n;
  return std::nullopt;
}

std::string textOf(std::optional<std::string_view> text) {
  return std::string(text.value_or(std::string_view()));
}

// The action bucket of a turn: scout turns, else the action, else a read/edit phase, else verify.
std::string actionBucket(const records::RunEntryReader& turn) {
  // Only isScout puts a turn in the scout bucket. A non-scout turn whose action or phase is
  // unlisted, for example phase "plan", falls into verify.
  if (turn.isScout()) return "scout";
  const auto action = turn.action();
  if (action == "read" || action == "edit" || action == "verify") return std::string(*action);
  const auto phase = turn.phase();
  if (phase == "read" || phase == "edit") return std::string(*phase);
  return "verify";
}

// Collapses only consecutive duplicates: [a, a, b, a] becomes [a, b, a].
std::vector<std::string> withoutRepeats(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    if (out.empty() || out.back() != item) out.push_back(item);
  return out;
}

std::string arrowJoin(const std::vector<std::string>& items) {
  return text::join(items, " → ");
}

std::vector<std::string> scoutStageNames(const RunContext& ctx) {
  std::vector<std::string> names;
  // Returns no names when the scout is missing, is not an object, or has no stages array. The run
  // then reports 0 planned product stages.
  if (!ctx.scout || !ctx.scout->is_object()) return names;
  auto it = ctx.scout->find("stages");
  if (it == ctx.scout->end() || !it->is_array()) return names;
  for (const auto& stage : *it) names.push_back(json::getString(stage, "name"));
  return names;
}

// `riskLabel` of the residual risks of this invocation's completed final verification steps (verify
// steps that are not diagnostic), else of all its completed verify steps.
std::string residualRisk(const std::vector<StageResultRecord>& results) {
  Json finalRisks = Json::array();
  Json allRisks = Json::array();
  bool anyFinal = false;
  for (const auto& r : results) {
    if (r.stage.action != "verify") continue;
    Json risks =
        r.result.is_object() && r.result.contains("residualRisks") && r.result.at("residualRisks").is_array()
            ? r.result.at("residualRisks")
            : Json::array();
    for (const auto& risk : risks) allRisks.push_back(risk);
    // Risks from diagnostic verify steps count only toward the fallback used when no final verify
    // step completed.
    if (r.diagnosticVerification) continue;
    anyFinal = true;
    for (const auto& risk : risks) finalRisks.push_back(risk);
  }
  return quality::riskLabel(anyFinal ? finalRisks : allRisks);
}

}  // namespace

RunFigures completionFigures(const std::vector<Json>& entries,
                             const std::vector<std::string>& scoutStageNames, const config::Config& config) {
  RunFigures f;
  const catalog::ModelSpec& strong = config.models.at("strong");
  // baselineModel stays unset when the strong model has no name. The summary then labels a
  // non-codex baseline "strong".
  if (!strong.model.empty()) f.baselineModel = strong.model;

  std::vector<records::RunEntryReader> turns;
  for (const auto& e : entries)
    if (kindOf(e) == records::entry_kind::RUN) turns.emplace_back(json::LineEntry(e));
  f.turns = turns.size();

  bool everyBaseline = true;
  double baseline = 0;
  // everyCost starts false when there are no turns, so providerCostUsd stays unset. everyBaseline
  // starts true, so zero turns give a baseline of 0.
  bool everyCost = !turns.empty();
  double cost = 0;
  Json byAction = Json::object();
  for (const auto& key : ACTIONS) byAction[key] = 0.0;
  std::vector<std::string> models;
  for (const auto& turn : turns) {
    if (auto credits = finite(turn.estimatedCredits())) {
      ++f.measuredTurns;
      f.measuredCredits += *credits;
      auto& bucket = byAction[actionBucket(turn)];
      bucket = bucket.get<double>() + *credits;
    }
    // Prices the turn's token usage at the strong model's rates. One turn that cannot be priced
    // leaves solBaselineCredits unset for the whole run.
    auto priced = planning::estimateCreditsFromUsage(turn.usage(), &strong);
    if (priced)
      baseline += *priced;
    else
      everyBaseline = false;
    if (auto c = finite(turn.costUsd()))
      cost += *c;
    else
      everyCost = false;

    const std::string model = textOf(turn.model());
    f.tierTrace.push_back(textOf(turn.tier()));
    f.turnTrace.push_back(model + "·" + textOf(turn.effort()));
    models.push_back(model);
    const std::string thread = textOf(turn.threadId());
    if (!thread.empty() && std::find(f.threadIds.begin(), f.threadIds.end(), thread) == f.threadIds.end())
      f.threadIds.push_back(thread);
  }
  // estimatedCredits and creditByAction are set only when every turn was measured. Otherwise the
  // partial sum stays only in measuredCredits.
  const bool everyMeasured = f.measuredTurns == f.turns;
  if (everyMeasured) {
    f.estimatedCredits = f.measuredCredits;
    f.creditByAction = std::move(byAction);
  }
  if (everyBaseline) f.solBaselineCredits = baseline;
  if (everyMeasured && f.solBaselineCredits && *f.solBaselineCredits > 0)
    f.estimatedSavingsPercent = (1 - *f.estimatedCredits / *f.solBaselineCredits) * 100;
  if (everyCost) f.providerCostUsd = cost;
  f.modelSwitches = withoutRepeats(models);
  // Collapses consecutive repeats of the same model·effort pair, so only real changes remain.
  f.intelligenceChanges = withoutRepeats(f.turnTrace);

  std::vector<std::string> completedStages;
  Json qc = Json::object();
  for (const auto& key : QC_CATEGORIES) qc[key] = 0.0;
  size_t qcEntries = 0;
  bool everyQcNumber = true;
  for (const auto& e : entries) {
    const std::string_view kind = kindOf(e);
    if (kind == "stage_complete") {
      // Every stage_complete counts as an execution step. stagesCompleted counts only distinct
      // product stages that appear among the scout's stage names.
      ++f.executionStepsCompleted;
      const std::string product = json::getString(e, "productStage");
      const bool planned =
          std::find(scoutStageNames.begin(), scoutStageNames.end(), product) != scoutStageNames.end();
      if (planned &&
          std::find(completedStages.begin(), completedStages.end(), product) == completedStages.end())
        completedStages.push_back(product);
    } else if (kind == "verification_repair") {
      ++f.repairCycles;
    } else if (kind == records::entry_kind::QUALITY_RETRY) {
      ++f.retries;
      std::string cause = textOf(records::QualityRetryReader(json::LineEntry(e)).retryCause());
      // A retry with no cause is tallied as "unclassified". retryCauses maps each cause to its
      // count.
      if (cause.empty()) cause = "unclassified";
      f.retryCauses[cause] = f.retryCauses.value(cause, 0) + 1;
    } else if (kind == records::entry_kind::QC_SPEND) {
      const records::QcSpendReader spend{json::LineEntry(e)};
      const std::string category = textOf(spend.category());
      if (std::find(QC_CATEGORIES.begin(), QC_CATEGORIES.end(), category) == QC_CATEGORIES.end()) continue;
      ++qcEntries;
      if (auto credits = finite(spend.estimatedCredits()))
        qc[category] = qc[category].get<double>() + *credits;
      else
        everyQcNumber = false;
    }
  }
  f.stagesCompleted = static_cast<int64_t>(completedStages.size());
  // Set only when at least one entry had a listed category and all such entries gave finite
  // credits. Otherwise it keeps its default, which the print at 687 checks with is_object.
  if (qcEntries > 0 && everyQcNumber) f.creditByQcCategory = std::move(qc);
  return f;
}

RunOutcome completeRun(RunContext& ctx) {
  const auto& config = ctx.config;
  const std::vector<std::string> scoutNames = scoutStageNames(ctx);
  // Read before `run_complete` is appended, so the figures never include that entry.
  const RunFigures f = completionFigures(ctx.log().readCurrent(), scoutNames, config);

  const std::string risk = residualRisk(ctx.results);
  std::string deliverable;
  std::vector<std::string> artifacts;
  for (const auto& r : ctx.results) {
    std::string d = json::getString(r.result, "deliverable");
    // The last result with a non-blank deliverable wins. Its untrimmed text is kept.
    if (!text::trim(d).empty()) deliverable = d;
    // Artifacts are deduplicated in first-seen order across all results.
    for (const auto& a : agent::stringList(r.result, "artifacts"))
      if (std::find(artifacts.begin(), artifacts.end(), a) == artifacts.end()) artifacts.push_back(a);
  }

  printLine();
  // For example, "Complete · 2/3 product stages" when two of three planned stages have a
  // stage_complete entry.
  printLine("Complete · " + std::to_string(f.stagesCompleted) + "/" + std::to_string(scoutNames.size()) +
            " product stages");
  printLine("Tier trace: " + arrowJoin(f.tierTrace));
  printLine("Turn trace: " + arrowJoin(f.turnTrace));
  printLine("Intelligence changes: " + arrowJoin(f.intelligenceChanges) +
            (f.intelligenceChanges.size() <= 1 ? " (no change)" : ""));
  printLine("Model switches: " + arrowJoin(f.modelSwitches) +
            (f.modelSwitches.size() <= 1 ? " (no model change)" : ""));
  printLine("Quality control: " + std::to_string(f.repairCycles) + " repair cycle(s) · " +
            std::to_string(f.retries) + " evidence/risk retry(s) · residual risk " + risk);
  // No continuity line is printed when no turn reported a thread.
  if (f.threadIds.size() == 1) printLine("Thread continuity: ✓ " + f.threadIds.front());
  if (f.threadIds.size() > 1) printLine("Thread continuity: ✗ " + arrowJoin(f.threadIds));

  const Json quality = {{"repairCycles", f.repairCycles},
                        {"retries", f.retries},
                        {"retryCauses", f.retryCauses},
                        {"residualRisk", risk},
                        {"qcSpend", f.creditByQcCategory}};
  // Used only for objectiveKind and workspaceKind in the ledger entry. The saved state is built
  // again at 663, after completedProductStages and nextIndex are updated.
  const records::RunState snapshot = stateSnapshot(ctx, records::RunStatus::COMPLETE, "complete");
  // After this append, a resume finds the entry and marks the run complete, even if the save at
  // 669 never happens.
  ctx.log().add({{"kind", "run_complete"},
                 {"task", ctx.task},
                 {"mode", "automatic"},
                 {"provider", config.provider},
                 {"threadId", json::optional(ctx.threadId)},
                 {"objectiveMode", config.objectiveMode},
                 {"objectiveKind", snapshot.at("objectiveKind")},
                 {"workspaceKind", snapshot.at("workspaceKind")},
                 {"stagesCompleted", f.stagesCompleted},
                 {"executionStepsCompleted", f.executionStepsCompleted},
                 {"quality", quality},
                 {"finalDeliverable", deliverable},
                 {"artifacts", artifacts},
                 {"estimatedCredits", json::optional(f.estimatedCredits)},
                 {"solBaselineCredits", json::optional(f.solBaselineCredits)},
                 {"estimatedSavingsPercent", json::optional(f.estimatedSavingsPercent)},
                 {"providerCostUsd", json::optional(f.providerCostUsd)},
                 {"baselineModel", json::optional(f.baselineModel)},
                 {"creditByAction", f.creditByAction},
                 {"creditByQcCategory", f.creditByQcCategory}});

  // The run's entries with its `run_complete`: read once for the samples, the completed stages and
  // the outcome (the run's lock keeps every other writer of this run out meanwhile).
  std::vector<Json> entries = ctx.log().readCurrent();
  if (config.persistCalibration) {
    try {
      planning::recordCalibrationFromLedgerEntries(entries);
    } catch (...) {
      // Calibration is advisory: a run's completion never depends on it.
    }
  }

  // The usage snapshot taken after the run is saved in the final state as usageAfter.
  const capacity::UsageSnapshot usageAfter = ctx.usageReader(config, USAGE_TIMEOUT_MS);
  for (const auto& e : entries) {
    if (kindOf(e) != "stage_complete") continue;
    const std::string product = json::getString(e, "productStage");
    // Unlike stagesCompleted, this adds every non-empty product stage named by a stage_complete
    // entry, planned or not.
    if (!product.empty()) ctx.completedProductStages.add(product);
  }
  // Setting nextIndex to the step count makes the saved state read as having no steps left.
  ctx.nextIndex = static_cast<int64_t>(ctx.stepCount());
  records::RunState finalState = stateSnapshot(ctx, records::RunStatus::COMPLETE, "complete");
  finalState["actual"] = {{"estimatedCredits", json::optional(f.estimatedCredits)},
                          {"solBaselineCredits", json::optional(f.solBaselineCredits)},
                          {"estimatedSavingsPercent", json::optional(f.estimatedSavingsPercent)},
                          {"providerCostUsd", json::optional(f.providerCostUsd)}};
  finalState["usageAfter"] = Json(usageAfter);
  records::saveRunState(ctx.cwd, finalState);

  // Credit lines appear only when every turn was measured. Otherwise a line such as "Usage
  // telemetry: 3/5 turns exposed token counts" is printed.
  if (f.estimatedCredits) {
    printLine("Estimated credit-equivalent usage: " + text::toFixed(*f.estimatedCredits, 3) + " credits");
    if (f.solBaselineCredits) {
      const std::string baseline = text::toFixed(*f.solBaselineCredits, 3);
      // A codex baseline is labelled "Sol"; other providers use the strong model's name, else
      // "strong".
      const bool codex = config.provider == "codex";
      printLine((codex ? std::string("Sol") : f.baselineModel.value_or("strong")) +
                "-only same-token baseline: " + baseline + " credits");
      if (f.estimatedSavingsPercent)
        printLine(std::string("Estimated saving vs ") + (codex ? "Sol-only" : "strong-only") + ": " +
                  text::toFixed(*f.estimatedSavingsPercent, 1) + "%");
    }
    const Json& a = f.creditByAction;
    // Safe to use at because estimatedCredits is set only alongside creditByAction, which always
    // holds all four action keys.
    printLine("Spend by phase: scout " + text::toFixed(a.at("scout").get<double>(), 3) + " · analysis " +
              text::toFixed(a.at("read").get<double>(), 3) + " · implementation " +
              text::toFixed(a.at("edit").get<double>(), 3) + " · verification/QC " +
              text::toFixed(a.at("verify").get<double>(), 3) + " credits");
    if (f.creditByQcCategory.is_object()) {
      const Json& q = f.creditByQcCategory;
      printLine("QC spend detail: evidence " + text::toFixed(q.at("evidenceCollection").get<double>(), 3) +
                " · adversarial " + text::toFixed(q.at("adversarialVerification").get<double>(), 3) +
                " · repair " + text::toFixed(q.at("counterexampleRepair").get<double>(), 3) + " · reverify " +
                text::toFixed(q.at("reverification").get<double>(), 3) + " credits");
    }
  } else {
    printLine("Usage telemetry: " + std::to_string(f.measuredTurns) + "/" + std::to_string(f.turns) +
              " turns exposed token counts");
  }
  if (f.providerCostUsd)
    printLine("Provider-reported cost: $" + text::toFixed(*f.providerCostUsd, 4) + " USD");
  printLine("Ledger: " + ctx.log().path());

  Json ledger = Json::array();
  // The entries are moved into the outcome because nothing reads them after this point.
  for (auto& entry : entries) ledger.push_back(std::move(entry));
  Json results = Json::array();
  for (const auto& r : ctx.results) results.push_back(r);

  RunOutcome outcome;
  outcome.kind = RunOutcome::Kind::Completed;
  outcome.runId = ctx.runId;
  outcome.fields = {{"runId", ctx.runId},
                    {"provider", config.provider},
                    {"repo", ctx.repo},
                    {"initial", ctx.initial},
                    {"scout", ctx.scout ? *ctx.scout : Json(nullptr)},
                    {"results", std::move(results)},
                    {"threadId", json::optional(ctx.threadId)},
                    {"ledger", std::move(ledger)},
                    {"quality", quality},
                    {"finalDeliverable", deliverable},
                    {"artifacts", artifacts},
                    {"providerCostUsd", json::optional(f.providerCostUsd)},
                    {"estimatedCredits", json::optional(f.estimatedCredits)},
                    {"solBaselineCredits", json::optional(f.solBaselineCredits)},
                    {"estimatedSavingsPercent", json::optional(f.estimatedSavingsPercent)},
                    {"creditByQcCategory", f.creditByQcCategory}};
  // The outcome's fields repeat the ledger entry's figures and add the full ledger, including
  // `run_complete`.
  return outcome;
}

}  // namespace vantle::engine
