// Between-turn control of a run: the budget warning and stop, the capacity warning and reserve pause,
// and every pause kind with its saved state, `run_paused` entry, printed lines and outcome.
#include "engine/control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "../support/environment.h"
#include "../support/json_keys.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "config/config.h"
#include "records/ledger.h"
#include "records/run_state.h"

namespace vantle::engine {
namespace {

using testing::keysOf;

// Builds a snapshot with one primary 5-hour window. usedPercent is set to 100 − remaining only
// when remaining is known, and available defaults to true. Passing nullopt for both gives a
// snapshot where nothing is known.
capacity::UsageSnapshot snapshot(std::optional<double> remaining, std::optional<bool> available = true) {
  capacity::UsageSnapshot u;
  u.source = "test";
  u.available = available;
  capacity::UsageWindow w;
  w.slot = "primary";
  w.label = "5-hour";
  w.durationMinutes = 300;
  w.remainingPercent = remaining;
  if (remaining) w.usedPercent = 100 - *remaining;
  w.resetsAt = "2026-05-01T12:00:00.000Z";
  u.windows = {w};
  return u;
}

// A route decision with fixed scores; callers vary only the tier, model and effort.
routing::RouteDecision decision(const std::string& tier, const std::string& model,
                                const std::string& effort) {
  routing::RouteDecision d;
  d.tier = tier;
  d.model = model;
  d.effort = effort;
  d.score = 40;
  d.modelNeed = 40;
  d.effortNeed = 30;
  return d;
}

class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps config lookups inside the temporary home.
    testing::isolateConfigEnvironment(home.path() + "/.trelvo");
    ctx = makeContext();
  }

  // Builds a fresh run-1 context on the project's ledger. Tests make a second one to act as
  // another invocation of the same run. The budget is off unless a test sets it.
  RunContext makeContext() {
    RunContext c;
    c.runId = "run-1";
    c.task = "Fix the login page";
    c.cwd = project.path();
    c.config = config::Config{};
    c.config.budgetCredits = std::nullopt;
    c.ledger.emplace(records::ledgerPath(project.path()), "run-1");
    // Counts each call, records the timeout, and returns the fixture's usage as it stands when the
    // call is made, so tests can change usage between checks.
    c.usageReader = [this](const config::Config&, int64_t timeoutMs) {
      ++usageReads;
      lastTimeout = timeoutMs;
      return usage;
    };
    c.initial = decision("routine", "luna", "medium");
    c.scoutRoute = c.initial;
    // The previous decision has effort low, which the saved state reports in most pause cases.
    c.previousDecision = decision("routine", "luna", "low");
    c.scout = Json{{"summary", "plan"}, {"stages", Json::array({Json{{"name", "Login"}}})}};
    // Two steps: the Login edit, and the Verify Login verify step tied to product stage Login.
    c.executionStages = std::vector<planning::ExecutionStep>(2);
    (*c.executionStages)[0].name = "Login";
    (*c.executionStages)[0].action = "edit";
    (*c.executionStages)[1].name = "Verify Login";
    (*c.executionStages)[1].action = "verify";
    (*c.executionStages)[1].productStageName = "Login";
    c.threadId = "thread-1";
    return c;
  }

  void addTurn(double credits) {
    // A run entry carrying the given credits, which checkBudget sums from the ledger.
    ctx.log().add({{"kind", "run"}, {"stage", "Login"}, {"estimatedCredits", credits}});
  }
  // Reads only the entries of the current run.
  std::vector<Json> entries() const { return ctx.ledger->readCurrent(); }
  std::vector<Json> entriesOf(const std::string& kind) const {
    std::vector<Json> out;
    for (const auto& e : entries())
      if (e.value("kind", "") == kind) out.push_back(e);
    return out;
  }
  // Parses the saved run state; it is called only after a pause has written it.
  Json savedState() const {
    return json::parse(*files::readFile(project.path() + "/.trelvo/runs/run-1.json"));
  }
  // The printed lines (without the empty item after the final newline).
  static std::vector<std::string> lines(const std::string& out) {
    auto all = text::splitLines(out);
    if (!all.empty() && all.back().empty()) all.pop_back();
    return all;
  }

