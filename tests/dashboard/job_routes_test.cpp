// The job routes over real HTTP: a dashboard server on port 0 in this process, real HTTP and
// event-stream clients, and real children. Whole jobs run the built binary with the fake Codex CLI
// and the fake app-server for usage (forecast, approve, pauses, continue at the capacity gate, a run
// interrupted and restored after a server restart); the stream's own rules use a scripted stand-in
// for the command line (the replay buffer, a marker split across writes, heartbeats, arguments).
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../support/cli_fixture.h"
#include "../support/http_client.h"
#include "../support/json_keys.h"
#include "dashboard/server.h"

namespace vantle::testing {
namespace {

// A dashboard server of this process, serving on its own thread until destroyed.
class TestServer {
 public:
  // The options are taken by value, and the port and open flag are overwritten whatever the caller
  // set, so every server binds a free port chosen by the system and opens no browser.
  explicit TestServer(dashboard::UiServerOptions options) {
    options.port = 0;
    options.open = false;
    server_ = dashboard::createUiServer(std::move(options));
    thread_ = std::thread([this] { server_->run(); });
  }
  // stop() comes before join() so that run() returns on the server thread; destroying the object
  // is how tests end one server before they start the next.
  ~TestServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<dashboard::UiServer> server_;
  std::thread thread_;
};

// Every event of a stream until the server ends it.
std::vector<Json> allEvents(EventStreamReader& stream, int timeoutMs = 120000) {
  // Reads until next() yields nothing within timeoutMs, so the result includes heartbeats and the
  // final state event.
  std::vector<Json> out;
  while (auto e = stream.next(timeoutMs)) out.push_back(*e);
  return out;
}

// The events a job stores (heartbeats go to live clients only).
std::vector<Json> stored(const std::vector<Json>& events) {
  // Removes heartbeats so that a followed stream can be compared with the lines a job keeps, as
  // the snapshot check does.
  std::vector<Json> out;
  for (const auto& e : events)
    if (e["kind"] != "heartbeat") out.push_back(e);
  return out;
}

// Keeps the text of "line" events in stream order and skips state and heartbeat events.
std::vector<std::string> lineTexts(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e["kind"] == "line") out.push_back(e["line"].get<std::string>());
  return out;
}

// Counts sleeps rather than clock time: with the default of 120000 it gives up after 1201 sleeps
// of 100 ms, about 120.1 s, plus the time spent inside done().
bool waitFor(const std::function<bool()>& done, int timeoutMs = 120000) {
  for (int waited = 0; !done(); waited += 100) {
    if (waited > timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Searches each event's compact JSON, so the marker prefix counts wherever it appears, in a line's
// text or in any other field.
bool mentionsMarker(const std::vector<Json>& events) {
  for (const auto& e : events)
    if (json::dumpCompact(e).find("__VANTLE_") != std::string::npos) return true;
  return false;
}

// ---- whole jobs with the built binary ----

class JobRoutes : public CliFixture {
 protected:
  // The server runs inside this process and its children inherit this process's environment, so
  // the fixture's variables are exported here; each earlier value, or nullopt when the name was
  // unset, is saved first so TearDown can put it back.
  void SetUp() override {
    CliFixture::SetUp();
    // The server and its children read the fixture's environment (fake Codex, private home).
    for (const auto& [name, value] : environment()) {
      // getenv is read into an optional before setenv overwrites the same name, so the saved value
      // is the one from before this test.
      saved_.emplace_back(name, std::getenv(name.c_str())
                                    ? std::optional<std::string>(std::getenv(name.c_str()))
                                    : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // The server, and with it any job it started, is destroyed before the environment is put back,
  // so no running part of it sees the restored values.
  void TearDown() override {
    server.reset();
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  // Resetting first stops any earlier server before a new one starts; setting jobProgram to the
  // built binary makes jobs run the real command line.
  void startServer() {
    server.reset();
    dashboard::UiServerOptions options;
    options.cwd = project();
    options.jobProgram = binary();
    server = std::make_unique<TestServer>(options);
  }
  int port() const { return server->port(); }

  // Sends the provider explicitly and expects 202; the body is returned even on failure, so a
  // caller reading "id" then fails on its own check.
  Json approveJob(const std::string& runId) {
    auto r =
        post(port(), "/api/objective/approve", {{"cwd", project()}, {"runId", runId}, {"provider", "codex"}});
    EXPECT_EQ(r.status, 202) << r.body;
    return r.json();
  }
  // Follows the job's stream until the server ends it.
  std::vector<Json> follow(const std::string& id) {
    // Checks the event-stream headers on the response head before reading, then keeps only the
    // stored events.
    EventStreamReader stream(port(), "/api/run/" + id + "/events");
    EXPECT_EQ(stream.head.status, 200);
    EXPECT_EQ(stream.head.headers["content-type"], "text/event-stream");
    EXPECT_EQ(stream.head.headers["cache-control"], "no-cache");
    return stored(allEvents(stream));
  }
  Json snapshot(const std::string& id) { return get(port(), "/api/run/" + id).json(); }
  std::string statusOf(const std::string& id) { return snapshot(id)["status"].get<std::string>(); }

  // Two read-only stages named Inspect and Summarise; the tests script one step turn for each, and
  // the resume checks expect "Inspect" as the next step.
  static Json twoReads() { return Json::array({stage("Inspect", "read"), stage("Summarise", "read")}); }

  std::unique_ptr<TestServer> server;

 private:
  // Pairs of a variable name and its value before SetUp, with nullopt for a name that was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(JobRoutes, ForecastThenApproveFollowsTheStreamToTheFinalState) {
  script(Json::array({scoutTurn(twoReads()), stepTurn("Inspected"), stepTurn("Summarised")}));
  startServer();
  auto forecast =
      post(port(), "/api/objective/forecast", {{"task", "Tidy up the greeting module"}, {"cwd", project()}});
  ASSERT_EQ(forecast.status, 200) << forecast.body;
  // The runId from the forecast answer names the saved run state; approve ties the new job to it,
  // as the jobRunId check shows.
  const std::string runId = forecast.json()["forecast"]["runId"];

  Json started = approveJob(runId);
  EXPECT_EQ(started["jobRunId"], runId);
  EXPECT_EQ(started["context"], (Json{{"cwd", project()},
                                      {"kind", forecast.json()["context"]["kind"]},
                                      {"workspaceKind", "existing"},
                                      {"label", "Existing project"},
                                      {"managed", false},
                                      {"created", false},
                                      {"externalActions", Json::array()}}));
  const std::string id = started["id"];
  auto events = follow(id);
  ASSERT_FALSE(events.empty());
  // The first stored event is the system line announcing the approved objective and its folder.
  EXPECT_EQ(events.front()["line"], "Objective approved → " + project());
  EXPECT_EQ(events.front()["stream"], "system");
  const Json& last = events.back();
  EXPECT_EQ(last["kind"], "state");
  EXPECT_EQ(last["status"], "complete") << json::dumpCompact(events);
  EXPECT_EQ(last["exitCode"], 0);
  EXPECT_EQ(last["jobRunId"], runId);
  EXPECT_FALSE(mentionsMarker(events));
  auto lines = lineTexts(events);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Complete · 2/2 product stages"), lines.end())
      << json::dumpCompact(events);

  Json snap = snapshot(id);
  // The snapshot must carry exactly these keys in this order, and its lines must equal the
  // followed stream without heartbeats.
  EXPECT_EQ(keysOf(snap), (std::vector<std::string>{"id", "jobRunId", "status", "exitCode", "startedAt",
                                                    "lastActivityAt", "lines", "context", "pause", "usage"}));
  EXPECT_EQ(snap["status"], "complete");
  EXPECT_EQ(snap["lines"], Json(events));
  EXPECT_EQ(state(runId)["status"], "complete");

  // Refusals: they answer and change nothing.
  auto again = post(port(), "/api/objective/approve", {{"cwd", project()}, {"runId", runId}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json(), (Json{{"error", "Forecast is complete, not awaiting approval."}}));
  auto noId = post(port(), "/api/objective/approve", {{"cwd", project()}, {"runId", ""}});
  EXPECT_EQ(noId.status, 400);
  EXPECT_EQ(noId.json()["error"], "runId is required");
  auto unknownRun = post(port(), "/api/objective/approve", {{"cwd", project()}, {"runId", "no-such-run"}});
  EXPECT_EQ(unknownRun.status, 500);
  EXPECT_EQ(unknownRun.json()["error"], "Vantle run state not found: no-such-run");
  auto notResumable = post(port(), "/api/project/resume", {{"cwd", project()}, {"runId", runId}});
  EXPECT_EQ(notResumable.status, 409);
  EXPECT_EQ(notResumable.json()["error"], "Run is complete, not resumable.");
  auto notPaused = post(port(), "/api/run/" + id + "/continue");
  EXPECT_EQ(notPaused.status, 409);
  EXPECT_EQ(notPaused.json()["error"], "Run is complete, not paused.");
  // Every job route with an unknown id must answer 404 with the same JSON body and content type.
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/run/nope"},
                                                        {"GET", "/api/run/nope/events"},
                                                        {"GET", "/api/run/nope/capacity"},
                                                        {"POST", "/api/run/nope/continue"},
                                                        {"POST", "/api/run/nope/handoff"}}) {
    auto r = method == "POST" ? post(port(), path) : get(port(), path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"error":"Run not found"})") << path;
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8") << path;
  }
  EXPECT_EQ(statusOf(id), "complete");
}

TEST_F(JobRoutes, APausedMarkerPausesTheJobAndNeverReachesTheStream) {
  // The third turn's message reports a login failure, so the pause reason must be "auth" rather
  // than a usage limit.
  script(Json::array({scoutTurn(twoReads()), stepTurn("Inspected"),
                      usageLimitTurn("Not logged in: authentication required")}));
  const std::string runId = forecast();
  startServer();
  const std::string id = approveJob(runId)["id"];
  auto events = follow(id);
  ASSERT_FALSE(events.empty());
  EXPECT_FALSE(mentionsMarker(events)) << json::dumpCompact(events);
  const Json& last = events.back();
  EXPECT_EQ(last["kind"], "state");
  EXPECT_EQ(last["status"], "paused");
  // A paused job still ends with exit code 0, and the pause in the stream must equal the one in
  // the saved run state.
  EXPECT_EQ(last["exitCode"], 0);
  EXPECT_EQ(last["pause"]["reason"], "auth");
  EXPECT_EQ(last["pause"], state(runId)["pause"]);
  EXPECT_TRUE(last["usage"].is_object());

  // A client of the paused job gets the buffer and one more (unstored) state event, then the end.
  EventStreamReader late(port(), "/api/run/" + id + "/events");
  // A client that joins after the pause gets the whole buffer plus one more state event; that
  // extra event is not stored, so the snapshot's line count stays at events.size().
  auto replay = allEvents(late);
  ASSERT_EQ(replay.size(), events.size() + 1);
  EXPECT_EQ(replay[events.size()]["status"], "paused");
  EXPECT_EQ(snapshot(id)["lines"].size(), events.size());

  // The hand-off route writes the hand-off and records it in the job's pause.
  auto handoff = post(port(), "/api/run/" + id + "/handoff");
  // The hand-off is written under the project's .trelvo folder, and the same record is then found
  // in the job's pause.
  ASSERT_EQ(handoff.status, 200) << handoff.body;
  const Json record = handoff.json()["handoff"];
  EXPECT_EQ(record["path"], project() + "/.trelvo/HANDOFF.md");
  EXPECT_EQ(record["reason"], "auth");
  EXPECT_TRUE(record["exists"]);
  EXPECT_EQ(snapshot(id)["pause"]["handoff"], record);
  EXPECT_EQ(snapshot(id)["pause"]["reason"], "auth");

  // An auth pause is not held back for capacity: ready, and continue starts the resume at once.
  auto capacity = get(port(), "/api/run/" + id + "/capacity");
  ASSERT_EQ(capacity.status, 200) << capacity.body;
  EXPECT_EQ(capacity.json()["paused"], true);
  EXPECT_EQ(capacity.json()["ready"], true);
  EXPECT_EQ(capacity.json()["reserve"]["state"], "ok");
}

TEST_F(JobRoutes, AReservePauseIsContinuedOnlyOnceCapacityRecovers) {
  script(Json::array({scoutTurn(twoReads()), stepTurn("Inspected"), stepTurn("Summarised")}));
  const std::string runId = forecast();
  // The reading of 8 lets the first step run; the reading of 4 falls inside the reserve before the
  // second, so the job pauses after "Inspect".
  usage({remaining(8), remaining(4)});  // before the first turn, before the second
  startServer();
  const std::string id = approveJob(runId)["id"];
  auto first = follow(id);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back()["status"], "paused");
  EXPECT_EQ(first.back()["pause"]["reason"], "handoff_reserve");

  usage({remaining(3)});
  // The state file's text is taken before the refused continue and compared after it, so any
  // write, even one with the same content but different formatting, fails the test.
  const std::string before = stateText(runId);
  auto refused = post(port(), "/api/run/" + id + "/continue");
  EXPECT_EQ(refused.status, 409);
  const Json answer = refused.json();
  EXPECT_EQ(answer["error"], "Vantle is still protecting the final 5% of provider capacity.");
  EXPECT_EQ(answer["reserve"]["state"], "reserve");
  EXPECT_EQ(answer["usage"]["windows"][0]["remainingPercent"], 3);
  EXPECT_EQ(statusOf(id), "paused");
  EXPECT_EQ(stateText(runId), before);
  // The refusal published no line: the snapshot has as many lines as the first follow saw.
  EXPECT_EQ(snapshot(id)["lines"].size(), first.size());  // nothing published
  auto check = get(port(), "/api/run/" + id + "/capacity").json();
  EXPECT_EQ(check["paused"], true);
  EXPECT_EQ(check["ready"], false);

  // At 50 remaining the reserve is clear, so continue is accepted on the same job id and the job
  // runs again.
  usage({remaining(50)});
  auto accepted = post(port(), "/api/run/" + id + "/continue");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(accepted.json()["id"], id);
  EXPECT_EQ(accepted.json()["jobRunId"], runId);
  EXPECT_EQ(accepted.json()["status"], "running");
  EXPECT_EQ(accepted.json()["reserve"]["state"], "ok");
  auto second = follow(id);
  auto lines = lineTexts(second);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Capacity available → continuing the preserved job."),
            lines.end());
  EXPECT_EQ(second.back()["status"], "complete") << json::dumpCompact(second);
  // The completed job's final state carries no pause.
  EXPECT_TRUE(second.back()["pause"].is_null());
  EXPECT_EQ(state(runId)["status"], "complete");
}

// Processes whose command line mentions `needle` (this test's own children and grandchildren).
std::vector<pid_t> processesMentioning(const std::string& needle) {
  // Scans the numeric entries of /proc and reads each command line, whose arguments are separated
  // by NUL bytes, so the needle matches within an argument; a process gone before its file is read
  // leaves an empty command line and is not listed.
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(JobRoutes, AnInterruptedRunIsRestoredAfterAServerRestartAndResumed) {
  // The first step sleeps two minutes, so the kill below lands in the middle of a turn; the later
  // turns complete the run once it is resumed.
  script(Json::array({scoutTurn(twoReads()), stepTurn("Inspected", {{"sleepMs", 120000}}),
                      stepTurn("Inspected"), stepTurn("Summarised")}));
  const std::string runId = forecast();
  startServer();
  const std::string first = approveJob(runId)["id"];
  // The executor dies in the middle of its first turn, as a crash would leave it: state "running".
  ASSERT_TRUE(waitFor([&] {
    return files::readFile(tmp.path() + "/codex.log").value_or("").find("\"turn\": 1") != std::string::npos;
  }));
  // Kills every process whose command line names the test's temporary folder, skipping this test
  // process.
  for (pid_t pid : processesMentioning(tmp.path()))
    if (pid != ::getpid()) ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitFor([&] { return statusOf(first) != "running"; }));
  // The server sees its job's child die and marks the job failed, while the saved run state still
  // says running because the executor never wrote its end.
  EXPECT_EQ(statusOf(first), "failed");
  ASSERT_EQ(state(runId)["status"], "running");

  startServer();  // a new dashboard: the job table starts empty
  // The new server finds the run through its saved state alone: still "running" on disk, shown as
  // paused with reason "interrupted_run", and nextIndex 0 because no step had completed.
  auto found = get(port(), "/api/project/resumable?cwd=" + project()).json()["run"];
  ASSERT_TRUE(found.is_object());
  EXPECT_EQ(found["runId"], runId);
  EXPECT_EQ(found["status"], "running");
  EXPECT_EQ(found["uiStatus"], "paused");
  EXPECT_EQ(found["task"], "Tidy up the greeting module");
  EXPECT_EQ(found["nextIndex"], 0);
  EXPECT_EQ(found["totalSteps"], 2);
  EXPECT_EQ(found["nextStep"]["name"], "Inspect");
  EXPECT_EQ(found["provider"], "codex");
  EXPECT_EQ(found["pause"]["reason"], "interrupted_run");
  EXPECT_EQ(
      found["pause"]["message"],
      "Recovered an interrupted Vantle run from a previous local process. Continue only when no other Vantle "
      "executor is still active.");
  // The restored run is attached as a new job id, and asking again returns the same id, so
  // repeated queries do not attach it twice.
  const std::string uiRunId = found["uiRunId"];
  EXPECT_NE(uiRunId, first);
  EXPECT_EQ(get(port(), "/api/project/resumable?cwd=" + project()).json()["run"]["uiRunId"], uiRunId);
  Json restored = snapshot(uiRunId);
  EXPECT_EQ(restored["status"], "paused");
  EXPECT_EQ(lineTexts(restored["lines"].get<std::vector<Json>>()),
            (std::vector<std::string>{"Saved Vantle job restored → " + runId}));

  // Resuming starts yet another job id, separate from the restored view, and its first two lines
  // announce the approval and the continue of the saved run.
  auto resumed = post(port(), "/api/project/resume", {{"cwd", project()}, {"runId", runId}});
  ASSERT_EQ(resumed.status, 202) << resumed.body;
  const std::string id = resumed.json()["id"];
  EXPECT_NE(id, uiRunId);
  auto events = follow(id);
  auto lines = lineTexts(events);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Objective approved → " + project());
  EXPECT_EQ(lines[1], "Continuing saved Vantle job → " + runId);
  EXPECT_EQ(events.back()["status"], "complete") << json::dumpCompact(events);
  EXPECT_EQ(state(runId)["status"], "complete");
  // Once the run is complete, no resumable run is reported for the project.
  EXPECT_TRUE(get(port(), "/api/project/resumable?cwd=" + project()).json()["run"].is_null());
  EXPECT_EQ(statusOf(uiRunId), "paused");  // the attached job is a view; the resume made a new one
}

// ---- continuing automatically when capacity returns ----

// A job paused for the usage limit at its second step, with checks cut to fractions of a second.
class AutoContinueJobs : public JobRoutes {
 protected:
  void SetUp() override {
    // The two variables are set after the base SetUp and before the server starts, and cut the
    // resume margin and polling interval to 0.05 s; the job is then run until it pauses for the
    // usage limit at its second step, so every test here starts from that pause.
    JobRoutes::SetUp();
    ::setenv("TRELVO_RESUME_WAIT_MARGIN_SECONDS", "0.05", 1);
    ::setenv("TRELVO_RESUME_POLL_SECONDS", "0.05", 1);
    script(Json::array({scoutTurn(twoReads()), stepTurn("Inspected"),
                        usageLimitTurn("You've hit your usage limit."), stepTurn("Summarised")}));
    runId = forecast();
    startServer();
    id = approveJob(runId)["id"];
    auto events = follow(id);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["status"], "paused");
    ASSERT_EQ(events.back()["pause"]["reason"], "usage_limit");
  }
  // The variables are removed before the base TearDown, which stops the server and restores the
  // fixture's environment.
  void TearDown() override {
    ::unsetenv("TRELVO_RESUME_WAIT_MARGIN_SECONDS");
    ::unsetenv("TRELVO_RESUME_POLL_SECONDS");
    JobRoutes::TearDown();
  }
  // A reading with the 5-hour window spent, resetting `inMs` from now.
  static Json exhausted(int64_t inMs) {
    Json limits = {
        {"primary",
         {{"usedPercent", 100}, {"windowDurationMins", 300}, {"resetsAt", timeutil::nowMillis() + inMs}}},
        {"planType", "plus"}};
    return {{"rateLimits", limits}, {"ordinaryUsageAllowed", false}};
  }
  HttpResponse setChoice(const Json& body) { return post(port(), "/api/run/" + id + "/auto-continue", body); }
  // A missing index file counts as an empty list of runs.
  Json index() const {
    return json::readObjectFile(home() + "/.trelvo/auto-continue.json")
        .value_or(Json{{"runs", Json::array()}});
  }
  // The run completes and the server has seen its child end (the index is emptied then).
  bool completes() {
    return waitFor([&] { return state(runId)["status"] == "complete" && index()["runs"].empty(); }, 60000);
  }

  std::string runId, id;
};

TEST_F(AutoContinueJobs, TheSwitchContinuesTheJobOnceCapacityReturnsWithNoPageOpen) {
  // Each body is refused with 400: "enabled" missing or not a boolean, and maxWindows outside the
  // whole numbers 1 to 20, such as 0 or 2.5.
  for (const auto& [body, error] : std::vector<std::pair<Json, std::string>>{
           {Json::object(), "enabled must be true or false"},
           {{{"enabled", "yes"}}, "enabled must be true or false"},
           {{{"enabled", true}, {"maxWindows", 0}}, "maxWindows must be a whole number from 1 to 20"},
           {{{"enabled", true}, {"maxWindows", 2.5}}, "maxWindows must be a whole number from 1 to 20"}}) {
    auto refused = setChoice(body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.json()["error"], error);
  }
  EXPECT_EQ(post(port(), "/api/run/nope/auto-continue", {{"enabled", true}}).status, 404);
  // No refusal, including the 404 for an unknown job, writes a choice into the saved run.
  EXPECT_FALSE(state(runId).contains("autoContinue"));

  usage({exhausted(400), remaining(60)});  // the first check still finds it spent; after the reset it is back
  auto armed = setChoice({{"enabled", true}});
  ASSERT_EQ(armed.status, 200) << armed.body;
  const Json choice = armed.json()["autoContinue"];
  // The answer carries nextCheckAt as well; the saved record in the next test holds only the other
  // four keys.
  EXPECT_EQ(keysOf(choice),
            (std::vector<std::string>{"enabled", "maxWindows", "armedAt", "windowsPassed", "nextCheckAt"}));
  // With no maxWindows in the request, the stored choice uses 3.
  EXPECT_EQ(choice["maxWindows"], 3);
  ASSERT_TRUE(completes()) << stateText(runId);
  ASSERT_TRUE(waitFor([&] { return statusOf(id) == "complete"; }));

  const auto lines = lineTexts(snapshot(id)["lines"].get<std::vector<Json>>());
  // Exactly one continue line: the job was continued once although the capacity was checked more
  // than once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Capacity available → continuing the preserved job."), 1);
  // One completion for stage 0 and one for stage 1, so the continued job repeated no step.
  EXPECT_EQ(completions(), (std::map<int64_t, int>{{0, 1}, {1, 1}}));
  EXPECT_FALSE(state(runId).contains("autoContinue"));
  auto late = setChoice({{"enabled", true}});
  // Once the run is complete the switch can no longer be set, and the saved run no longer holds a
  // choice.
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.json()["error"], "Run is complete, not paused.");
}

TEST_F(AutoContinueJobs, AnArmedJobContinuesAfterADashboardRestartWithNoPageOpen) {
  // With the reset an hour away, the armed switch cannot fire before this server is stopped;
  // arming and then disarming must clear both the run's choice and the index.
  usage({exhausted(3600000)});  // an hour to the reset: nothing happens while this server runs
  ASSERT_EQ(setChoice({{"enabled", true}}).status, 200);
  auto off = setChoice({{"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(off.json()["autoContinue"].is_null());
  EXPECT_FALSE(state(runId).contains("autoContinue"));
  EXPECT_EQ(index()["runs"], Json::array());

  ASSERT_EQ(setChoice({{"enabled", true}, {"maxWindows", 2}}).status, 200);
  const Json saved = state(runId)["autoContinue"];
  EXPECT_EQ(keysOf(saved), (std::vector<std::string>{"enabled", "maxWindows", "armedAt", "windowsPassed"}));
  EXPECT_EQ(saved["maxWindows"], 2);
  // The index entry names the project folder and the run, which is what a new dashboard has to
  // find it by.
  EXPECT_EQ(index()["runs"], Json::array({Json{{"cwd", project()}, {"runId", runId}}}));
  auto check = get(port(), "/api/run/" + id + "/capacity").json();
  EXPECT_EQ(check["autoContinue"]["enabled"], true);
  EXPECT_TRUE(check["autoContinue"]["nextCheckAt"].is_string());
  EXPECT_EQ(state(runId)["status"], "paused");

  // Only the new server sees the recovered reading, so the run completing proves the index alone
  // carried the choice across the restart.
  server.reset();  // the dashboard stops before the reset
  usage({remaining(60)});
  startServer();  // and a new one starts; no page asks for anything
  ASSERT_TRUE(completes()) << stateText(runId);
  EXPECT_EQ(completions(), (std::map<int64_t, int>{{0, 1}, {1, 1}}));
  EXPECT_FALSE(state(runId).contains("autoContinue"));
}

TEST_F(AutoContinueJobs, TheWaitEndsAfterItsWindowsWithoutCapacityAndTheJobStaysPaused) {
  // Every reading finds the window spent, each with a later reset than the one before.
  usage({exhausted(150), exhausted(400), exhausted(650), exhausted(900), exhausted(1150)});
  // Every reading keeps the window spent, each with a later reset; with maxWindows 2 the wait
  // gives up and writes its stop line instead of continuing.
  ASSERT_EQ(setChoice({{"enabled", true}, {"maxWindows", 2}}).status, 200);
  const std::string gaveUp =
      "Automatic continue stopped: capacity did not return within 2 five-hour window(s).";
  ASSERT_TRUE(waitFor(
      [&] {
        const auto lines = lineTexts(snapshot(id)["lines"].get<std::vector<Json>>());
        return std::find(lines.begin(), lines.end(), gaveUp) != lines.end();
      },
      60000))
      << stateText(runId);
  // After giving up, the index is emptied and the choice removed, and the run stays paused with
  // only stage 0 completed.
  ASSERT_TRUE(waitFor([&] { return index()["runs"].empty(); }));
  EXPECT_FALSE(state(runId).contains("autoContinue"));
  EXPECT_EQ(state(runId)["status"], "paused");
  EXPECT_EQ(statusOf(id), "paused");
  EXPECT_EQ(completions(), (std::map<int64_t, int>{{0, 1}}));
  const auto lines = lineTexts(snapshot(id)["lines"].get<std::vector<Json>>());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Capacity available → continuing the preserved job."), 0);
}

// ---- the stream's rules with a scripted stand-in for the command line ----

class ScriptedJobs : public ::testing::Test {
 protected:
  // Writes the body as a /bin/sh script, makes it executable and runs it as the job program; the
  // optional callback is passed to the server as its stop hook.
  void serve(const std::string& body, std::function<void()> onStop = nullptr) {
    const std::string script = tmp.path() + "/stand-in";
    writeText(script, "#!/bin/sh\n" + body + "\n");
    mustRun({"chmod", "+x", script}, tmp.path());
    dashboard::UiServerOptions options;
    options.cwd = tmp.path();
    options.jobProgram = script;
    options.onStop = std::move(onStop);
    server = std::make_unique<TestServer>(options);
  }
  // Keys in body replace the default task and folder; an answer without an id yields an empty
  // string, so later calls fail on their own checks.
  std::string startRun(const Json& body = Json::object()) {
    Json request = {{"task", "Print things"}, {"cwd", tmp.path()}};
    for (auto& [k, v] : body.items()) request[k] = v;
    auto r = post(server->port(), "/api/run", request);
    EXPECT_EQ(r.status, 202) << r.body;
    return r.json().value("id", "");
  }
  // Polls every 100 ms for up to 1200 rounds, about 120 s; any status other than running or
  // starting counts as done, failed included.
  bool waitUntilDone(const std::string& id) {
    for (int i = 0; i < 1200; ++i) {
      auto status = get(server->port(), "/api/run/" + id).json()["status"];
      if (status != "running" && status != "starting") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  files::TempDir tmp{"vantle-scripted-"};
  std::unique_ptr<TestServer> server;
};

TEST_F(ScriptedJobs, ALateClientOfA1500LineJobGetsTheNewest1200EventsAndOneState) {
  serve("i=1; while [ $i -le 1500 ]; do echo \"line $i\"; i=$((i+1)); done");
  const std::string id = startRun();
  ASSERT_TRUE(waitUntilDone(id));
  EventStreamReader late(server->port(), "/api/run/" + id + "/events");
  auto events = allEvents(late, 30000);
  ASSERT_EQ(events.size(), 1201u);
  EXPECT_EQ(events.front()["line"], "line 302");
  EXPECT_EQ(events[1198]["line"], "line 1500");
  EXPECT_EQ(events[1199]["kind"], "state");
  EXPECT_EQ(events[1200]["kind"], "state");
  EXPECT_EQ(events[1200]["status"], "complete");
  EXPECT_EQ(get(server->port(), "/api/run/" + id).json()["lines"].size(), 1200u);
}

TEST_F(ScriptedJobs, ChildrenGetTheirArgumentsFolderAndEnvironment) {
  // The script prints its arguments joined by "|", the folder and four variables, then reads one
  // line of input; "stdin=[]" shows the child's input holds nothing.
  serve(
      "printf '%s|' \"$@\"; echo; echo \"pwd=$PWD ui=$TRELVO_UI_CHILD mode=$VANTLE_OBJECTIVE_MODE "
      "kind=$VANTLE_OBJECTIVE_KIND ws=$VANTLE_WORKSPACE_KIND\"; read -r x; echo \"stdin=[$x]\"");
  files::ensureDir(tmp.path() + "/project");
  // The project folder is made a git repository so that the objective route treats it as an
  // existing workspace.
  gitInit(tmp.path() + "/project");
  // The objective is one argument after "--", so an objective that reads like an option stays one.
  const std::string id = startRun({{"task", "  --dry-run  "}, {"provider", "claude"}});
  ASSERT_TRUE(waitUntilDone(id));
  auto lines = lineTexts(get(server->port(), "/api/run/" + id).json()["lines"].get<std::vector<Json>>());
  ASSERT_EQ(lines.size(), 4u);
  // The plain run route passes the trimmed objective after "--" and leaves the three objective
  // variables empty; the child still runs in the request's folder with TRELVO_UI_CHILD set to 1.
  EXPECT_EQ(lines[1], "run|--cwd|" + tmp.path() + "|--provider|claude|--|--dry-run|");
  EXPECT_EQ(lines[2], "pwd=" + tmp.path() + " ui=1 mode= kind= ws=");
  EXPECT_EQ(lines[3], "stdin=[]");

  auto objective = post(server->port(), "/api/objective/run",
                        {{"task", "Fix the parser"}, {"cwd", tmp.path() + "/project"}});
  ASSERT_EQ(objective.status, 202) << objective.body;
  // The objective route sets mode, kind and workspace variables and the default provider "codex",
  // and its answer carries no jobRunId.
  EXPECT_FALSE(objective.json().contains("jobRunId"));
  EXPECT_EQ(objective.json()["context"]["workspaceKind"], "existing");
  const std::string second = objective.json()["id"];
  ASSERT_TRUE(waitUntilDone(second));
  lines = lineTexts(get(server->port(), "/api/run/" + second).json()["lines"].get<std::vector<Json>>());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "run|--cwd|" + tmp.path() + "/project|--provider|codex|--|Fix the parser|");
  EXPECT_EQ(lines[2], "pwd=" + tmp.path() + "/project ui=1 mode=1 kind=software ws=existing");

  auto blank = post(server->port(), "/api/run", {{"task", "   "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["error"], "Objective is required");
}

TEST_F(ScriptedJobs, AnObjectiveTooLongForOneArgumentGoesToTheChildsInputAndANulIsRefused) {
  serve("printf '%s|' \"$@\"; echo; echo \"stdin=$(wc -c)\"");
  // Linux refuses a single argument over 128 KiB ("Argument list too long").
  const std::string id = startRun({{"task", std::string(200 * 1024, 'x')}});
  ASSERT_TRUE(waitUntilDone(id));
  auto job = get(server->port(), "/api/run/" + id).json();
  auto lines = lineTexts(job["lines"].get<std::vector<Json>>());
  ASSERT_EQ(lines.size(), 3u) << job.dump();
  EXPECT_EQ(lines[1], "run|--cwd|" + tmp.path() + "|--provider|codex|--task-stdin|");
  EXPECT_EQ(lines[2], "stdin=" + std::to_string(200 * 1024));
  EXPECT_EQ(job["status"], "complete");

  std::string cut = "Fix it";
  // The NUL is appended as a char, so the string keeps it in the middle and the task sent holds
  // both halves.
  cut += '\0';
  cut += " and then delete everything";
  auto nul = post(server->port(), "/api/run", {{"task", cut}});
  EXPECT_EQ(nul.status, 400);
  EXPECT_EQ(nul.json()["error"], "Objective must not contain a NUL character");
}

TEST_F(ScriptedJobs, HeartbeatsGoToLiveClientsOnlyAndADepartedClientDisturbsNoOne) {
  // The twelve-second sleep gives heartbeats time to arrive; the test needs at least two before
  // "finished".
  serve("echo started; sleep 12; echo finished");
  const std::string id = startRun();
  EventStreamReader staying(server->port(), "/api/run/" + id + "/events");
  {
    // This client reads one event and closes; the staying client must still get every line and the
    // final state.
    EventStreamReader leaving(server->port(), "/api/run/" + id + "/events");
    leaving.next();
    leaving.close();
  }
  auto events = allEvents(staying, 30000);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "state");
  std::vector<Json> beats;
  for (auto& e : events)
    if (e["kind"] == "heartbeat") beats.push_back(e);
  EXPECT_GE(beats.size(), 2u) << json::dumpCompact(events);
  // Every heartbeat carries lastActivityAt as a string.
  for (auto& b : beats) EXPECT_TRUE(b["lastActivityAt"].is_string());
  EXPECT_EQ(lineTexts(events).back(), "finished");

  // A client of the finished job gets no heartbeat: the replay, one state event and the end.
  EventStreamReader late(server->port(), "/api/run/" + id + "/events");
  auto replay = allEvents(late, 8000);
  for (auto& e : replay) EXPECT_NE(e["kind"], "heartbeat");
  EXPECT_EQ(replay.back()["kind"], "state");
}

// Ending the dashboard from outside: only with the secret that its own page can read, never by
// another site's page, and only after asking while a job's child runs.
TEST_F(ScriptedJobs, TheStopRouteWantsTheSecretAndAsksFirstWhileAJobRuns) {
  const std::string done = tmp.path() + "/done";
  std::atomic<int> stops{0};
  // The job loops until the done file exists, so it stays running through every shutdown request
  // below, until the file is written at the end.
  serve("while [ ! -e '" + done + "' ]; do sleep 0.05; done", [&] { ++stops; });
  const int port = server->port();

  // The session answer must not be cached or shared with other origins: a request with a foreign
  // Origin header is refused with 403.
  auto session = get(port, "/api/session");
  ASSERT_EQ(session.status, 200);
  EXPECT_EQ(session.header("cache-control"), "no-store");
  EXPECT_FALSE(session.hasHeader("access-control-allow-origin"));
  const std::string secret = session.json()["stopToken"];
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(httpRequest(port, "GET", "/api/session", "", {{"Origin", "http://evil.example"}}).status, 403);

  struct Case {
    std::string what;
    std::string body;
    std::string contentType;
    int status;
  };
  // A missing secret, a wrong one of full length and the right one cut to 63 characters are
  // refused with 403; the right secret with a text/plain content type is refused with 415.
  const std::vector<Case> refused = {
      {"no secret", "{}", "application/json", 403},
      {"a wrong secret", json::dumpCompact(Json{{"secret", std::string(64, '0')}}), "application/json", 403},
      {"the secret cut short", json::dumpCompact(Json{{"secret", secret.substr(0, 63)}}), "application/json",
       403},
      {"a form post", json::dumpCompact(Json{{"secret", secret}}), "text/plain", 415},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(httpRequest(port, "POST", "/api/shutdown", c.body, {{"content-type", c.contentType}}).status,
              c.status);
  }
  // Even the right secret is refused when the request carries a foreign Origin header.
  auto foreign = httpRequest(port, "POST", "/api/shutdown", json::dumpCompact(Json{{"secret", secret}}),
                             {{"content-type", "application/json"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);

  const std::string id = startRun();
  // Without stopJobs the server refuses while a job runs, reports one running job and does not
  // call the stop hook.
  auto asked = post(port, "/api/shutdown", {{"secret", secret}});
  EXPECT_EQ(asked.status, 409) << asked.body;
  EXPECT_EQ(asked.json()["error"], "A job is still running.");
  EXPECT_EQ(asked.json()["running"], 1);
  EXPECT_EQ(stops.load(), 0);

  // With stopJobs the answer reports it is stopping, and the stop hook must run exactly once
  // within about ten seconds of polling.
  auto granted = post(port, "/api/shutdown", {{"secret", secret}, {"stopJobs", true}});
  EXPECT_EQ(granted.status, 200) << granted.body;
  EXPECT_EQ(granted.json(), (Json{{"stopping", true}, {"running", 1}}));
  for (int i = 0; i < 1000 && stops.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stops.load(), 1);
  // Writing the done file lets the job's script leave its loop; the test then waits for the job to
  // reach a final status.
  writeText(done, "");
  EXPECT_TRUE(waitUntilDone(id));
}

}  // namespace
}  // namespace vantle::testing
