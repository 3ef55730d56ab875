// The run completion: the figures aggregated from a run's ledger entries (measured turns, the
// strong-tier same-token baseline, savings, spend by action and QC category, quality, traces, threads)
// and the close itself (printed lines, run_complete, calibration, the final state).
#include "engine/completion.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "../support/environment.h"
#include "../support/json_keys.h"
#include "base/files.h"
#include "base/text.h"
#include "config/config.h"
#include "records/ledger.h"

namespace vantle::engine {
namespace {

using vantle::testing::keysOf;

// Builds one ledger "run" entry for a turn. The tier comes from the model alone (gpt-6.1-sol is
// strong, anything else cheap). An empty action leaves the action key out and an empty thread is
// stored as JSON null. cost defaults to null, so only turns that pass one report a provider cost.
Json turn(const std::string& stage, const std::string& action, const std::string& phase,
          const std::string& model, const std::string& effort, const Json& credits, const Json& usage,
          const std::string& thread, const Json& cost = nullptr) {
  Json e = {{"kind", "run"}, {"stage", stage}};
  if (!action.empty()) e["action"] = action;
  e["phase"] = phase;
  e["tier"] = model == "gpt-6.1-sol" ? "strong" : "cheap";
  e["model"] = model;
  e["effort"] = effort;
  e["usage"] = usage;
  e["estimatedCredits"] = credits;
  e["costUsd"] = cost;
  e["threadId"] = thread.empty() ? Json(nullptr) : Json(thread);
  return e;
}

// Token usage in the provider's shape. cached_input_tokens is a share of input_tokens, as the
// baseline figures below show.
Json tokens(int input, int cached, int output) {
  return {{"input_tokens", input}, {"cached_input_tokens", cached}, {"output_tokens", output}};
}

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the config environment and HOME at a temporary home, so loadConfig and the
    // calibration file under .vantle read nothing from the real user's home.
    testing::isolateConfigEnvironment(home.path() + "/.trelvo");
    ::setenv("HOME", home.path().c_str(), 1);
    config = config::loadConfig();
  }

  // A forecast scout, a read, an edit (no action, edit phase) and two verify turns, all on one thread.
  std::vector<Json> measuredRun() const {
    // Build is completed twice (once through Verify Build), and Extra names a product stage
    // outside the plan. The second quality_retry has no retryCause, and the last qc_spend has an
    // unknown category with null credits.
    return {
        turn("scout", "", "forecast", "gpt-6-luna", "low", 0.5, tokens(100000, 0, 10000), "t1"),
        turn("Inspect", "read", "read", "gpt-6-luna", "low", 1.0, tokens(200000, 100000, 10000), "t1"),
        turn("Build", "", "edit", "gpt-6-luna", "medium", 2.0, tokens(300000, 0, 20000), "t1"),
        {{"kind", "stage_complete"}, {"stage", "Inspect"}, {"productStage", "Inspect"}},
        {{"kind", "stage_complete"}, {"stage", "Build"}, {"productStage", "Build"}},
        turn("Verify Build", "verify", "initial", "gpt-6.1-sol", "medium", 3.0, tokens(10000, 0, 1000), "t1"),
        {{"kind", "quality_retry"}, {"retryCause", "counterexample"}},
        {{"kind", "qc_spend"}, {"category", "adversarialVerification"}, {"estimatedCredits", 3.0}},
        {{"kind", "verification_repair"}},
        turn("Verify Build", "verify", "reverify", "gpt-6.1-sol", "medium", 0.25, tokens(1000, 0, 100), "t1"),
        {{"kind", "quality_retry"}},
        {{"kind", "qc_spend"}, {"category", "reverification"}, {"estimatedCredits", 0.25}},
        {{"kind", "qc_spend"}, {"category", "somethingElse"}, {"estimatedCredits", nullptr}},
        {{"kind", "stage_complete"}, {"stage", "Verify Build"}, {"productStage", "Build"}},
        {{"kind", "stage_complete"}, {"stage", "Extra"}, {"productStage", "Not planned"}},
    };
  }

  // Temporary home that SetUp installs as HOME.
  files::TempDir home{"vantle-completion-home-"};
  config::Config config;
};

