// A job's turns seen while they run: the agent's commands as activity lines on a terminal and in a
// dashboard job, never in piped output; and a turn whose CLI hangs silently, stopped after the idle
// limit with the processes it started, paused with a hand-off and resumed on the same thread.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../support/cli_fixture.h"

namespace vantle::testing {
namespace {

class LiveTurn : public CliFixture {
 protected:
  static Json item(const std::string& type, const std::string& id, const std::string& command,
                   Json exit = nullptr, const std::string& status = "in_progress") {
    return {{"type", type},
            {"item",
             {{"id", id},
              {"type", "command_execution"},
              {"command", command},
              {"aggregated_output", ""},
              {"exit_code", exit},
              {"status", status}}}};
  }
  static bool isActivity(const std::string& line) { return text::startsWith(line, "  · "); }

  // Reads the child's stdout lines into `seen` until one satisfies `done`; false at the end of its
  // output or after two minutes.
  static bool readUntil(process::Child& child, std::vector<std::string>& seen,
                        const std::function<bool(const std::string&)>& done) {
    const int64_t deadline = timeutil::nowMillis() + 120000;
    std::string line;
    process::Child::Stream stream;
    while (true) {
      auto status = child.nextLine(deadline, line, stream);
      if (status != process::Child::Status::Line) return false;
      if (stream != process::Child::Stream::Out) continue;
      seen.push_back(line);
      if (done(line)) return true;
    }
  }
};

// A dashboard job (TRELVO_UI_CHILD=1, stdout a pipe) prints each command as it starts and ends,
// while the turn runs: the fake CLI holds the turn until the test has seen the line.
TEST_F(LiveTurn, ADashboardJobShowsCommandsInOrderWhileTheTurnRuns) {
  const std::string first = tmp.path() + "/first", second = tmp.path() + "/second";
  script(Json::array(
      {scoutTurn(Json::array({stage("Check", "read")})),
       stepTurn("Checked the module",
                {{"threadId", THREAD},
                 {"events", Json::array({item("item.started", "c1", "bash -lc 'npm test'"),
                                         item("item.completed", "c1", "bash -lc 'npm test'", 0, "completed"),
                                         item("item.started", "c2", "npm run lint"),
                                         item("item.completed", "c2", "npm run lint", 3, "failed")})},
                 {"waitBefore", {{"1", first}, {"3", second}}}})}));
  const std::string runId = forecast();
  extraEnv["TRELVO_UI_CHILD"] = "1";
  auto child = start({"approve", "--cwd", project(), "--run-id", runId});

  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, [](const std::string& l) { return l == "  · $ npm test"; }))
      << text::join(seen, "\n");
  writeText(first, "");
  ASSERT_TRUE(readUntil(*child, seen, [](const std::string& l) { return l == "  · $ npm run lint"; }))
      << text::join(seen, "\n");
  EXPECT_FALSE(hasLine(text::join(seen, "\n"), "✓ Checked the module")) << "the turn has not ended yet";
  writeText(second, "");
  readUntil(*child, seen, [](const std::string&) { return false; });
  EXPECT_EQ(child->wait(), 0);

  std::vector<std::string> activity;
  for (const auto& l : seen)
    if (isActivity(l)) activity.push_back(l);
  ASSERT_EQ(activity.size(), 4u) << text::join(seen, "\n");
  EXPECT_EQ(activity[0], "  · $ npm test");
  EXPECT_TRUE(text::startsWith(activity[1], "  · ✓ npm test · exit 0 · ")) << activity[1];
  EXPECT_TRUE(text::endsWith(activity[1], " s")) << activity[1];
  EXPECT_EQ(activity[2], "  · $ npm run lint");
  EXPECT_TRUE(text::startsWith(activity[3], "  · ✗ npm run lint · exit 3 · ")) << activity[3];
  const auto done = std::find(seen.begin(), seen.end(), "✓ Checked the module");
  ASSERT_NE(done, seen.end());
  EXPECT_GT(done - std::find(seen.begin(), seen.end(), activity[3]), 0) << "activity precedes the step's end";
  EXPECT_EQ(state(runId)["status"], "complete");
}

