// Nothing lost: a process killed (SIGKILL) during a turn is recovered by `resume`; a job killed again
// and again at many points, between and during turns, still finishes with every step completed
// exactly once and readable files; a state left one step behind its ledger continues after the
// recorded step; two resumes of one run at once drive it once; a live run is never taken over.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../support/cli_fixture.h"

namespace vantle::testing {
namespace {

class ResumeRecovery : public CliFixture {
 protected:
  // Calls of the fake Codex CLI so far (each call logs one line as it starts).
  size_t codexCalls() const {
    auto text = files::readFile(tmp.path() + "/codex.log");
    return text ? text::splitLines(text::trim(*text)).size() : 0;
  }

  static void waitUntil(const std::function<bool()>& done, int64_t timeoutMs = 60000) {
    const int64_t deadline = timeutil::nowMillis() + timeoutMs;
    while (!done()) {
      ASSERT_LT(timeutil::nowMillis(), deadline) << "timed out";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Kills the command with SIGKILL (the command only, as a crash would) and reaps it.
  static void killHard(process::Child& child) {
    ::kill(child.pid(), SIGKILL);
    child.wait();
  }

  // Every state file of the project's metadata folder is whole: states parse, the ledger parses, no
  // temporary files are left behind by completed writes.
  void expectWholeFiles() const {
    for (const auto& entry : std::filesystem::directory_iterator(records::runsDir(project()))) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp-") != std::string::npos) continue;  // a write cut short by the kill
      if (!text::endsWith(name, ".json")) continue;           // the run's lock file
      auto parsed = json::readObjectFile(entry.path().string());
      EXPECT_TRUE(parsed) << name << " is not a whole JSON object";
    }
    EXPECT_NO_THROW(records::parseLedgerText(files::readFile(records::ledgerPath(project())).value_or("")));
  }

  static Json fourReads() {
    return Json::array({stage("A", "read"), stage("B", "read"), stage("C", "read"), stage("D", "read")});
  }
};

TEST_F(ResumeRecovery, AProcessKilledDuringATurnIsRecoveredByResume) {
  script(Json::array({scoutTurn(Json::array({stage("A", "read"), stage("B", "read"), stage("C", "read")})),
                      stepTurn("A done"), stepTurn("B started", {{"sleepMs", 1500}}), stepTurn("B done"),
                      stepTurn("C done")}));
  const std::string runId = forecast();

  auto child = start({"approve", "--cwd", project(), "--run-id", runId});
  waitUntil([&] { return codexCalls() == 3; });  // the scout, A, and B's turn has begun
  killHard(*child);

  EXPECT_EQ(state(runId)["status"], "running");
  EXPECT_EQ(state(runId)["nextIndex"], 1);
  expectWholeFiles();

  auto done = resume();
  ASSERT_EQ(done.exitCode, 0) << done.out << done.err;
  EXPECT_TRUE(hasLine(done.out, "Resume: execution step 2/3")) << done.out;
  EXPECT_TRUE(hasLine(done.out, "Complete · 3/3 product stages"));
  EXPECT_NE(handoffText().find("Reason: interrupted_run\n"), std::string::npos);
  EXPECT_NE(handoffText().find("- Next execution step: B (read)\n"), std::string::npos);
  EXPECT_EQ(completions(), (std::map<int64_t, int>{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(state(runId)["status"], "complete");

  auto h = vantle({"history", "--cwd", project()});
  ASSERT_EQ(h.exitCode, 0) << h.err;
  EXPECT_NE(h.out.find(" · complete · automatic · codex\n"), std::string::npos) << h.out;
}

// Ctrl-C (SIGINT to the command's process group), SIGTERM or a closed terminal during a turn is a
// clean pause: the provider CLI and its children end, no temporary folder is left, the turn cut short
// keeps the tokens it reported, the run is saved paused (`user_stop`) with a hand-off, `run_paused` is
// appended and the pause marker printed; resume continues on the same thread without repeating a step.
TEST_F(ResumeRecovery, AStopSignalPausesTheRunCleanlyAndResumeContinuesIt) {
  const std::string tmpdir = tmp.path() + "/tmpdir";
  files::ensureDir(tmpdir);
  extraEnv["TMPDIR"] = tmpdir;
  const std::string pidFile = tmp.path() + "/pids";
  for (auto [sig, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}}) {
    SCOPED_TRACE(sig);
    files::removeAll(pidFile);
    script(Json::array(
        {scoutTurn(Json::array({stage("A", "read"), stage("B", "read")})), stepTurn("A done"),
         stepTurn("B started", {{"pidFile", pidFile}, {"usage", tokens(5000, 40)}, {"sleepMs", 600000}}),
         stepTurn("B done")}));
    const std::string runId = forecast();
    auto child = start({"approve", "--cwd", project(), "--run-id", runId});
    waitUntil([&] { return files::exists(pidFile); });
    auto pids = text::split(text::trim(*files::readFile(pidFile)), ' ');
    ASSERT_EQ(pids.size(), 2u);

    child->kill(sig);
    std::string out, line;
    process::Child::Stream stream;
    while (child->nextLine(timeutil::nowMillis() + 60000, line, stream) == process::Child::Status::Line)
      if (stream == process::Child::Stream::Out) out += line + "\n";
    EXPECT_EQ(child->wait(), code);
    for (const auto& pid : pids) EXPECT_FALSE(processAlive(std::stoi(pid))) << pid;
    EXPECT_TRUE(std::filesystem::is_empty(tmpdir));

    Json saved = state(runId);
    EXPECT_EQ(saved["status"], "paused");
    EXPECT_EQ(saved["nextIndex"], 1);
    EXPECT_EQ(saved["pause"]["reason"], "user_stop");
    EXPECT_EQ(saved["pause"]["message"], "Stopped by the user.");
    EXPECT_EQ(saved["pause"]["executionStep"], "B");
    EXPECT_TRUE(saved["pause"]["handoff"].is_object());
    EXPECT_NE(handoffText().find("Reason: user_stop\n"), std::string::npos);
    auto paused = ofKind("run_paused");
    ASSERT_FALSE(paused.empty());
    EXPECT_EQ(paused.back()["reason"], "user_stop");
    EXPECT_EQ(paused.back()["runId"], runId);
    EXPECT_TRUE(hasLine(out, "⏸ Stopped by the user")) << out;
    EXPECT_EQ(lastMarker(out, PAUSED)["pause"]["reason"], "user_stop");
    // The turn cut short is in the ledger with the tokens it reported.
    auto turns = ofKind("run");
    ASSERT_FALSE(turns.empty());
    EXPECT_EQ(turns.back()["stage"], "B");
    EXPECT_EQ(turns.back()["usage"]["input_tokens"], 5000);

    auto done = resume({"--run-id", runId});
    ASSERT_EQ(done.exitCode, 0) << done.out << done.err;
    EXPECT_TRUE(hasLine(done.out, "Complete · 2/2 product stages")) << done.out;
    EXPECT_EQ(state(runId)["status"], "complete");
    EXPECT_EQ(resumed(CliFixture::codexCalls().back()), THREAD);
    int doneA = 0;
    for (const auto& e : ofKind("stage_complete"))
      if (e["runId"] == runId && e["stage"] == "A") ++doneA;
    EXPECT_EQ(doneA, 1);
  }
}

// Codex reports the thread's running token total; a turn's own tokens are that total minus the one
// saved before it. A process killed in the middle of a step must leave the total of the turns it
// recorded, or the first turn after the resume counts their tokens a second time.
TEST_F(ResumeRecovery, TokensOfTurnsBeforeAKillAreNotCountedAgainAfterResume) {
  script(Json::array(
      {scoutTurn(Json::array({stage("A", "read")}), tokens(1000, 100)),
       stepTurn("A not yet", {{"lastMessage", reply("failed", "A not yet", {{"failureKind", "tests"}})},
                              {"usage", tokens(1500, 150)}}),
       stepTurn("A lost", {{"sleepMs", 3000}}), stepTurn("A done", {{"usage", tokens(2600, 260)}})}));
  const std::string runId = forecast();

  auto child = start({"approve", "--cwd", project(), "--run-id", runId});
  waitUntil([&] { return codexCalls() == 3; });  // the scout, A's failed attempt, A's second attempt
  killHard(*child);

  auto done = resume();
  ASSERT_EQ(done.exitCode, 0) << done.out << done.err;
  std::vector<int64_t> inputs;
  for (const auto& e : ofKind("run"))
    if (e["usage"].is_object()) inputs.push_back(e["usage"]["input_tokens"]);
  EXPECT_EQ(inputs, (std::vector<int64_t>{1000, 500, 1100}));
  EXPECT_EQ(state(runId)["threadUsage"]["input_tokens"], 2600);
}

TEST_F(ResumeRecovery, KilledAtManyPointsTheJobStillFinishesWithoutRepeatingSteps) {
  Json turns = Json::array({scoutTurn(fourReads()), stepTurn("Step done", {{"sleepMs", 300}})});
  script(turns, true);
  const std::string runId = forecast();

  // Kill points: while starting up, during a turn, right after a step's checkmark (while it is being
  // recorded), and a little later (between turns). A point that needs no output line gets none.
  using Reached = std::function<bool(const std::string* line, size_t callsAtStart)>;
  const Reached anyTime = [](const std::string*, size_t) { return true; };
  const Reached turnStarted = [&](const std::string*, size_t calls) { return codexCalls() > calls; };
  const Reached checkmark = [](const std::string* line, size_t) {
    return line && text::startsWith(*line, "✓");
  };
  struct KillPoint {
    const char* what;
    Reached reached;
    int delayMs;
  };
  const std::vector<KillPoint> points = {
      {"at start-up", anyTime, 5},
      {"during a turn", turnStarted, 100},
      {"right after a checkmark", checkmark, 0},
      {"between turns", checkmark, 30},
      {"during the next turn", turnStarted, 250},
      {"right after a checkmark again", checkmark, 1},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.what);
    const bool awaiting = records::status(state(runId)) == "awaiting_approval";
    const size_t callsAtStart = codexCalls();
    auto child = awaiting ? start({"approve", "--cwd", project(), "--run-id", runId})
                          : start({"resume", "--cwd", project()});
    const int64_t deadline = timeutil::nowMillis() + 60000;
    std::string line;
    process::Child::Stream stream;
    while (!point.reached(nullptr, callsAtStart)) {
      auto status = child->nextLine(timeutil::nowMillis() + 20, line, stream);
      if (status == process::Child::Status::Eof) break;
      if (status == process::Child::Status::Line && stream == process::Child::Stream::Out &&
          point.reached(&line, callsAtStart))
        break;
      ASSERT_LT(timeutil::nowMillis(), deadline);
    }
    if (point.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(point.delayMs));
    killHard(*child);
    expectWholeFiles();
  }

  // Whatever happened, resume finishes the job; no step was recorded as completed twice.
  for (int attempt = 0; attempt < 3 && records::status(state(runId)) != "complete"; ++attempt) {
    const bool awaiting = records::status(state(runId)) == "awaiting_approval";
    auto r = awaiting ? approve(runId) : resume();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  EXPECT_EQ(state(runId)["status"], "complete");
  EXPECT_EQ(completions(), (std::map<int64_t, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
  EXPECT_EQ(ofKind("run_complete").size(), 1u);
  expectWholeFiles();
  auto h = vantle({"history", "--cwd", project()});
  ASSERT_EQ(h.exitCode, 0) << h.err;
  EXPECT_NE(h.out.find(" · complete · automatic · codex\n"), std::string::npos) << h.out;
}

// A process killed between `run_complete` and its final save leaves a "running" state: the ledger
// says the run is complete, so it is, and nothing runs again. Temporary files of writers that died
// are cleared at the next start.
TEST_F(ResumeRecovery, ARunWhoseLedgerHoldsItsCompletionIsNeverRunAgain) {
  script(Json::array({scoutTurn(Json::array({stage("A", "read"), stage("B", "read")})), stepTurn("A done"),
                      stepTurn("B done")}));
  const std::string runId = forecast();
  ASSERT_EQ(approve(runId).exitCode, 0);
  Json saved = state(runId);
  saved["status"] = "running";
  saved["phase"] = "execution";
  saved["nextIndex"] = 1;
  writeText(records::runStatePath(project(), runId), json::dumpFile(saved));
  // A temporary file of a writer that is gone (a child that has ended) and one of this live process.
  process::Options gone;
  gone.argv = {"true"};
  process::Child ended(gone);
  const pid_t deadPid = ended.pid();
  ended.wait();
  const std::string stray =
      records::runStatePath(project(), runId) + ".tmp-" + std::to_string(deadPid) + "-ab12";
  const std::string live =
      records::runStatePath(project(), runId) + ".tmp-" + std::to_string(::getpid()) + "-cd34";
  writeText(stray, "{");
  writeText(live, "{");

  const size_t callsBefore = codexCalls();
  auto r = resume();
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Run " + runId + " is complete; only paused jobs can continue."), std::string::npos)
      << r.err;
  EXPECT_EQ(codexCalls(), callsBefore);
  EXPECT_EQ(ofKind("run_complete").size(), 1u);
  EXPECT_TRUE(ofKind("run_resumed").empty());
  EXPECT_EQ(state(runId)["status"], "complete");
  EXPECT_EQ(state(runId)["nextIndex"], 2);
  EXPECT_FALSE(files::exists(stray));
  EXPECT_TRUE(files::exists(live));
}

TEST_F(ResumeRecovery, AStateBehindItsLedgerContinuesAfterTheRecordedStep) {
  script(Json::array({scoutTurn(Json::array({stage("A", "read"), stage("B", "read")})), stepTurn("A done"),
                      stepTurn("B done")}));
  const std::string runId = forecast();
  usage({remaining(80), remaining(4)});
  auto paused = approve(runId);  // A completes, the reserve pauses before B
  ASSERT_EQ(paused.exitCode, 0) << paused.err;
  ASSERT_EQ(state(runId)["status"], "paused") << paused.out;

  // As if the process had died between A's stage_complete entry and the checkpoint after it.
  Json behind = state(runId);
  behind["status"] = "running";
  behind["nextIndex"] = 0;
  behind["results"] = Json::array();
  behind["completedProductStages"] = Json::array();
  behind.erase("pause");
  const std::string completedAt = ofKind("stage_complete").at(0)["at"];
  behind["updatedAt"] = timeutil::isoFromMillis(*timeutil::parseIso(completedAt) - 1000);
  files::writeFileAtomic(records::runStatePath(project(), runId), json::dumpFile(behind));

  usage({remaining(80)});
  auto done = resume();
  ASSERT_EQ(done.exitCode, 0) << done.out << done.err;
  EXPECT_TRUE(hasLine(done.out, "Resume: execution step 2/2")) << done.out;
  EXPECT_EQ(completions(), (std::map<int64_t, int>{{0, 1}, {1, 1}}));
  const Json s = state(runId);
  EXPECT_EQ(s["status"], "complete");
  EXPECT_EQ(s["results"].size(), 2u);
  EXPECT_EQ(s["results"][0]["summary"], "A done");
  EXPECT_EQ(s["completedProductStages"], (Json{"A", "B"}));
}

TEST_F(ResumeRecovery, TwoResumesOfOneRunAtOnceDriveItOnce) {
  script(Json::array({scoutTurn(fourReads()), stepTurn("Step done", {{"sleepMs", 100}})}), true);
  const std::string runId = forecast();
  usage({remaining(80), remaining(4)});
  auto paused = approve(runId);
  ASSERT_EQ(paused.exitCode, 0) << paused.err;
  ASSERT_EQ(state(runId)["status"], "paused") << paused.out;

  usage({remaining(80)});
  auto first = start({"resume", "--cwd", project(), "--run-id", runId});
  auto second = start({"resume", "--cwd", project(), "--run-id", runId});
  // One drives the run to its end; the other finds it driven by the first, or (when the first was
  // done before it began) complete.
  int finished = 0;
  for (auto* child : {first.get(), second.get()}) {
    std::string out, err, line;
    process::Child::Stream stream;
    while (child->nextLine(timeutil::nowMillis() + 120000, line, stream) == process::Child::Status::Line)
      (stream == process::Child::Stream::Out ? out : err) += line + "\n";
    const int code = child->wait();
    if (code == 0) {
      ++finished;
    } else {
      const bool driven = err.find(" is being driven by another Vantle process;") != std::string::npos;
      const bool complete = err.find(" is complete; only paused jobs can continue.") != std::string::npos;
      EXPECT_TRUE(driven || complete) << err;
    }
    EXPECT_FALSE(hasMarker(out)) << out;
  }
  EXPECT_EQ(finished, 1);
  expectWholeFiles();
  EXPECT_EQ(state(runId)["status"], "complete");
  EXPECT_EQ(completions(), (std::map<int64_t, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
  EXPECT_EQ(ofKind("run_complete").size(), 1u);
  EXPECT_EQ(ofKind("run_resumed").size(), 1u);
}

// A resume a moment into an approve must not take the live run over as an interrupted one; once
// the approving process is gone (killed), its lock is gone with it and the run resumes as before.
TEST_F(ResumeRecovery, AResumeOfALiveRunIsRefusedAndAKilledDriversRunResumes) {
  // The first step's turn outlasts every check below by far; the later ones are quick.
  script(Json::array(
             {scoutTurn(fourReads()), stepTurn("Step done", {{"sleepMs", 30000}}), stepTurn("Step done")}),
         true);
  const std::string runId = forecast();

  auto driver = start({"approve", "--cwd", project(), "--run-id", runId});
  waitUntil([&] { return codexCalls() == 2; });  // the scout, and the first step's turn has begun
  for (const auto& args : {std::vector<std::string>{"--run-id", runId}, std::vector<std::string>{}}) {
    auto r = resume(args);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Run " + runId +
                         " is being driven by another Vantle process; let it finish or stop it before you "
                         "approve or resume this run."),
              std::string::npos)
        << r.err;
  }
  auto again = approve(runId);
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find(" is being driven by another Vantle process;"), std::string::npos) << again.err;
  EXPECT_EQ(state(runId)["status"], "running");
  EXPECT_FALSE(state(runId).contains("pause"));
  EXPECT_TRUE(ofKind("run_resumed").empty());

  killHard(*driver);
  auto done = resume();
  ASSERT_EQ(done.exitCode, 0) << done.out << done.err;
  EXPECT_EQ(state(runId)["status"], "complete");
  EXPECT_EQ(ofKind("run_complete").size(), 1u);
}

// kill -9 of a driver in the middle of a turn: its agent CLI ends with it (or is ended by the next
// start), even a helper the agent started in a process group of its own; an immediate resume never
// runs a second agent beside the first, and the temporary folder the killed turn left is cleaned.
TEST_F(ResumeRecovery, AnImmediateResumeAfterAKillRunsOneAgentAtATime) {
  const std::string tmpdir = tmp.path() + "/tmpdir";
  files::ensureDir(tmpdir);
  extraEnv["TMPDIR"] = tmpdir;
  const std::string first = tmp.path() + "/first";
  script(
      Json::array({scoutTurn(Json::array({stage("A", "read")})),
                   stepTurn("A started", {{"pidFile", first}, {"helperOwnGroup", true}, {"sleepMs", 600000}}),
                   stepTurn("A done")}));
  const std::string runId = forecast();
  auto driver = start({"approve", "--cwd", project(), "--run-id", runId});
  waitUntil([&] { return files::exists(first); });
  auto killed = text::split(text::trim(*files::readFile(first)), ' ');
  ASSERT_EQ(killed.size(), 2u);
  ASSERT_FALSE(std::filesystem::is_empty(tmpdir));

  const size_t calls = codexCalls();
  killHard(*driver);
  auto next = start({"resume", "--cwd", project(), "--run-id", runId});
  waitUntil([&] { return codexCalls() > calls; });  // the resumed turn's agent has started
  for (const auto& pid : killed)
    EXPECT_FALSE(processAlive(std::stoi(pid))) << "agent " << pid << " still runs";
  EXPECT_EQ(next->wait(), 0);
  EXPECT_EQ(state(runId)["status"], "complete");
  EXPECT_EQ(completions(), (std::map<int64_t, int>{{0, 1}}));
  EXPECT_TRUE(std::filesystem::is_empty(tmpdir));
}

// One damaged line in the middle of a paused run's ledger stops the resume before any turn, with the
// file and the line named; the run stays paused. A torn tail (an append cut short) is no damage.
TEST_F(ResumeRecovery, ADamagedLedgerLineStopsAResumeBeforeAnyTurn) {
  script(Json::array({scoutTurn(Json::array({stage("A", "read"), stage("B", "read")})), stepTurn("A done"),
                      usageLimitTurn("You've hit your usage limit."), stepTurn("B done")}));
  const std::string runId = forecast();
  ASSERT_EQ(approve(runId).exitCode, 0);
  ASSERT_EQ(state(runId)["status"], "paused");
  const std::string path = records::ledgerPath(project());
  const std::string whole = *files::readFile(path);
  auto lines = text::splitLines(whole);
  lines.insert(lines.begin() + 2, "{\"at\":\"2026-01-01T00:00:00.000Z\",garbage");
  writeText(path, text::join(lines, "\n") + "\n");
  const size_t calls = codexCalls();

  for (const auto& args : {std::vector<std::string>{"resume", "--cwd", project(), "--run-id", runId},
                           std::vector<std::string>{"history", "--cwd", project()}}) {
    auto r = vantle(args);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find("Vantle error: Damaged ledger line 3 in " + path + ": "), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(codexCalls(), calls);
  EXPECT_EQ(state(runId)["status"], "paused");

  writeText(path, whole + "{\"at\":\"2026-01-01T00:00:00.000Z\",\"runId\":\"" + runId + "\",\"ki");
  usage({remaining(80)});
  auto done = resume({"--run-id", runId});
  ASSERT_EQ(done.exitCode, 0) << done.out << done.err;
  EXPECT_EQ(state(runId)["status"], "complete");
  EXPECT_EQ(completions(), (std::map<int64_t, int>{{0, 1}, {1, 1}}));
}

}  // namespace
}  // namespace vantle::testing
