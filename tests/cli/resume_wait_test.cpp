// `resume --wait`: a run paused for capacity continues by itself once the provider's usage recovers
// after the reset; one whose capacity never returns ends after the given number of windows still
// paused; Ctrl-C while it waits changes nothing. The margin and poll interval are cut to fractions of
// a second, and each reading names its own reset time a little later than the one before, so every
// check after a reset counts one window.
#include "../support/cli_fixture.h"

namespace vantle::testing {
namespace {

class ResumeWait : public CliFixture {
 protected:
  void SetUp() override {
    CliFixture::SetUp();
    extraEnv["TRELVO_RESUME_WAIT_MARGIN_SECONDS"] = "0.05";
    extraEnv["TRELVO_RESUME_POLL_SECONDS"] = "0.05";
    script(Json::array({scoutTurn(Json::array({stage("Inspect", "read"), stage("Summarise", "read")})),
                        stepTurn("Inspected"), usageLimitTurn("You've hit your usage limit."),
                        stepTurn("Summarised")}));
    runId = forecast();
    auto r = approve(runId);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_EQ(state(runId)["status"], "paused");
    before = stateText(runId);
    entries = ledger().size();
  }

  // A reading with the 5-hour window spent, resetting `inMs` from now (milliseconds since the epoch).
  static Json exhausted(int64_t inMs) {
    Json limits = {
        {"primary",
         {{"usedPercent", 100}, {"windowDurationMins", 300}, {"resetsAt", timeutil::nowMillis() + inMs}}},
        {"planType", "plus"}};
    return {{"rateLimits", limits}, {"ordinaryUsageAllowed", false}};
  }
  void expectUnchanged() {
    EXPECT_EQ(stateText(runId), before);
    EXPECT_EQ(ledger().size(), entries);
  }
  static int count(const std::string& out, const std::string& what) {
    int n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  }

  std::string runId, before;
  size_t entries = 0;
};

TEST_F(ResumeWait, ContinuesOnceCapacityReturnsAfterTheReset) {
  usage({exhausted(300), remaining(60)});  // the gate, then every later reading
  auto r = resume({"--run-id", runId, "--wait"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(hasLine(r.out, "⏸ Codex capacity is still unavailable.")) << r.out;
  EXPECT_EQ(count(r.out, WAITING), 1) << r.out;  // printed once, as a plain resume prints it
  EXPECT_EQ(count(r.out, PAUSED), 0);
  EXPECT_NE(r.out.find("\n⏳ Waiting for capacity · next check "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" · gives up after 3 five-hour window(s)\n"), std::string::npos);
  EXPECT_TRUE(hasLine(r.out, "✓ Capacity is back · continuing the paused job"));
  EXPECT_TRUE(hasLine(r.out, "Resume: execution step 2/2"));
  EXPECT_TRUE(hasLine(r.out, "Complete · 2/2 product stages")) << r.out;
  EXPECT_EQ(count(r.out, "⏳ Next capacity check"), 0);  // piped: no countdown lines
  EXPECT_EQ(state(runId)["status"], "complete");
  EXPECT_EQ(completions(), (std::map<int64_t, int>{{0, 1}, {1, 1}}));
  EXPECT_EQ(ofKind("run_resumed").size(), 1u);
}

TEST_F(ResumeWait, EndsStillPausedWhenCapacityNeverReturnsWithinTheWindows) {
  usage({exhausted(150), exhausted(300), exhausted(450), exhausted(600)});
  auto r = resume({"--run-id", runId, "--wait", "--max-windows", "2"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" · gives up after 2 five-hour window(s)\n"), std::string::npos) << r.out;
  EXPECT_TRUE(
      hasLine(r.out, "⏸ Capacity did not return within 2 five-hour window(s) · the run stays paused"))
      << r.out;
  EXPECT_TRUE(
      hasLine(r.out, "Continue later: vantle-ai resume --cwd \"" + project() + "\" --run-id " + runId));
  EXPECT_EQ(count(r.out, WAITING), 1);
  EXPECT_EQ(count(r.out, PAUSED), 0);
  EXPECT_FALSE(hasLine(r.out, "✓ Capacity is back · continuing the paused job"));
  expectUnchanged();
  EXPECT_EQ(codexCalls().size(), 3u);  // no turn after the pause

  for (auto bad : {"0", "21", "2.5", "many"}) {
    auto refused = resume({"--wait", "--max-windows", bad});
    EXPECT_EQ(refused.exitCode, 1) << bad;
    EXPECT_EQ(refused.err, "\nVantle error: --max-windows must be a whole number from 1 to 20\n") << bad;
  }
  expectUnchanged();
}

TEST_F(ResumeWait, CtrlCWhileWaitingLeavesTheRunAsItWas) {
  usage({exhausted(3600'000)});  // an hour away: the command sits waiting
  const std::string handoff = handoffText();
  auto child = start({"resume", "--cwd", project(), "--run-id", runId, "--wait"});
  const int64_t deadline = timeutil::nowMillis() + 60000;
  std::string line;
  process::Child::Stream stream;
  bool waiting = false;
  while (!waiting && child->nextLine(deadline, line, stream) == process::Child::Status::Line)
    waiting = text::startsWith(line, "⏳ Waiting for capacity");
  ASSERT_TRUE(waiting);
  child->kill(SIGINT);
  EXPECT_EQ(child->wait(), 130);
  expectUnchanged();
  EXPECT_EQ(handoffText(), handoff);

  // Nothing holds the run: a plain resume continues it once capacity is back.
  usage({remaining(60)});
  auto done = resume({"--run-id", runId});
  ASSERT_EQ(done.exitCode, 0) << done.out << done.err;
  EXPECT_TRUE(hasLine(done.out, "Complete · 2/2 product stages")) << done.out;
}

}  // namespace
}  // namespace vantle::testing
