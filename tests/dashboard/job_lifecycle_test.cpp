// Job children live and die with their dashboard, through the real `vantle-ai ui` process, the built
// command line and the fake Codex CLI: a job child and its agent inherit no descriptor of the server;
// stopping a job (the stop route, Ctrl-C, SIGTERM or kill -9 of the server) ends the agent and every
// process it started and leaves the run paused (`user_stop`) with a hand-off; a dashboard restarted on
// the same port continues it on the same thread to the end without repeating a step.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../support/cli_fixture.h"
#include "../support/dashboard_server.h"
#include "../support/http_client.h"

namespace vantle::testing {
namespace {

bool waitFor(const std::function<bool()>& done, int timeoutMs = 60000) {
  const int64_t deadline = timeutil::nowMillis() + timeoutMs;
  while (!done()) {
    if (timeutil::nowMillis() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = files::readFile(entry.path().string() + "/stat");
    if (!stat) continue;
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    auto fields = text::split(stat->substr(close + 2), ' ');
    if (fields.size() > 1 && fields[0] != "Z" && std::stoi(fields[1]) == parent)
      out.push_back(std::stoi(name));
  }
  return out;
}

// What each open descriptor of a process points at ("socket:[…]", "pipe:[…]", a path).
std::vector<std::string> descriptorsOf(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec) out.push_back(entry.path().filename().string() + " -> " + target.string());
  }
  return out;
}

// Processes whose command line mentions `needle`.
std::vector<pid_t> processesMentioning(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(needle) != std::string::npos && processAlive(std::stoi(name)))
      out.push_back(std::stoi(name));
  }
  return out;
}

class JobLifecycle : public CliFixture {
 protected:
  std::unique_ptr<DashboardServer> startDashboard(int port = 0) {
    DashboardOptions options;
    options.cwd = project();
    options.env = environment();
    options.clearEnv = true;
    options.port = port;
    return std::make_unique<DashboardServer>(options);
  }
  static Json twoReads() { return Json::array({stage("A", "read"), stage("B", "read")}); }
  // The fake CLI's "<own pid> <helper pid>" once the turn has written it.
  std::vector<pid_t> agentPids(const std::string& pidFile) {
    EXPECT_TRUE(waitFor([&] { return files::exists(pidFile); }));
    std::vector<pid_t> out;
    for (const auto& p : text::split(text::trim(files::readFile(pidFile).value_or("")), ' '))
      if (!p.empty()) out.push_back(std::stoi(p));
    return out;
  }
  std::vector<Json> followToEnd(const DashboardServer& server, const std::string& id) {
    EventStreamReader stream(server.port(), "/api/run/" + id + "/events");
    std::vector<Json> out;
    while (auto e = stream.next(120000))
      if ((*e)["kind"] != "heartbeat") out.push_back(*e);
    return out;
  }
};

TEST_F(JobLifecycle, AJobChildAndItsAgentHoldNoDescriptorOfTheServer) {
  const std::string pidFile = tmp.path() + "/agent", gate = tmp.path() + "/gate";
  script(Json::array(
      {scoutTurn(twoReads()),
       stepTurn("A done",
                {{"pidFile", pidFile}, {"events", Json::array({"working"})}, {"waitBefore", {{"0", gate}}}}),
       stepTurn("B done")}));
  const std::string runId = forecast();
  auto server = startDashboard();
  // Open connections and event streams the children could inherit.
  auto approved = server->postJson("/api/objective/approve", {{"cwd", project()}, {"runId", runId}});
  ASSERT_EQ(approved.status, 202) << approved.body;
  const std::string id = approved.json()["id"];
  std::vector<std::unique_ptr<EventStreamReader>> streams;
  for (int i = 0; i < 3; ++i)
    streams.push_back(std::make_unique<EventStreamReader>(server->port(), "/api/run/" + id + "/events"));
  HttpConnection idle(server->port());
  const auto agent = agentPids(pidFile);
  ASSERT_EQ(agent.size(), 2u);

  const auto jobChildren = childrenOf(server->pid());
  ASSERT_EQ(jobChildren.size(), 1u);
  for (pid_t pid : {jobChildren[0], agent[0], agent[1]}) {
    for (const auto& fd : descriptorsOf(pid))
      EXPECT_EQ(fd.find("socket:"), std::string::npos) << pid << ": " << fd;
  }
  // The server itself does hold sockets: the check above looks at the right things.
  bool serverHasSockets = false;
  for (const auto& fd : descriptorsOf(server->pid()))
    serverHasSockets |= fd.find("socket:") != std::string::npos;
  EXPECT_TRUE(serverHasSockets);

  ::kill(agent[1], SIGKILL);  // the fake's helper would hold the turn's output open
  writeText(gate, "");
  auto events = followToEnd(*server, id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "complete") << json::dumpCompact(events.back());
}

