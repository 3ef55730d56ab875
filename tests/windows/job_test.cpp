// A whole job on Windows (under wine here) with the fake Codex CLI built as a Windows program: a
// forecast approved and completed through the command line, and the same through the dashboard
// (`vantle-ai ui`, its approve route and job runner, the child's lines streamed as they come), in a
// project folder whose name is outside ASCII. Wine has no Git: a stand-in answers as for a work tree.
#include "../support/scripted_turns.h"
#include "base/http_client.h"
#include "base/text.h"
#include "base/win32.h"
#include "records/run_state.h"
#include "support.h"

namespace vantle::testing {
namespace {

constexpr const char* THREAD = "thread-win";

class WindowsJob : public ::testing::Test, public ScriptedTurns {
 protected:
  void SetUp() override {
    files::ensureDir(project());
    files::ensureDir(home());
    // Wine has no Git: the helper, copied as git.exe, stands in for it (the folder is a work tree).
    files::ensureDir(tmp.path() + "\\git");
    ASSERT_TRUE(::CopyFileW(win32::widen(helper()).c_str(),
                            win32::widen(tmp.path() + "\\git\\git.exe").c_str(), FALSE));
    files::writeFileAtomic(project() + "\\app.py", "def greet(name):\n    return 'hi ' + name\n");
    script(Json::array(
        {scoutTurn(THREAD, Json::array({stage("Inspect", "read"), stage("Summarise", "read")}),
                   usage(1000, 0, 100)),
         stageTurn(THREAD, reply("completed", "Inspected the module"), {{"usage", usage(2000, 0, 200)}}),
         stageTurn(THREAD, reply("completed", "Summarised the findings"),
                   {{"usage", usage(3000, 0, 300)}})}));
  }

  std::string project() const { return tmp.path() + "\\" + UNICODE_NAME; }
  std::string home() const { return tmp.path() + "\\home"; }

  void script(const Json& turns) {
    files::writeFileAtomic(tmp.path() + "\\scenario.json", json::dumpCompact(Json{{"turns", turns}}));
  }