TEST_F(Completion, FiguresOfAFullyMeasuredRun) {
  // Only Inspect and Build are planned product stages, so only they can count toward
  // stagesCompleted.
  const RunFigures f = completionFigures(measuredRun(), {"Inspect", "Build"}, config);
  // Both counts cover only the five "run" entries; entries of other kinds add nothing.
  EXPECT_EQ(f.turns, 5u);
  EXPECT_EQ(f.measuredTurns, 5u);
  ASSERT_TRUE(f.estimatedCredits);
  // 0.5 + 1.0 + 2.0 + 3.0 + 0.25 credits across the five turns.
  EXPECT_DOUBLE_EQ(*f.estimatedCredits, 6.75);
  // The same tokens on the strong tier (50 input, 2.5 cached, 250 output credits per million):
  // 7.5 + 7.75 + 20 + 0.75 + 0.075 credits, of which the run spent 6.75.
  ASSERT_TRUE(f.solBaselineCredits);
  // The second turn shows that cached tokens are priced out of input_tokens: 100000 uncached × 50,
  // plus 100000 cached × 2.5, plus 10000 output × 250, all per million, gives 5 + 0.25 + 2.5 =
  // 7.75.
  EXPECT_NEAR(*f.solBaselineCredits, 36.075, 1e-9);
  ASSERT_TRUE(f.estimatedSavingsPercent);
  // (36.075 − 6.75) / 36.075 × 100 = 29.325 / 36.075 × 100 ≈ 81.289 percent.
  EXPECT_NEAR(*f.estimatedSavingsPercent, 81.288981289, 1e-9);
  EXPECT_FALSE(f.providerCostUsd);  // no turn reported a cost
  EXPECT_EQ(f.baselineModel, "gpt-6.1-sol");
  EXPECT_EQ(f.stagesCompleted, 2);  // "Not planned" is not a scout stage; Build counts once
  // Every stage_complete entry counts as one execution step, including Verify Build and Extra:
  // four in all.
  EXPECT_EQ(f.executionStepsCompleted, 4);
  // Turns without an action are filed under scout (the forecast turn) and edit (the edit-phase
  // Build turn). The two verify turns add up to 3 + 0.25.
  EXPECT_EQ(f.creditByAction, (Json{{"scout", 0.5}, {"read", 1.0}, {"edit", 2.0}, {"verify", 3.25}}));
  // All four known QC categories appear, with 0.0 where no entry names them. The somethingElse
  // entry adds no key.
  EXPECT_EQ(f.creditByQcCategory, (Json{{"evidenceCollection", 0.0},
                                        {"adversarialVerification", 3.0},
                                        {"counterexampleRepair", 0.0},
                                        {"reverification", 0.25}}));
  EXPECT_EQ(f.repairCycles, 1);
  EXPECT_EQ(f.retries, 2);
  // The quality_retry without a retryCause is counted as unclassified.
  EXPECT_EQ(f.retryCauses, (Json{{"counterexample", 1}, {"unclassified", 1}}));
  // One tier per turn, in ledger order.
  EXPECT_EQ(f.tierTrace, (std::vector<std::string>{"cheap", "cheap", "cheap", "strong", "strong"}));
  // Consecutive turns with the same model·effort collapse into one item, so five turns give three
  // changes. modelSwitches collapses by model alone.
  EXPECT_EQ(f.intelligenceChanges,
            (std::vector<std::string>{"gpt-6-luna·low", "gpt-6-luna·medium", "gpt-6.1-sol·medium"}));
  EXPECT_EQ(f.modelSwitches, (std::vector<std::string>{"gpt-6-luna", "gpt-6.1-sol"}));
  EXPECT_EQ(f.threadIds, (std::vector<std::string>{"t1"}));
}

TEST_F(Completion, UnmeasuredTurnsAndPartialFiguresAreNull) {
  auto entries = measuredRun();
  // An extra turn with no credits and no usage, but with a cost and a second thread.
  entries.push_back(
      turn("Verify Build", "verify", "retry", "gpt-6.1-sol", "high", nullptr, nullptr, "t2", 0.5));
  entries.push_back(
      {{"kind", "qc_spend"}, {"category", "evidenceCollection"}, {"estimatedCredits", nullptr}});
  const RunFigures f = completionFigures(entries, {"Inspect", "Build"}, config);
  EXPECT_EQ(f.turns, 6u);
  EXPECT_EQ(f.measuredTurns, 5u);
  // One turn without credits makes the whole total null rather than a partial sum.
  EXPECT_FALSE(f.estimatedCredits);
  EXPECT_FALSE(f.solBaselineCredits);  // one turn has no token usage
  EXPECT_FALSE(f.estimatedSavingsPercent);
  // The per-action split becomes null for the same reason.
  EXPECT_TRUE(f.creditByAction.is_null());
  EXPECT_TRUE(f.creditByQcCategory.is_null());  // one QC entry has no number
  EXPECT_FALSE(f.providerCostUsd);              // only one turn reported a cost
  // Each thread id is listed once, in order of first use.
  EXPECT_EQ(f.threadIds, (std::vector<std::string>{"t1", "t2"}));

  // Every turn with a cost: the sum; a run without any turn has no provider cost.
  std::vector<Json> costed = {turn("scout", "", "scout", "m", "low", nullptr, nullptr, "", 0.25),
                              turn("A", "edit", "edit", "m", "low", nullptr, nullptr, "", 0.5)};
  // 0.25 + 0.5. Missing usage and credits do not stop the cost sum.
  EXPECT_EQ(completionFigures(costed, {}, config).providerCostUsd, 0.75);
  // With no turns there is nothing to sum, so the figure is absent rather than 0.
  EXPECT_FALSE(completionFigures({}, {}, config).providerCostUsd);
}