// Each way of stopping a running job: the page's stop route (the server lives on), Ctrl-C and SIGTERM
// of the server (it stops its jobs first) and kill -9 of it (the job child gets its death signal).
TEST_F(JobLifecycle, AStoppedJobPausesCleanlyAndContinuesOnTheSameThreadWithoutRepeatingAStep) {
  struct Way {
    const char* name;
    int signal;  // 0: the stop route
  };
  for (const Way& way :
       {Way{"stop route", 0}, Way{"Ctrl-C", SIGINT}, Way{"SIGTERM", SIGTERM}, Way{"kill -9", SIGKILL}}) {
    SCOPED_TRACE(way.name);
    const std::string pidFile = tmp.path() + "/agent-" + std::to_string(way.signal);
    script(Json::array(
        {scoutTurn(twoReads()), stepTurn("A done"),
         stepTurn("B started", {{"pidFile", pidFile}, {"helperOwnGroup", true}, {"sleepMs", 600000}}),
         stepTurn("B done")}));
    const std::string runId = forecast();
    auto server = startDashboard();
    const int port = server->port();
    auto approved = server->postJson("/api/objective/approve", {{"cwd", project()}, {"runId", runId}});
    ASSERT_EQ(approved.status, 202) << approved.body;
    std::string jobId = approved.json()["id"];
    const auto agent = agentPids(pidFile);
    ASSERT_EQ(agent.size(), 2u);
    const auto jobChildren = childrenOf(server->pid());
    ASSERT_EQ(jobChildren.size(), 1u);

    if (way.signal == 0) {
      auto stopped = server->post("/api/run/" + jobId + "/stop", "{}");
      ASSERT_EQ(stopped.status, 202) << stopped.body;
      auto events = followToEnd(*server, jobId);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back()["status"], "paused");
      EXPECT_EQ(events.back()["pause"]["reason"], "user_stop");
      EXPECT_EQ(server->post("/api/run/" + jobId + "/stop", "{}").status, 409);
    } else {
      const int code = server->signal(way.signal);
      if (way.signal != SIGKILL) {
        EXPECT_EQ(code, 128 + way.signal);
      }
    }
    // Nothing of the job is left: the job child, the agent and the helper it started in a group
    // of its own.
    for (pid_t pid : {jobChildren[0], agent[0], agent[1]})
      EXPECT_TRUE(waitFor([&] { return !processAlive(pid); })) << pid;
    Json saved = state(runId);
    EXPECT_EQ(saved["status"], "paused");
    EXPECT_EQ(saved["pause"]["reason"], "user_stop");
    EXPECT_EQ(saved["nextIndex"], 1);
    EXPECT_EQ(ofKind("run_paused").back()["reason"], "user_stop");

    if (way.signal != 0) {
      server.reset();
      server = startDashboard(port);  // the port is free again
      auto found = server->get("/api/project/resumable?cwd=" + percentEncode(project())).json()["run"];
      ASSERT_TRUE(found.is_object());
      EXPECT_EQ(found["runId"], runId);
      EXPECT_EQ(found["status"], "paused");
      EXPECT_EQ(found["drivenElsewhere"], false);
      jobId = found["uiRunId"];
    }
    auto continued = server->post("/api/run/" + jobId + "/continue", "{}");
    ASSERT_EQ(continued.status, 202) << continued.body;
    auto events = followToEnd(*server, jobId);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["status"], "complete") << json::dumpCompact(events.back());
    EXPECT_EQ(state(runId)["status"], "complete");
    EXPECT_EQ(resumed(codexCalls().back()), THREAD);
    std::map<std::string, int> done;
    for (const auto& e : ofKind("stage_complete"))
      if (e["runId"] == runId) ++done[e["stage"].get<std::string>()];
    EXPECT_EQ(done, (std::map<std::string, int>{{"A", 1}, {"B", 1}}));
    server.reset();
    EXPECT_TRUE(waitFor([&] { return processesMentioning(project()).empty(); }));
  }
}

}  // namespace
}  // namespace vantle::testing