  files::TempDir home{"vantle-control-home-"};
  files::TempDir project{"vantle-control-"};
  // 60% remaining by default: no warning and no pause.
  capacity::UsageSnapshot usage = snapshot(60);
  int usageReads = 0;
  int64_t lastTimeout = 0;
  RunContext ctx;
};

TEST_F(Control, BudgetWarnsOnceAndStopsWithoutSavingState) {
  // 75% of a 10-credit budget puts the warning at 7.5 credits.
  ctx.config.budgetCredits = 10;
  ctx.config.budgetWarnPercent = 75;
  addTurn(5);
  ::testing::internal::CaptureStdout();
  // 5 spent is below 7.5, so nothing is printed.
  checkBudget(ctx, "Login");
  addTurn(2.5);  // 7.5 reaches the warning level
  checkBudget(ctx, "Login");
  // 8.5 spent is past the warning level, but the warning has already been given.
  addTurn(1);
  checkBudget(ctx, "Login");
  std::string out = ::testing::internal::GetCapturedStdout();
  // Over the three checks, only the single warning line is printed.
  EXPECT_EQ(out, "⚠ Budget warning · 7.500 / 10.000 credits\n");
  auto warnings = entriesOf("budget_warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(keysOf(warnings[0]),
            (std::vector<std::string>{"at", "runId", "kind", "stage", "spent", "budget", "message"}));
  EXPECT_EQ(warnings[0]["message"], "Credit budget 7.500/10.000");

  // Another invocation of the same run consults the ledger: no second warning.
  RunContext again = makeContext();
  // This context keeps the default warn percent. The earlier warning is already in the shared
  // ledger, so checkBudget stays silent.
  again.config.budgetCredits = 10;
  ctx.log().add({{"kind", "run"}, {"stage", "scout"}, {"estimatedCredits", nullptr}});  // counts nothing
  ::testing::internal::CaptureStdout();
  checkBudget(again, "Login");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  addTurn(1.5);  // 10: the budget is reached
  try {
    // 5 + 2.5 + 1 + 1.5 = 10. Reaching the budget exactly is enough to raise.
    checkBudget(again, "Login");
    FAIL() << "the budget stop did not raise";
  } catch (const Error& e) {
    EXPECT_STREQ(
        e.what(),
        "VANTLE_BUDGET_EXHAUSTED: Vantle credit budget reached (10.000 / 10.000). Work and ledger are "
        "preserved.");
  }
  // The stop is recorded as a run_paused entry with reason budget_exhausted.
  auto stops = entriesOf("run_paused");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(keysOf(stops[0]), (std::vector<std::string>{"at", "runId", "kind", "reason", "stage", "spent",
                                                        "budget", "message"}));
  EXPECT_EQ(stops[0]["reason"], "budget_exhausted");
  EXPECT_EQ(stops[0]["message"], "Configured Vantle credit budget reached; repository and ledger preserved.");
  // Unlike the other pauses, the budget stop writes no run state and no handoff.
  EXPECT_FALSE(files::exists(project.path() + "/.trelvo/runs/run-1.json"));
  EXPECT_FALSE(files::exists(project.path() + "/.trelvo/HANDOFF.md"));
}

TEST_F(Control, BudgetWarningLevelAndAbsentBudgets) {
  struct Case {
    std::optional<double> budget;
    double warn;
    double spent;
    bool warns;
  };
  // Each row is budget, warn percent, spent, and whether a line is printed; for example, {10, 50,
  // 5, true} reaches 50% of 10 exactly.
  const Case cases[] = {
      {10, 0, 7.4, false},   {10, 0, 7.5, true},              // 0 counts as 75
      {10, NAN, 7.5, true},  {10, 50, 5, true},               // NaN counts as 75
      {10, 250, 9.9, false}, {std::nullopt, 75, 1e9, false},  // above 100 is 100; no budget
      {NAN, 75, 1e9, false}, {0, 75, 1e9, false},
      {-3, 75, 1e9, false},  {10, -10, 0.5, false},  // limited to 0, which counts as 75
      {10, -10, 7.5, true},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder and ledger, so a warning from an earlier case cannot hide the
    // next one.
    files::TempDir folder("vantle-budget-");
    RunContext run = makeContext();
    run.ledger.emplace(records::ledgerPath(folder.path()), "run-1");
    run.config.budgetCredits = c.budget;
    run.config.budgetWarnPercent = c.warn;
    run.log().add({{"kind", "run"}, {"estimatedCredits", c.spent}});
    ::testing::internal::CaptureStdout();
    // No case throws: each one spends less than its budget, or has no usable budget at all.
    EXPECT_NO_THROW(checkBudget(run, "s")) << c.spent;
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(!out.empty(), c.warns) << "warn " << c.warn << " spent " << c.spent;
  }
}