// On a terminal the lines are there too; piped without TRELVO_UI_CHILD they never are.
TEST_F(LiveTurn, ATerminalShowsCommandsAndPipedOutputNever) {
  const Json turn =
      stepTurn("Checked the module",
               {{"events", Json::array({item("item.started", "c1", "npm test"),
                                        item("item.completed", "c1", "npm test", 0, "completed")})}});
  script(Json::array({scoutTurn(Json::array({stage("Check", "read")})), turn}));
  std::string runId = forecast();

  std::vector<std::string> envStrings;
  for (const auto& [k, v] : environment()) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {binary(), "approve", "--cwd", project(), "--run-id", runId};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(project().c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  std::string out;
  char buf[4096];
  const int64_t deadline = timeutil::nowMillis() + 120000;
  while (true) {
    pollfd fd = {master, POLLIN, 0};
    if (::poll(&fd, 1, 1000) == 0) {
      if (timeutil::nowMillis() < deadline) continue;
      ADD_FAILURE() << "the command did not end:\n" << out;
      ::kill(pid, SIGKILL);
      break;
    }
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the terminal's last writer is gone
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  out = text::replaceAll(out, "\r\n", "\n");
  const size_t started = out.find("\n  · $ npm test\n");
  const size_t ended = out.find("\n  · ✓ npm test · exit 0 · ");
  const size_t done = out.find("\n✓ Checked the module\n");
  ASSERT_NE(started, std::string::npos) << out;
  ASSERT_NE(ended, std::string::npos) << out;
  ASSERT_NE(done, std::string::npos) << out;
  EXPECT_LT(started, ended);
  EXPECT_LT(ended, done);

  script(Json::array({scoutTurn(Json::array({stage("Check", "read")})), turn}));
  runId = forecast();
  auto piped = approve(runId);
  ASSERT_EQ(piped.exitCode, 0) << piped.out << piped.err;
  EXPECT_TRUE(hasLine(piped.out, "✓ Checked the module")) << piped.out;
  for (const auto& l : lines(piped.out)) EXPECT_FALSE(isActivity(l)) << l;
}

// The CLI starts a command, reports its tokens and hangs: after the idle limit it is stopped with
// its helper child (in a session of its own), the turn is recorded with its tokens, the run pauses
// with a hand-off and `resume` continues the step on the same thread.
TEST_F(LiveTurn, AHungTurnIsStoppedPausedAndResumedOnTheSameThread) {
  const std::string pids = tmp.path() + "/pids";
  script(Json::array({scoutTurn(Json::array({stage("Inspect", "read"), stage("Summarise", "read")})),
                      stepTurn("Inspected the module"),
                      stepTurn("never", {{"threadId", THREAD},
                                         {"events", Json::array({item("item.started", "c1", "npm test")})},
                                         {"usage", tokens(5000, 200)},
                                         {"pidFile", pids},
                                         {"helperOwnGroup", true},
                                         {"sleepMs", 600000}})}));
  const std::string runId = forecast();
  extraEnv["TRELVO_TURN_IDLE_MINUTES"] = "0.05";  // 3 s: room for the fake CLI to start and report

  auto r = approve(runId);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const auto& l : lines(r.out)) EXPECT_FALSE(isActivity(l)) << "piped output has no activity: " << l;
  EXPECT_TRUE(hasLine(r.out, "⏸ Execution paused · provider process failure")) << r.out;
  const std::string reason = "Reason: Codex printed nothing for ";
  EXPECT_NE(r.out.find("\n" + reason), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("idle limit of 0.05 min (TRELVO_TURN_IDLE_MINUTES)"), std::string::npos) << r.out;
  const Json marker = lastMarker(r.out, PAUSED);
  ASSERT_TRUE(marker.is_object());
  EXPECT_EQ(marker["pause"]["reason"], "provider_process_failure");
  EXPECT_EQ(marker["pause"]["executionStep"], "Summarise");

  auto ids = text::split(text::trim(files::readFile(pids).value_or("")), ' ');
  ASSERT_EQ(ids.size(), 2u);
  for (const auto& id : ids) {
    const int64_t deadline = timeutil::nowMillis() + 30000;
    while (processAlive(std::stoi(id)) && timeutil::nowMillis() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(processAlive(std::stoi(id))) << "left behind: " << id;
  }

  const Json paused = state(runId);
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(paused["nextIndex"], 1);
  EXPECT_EQ(paused["threadId"], THREAD);
  EXPECT_NE(handoffText().find("Reason: provider_process_failure\n"), std::string::npos) << handoffText();
  const Json turn = ofKind("run").back();
  EXPECT_EQ(turn["stage"], "Summarise");
  EXPECT_EQ(turn["message"], "Attempt 1, exit 1");
  EXPECT_EQ(turn["usage"]["input_tokens"], 5000) << turn.dump();
  EXPECT_EQ(turn["usage"]["output_tokens"], 200);

  script(Json::array({stepTurn("Summarised the findings")}));
  auto done = resume({"--run-id", runId});
  ASSERT_EQ(done.exitCode, 0) << done.out << done.err;
  EXPECT_TRUE(hasLine(done.out, "Resume: execution step 2/2")) << done.out;
  EXPECT_TRUE(hasLine(done.out, "Complete · 2/2 product stages")) << done.out;
  EXPECT_EQ(state(runId)["status"], "complete");
  EXPECT_EQ(completions(), (std::map<int64_t, int>{{0, 1}, {1, 1}}));
}

}  // namespace
}  // namespace vantle::testing