TEST_F(Completion, ClaudeModelsHaveNoRatesSoNoEstimatesAndNoBaseline) {
  config::ConfigOverrides overrides;
  overrides.provider = "claude";
  // Loads the config for the claude provider, so its models and baseline apply.
  const config::Config claude = config::loadConfig(overrides);
  std::vector<Json> entries = {
      turn("scout", "", "scout", "sonnet", "medium", nullptr, tokens(10, 0, 5), "s1"),
      turn("A", "edit", "edit", "sonnet", "medium", nullptr, tokens(10, 0, 5), "s1")};
  // Token usage is present, yet no credits or baseline are expected, because these models carry no
  // rates.
  const RunFigures f = completionFigures(entries, {"A"}, claude);
  EXPECT_FALSE(f.estimatedCredits);
  EXPECT_FALSE(f.solBaselineCredits);
  // The baseline model is still named even though no baseline figure exists.
  EXPECT_EQ(f.baselineModel, "opus");
}

class CompleteRun : public Completion {
 protected:
  void SetUp() override {
    Completion::SetUp();
    ctx.runId = "run-1";
    ctx.task = "Build it";
    ctx.cwd = project.path();
    // Turns on calibration persistence, so completeRun writes samples into the temporary home.
    ctx.config = config;
    ctx.config.persistCalibration = true;
    // The ledger lives in the project folder and is bound to run-1.
    ctx.ledger.emplace(records::ledgerPath(project.path()), "run-1");
    // Records the timeout completeRun asks for and returns a snapshot marked "after", which should
    // appear in the saved state as usageAfter.
    ctx.usageReader = [this](const config::Config&, int64_t timeoutMs) {
      capacity::UsageSnapshot u;
      u.source = "after";
      readTimeout = timeoutMs;
      return u;
    };
    ctx.scout =
        Json{{"summary", "s"}, {"stages", Json::array({Json{{"name", "Inspect"}}, Json{{"name", "Build"}}})}};
    // Three execution steps with nextIndex 3 means every step has already run.
    ctx.executionStages = std::vector<planning::ExecutionStep>(3);
    (*ctx.executionStages)[0].name = "Inspect";
    (*ctx.executionStages)[1].name = "Build";
    (*ctx.executionStages)[2].name = "Verify Build";
    ctx.nextIndex = 3;
    ctx.threadId = "t1";
    // Inspect is complete before the close; the ledger later adds Build and Not planned.
    ctx.completedProductStages.add("Inspect");

    // This invocation completed a diagnostic and a final verify step.
    StageResultRecord diagnostic;
    // This verify step is marked diagnostic, so its high residual risk must not become the run's
    // risk, although its artifacts still count.
    diagnostic.stage.action = "verify";
    diagnostic.diagnosticVerification = true;
    diagnostic.result = {{"deliverable", "first"},
                         {"artifacts", Json::array({"a.txt", "b.txt"})},
                         {"residualRisks", Json::array({Json{{"risk", "x"}, {"severity", "high"}}})}};
    StageResultRecord closing;
    closing.stage.action = "verify";
    closing.result = {{"deliverable", "the site"},
                      {"artifacts", Json::array({"b.txt", "c.txt"})},
                      {"residualRisks", Json::array({Json{{"risk", "y"}, {"severity", "low"}}})}};
    StageResultRecord last;
    last.stage.action = "edit";
    // A blank deliverable on the last step, which must not win over the closing step's
    // deliverable.
    last.result = {{"deliverable", "  "}};
    // The order matters: the diagnostic step comes first, the closing step next, and the blank
    // edit step last.
    ctx.results = {diagnostic, closing, last};
  }

  void writeLedger(const std::vector<Json>& entries) {
    // ctx.log() writes under run-1.
    for (const auto& e : entries) ctx.log().add(e);
    // Another run's entries in the same ledger never count.
    records::Ledger other(records::ledgerPath(project.path()), "run-2");
    // 100 credits under run-2. If these were counted, the totals checked below would not match.
    other.add(turn("X", "edit", "edit", "gpt-6-luna", "low", 100.0, tokens(1, 0, 1), "z"));
  }