TEST_F(Control, CapacityCheckReadsNothingWhenTheReserveIsOff) {
  // With the reserve off there is no usage read, no entry and no pause, even at 1% remaining.
  ctx.config.handoffReserveEnabled = false;
  usage = snapshot(1);
  EXPECT_FALSE(checkCapacityReserve(ctx, "Login", std::string("Login"), 0, "execution"));
  EXPECT_EQ(usageReads, 0);
  EXPECT_TRUE(entries().empty());
}

TEST_F(Control, CapacityWarningOncePerRunAndUnknownNeverPauses) {
  // 8% is low enough to warn but above the 5% reserve, so no pause.
  usage = snapshot(8);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(checkCapacityReserve(ctx, "Login", std::string("Login"), 0, "execution"));
  // A second check in the same context prints nothing more.
  EXPECT_FALSE(checkCapacityReserve(ctx, "Login", std::string("Login"), 0, "execution"));
  RunContext again = makeContext();
  // Another context for the same run also stays silent, because the warning is already in the
  // ledger.
  EXPECT_FALSE(checkCapacityReserve(again, "Login", std::string("Login"), 1, "execution"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "⚠ Capacity low · 8% remaining · 5% handoff reserve protected\n");
  // Capacity reads use a 3500 ms timeout.
  EXPECT_EQ(lastTimeout, 3500);
  auto warnings = entriesOf("handoff_reserve_warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(keysOf(warnings[0]), (std::vector<std::string>{"at", "runId", "kind", "stage", "remainingPercent",
                                                           "reservePercent", "usage", "message"}));
  EXPECT_EQ(warnings[0]["message"],
            "Provider capacity is low; Vantle will protect the final 5% for continuity.");

  // Remaining and availability are both unknown, so the run is neither paused nor saved.
  usage = snapshot(std::nullopt, std::nullopt);
  EXPECT_FALSE(checkCapacityReserve(ctx, "Login", std::string("Login"), 0, "execution"));
  EXPECT_FALSE(files::exists(project.path() + "/.trelvo/runs/run-1.json"));
}

TEST_F(Control, ReservePauseSavesStateHandoffAndLedgerEntry) {
  // 4% remaining is below the 5% reserve, so the run pauses.
  usage = snapshot(4);
  ::testing::internal::CaptureStdout();
  auto outcome = checkCapacityReserve(ctx, "Login", std::string("Verify Login"), 1, "execution");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(usageReads, 1);  // the pause reuses the snapshot it already read
  const std::string handoff = project.path() + "/.trelvo/HANDOFF.md";
  // The continue command quotes the project path and names the run id.
  EXPECT_EQ(lines(out),
            (std::vector<std::string>{
                "", "⏸ Handoff reserve paused", "Handoff: " + handoff,
                "Project files remain at: " + project.path(), "Expected reset: 2026-05-01T12:00:00.000Z",
                "Continue later: vantle-ai resume --cwd \"" + project.path() + "\" --run-id run-1"}));

  Json state = savedState();
  EXPECT_EQ(state["status"], "paused");
  EXPECT_EQ(state["phase"], "execution");
  // nextIndex is the step index passed in, so a resume starts at Verify Login.
  EXPECT_EQ(state["nextIndex"], 1);
  // The context's thread and previous decision are saved as they were.
  EXPECT_EQ(state["threadId"], "thread-1");
  EXPECT_EQ(state["previousDecision"]["effort"], "low");
  const Json& pause = state["pause"];
  EXPECT_EQ(keysOf(pause), (std::vector<std::string>{"reason", "stage", "executionStep", "resetAt", "message",
                                                     "usage", "reserve", "handoff"}));
  EXPECT_EQ(pause["reason"], "handoff_reserve");
  EXPECT_EQ(pause["executionStep"], "Verify Login");
  EXPECT_EQ(pause["resetAt"], "2026-05-01T12:00:00.000Z");
  EXPECT_EQ(
      pause["message"],
      "Vantle protected the final 5% of provider capacity and stopped before starting another model turn.");
  // Only the reserve pause records a reserve part; the pause kinds tested below have none.
  EXPECT_EQ(pause["reserve"]["state"], "reserve");
  EXPECT_EQ(pause["handoff"]["path"], handoff);
  EXPECT_EQ(pause["handoff"]["reason"], "handoff_reserve");
  // currentStage is the product stage Login, not the execution step.
  EXPECT_EQ(pause["handoff"]["currentStage"], "Login");
  EXPECT_TRUE(files::exists(handoff));

  auto paused = entriesOf("run_paused");
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(keysOf(paused[0]), (std::vector<std::string>{"at", "runId", "kind", "reason", "stage", "threadId",
                                                         "usage", "resetAt", "handoffPath", "message"}));
  EXPECT_EQ(paused[0]["message"],
            "Handoff reserve reached before the next provider turn; local continuation handoff written.");

  // The outcome's state holds the same pause record that was saved.
  Json j = *outcome;
  EXPECT_EQ(keysOf(j),
            (std::vector<std::string>{"status", "runId", "state", "usage", "handoff", "threadId"}));
  EXPECT_EQ(j["status"], "paused");
  EXPECT_EQ(j["state"]["pause"], pause);
}