  std::map<std::string, std::string> environment() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", tmp.path() + "\\git;" + (path ? path : "")},
            {"USERPROFILE", home()},
            {"HOME", home()},
            {"TRELVO_HOME", home() + "\\.trelvo"},
            {"CODEX_HOME", home() + "\\.codex"},
            {"TRELVO_CODEX_BIN", helper()},
            {"TRELVO_DISABLE_CATALOG_NETWORK", "1"},
            {"VANTLE_CODEX_USAGE_URL", "http://127.0.0.1:9/backend-api/codex/usage"},
            {"FAKE_CODEX_SCENARIO", tmp.path() + "\\scenario.json"},
            {"FAKE_CODEX_LOG", tmp.path() + "\\codex.log"}};
  }
  process::Options options(const std::vector<std::string>& args) const {
    process::Options o;
    o.argv = {program("vantle-ai")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = project();
    o.env = environment();
    o.timeoutMs = 180000;
    return o;
  }
  process::Result vantle(const std::vector<std::string>& args) const { return process::run(options(args)); }

  std::string forecast() {
    auto r = vantle({"forecast", "--cwd", project(), "Tidy up the greeting module"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto states = records::listRunStates(project());
    EXPECT_EQ(states.size(), 1u) << r.out << r.err;
    return states.empty() ? "" : records::runId(states.front());
  }

  // The prompts reached the CLI through standard input (the command line stays short), and every
  // turn after the scout's continued its thread.
  void expectTurnsOnStdin() {
    auto calls = text::splitLines(text::trim(files::readFile(tmp.path() + "\\codex.log").value_or("")));
    ASSERT_EQ(calls.size(), 3u);
    for (size_t i = 0; i < calls.size(); ++i) {
      const Json call = json::parse(calls[i]);
      EXPECT_EQ(call["argv"].back(), "-") << calls[i];
      EXPECT_FALSE(call["stdin"].get<std::string>().empty()) << calls[i];
      if (i > 0) {
        EXPECT_NE(calls[i].find("\"resume\",\"--\",\"thread-win\""), std::string::npos) << calls[i];
      }
    }
  }

  // Starts `vantle-ai ui` on a free port; its address, or empty when it did not come up.
  std::string startDashboard() {
    auto o = options({"ui", "--cwd", project(), "--port", "0", "--no-open"});
    o.timeoutMs = 0;
    server = std::make_unique<process::Child>(o);
    std::string line;
    process::Child::Stream stream;
    while (server->nextLine(timeutil::nowMillis() + 60000, line, stream) == process::Child::Status::Line)
      if (text::startsWith(line, "Vantle UI · ")) return line.substr(std::string("Vantle UI · ").size());
    return {};
  }
  static http::Response post(const std::string& url, const Json& body) {
    return http::post(url, {{"Content-Type", "application/json"}}, json::dumpCompact(body), 30000);
  }
  // The job's snapshot once it no longer runs.
  static Json waitForJob(const std::string& url, const std::string& jobId) {
    Json job;
    waitFor(
        [&] {
          auto r = http::get(url + "/api/run/" + jobId, {}, 30000);
          if (r.status != 200) return false;
          job = json::parse(r.body);
          return job["status"] != "running" && job["status"] != "starting";
        },
        180000);
    return job;
  }

  void TearDown() override {
    if (!server) return;
    server->kill();
    server->wait();
  }

  files::TempDir tmp;
  std::unique_ptr<process::Child> server;
};

TEST_F(WindowsJob, ForecastApprovedThroughTheCommandLine) {
  const std::string runId = forecast();
  ASSERT_FALSE(runId.empty());
  auto r = vantle({"approve", "--cwd", project(), "--run-id", runId});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(hasLine(r.out, "Complete · 2/2 product stages")) << r.out;
  EXPECT_TRUE(hasLine(r.out, "Ledger: " + project() + "\\.trelvo\\ledger.jsonl")) << r.out;
  const Json state = records::loadRunState(project(), runId);
  EXPECT_EQ(state["status"], "complete");
  EXPECT_EQ(state["nextIndex"], 2);
  expectTurnsOnStdin();

  auto again = vantle({"approve", "--cwd", project(), "--run-id", runId});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, "\nVantle error: Run " + runId + " is complete; expected awaiting_approval.\n");
}

TEST_F(WindowsJob, ForecastApprovedThroughTheDashboard) {
  const std::string runId = forecast();
  ASSERT_FALSE(runId.empty());
  const std::string url = startDashboard();
  ASSERT_FALSE(url.empty());

  // A second dashboard cannot take the same port: the listener is exclusive.
  auto second = vantle({"ui", "--cwd", project(), "--port", url.substr(url.rfind(':') + 1), "--no-open"});
  EXPECT_EQ(second.exitCode, 1) << second.out;

  auto approved = post(url + "/api/objective/approve", Json{{"cwd", project()}, {"runId", runId}});
  ASSERT_EQ(approved.status, 202) << approved.body << approved.error;
  const std::string jobId = json::parse(approved.body)["id"];
  const Json job = waitForJob(url, jobId);
  EXPECT_EQ(job["status"], "complete") << job.dump();
  EXPECT_EQ(job["exitCode"], 0) << job.dump();
  EXPECT_EQ(records::loadRunState(project(), runId)["status"], "complete");
  expectTurnsOnStdin();

  auto events = http::get(url + "/api/run/" + jobId + "/events", {}, 30000);
  EXPECT_NE(events.body.find("Complete · 2/2 product stages"), std::string::npos) << events.body;
}

// Stopping a job through the dashboard asks its child to stop (the child's stop event): the agent
// and what it started end, the run is saved paused for the user's stop, and continuing it finishes
// the job on the same thread.
TEST_F(WindowsJob, StopRouteEndsTheAgentTreeAndTheRunContinuesLater) {
  const std::string pidFile = tmp.path() + "\\agent.pids";
  script(Json::array({scoutTurn(THREAD, Json::array({stage("Inspect", "read"), stage("Summarise", "read")})),
                      stageTurn(THREAD, reply("completed", "Inspected the module"),
                                {{"pidFile", pidFile}, {"sleepMs", 600000}}),
                      stageTurn(THREAD, reply("completed", "Inspected the module")),
                      stageTurn(THREAD, reply("completed", "Summarised the findings"))}));
  const std::string runId = forecast();
  ASSERT_FALSE(runId.empty());
  const std::string url = startDashboard();
  ASSERT_FALSE(url.empty());
  auto approved = post(url + "/api/objective/approve", Json{{"cwd", project()}, {"runId", runId}});
  ASSERT_EQ(approved.status, 202) << approved.body << approved.error;
  const std::string jobId = json::parse(approved.body)["id"];
  ASSERT_TRUE(waitFor([&] { return files::exists(pidFile); }));
  const auto agent = text::split(text::trim(files::readFile(pidFile).value_or("")), ' ');
  ASSERT_EQ(agent.size(), 2u);

  auto stopped = post(url + "/api/run/" + jobId + "/stop", Json::object());
  ASSERT_EQ(stopped.status, 202) << stopped.body;
  const Json job = waitForJob(url, jobId);
  EXPECT_EQ(job["status"], "paused") << job.dump();
  EXPECT_EQ(job["pause"]["reason"], "user_stop") << job.dump();
  for (const auto& pid : agent)
    EXPECT_TRUE(waitFor([&] { return !process::pidAlive(std::stol(pid)); })) << pid;
  const Json saved = records::loadRunState(project(), runId);
  EXPECT_EQ(saved["status"], "paused");
  EXPECT_EQ(saved["nextIndex"], 0);

  auto continued = post(url + "/api/run/" + jobId + "/continue", Json::object());
  ASSERT_EQ(continued.status, 202) << continued.body;
  EXPECT_EQ(waitForJob(url, jobId)["status"], "complete");
  EXPECT_EQ(records::loadRunState(project(), runId)["status"], "complete");
}

}  // namespace
}  // namespace vantle::testing
