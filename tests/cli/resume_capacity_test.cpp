// `resume` and capacity: a pause at the 5% reserve (after one capacity warning) that waits while
// capacity stays short and continues once it is back; a run paused for auth continues whatever the
// capacity; a budget stop followed by a resume without a run id that recovers the interrupted run;
// the choice of a paused run over a newer running one.
#include "../support/cli_fixture.h"

namespace vantle::testing {
namespace {

class ResumeCapacity : public CliFixture {
 protected:
  static Json twoReads() { return Json::array({stage("Inspect", "read"), stage("Summarise", "read")}); }
};

TEST_F(ResumeCapacity, ReservePauseWaitsWhileShortAndContinuesOnceBack) {
  script(Json::array({scoutTurn(twoReads()), stepTurn("Inspected"), stepTurn("Summarised")}));
  const std::string runId = forecast();

  usage({remaining(8), remaining(4)});  // before the first turn, before the second
  auto r = approve(runId);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(hasLine(r.out, "⚠ Capacity low · 8% remaining · 5% handoff reserve protected")) << r.out;
  EXPECT_TRUE(hasLine(r.out, "⏸ Handoff reserve paused"));
  EXPECT_TRUE(hasLine(r.out, "Project files remain at: " + project()));
  EXPECT_TRUE(hasLine(r.out, "Expected reset: " + timeutil::isoFromMillis(1790000000000LL)));
  const Json marker = lastMarker(r.out, PAUSED);
  ASSERT_TRUE(marker.is_object());
  EXPECT_EQ(marker["pause"]["reason"], "handoff_reserve");
  EXPECT_EQ(
      marker["pause"]["message"],
      "Vantle protected the final 5% of provider capacity and stopped before starting another model turn.");
  EXPECT_EQ(marker["usage"]["windows"][0]["remainingPercent"], 4);

  const Json paused = state(runId);
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(paused["nextIndex"], 1);
  EXPECT_EQ(paused["pause"]["reserve"]["state"], "reserve");
  EXPECT_EQ(ofKind("handoff_reserve_warning").size(), 1u);
  EXPECT_EQ(ofKind("run_paused").at(0)["reason"], "handoff_reserve");
  EXPECT_EQ(ofKind("run").size(), 2u);  // the forecast's scout and the first step: no turn past the reserve

  // Still at the reserve: waiting, with the notice, the usage block and the marker; nothing written.
  const std::string before = stateText(runId);
  const size_t entries = ledger().size();
  usage({remaining(3)});
  auto waiting = resume();
  ASSERT_EQ(waiting.exitCode, 0) << waiting.err;
  auto l = lines(waiting.out);
  auto notice = std::find(l.begin(), l.end(), "⏸ Codex capacity is still unavailable.");
  ASSERT_NE(notice, l.end()) << waiting.out;
  EXPECT_EQ(*(notice + 2), "Codex capacity · plus");
  EXPECT_TRUE(text::startsWith(*(notice + 3), "  5-hour: 3% remaining · resets ")) << waiting.out;
  const Json wait = lastMarker(waiting.out, WAITING);
  ASSERT_TRUE(wait.is_object());
  EXPECT_EQ(wait["runId"], runId);
  EXPECT_EQ(wait["reserve"]["state"], "reserve");
  EXPECT_EQ(wait["pause"]["reason"], "handoff_reserve");
  EXPECT_EQ(stateText(runId), before);
  EXPECT_EQ(ledger().size(), entries);

  usage({remaining(50)});
  auto done = resume({"--run-id", runId});
  ASSERT_EQ(done.exitCode, 0) << done.out << done.err;
  EXPECT_FALSE(hasMarker(done.out));
  EXPECT_TRUE(hasLine(done.out, "Complete · 2/2 product stages")) << done.out;
  EXPECT_EQ(ofKind("handoff_reserve_warning").size(), 1u);
  EXPECT_EQ(completions(), (std::map<int64_t, int>{{0, 1}, {1, 1}}));
  EXPECT_EQ(state(runId)["status"], "complete");
  EXPECT_EQ(state(runId)["usageAfter"]["windows"][0]["remainingPercent"], 50);

  auto h = vantle({"history", "--cwd", project()});
  EXPECT_NE(h.out.find(" · complete · automatic · codex\n"), std::string::npos) << h.out;
}

TEST_F(ResumeCapacity, AnAuthPauseContinuesWhateverTheCapacity) {
  script(Json::array({scoutTurn(twoReads()), stepTurn("Inspected"),
                      usageLimitTurn("Not logged in: authentication required")}));
  const std::string runId = forecast();
  auto r = approve(runId);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(hasLine(r.out, "⏸ Capacity paused · auth")) << r.out;
  EXPECT_EQ(lastMarker(r.out, PAUSED)["pause"]["reason"], "auth");

  // The gate lets it through; the reserve check before the turn then pauses it for capacity.
  usage({remaining(2)});
  auto again = resume();
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_TRUE(hasLine(again.out, "Resume: execution step 2/2")) << again.out;
  const Json marker = lastMarker(again.out, PAUSED);
  ASSERT_TRUE(marker.is_object());
  EXPECT_EQ(marker["pause"]["reason"], "handoff_reserve");
  EXPECT_EQ(ofKind("run_resumed").size(), 1u);
  EXPECT_EQ(ofKind("run").size(), 3u);  // no turn ran after the resume
}

TEST_F(ResumeCapacity, BudgetStopThenResumeWithoutRunIdRecoversTheInterruptedRun) {
  // Each turn spends 0.375 credits (100,000 input and 10,000 output tokens on luna); Codex reports
  // running totals for the thread.
  script(Json::array({scoutTurn(Json::array({stage("A", "read"), stage("B", "read"), stage("C", "read")}),
                                tokens(100000, 10000)),
                      stepTurn("A done", {{"usage", tokens(200000, 20000)}}),
                      stepTurn("B done", {{"usage", tokens(300000, 30000)}}),
                      stepTurn("B done again", {{"usage", tokens(400000, 40000)}}),
                      stepTurn("C done", {{"usage", tokens(500000, 50000)}})}));
  const std::string runId = forecast();

  auto r = approve(runId, {"--budget", "1", "--budget-warn", "50"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.err,
            "\nVantle error: VANTLE_BUDGET_EXHAUSTED: Vantle credit budget reached (1.125 / 1.000). Work and "
            "ledger "
            "are preserved.\n");
  EXPECT_TRUE(hasLine(r.out, "⚠ Budget warning · 0.750 / 1.000 credits")) << r.out;
  EXPECT_FALSE(hasMarker(r.out));
  EXPECT_EQ(state(runId)["status"], "running");
  EXPECT_EQ(state(runId)["nextIndex"], 1);
  EXPECT_FALSE(files::exists(project() + "/.trelvo/HANDOFF.md"));
  const Json stop = ofKind("run_paused").at(0);
  EXPECT_EQ(stop["reason"], "budget_exhausted");
  EXPECT_EQ(stop["spent"], 1.125);
  EXPECT_EQ(ofKind("budget_warning").size(), 1u);

  auto h = vantle({"history", "--cwd", project()});
  EXPECT_NE(h.out.find("   Capacity pause: budget_exhausted\n"), std::string::npos) << h.out;

  const size_t entries = ledger().size();
  auto done = resume();
  ASSERT_EQ(done.exitCode, 0) << done.out << done.err;
  EXPECT_TRUE(hasLine(done.out, "Resume: execution step 2/3")) << done.out;
  EXPECT_TRUE(hasLine(done.out, "Complete · 3/3 product stages"));
  EXPECT_FALSE(hasMarker(done.out));
  // The recovery wrote a hand-off but no ledger entry: the next entry is the resume itself.
  EXPECT_NE(handoffText().find("Reason: interrupted_run\n"), std::string::npos);
  EXPECT_EQ(ledger().at(entries)["kind"], "run_resumed");
  EXPECT_EQ(ledger().at(entries)["fromStatus"], "paused");
  EXPECT_EQ(completions(), (std::map<int64_t, int>{{0, 1}, {1, 1}, {2, 1}}));
  // The stopped turn's tokens went into the thread's saved total: the repeated turn counts only its own.
  const auto runs = ofKind("run");
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[3]["usage"]["input_tokens"], 100000);
  EXPECT_EQ(runs[3]["estimatedCredits"], 0.375);
  EXPECT_EQ(state(runId)["status"], "complete");
  EXPECT_FALSE(state(runId).contains("pause"));

  h = vantle({"history", "--cwd", project()});
  EXPECT_NE(h.out.find(" · complete · automatic · codex\n"), std::string::npos) << h.out;
}

TEST_F(ResumeCapacity, ResumeWithoutRunIdPrefersAPausedRunToANewerRunningOne) {
  script(Json::array({scoutTurn(twoReads()), stepTurn("Inspected"),
                      usageLimitTurn("You've hit your usage limit."), stepTurn("Summarised")}));
  const std::string runId = forecast();
  ASSERT_EQ(approve(runId).exitCode, 0);
  ASSERT_EQ(state(runId)["status"], "paused");

  // A newer state of another run, still marked running.
  Json other = state(runId);
  other["runId"] = "00000000-0000-4000-8000-000000000001";
  other["status"] = "running";
  other.erase("pause");
  records::saveRunState(project(), other);

  auto done = resume();
  ASSERT_EQ(done.exitCode, 0) << done.out << done.err;
  EXPECT_TRUE(hasLine(done.out, "Complete · 2/2 product stages")) << done.out;
  EXPECT_EQ(state(runId)["status"], "complete");
  EXPECT_EQ(state("00000000-0000-4000-8000-000000000001")["status"], "running");  // untouched
}

}  // namespace
}  // namespace vantle::testing