TEST_F(Control, ExhaustedCapacityPausesAtTheScoutWithUsageLimit) {
  // Capacity marked unavailable pauses even with 40% remaining. With no reset time, the Expected
  // reset line is left out.
  usage = snapshot(40, false);
  usage.windows[0].resetsAt.reset();
  // No scout result, steps or thread yet, as at the very start of a run.
  ctx.scout.reset();
  ctx.executionStages.reset();
  ctx.threadId.reset();
  ::testing::internal::CaptureStdout();
  auto outcome = checkCapacityReserve(ctx, "Forecast/scout", std::string("Scout"), 0, "scout");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(lines(out)[1], "⏸ Capacity paused");
  EXPECT_EQ(out.find("Expected reset"), std::string::npos);
  Json state = savedState();
  EXPECT_EQ(state["phase"], "scout");
  // The missing scout is saved as null.
  EXPECT_EQ(state["scout"], nullptr);
  EXPECT_EQ(state["pause"]["reason"], "usage_limit");
  EXPECT_EQ(state["pause"]["stage"], "Forecast/scout");
  EXPECT_EQ(state["pause"]["executionStep"], "Scout");
  EXPECT_EQ(state["pause"]["resetAt"], nullptr);
  EXPECT_EQ(state["pause"]["message"], "Provider capacity is exhausted.");
  EXPECT_EQ(entriesOf("run_paused")[0]["message"],
            "Provider capacity exhausted; local continuation handoff written.");
}