  files::TempDir project{"vantle-completion-"};
  RunContext ctx;
  int64_t readTimeout = 0;
};

TEST_F(CompleteRun, PrintsRecordsSavesAndReturnsTheCompletedOutcome) {
  writeLedger(measuredRun());
  ::testing::internal::CaptureStdout();
  // completeRun prints its summary to stdout, which CaptureStdout collects.
  RunOutcome outcome = completeRun(ctx);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The expected baseline and saving lines are built from the same figures, so their rounding
  // matches what is printed.
  const RunFigures f = completionFigures(measuredRun(), {"Inspect", "Build"}, config);
  const std::vector<std::string> expected = {
      "",
      "Complete · 2/2 product stages",
      "Tier trace: cheap → cheap → cheap → strong → strong",
      "Turn trace: gpt-6-luna·low → gpt-6-luna·low → gpt-6-luna·medium → gpt-6.1-sol·medium → "
      "gpt-6.1-sol·medium",
      "Intelligence changes: gpt-6-luna·low → gpt-6-luna·medium → gpt-6.1-sol·medium",
      "Model switches: gpt-6-luna → gpt-6.1-sol",
      "Quality control: 1 repair cycle(s) · 2 evidence/risk retry(s) · residual risk low",
      "Thread continuity: ✓ t1",
      "Estimated credit-equivalent usage: 6.750 credits",
      "Sol-only same-token baseline: " + text::toFixed(*f.solBaselineCredits, 3) + " credits",
      "Estimated saving vs Sol-only: " + text::toFixed(*f.estimatedSavingsPercent, 1) + "%",
      "Spend by phase: scout 0.500 · analysis 1.000 · implementation 2.000 · verification/QC 3.250 credits",
      "QC spend detail: evidence 0.000 · adversarial 3.000 · repair 0.000 · reverify 0.250 credits",
      "Ledger: " + project.path() + "/.trelvo/ledger.jsonl",
  };
  // Drops the final newline before splitting, so no empty item trails the lines.
  EXPECT_EQ(text::splitLines(out.substr(0, out.size() - 1)), expected);

  auto entries = ctx.log().readCurrent();
  // run_complete is the last entry the close writes.
  const Json& complete = entries.back();
  // keysOf is compared in order, so the key order of the entry is part of the check.
  EXPECT_EQ(keysOf(complete), (std::vector<std::string>{"at",
                                                        "runId",
                                                        "kind",
                                                        "task",
                                                        "mode",
                                                        "provider",
                                                        "threadId",
                                                        "objectiveMode",
                                                        "objectiveKind",
                                                        "workspaceKind",
                                                        "stagesCompleted",
                                                        "executionStepsCompleted",
                                                        "quality",
                                                        "finalDeliverable",
                                                        "artifacts",
                                                        "estimatedCredits",
                                                        "solBaselineCredits",
                                                        "estimatedSavingsPercent",
                                                        "providerCostUsd",
                                                        "baselineModel",
                                                        "creditByAction",
                                                        "creditByQcCategory"}));
  EXPECT_EQ(complete["quality"]["residualRisk"], "low");  // the diagnostic step's high risk does not count
  EXPECT_EQ(keysOf(complete["quality"]),
            (std::vector<std::string>{"repairCycles", "retries", "retryCauses", "residualRisk", "qcSpend"}));
  // The last step's blank deliverable is passed over in favour of the closing step's.
  EXPECT_EQ(complete["finalDeliverable"], "the site");
  // Artifacts from the diagnostic and closing steps are merged in first-seen order, with b.txt
  // listed once.
  EXPECT_EQ(complete["artifacts"], (Json{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(complete["estimatedCredits"], 6.75);

  // The final run state is saved under .trelvo/runs, named by the run id.
  Json state = json::parse(*files::readFile(project.path() + "/.trelvo/runs/run-1.json"));
  EXPECT_EQ(state["status"], "complete");
  EXPECT_EQ(state["phase"], "complete");
  EXPECT_EQ(state["nextIndex"], 3);
  // The context's Inspect comes first, then the product stages named in the ledger, including Not
  // planned, which stagesCompleted left out.
  EXPECT_EQ(state["completedProductStages"], (Json{"Inspect", "Build", "Not planned"}));
  EXPECT_EQ(keysOf(state["actual"]),
            (std::vector<std::string>{"estimatedCredits", "solBaselineCredits", "estimatedSavingsPercent",
                                      "providerCostUsd"}));
  EXPECT_EQ(state["usageAfter"]["source"], "after");
  // A completed run's state carries no pause record.
  EXPECT_FALSE(state.contains("pause"));
  // The post-run usage read is made with a 3500 ms timeout.
  EXPECT_EQ(readTimeout, 3500);

  // The four measured non-scout turns of this run become calibration samples.
  auto calibration = files::readFile(home.path() + "/.vantle/forecast-calibration.jsonl");
  ASSERT_TRUE(calibration);
  // Trimming first keeps a trailing newline from counting as an extra sample.
  EXPECT_EQ(text::splitLines(text::trim(*calibration)).size(), 4u);

  // Converting the outcome to Json exposes the fields the caller receives.
  Json j = outcome;
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{
                           "runId", "provider", "repo", "initial", "scout", "results", "threadId", "ledger",
                           "quality", "finalDeliverable", "artifacts", "providerCostUsd", "estimatedCredits",
                           "solBaselineCredits", "estimatedSavingsPercent", "creditByQcCategory"}));
  // The outcome carries every entry of the current run, including run_complete and excluding
  // run-2's turn.
  EXPECT_EQ(j["ledger"].size(), entries.size());
  // One item for each of the three step results.
  EXPECT_EQ(j["results"].size(), 3u);
}

TEST_F(CompleteRun, UnmeasuredTurnsPrintTelemetryAndCalibrationFailuresAreIgnored) {
  auto entries = measuredRun();
  // An extra turn with no credits and no usage, on thread t2.
  entries.push_back(
      turn("Verify Build", "verify", "retry", "gpt-6.1-sol", "high", nullptr, nullptr, "t2", 0.01));
  writeLedger(entries);
  // With no results there is no residual risk and no deliverable to report.
  ctx.results.clear();
  // The calibration file's place is taken by a folder: recording fails, the run still completes.
  files::ensureDir(home.path() + "/.vantle/forecast-calibration.jsonl");
  ::testing::internal::CaptureStdout();
  // Recording the calibration samples fails here, and completeRun must still finish without
  // throwing.
  EXPECT_NO_THROW(completeRun(ctx));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const auto lines = text::splitLines(out);
  // 5 of the 6 turns carry token usage.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Usage telemetry: 5/6 turns exposed token counts"),
            lines.end())
      << out;
  // The thread changed mid-run, so continuity is marked ✗ and lists both threads.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Thread continuity: ✗ t1 → t2"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Quality control: 1 repair cycle(s) · 2 evidence/risk retry(s) · "
                      "residual risk none"),
            lines.end());
  // Without complete credit figures, the credit lines are left out entirely.
  EXPECT_EQ(out.find("Estimated credit-equivalent usage"), std::string::npos);
  const Json complete = ctx.log().readCurrent().back();
  EXPECT_EQ(complete["estimatedCredits"], nullptr);
  EXPECT_EQ(complete["estimatedSavingsPercent"], nullptr);
  EXPECT_EQ(complete["creditByAction"], nullptr);
  // With no results the deliverable is an empty string, not null.
  EXPECT_EQ(complete["finalDeliverable"], "");
  Json state = json::parse(*files::readFile(project.path() + "/.trelvo/runs/run-1.json"));
  EXPECT_EQ(state["status"], "complete");
  // The saved actual figures are null as well.
  EXPECT_EQ(state["actual"]["estimatedCredits"], nullptr);
}

TEST_F(CompleteRun, ProviderCostAndNoThreads) {
  // Neither turn has a thread id, and each reports a cost.
  writeLedger({turn("scout", "", "scout", "gpt-6-luna", "low", 0.1, tokens(1, 0, 1), "", 0.01234),
               turn("A", "edit", "edit", "gpt-6-luna", "low", 0.1, tokens(1, 0, 1), "", 0.02)});
  ::testing::internal::CaptureStdout();
  completeRun(ctx);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // 0.01234 + 0.02 = 0.03234, printed with four decimals as 0.0323.
  EXPECT_NE(out.find("\nProvider-reported cost: $0.0323 USD\n"), std::string::npos) << out;
  // With no thread ids at all, the continuity line is omitted.
  EXPECT_EQ(out.find("Thread continuity"), std::string::npos);
  // A single model·effort over both turns is printed once with a note, instead of as an arrow
  // chain.
  EXPECT_NE(out.find("Intelligence changes: gpt-6-luna·low (no change)\n"), std::string::npos);
  EXPECT_NE(out.find("Model switches: gpt-6-luna (no model change)\n"), std::string::npos);
}

}  // namespace
}  // namespace vantle::engine
