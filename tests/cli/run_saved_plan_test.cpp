// Saved plans end to end: an approved forecast continues the forecast scout's thread (and its running
// token total), a stale explicit plan is recovered before approval, and a paused run resumes on the
// same thread with each turn's own usage.
#include "../support/cli_fixture.h"

namespace vantle::testing {
namespace {

// A fixture that writes run states straight into the project's runs directory and then drives
// approve or resume against them, so each test starts from a saved plan rather than from a scout.
// forecastState builds an awaiting-approval state on forecast-thread with a running usage total of
// 5000/1000/400. save writes it to .trelvo/runs/<runId>.json, where approve and resume find it by
// --run-id. approveStalePlan shares one recovery scenario across the small and the large
// stage-number tests.
class RunSavedPlan : public CliFixture {
 protected:
  // A forecast state as the forecast saves it, for the project's repository.
  Json forecastState(const std::string& runId, const std::string& task, const Json& scoutStages,
                     const Json& steps) {
    // One route is reused for every route field, so a continued step runs on the cheap tier at low
    // effort.
    Json route = {{"tier", "cheap"}, {"model", "gpt-6-luna"}, {"effort", "low"},         {"score", 10},
                  {"modelNeed", 10}, {"effortNeed", 10},      {"reasons", Json::array()}};
    // id and createdAt appear only in this saved form; the approved-forecast test checks that a
    // completed run's state no longer holds them.
    return {{"id", runId},
            {"runId", runId},
            {"createdAt", "2026-01-01T00:00:00.000Z"},
            {"status", "awaiting_approval"},
            {"task", task},
            {"cwd", project()},
            {"provider", "codex"},
            {"objectiveKind", "software"},
            {"workspaceKind", "existing"},
            {"repo", {{"gitHead", nullptr}, {"baselineFingerprint", nullptr}, {"dirtyFiles", 0}}},
            {"initial", route},
            {"scoutRoute", route},
            {"scout", {{"summary", "Forecast plan"}, {"stages", scoutStages}}},
            {"executionStages", steps},
            {"explicitPlan", nullptr},
            {"threadId", "forecast-thread"},
            {"threadUsage", usage(5000, 1000, 400)},
            {"previousDecision", route},
            {"nextIndex", 0},
            {"forecast", {{"expectedCredits", 1.5}}},
            {"usageBefore", nullptr},
            {"usage", {{"provider", "codex"}}},
            {"completedProductStages", Json::array()},
            {"results", Json::array()}};
  }