TEST_F(Control, EveryPauseKindSavesItsRecordAndPrintsItsLines) {
  // A usage-limit failure whose message names a reset time, carrying a thread id of its own.
  agent::ProviderResult blocked;
  blocked.exitCode = 1;
  blocked.failureKind = "usage_limit";
  blocked.failureMessage = "You've hit your usage limit. Resets at 2026-03-01T10:00:00Z";
  blocked.threadId = "thread-new";
  // A crash with padded stderr, which the printed reason shows trimmed.
  agent::ProviderResult crashed;
  crashed.exitCode = 7;
  crashed.failureKind = "other";
  crashed.stderrText = "  segfault in tool  \n";
  // A blocked reply with an empty failureReason, so the summary is printed as the reason.
  const Json reply = {{"status", "blocked"},
                      {"summary", "Cannot install"},
                      {"failureKind", "environment"},
                      {"failureReason", ""}};
  const std::string handoff = "Handoff: " + project.path() + "/.trelvo/HANDOFF.md";
  // Builds the same Continue later line that the execution pauses print.
  const std::string cont = continueLine(project.path(), "run-1");
  const std::string where = "Project files remain at: " + project.path();

  struct Case {
    std::string what;
    std::function<RunOutcome(RunContext&)> pause;
    std::string reason;
    Json stage;
    Json executionStep;  // null: absent
    std::string phase;
    Json threadId;
    std::string previousEffort;
    std::vector<std::string> printed;
    std::vector<std::string> outcomeKeys;
    std::string ledgerMessage;
  };
  // The outcome keys every pause kind has; with() appends the extra keys a case adds.
  const std::vector<std::string> base = {"status", "runId", "state", "usage", "handoff"};
  auto with = [&](std::vector<std::string> more) {
    auto keys = base;
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
  };
  // The scout block takes its thread from the provider result, saves no executionStep, and prints
  // neither the project path nor the continue line.
  std::vector<Case> cases = {
      {.what = "scout block",
       .pause = [&](RunContext& c) { return pauseScoutProviderBlock(c, blocked); },
       .reason = "usage_limit",
       .stage = "scout",
       .executionStep = nullptr,
       .phase = "scout",
       .threadId = "thread-new",
       .previousEffort = "low",
       .printed = {"", "⏸ Capacity paused · usage limit", handoff},
       .outcomeKeys = base,
       .ledgerMessage = "Provider capacity/auth blocker during scout; local continuation handoff written."},
      {.what = "step block",
       .pause =
           [&](RunContext& c) {
             // With the context's thread cleared, the thread passed in is the one saved and
             // logged.
             c.threadId.reset();
             // The decision passed in becomes previousDecision, so the saved effort is high. The
             // reset time read from the failure message is printed with milliseconds added.
             return pauseProviderBlock(c, "Login", "Verify Login", 1, blocked,
                                       decision("strong", "sol", "high"), std::string("thread-asked"));
           },
       .reason = "usage_limit",
       .stage = "Login",
       .executionStep = "Verify Login",
       .phase = "execution",
       .threadId = "thread-asked",
       .previousEffort = "high",
       .printed = {"", "⏸ Capacity paused · usage limit", handoff,
                   "Expected reset: 2026-03-01T10:00:00.000Z", cont},
       .outcomeKeys = with({"threadId"}),
       .ledgerMessage = "Provider capacity/auth blocker; local continuation handoff written."},
      {.what = "provider failure",
       .pause =
           [&](RunContext& c) {
             // The reason passed in is saved as the pause reason and the handoff reason.
             return pauseProviderFailure(c, "Login", "Login", 0, crashed, "provider_process_failure");
           },
       .reason = "provider_process_failure",
       .stage = "Login",
       .executionStep = "Login",
       .phase = "execution",
       .threadId = "thread-1",
       .previousEffort = "low",
       .printed = {"", "⏸ Execution paused · provider process failure", "Reason: segfault in tool",
                   handoff, where, cont},
       .outcomeKeys = with({"threadId", "failureMessage"}),
       .ledgerMessage = "Provider/process failure paused safely; intelligence was not escalated because a "
                        "non-zero provider "
                        "exit "
                        "is not evidence that the task needs a stronger model."},
      {.what = "step blocker",
       .pause = [&](RunContext& c) { return pauseStepBlocker(c, "Login", "Login", 0, reply); },
       .reason = "stage_environment",
       .stage = "Login",
       .executionStep = "Login",
       .phase = "execution",
       .threadId = "thread-1",
       .previousEffort = "low",
       .printed = {"", "⏸ Execution paused · stage environment", "Reason: Cannot install", handoff, where,
                   cont},
       .outcomeKeys = with({"threadId", "failureMessage"}),
       .ledgerMessage = "Environment/permissions blocker paused safely at the current execution step instead "
                        "of stranding the "
                        "run."},
      {.what = "verification",
       .pause =
           [&](RunContext& c) {
             // The verification pause saves the reason passed in and prints the message as its
             // Reason line.
             return pauseVerification(c, "Login", "Verify Login", 1, "verification_evidence",
                                      "budget exhausted");
           },
       .reason = "verification_evidence",
       .stage = "Login",
       .executionStep = "Verify Login",
       .phase = "execution",
       .threadId = "thread-1",
       .previousEffort = "low",
       .printed = {"", "⏸ Verification paused safely", "Reason: budget exhausted", handoff, where, cont},
       .outcomeKeys = with({"threadId", "failureMessage"}),
       .ledgerMessage = "Verification/QC paused safely at the current execution step; completed "
                        "implementation stages were "
                        "preserved and no additional intelligence escalation was attempted."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the whole .trelvo folder, so each case starts without state, handoff or ledger
    // entries.
    files::removeAll(project.path() + "/.trelvo");
    // A fresh context, so no case sees changes a previous case made to its context.
    RunContext run = makeContext();
    usageReads = 0;
    ::testing::internal::CaptureStdout();
    RunOutcome outcome = c.pause(run);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines(out), c.printed);
    // Each pause reads usage exactly once.
    EXPECT_EQ(usageReads, 1);
    EXPECT_EQ(lastTimeout, 3500);

    Json state = savedState();
    EXPECT_EQ(state["status"], "paused");
    EXPECT_EQ(state["phase"], c.phase);
    EXPECT_EQ(state["threadId"], c.threadId);
    EXPECT_EQ(state["previousDecision"]["effort"], c.previousEffort);
    const Json& pause = state["pause"];
    EXPECT_EQ(pause["reason"], c.reason);
    EXPECT_EQ(pause["stage"], c.stage);
    // The scout case must not have the executionStep key at all, rather than have it set to null.
    if (c.executionStep.is_null())
      EXPECT_FALSE(pause.contains("executionStep"));
    else
      EXPECT_EQ(pause["executionStep"], c.executionStep);
    EXPECT_TRUE(pause.contains("usage"));
    EXPECT_FALSE(pause.contains("reserve"));
    EXPECT_EQ(pause["handoff"]["reason"], c.reason);

    Json j = outcome;
    EXPECT_EQ(keysOf(j), c.outcomeKeys);
    // ctx and run share one ledger file and run id, so ctx's ledger reads the entries this pause
    // just wrote.
    auto paused = ctx.ledger->readCurrent();
    ASSERT_FALSE(paused.empty());
    EXPECT_EQ(paused.back()["kind"], "run_paused");
    EXPECT_EQ(paused.back()["message"], c.ledgerMessage);
    EXPECT_EQ(paused.back()["threadId"], c.threadId);
    EXPECT_EQ(paused.back()["handoffPath"], project.path() + "/.trelvo/HANDOFF.md");
  }
}

TEST_F(Control, BlockerMessagesAndResetTimes) {
  agent::ProviderResult blocked;
  blocked.exitCode = 1;
  // An auth failure with no failure message, so the stderr becomes the pause message.
  blocked.failureKind = "auth";
  blocked.stderrText = std::string(2000, 'x');
  ::testing::internal::CaptureStdout();
  // No thread is passed in, so the outcome falls back to the context's thread-1.
  RunOutcome outcome =
      pauseProviderBlock(ctx, "Login", "Login", 0, blocked, decision("cheap", "luna", "low"), std::nullopt);
  ::testing::internal::GetCapturedStdout();
  const Json pause = savedState()["pause"];
  EXPECT_EQ(pause["reason"], "auth");
  // 2000 stderr characters, cut to 1600.
  EXPECT_EQ(pause["message"].get<std::string>().size(), 1600u);  // the stderr, cut
  // No reset time can be read, so resetAt is null.
  EXPECT_EQ(pause["resetAt"], nullptr);
  EXPECT_EQ(Json(outcome)["threadId"], "thread-1");

  agent::ProviderResult blocker;
  blocker.exitCode = 2;
  blocker.failureKind = "permissions";
  // Both summary and failureReason are empty.
  Json reply = {
      {"status", "blocked"}, {"summary", ""}, {"failureKind", "permissions"}, {"failureReason", ""}};
  ::testing::internal::CaptureStdout();
  // This pause overwrites the state saved by the first one.
  outcome = pauseStepBlocker(ctx, "Login", "Login", 0, reply);
  ::testing::internal::GetCapturedStdout();
  // With neither summary nor reason, a fixed message is saved and also returned as the outcome's
  // failureMessage.
  EXPECT_EQ(savedState()["pause"]["message"],
            "The current execution step is blocked by the environment or permissions.");
  EXPECT_EQ(outcome.failureMessage,
            "The current execution step is blocked by the environment or permissions.");
}

}  // namespace
}  // namespace vantle::engine