  // A saved two-stage plan (stages `first` and `first + 1`) without its verification step, stage
  // `first` completed: approval recovers the plan and runs only the second stage.
  void approveStalePlan(int64_t first) {
    const std::string id = "21111111-2222-4333-8444-555555555555";
    const std::string one = "Stage " + std::to_string(first) + " — Setup";
    const std::string two = "Stage " + std::to_string(first + 1) + " — Review the API (read-only)";
    // The task text carries both stage headings, each written as 'Stage N — name'.
    const std::string task = one + "\nCreate the module.\n" + two + "\nLook only.";
    Json s1 = stage(one, "edit");
    s1["number"] = first;
    s1["productStageName"] = one;
    s1["productStageNumber"] = first;
    s1["phase"] = "work";
    Json s2 = stage(two, "read");
    s2["number"] = first + 1;
    s2["productStageName"] = two;
    s2["productStageNumber"] = first + 1;
    s2["phase"] = "work";
    // Both stages are plain work steps with no verification step after the edit stage; approval
    // recovers the plan to 3 execution steps.
    Json state0 =
        forecastState(id, task, Json::array({s1, s2}), Json::array({s1, s2}));  // no verification step
    // The first stage is already done: nextIndex is 1 and its name is in completedProductStages.
    state0["nextIndex"] = 1;
    state0["completedProductStages"] = Json::array({one});
    save(state0);
    // One turn only, for the read-only second stage on the forecast thread.
    script(Json::array({stageTurn("forecast-thread", reply("completed", "Reviewed"))}));

    auto r = vantle({"approve", "--cwd", project(), "--run-id", id});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(
        hasLine(r.out, "Recovered saved product-stage plan · 2 → 3 execution step(s) · continue at Stage " +
                           std::to_string(first + 1)));
    // After recovery the second stage is execution step 3 of 3, because the verification step
    // added for the completed edit stage comes before it and is not run.
    EXPECT_TRUE(hasLine(r.out, "Resume: execution step 3/3"));
    EXPECT_TRUE(hasLine(r.out, "[Product 2/2] " + two));
    auto entries = ledger();
    // plan_recovered is logged before run_approved, so recovery happens ahead of approval.
    EXPECT_EQ(kinds(entries), (std::vector<std::string>{"plan_recovered", "run_approved", "run",
                                                        "stage_complete", "run_complete"}));
    EXPECT_EQ(keysOf(entries[0]),
              (std::vector<std::string>{"at", "runId", "kind", "fromExecutionSteps", "toExecutionSteps",
                                        "targetStageNumber", "message"}));
    EXPECT_EQ(entries[0]["fromExecutionSteps"], 2);
    EXPECT_EQ(entries[0]["toExecutionSteps"], 3);
    // targetStageNumber is the stage number itself, first + 1, not an index.
    EXPECT_EQ(entries[0]["targetStageNumber"], first + 1);
    EXPECT_EQ(codexCalls().size(), 1u);  // the completed first stage is not repeated
    EXPECT_EQ(state(id)["executionStages"].size(), 3u);
  }
  void save(const Json& state) {
    writeText(project() + "/.trelvo/runs/" + state["runId"].get<std::string>() + ".json",
              json::dumpFile(state));
  }
};

TEST_F(RunSavedPlan, AnApprovedForecastContinuesTheScoutsThreadAndItsTotal) {
  const std::string id = "11111111-2222-4333-8444-555555555555";
  Json investigate = stage("Investigate", "read");
  investigate["productStageName"] = "Investigate";
  investigate["productStageNumber"] = nullptr;
  investigate["phase"] = "work";
  save(forecastState(id, "Look into the greeting", Json::array({stage("Investigate", "read")}),
                     Json::array({investigate})));
  // The turn reports a running total that continues from the forecast's 5000/1000/400.
  script(
      Json::array({stageTurn("forecast-thread", reply("completed", "Looked", {{"deliverable", "Findings"}}),
                             {{"usage", usage(8000, 3000, 600)}})}));
  auto r = vantle({"approve", "--cwd", project(), "--run-id", id});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(hasLine(r.out, "Vantle · continuing approved job"));
  EXPECT_TRUE(hasLine(r.out, "Workspace: " + project()));
  EXPECT_TRUE(hasLine(r.out, "Resume: execution step 1/1"));
  EXPECT_TRUE(hasLine(r.out, "Plan: 1 product stage(s) · Forecast plan"));
  EXPECT_TRUE(hasLine(r.out, "[1/1] Investigate"));

  auto entries = ledger();
  EXPECT_EQ(kinds(entries),
            (std::vector<std::string>{"run_approved", "run", "stage_complete", "run_complete"}));
  EXPECT_EQ(keysOf(entries[0]),
            (std::vector<std::string>{"at", "runId", "kind", "expectedCredits", "message"}));
  EXPECT_EQ(entries[0]["expectedCredits"], 1.5);
  EXPECT_EQ(entries[0]["message"], "Forecast approved; execution started.");
  EXPECT_EQ(entries[1]["requestedThreadId"], "forecast-thread");
  // Worked: 8000/3000/600 minus the saved 5000/1000/400 gives 3000/2000/200.
  EXPECT_EQ(entries[1]["usage"], usage(3000, 2000, 200));  // the turn's own tokens
  // The first step resumes the forecast scout's thread instead of opening a new one.
  EXPECT_EQ(resumed(codexCalls().at(0)), "forecast-thread");

  Json s = state(id);
  EXPECT_EQ(s["status"], "complete");
  EXPECT_FALSE(s.contains("id"));
  EXPECT_FALSE(s.contains("createdAt"));
  EXPECT_EQ(s["objectiveKind"], "software");
  EXPECT_EQ(s["forecast"]["expectedCredits"], 1.5);
  // threadUsage becomes the new running total, while the forecast block with its expected credits
  // is kept.
  EXPECT_EQ(s["threadUsage"], usage(8000, 3000, 600));
}

// A next index far beyond the plan (a damaged or planted state) is limited to the plan as a number,
// before it becomes an integer: the run counts as done and no step runs again.
TEST_F(RunSavedPlan, AnOutOfRangeNextIndexNeverRerunsThePlan) {
  const std::string id = "11111111-2222-4333-8444-666666666666";
  Json investigate = stage("Investigate", "read");
  investigate["productStageName"] = "Investigate";
  investigate["phase"] = "work";
  Json saved = forecastState(id, "Look into the greeting", Json::array({stage("Investigate", "read")}),
                             Json::array({investigate}));
  // 1e20 is stored as a JSON floating-point number, far beyond any integer type the index could
  // become.
  saved["nextIndex"] = 1e20;
  save(saved);
  script(Json::array({stageTurn("forecast-thread", reply("completed", "Looked again"))}));
  auto r = vantle({"approve", "--cwd", project(), "--run-id", id});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(codexCalls().empty()) << r.out;
  EXPECT_EQ(ofKind(ledger(), "stage_complete").size(), 0u);
  EXPECT_EQ(state(id)["status"], "complete");
  // The index is limited to 1, the length of the one-step plan, so the plan counts as finished.
  EXPECT_EQ(state(id)["nextIndex"], 1);
}

TEST_F(RunSavedPlan, AStaleExplicitPlanIsRecoveredBeforeApproval) {
  approveStalePlan(1);
}

// A stage number beyond the range of int is recorded as written, not wrapped.
TEST_F(RunSavedPlan, AStalePlanKeepsLargeStageNumbersExact) {
  // 3000000001 exceeds 2147483647, the largest 32-bit int, so narrowing it would change the
  // recorded stage number.
  approveStalePlan(3000000001);
}

TEST_F(RunSavedPlan, APausedRunResumesOnTheSameThreadWithEachTurnsOwnUsage) {
  // The scout reports a total of 1000/0/100, the blocked turn reports an environment failure, and
  // the resumed turn completes.
  script(Json::array({
      ScriptedTurns::scoutTurn("thread-9", Json::array({stage("Implement", "edit")}), usage(1000, 0, 100)),
      stageTurn("thread-9",
                reply("blocked", "No toolchain",
                      {{"failureKind", "environment"}, {"failureReason", "make is missing"}}),
                {{"usage", usage(2500, 500, 250)}}),
      stageTurn("thread-9", reply("completed", "Implemented"), {{"usage", usage(4000, 1500, 300)}}),
  }));
  auto r = run("Improve the greeting");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string id = runIdOfLedger();
  // An environment failure pauses the run with exit 0 and prints the pause marker instead of
  // failing.
  EXPECT_NE(r.out.find("__VANTLE_PAUSED__:"), std::string::npos);
  Json paused = state(id);
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(paused["pause"]["reason"], "stage_environment");
  EXPECT_EQ(paused["threadId"], "thread-9");
  // The paused state keeps the blocked turn's running total; the resumed turn's delta is taken
  // from it.
  EXPECT_EQ(paused["threadUsage"], usage(2500, 500, 250));

  r = vantle({"resume", "--cwd", project(), "--run-id", id});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto entries = ledger();
  EXPECT_EQ(kinds(entries),
            (std::vector<std::string>{"run_start", "route", "run", "run", "run_paused", "run_resumed", "run",
                                      "stage_complete", "run_complete"}));
  auto resumedEntry = ofKind(entries, "run_resumed").at(0);
  EXPECT_EQ(keysOf(resumedEntry),
            (std::vector<std::string>{"at", "runId", "kind", "fromStatus", "nextIndex", "message"}));
  EXPECT_EQ(resumedEntry["fromStatus"], "paused");
  // nextIndex is 0: the blocked step never completed, so resume runs it again from the start of
  // the plan.
  EXPECT_EQ(resumedEntry["nextIndex"], 0);
  auto runs = ofKind(entries, "run");
  // Worked: 2500/500/250 minus the scout's 1000/0/100 gives 1500/500/150, and 4000/1500/300 minus
  // 2500/500/250 gives 1500/1000/50.
  EXPECT_EQ(runs[1]["usage"], usage(1500, 500, 150));
  EXPECT_EQ(runs[2]["usage"], usage(1500, 1000, 50));
  EXPECT_EQ(runs[2]["requestedThreadId"], "thread-9");
  EXPECT_EQ(state(id)["status"], "complete");
}

}  // namespace
}  // namespace vantle::testing
