// The job runner on a real event loop with real child processes (small shell scripts standing in
// for the command line) and in-memory event-stream clients: output lines and markers, held-back
// line tails, the replay buffer, exit handling, heartbeats, clients that go away, and jobs restored
// from saved runs.
#include "dashboard/jobs.h"
#include "../support/json_keys.h"

#include <boost/asio/io_context.hpp>

#include "../support/support.h"
#include "event_clients.h"

namespace vantle::testing {
namespace {

using dashboard::DashboardJob;
using dashboard::JobRunner;

// Each test owns a temp folder, an io_context that only runs while runUntil drives it, and at most
// one runner. Calling runner() again replaces the previous runner, so each case in a loop gets a
// fresh runner and fresh jobs.
class Jobs : public ::testing::Test {
 protected:
  // A runner whose "command line" is a shell script with this body.
  JobRunner& runner(const std::string& body, int64_t heartbeatMs = 5000) {
    // The script is rewritten at the same path on every call, so a later runner() overwrites the
    // child an earlier one used.
    const std::string script = tmp.path() + "/child";
    writeText(script, "#!/bin/sh\n" + body + "\n");
    // Without the execute bit the runner could not launch the script as a program.
    mustRun({"chmod", "+x", script}, tmp.path());
    // The options are the script path, the 1200 that bounds the replay buffer (the replay test
    // checks this figure), and the heartbeat period in milliseconds.
    runner_ = std::make_unique<JobRunner>(loop, dashboard::JobRunnerOptions{script, 1200, heartbeatMs});
    return *runner_;
  }
  // Every job made here has run id "run-1" and runs in the temp folder. The default argument list
  // is just "approve", and env adds variables for the child.
  DashboardJob& start(JobRunner& r, std::vector<std::string> args = {"approve"},
                      std::map<std::string, std::string> env = {}) {
    dashboard::JobContext context;
    context.cwd = tmp.path();
    // makeJob takes an optional run id; passing nullopt, as the missing-folder case does, leaves
    // the state event's jobRunId null.
    auto& job = r.makeJob(std::string("run-1"), context);
    // Starting is immediate: in the missing-folder case the job has already failed and stored its
    // events when this returns, with no loop run.
    r.startChild(job, {std::move(args), std::move(env)});
    return job;
  }
  bool finished(const DashboardJob& job) {
    // Drives the loop until the job stops being live. A false result means runUntil gave up first,
    // which the tests turn into a fatal assertion.
    return runUntil(loop, [&] { return !job.live(); });
  }
  static std::vector<Json> buffer(const DashboardJob& job) {
    std::vector<Json> out;
    // Stored events are serialized JSON text, so each is parsed back for comparison.
    for (auto& e : job.lines) out.push_back(json::parse(e));
    return out;
  }
  static std::vector<std::string> texts(const std::vector<Json>& events) {
    std::vector<std::string> out;
    // Keeps only line events, as "stream:text" in stored order, so state and heartbeat events drop
    // out.
    for (auto& e : events)
      if (e["kind"] == "line")
        out.push_back(e["stream"].get<std::string>() + ":" + e["line"].get<std::string>());
    return out;
  }

  files::TempDir tmp{"vantle-jobs-"};
  // All child output, exits and heartbeat timers arrive as handlers on this single loop.
  boost::asio::io_context loop;
  std::unique_ptr<JobRunner> runner_;
};

TEST_F(Jobs, OutputLinesBecomeEventsAndTheEndIsOneStoredStateEvent) {
  // The script covers a CRLF ending, an empty line that must vanish, inner spaces that must stay,
  // stderr, the child's environment and arguments, a stdin read, and a last line with no newline.
  auto& r = runner(
      "printf 'one\\r\\n\\n  two  \\n'; printf 'oops\\n' >&2; printf 'cwd=%s ui=%s extra=%s args=%s\\n' "
      "\"$PWD\" \"$TRELVO_UI_CHILD\" \"$EXTRA\" \"$*\"; read -r input; echo \"stdin=[$input]\"; printf "
      "'tail'");
  // "a b" checks that an argument reaches the child as one word with its space kept; $* joins the
  // words with single spaces.
  auto& job = start(r, {"approve", "--cwd", "a b", "--run-id", "x"}, {{"EXTRA", "yes"}});
  auto client = std::make_shared<MemoryClient>();
  // Following before the loop runs means this client receives every event live rather than from
  // replay.
  r.follow(job, client);
  ASSERT_TRUE(finished(job));

  auto events = buffer(job);
  auto lines = texts(events);
  // The first event is a system line the runner adds for the approve command, naming the working
  // folder.
  ASSERT_EQ(lines.front(), "system:Objective approved → " + tmp.path());
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("stdout:one"));
  EXPECT_TRUE(has("stdout:  two  "));
  EXPECT_TRUE(has("stderr:oops"));
  EXPECT_TRUE(has("stdout:cwd=" + tmp.path() + " ui=1 extra=yes args=approve --cwd a b --run-id x"));
  // An empty stdin=[] shows the child's read got no input and the script ran on to its end.
  EXPECT_TRUE(has("stdout:stdin=[]"));
  EXPECT_EQ(lines.back(), "stdout:tail");  // an unfinished last line is published at the stream's end
  // System line, one, two, oops, the cwd line, the stdin line and tail make 7; neither the blank
  // line nor the CR of "\r\n" adds an entry.
  EXPECT_EQ(lines.size(), 7u);             // no empty line
  for (auto& e : events) EXPECT_TRUE(text::endsWith(e["at"].get<std::string>(), "Z"));

  const Json& state = events.back();
  EXPECT_EQ(state["kind"], "state");
  EXPECT_EQ(state["status"], "complete");
  EXPECT_EQ(state["exitCode"], 0);
  EXPECT_EQ(state["jobRunId"], "run-1");
  // No marker was printed, so pause stays null.
  EXPECT_TRUE(state["pause"].is_null());
  // Member order of the events is part of the contract.
  EXPECT_EQ(keysOf(state),
            (std::vector<std::string>{"kind", "at", "status", "exitCode", "pause", "usage", "jobRunId"}));

  // The live client saw exactly what was stored, and its stream ended with the job.
  EXPECT_EQ(client->events(), events);
  EXPECT_TRUE(client->ended);
  // A client whose stream has ended is dropped from the job's client list.
  EXPECT_TRUE(job.clients.empty());
  EXPECT_EQ(job.status, "complete");
  // snapshot exposes the same stored events under "lines".
  EXPECT_EQ(r.snapshot(job)["lines"], Json(events));
}

TEST_F(Jobs, MarkersSetThePauseAndAreNeverPublished) {
  const std::string usage = R"({"provider":"codex","available":true,"windows":[]})";
  // runId defaults to "r2", the id the markers carry. The last two cases expect "run-1" because
  // their marker is unparsable or has no runId, so the job keeps the id it started with.
  struct Case {
    std::string name, body, status, reason;
    int exitCode;
    std::string runId = "r2";
  };
  // PAUSED markers take pause.reason as given, on stdout or stderr. WAITING_CAPACITY markers get
  // their reason from reserve.state: "reserve" gives handoff_reserve and "exhausted" gives
  // usage_limit.
  const std::vector<Case> cases = {
      {"paused marker",
       "echo before; echo '__VANTLE_PAUSED__:{\"runId\":\"r2\",\"cwd\":\"/x\",\"usage\":" + usage +
           ",\"pause\":{\"reason\":\"verification_evidence\",\"stage\":\"Build\"}}'; echo after",
       "paused", "verification_evidence", 0},
      {"waiting at the reserve",
       "echo '__VANTLE_WAITING_CAPACITY__:{\"runId\":\"r2\",\"usage\":" + usage +
           ",\"reserve\":{\"state\":\"reserve\"},\"pause\":null}'",
       "paused", "handoff_reserve", 0},
      {"waiting exhausted",
       "echo '__VANTLE_WAITING_CAPACITY__:{\"runId\":\"r2\",\"usage\":" + usage +
           ",\"reserve\":{\"state\":\"exhausted\"}}'",
       "paused", "usage_limit", 0},
      {"marker on stderr", "echo '__VANTLE_PAUSED__:{\"runId\":\"r2\",\"pause\":{\"reason\":\"auth\"}}' >&2",
       "paused", "auth", 0},
      {"unparsable marker",
       "echo '__VANTLE_PAUSED__:{\"runId\":\"r2\",'; echo '__VANTLE_PAUSED__:[1]'; exit 3", "failed", "", 3,
       "run-1"},
      {"usage unavailable", "echo '__VANTLE_PAUSED__:{\"usage\":{\"available\":false},\"pause\":null}'",
       "paused", "", 0, "run-1"},
  };
  // runner(c.body) builds a new runner each time, so the cases share no jobs or buffers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& r = runner(c.body);
    auto& job = start(r);
    auto client = std::make_shared<MemoryClient>();
    r.follow(job, client);
    ASSERT_TRUE(finished(job));
    EXPECT_EQ(job.status, c.status);
    EXPECT_EQ(job.exitCode, c.exitCode);
    // getString yields an empty string when pause has no reason, which the unparsable and
    // usage-unavailable cases expect.
    EXPECT_EQ(json::getString(job.pause, "reason"), c.reason);
    // frames holds the raw text sent to the client, so this checks that no marker text leaked in
    // any form.
    EXPECT_EQ(client->frames.find("__VANTLE_"), std::string::npos) << client->frames;
    for (auto& line : job.lines) EXPECT_EQ(line.find("__VANTLE_"), std::string::npos) << line;
    const Json state = buffer(job).back();
    // The final state event carries the same pause the job holds.
    EXPECT_EQ(state["pause"], job.pause);
    EXPECT_EQ(state["jobRunId"], c.runId);
    // For handoff_reserve the pause is built from the marker's usage and reserve; the marker's
    // "pause":null is not taken as-is.
    if (c.reason == "handoff_reserve") {
      EXPECT_EQ(job.pause, (Json{{"reason", "handoff_reserve"},
                                 {"usage", json::parse(usage)},
                                 {"reserve", {{"state", "reserve"}}}}));
    }
    // The marker line is removed while the lines around it keep their order, and the marker's
    // usage lands in the state event.
    if (c.name == "paused marker") {
      EXPECT_EQ(texts(buffer(job)), (std::vector<std::string>{"system:Objective approved → " + tmp.path(),
                                                              "stdout:before", "stdout:after"}));
      EXPECT_EQ(state["usage"], json::parse(usage));
    }
  }
}

TEST_F(Jobs, ExitStatusSignalsAndChildrenThatCannotStart) {
  {
    // The shell kills itself with a signal, so there is no exit status; the job is failed and
    // reports exit code 1.
    auto& r = runner("echo working; kill -9 $$");
    auto& job = start(r);
    ASSERT_TRUE(finished(job));
    EXPECT_EQ(job.status, "failed");
    EXPECT_EQ(job.exitCode, 1);
  }
  {
    auto& r = runner("exit 7");
    auto& job = start(r);
    ASSERT_TRUE(finished(job));
    // A plain non-zero exit is reported unchanged in the state event.
    EXPECT_EQ(buffer(job).back()["exitCode"], 7);
  }
  {
    // The job's folder is gone: the child cannot start; the job fails at once and says why.
    auto& r = runner("echo never");
    dashboard::JobContext context;
    context.cwd = tmp.path() + "/missing";
    auto& job = r.makeJob(std::nullopt, context);
    r.startChild(job, {{"approve"}, {}});
    EXPECT_EQ(job.status, "failed");
    EXPECT_EQ(job.exitCode, 1);
    auto events = buffer(job);
    // The three events are the system line, the stderr reason and the state event.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1]["stream"], "stderr");
    EXPECT_TRUE(
        text::startsWith(events[1]["line"].get<std::string>(), "Could not start the Vantle command line: "))
        << events[1];
    EXPECT_EQ(events[2]["status"], "failed");
    // makeJob got nullopt, so the state event's jobRunId is null.
    EXPECT_TRUE(events[2]["jobRunId"].is_null());
  }
}

TEST_F(Jobs, TheReplayBufferKeepsTheNewest1200EventsAndALateClientGetsOneMoreState) {
  // 1500 lines, the system line and the state event make 1502 events, more than the 1200 kept.
  auto& r = runner("i=1; while [ $i -le 1500 ]; do echo \"line $i\"; i=$((i+1)); done");
  auto& job = start(r);
  ASSERT_TRUE(finished(job));
  auto events = buffer(job);
  ASSERT_EQ(events.size(), 1200u);
  EXPECT_EQ(events.front()["line"], "line 302");  // the system line and lines 1..301 are gone
  // Index 1198 is the last line event and index 1199 is the state event.
  EXPECT_EQ(events[1198]["line"], "line 1500");
  EXPECT_EQ(events.back()["kind"], "state");

  auto late = std::make_shared<MemoryClient>();
  r.follow(job, late);
  auto got = late->events();
  // A client following a finished job gets the whole buffer replayed plus one fresh state event,
  // 1200 + 1 = 1201, and then its stream ends.
  ASSERT_EQ(got.size(), 1201u);
  EXPECT_EQ(std::vector<Json>(got.begin(), got.end() - 1), events);
  EXPECT_EQ(got.back()["kind"], "state");
  EXPECT_EQ(got.back()["status"], "complete");
  EXPECT_TRUE(late->ended);
  EXPECT_EQ(job.lines.size(), 1200u);  // the late client's state event is not stored
}

TEST_F(Jobs, LongLinesArePublishedInBoundedPiecesWithNothingLost) {
  // 200 KiB without a line end, then 3 MiB in one line: pieces of at most 64 KiB, in order.
  auto& r = runner(
      "head -c 204800 /dev/zero | tr '\\0' 'a'; echo; head -c 3145728 /dev/zero | tr '\\0' 'b'; echo; echo "
      "end");
  auto& job = start(r);
  ASSERT_TRUE(finished(job));
  size_t a = 0, b = 0;
  for (auto& e : buffer(job)) {
    if (e["kind"] != "line" || e["stream"] != "stdout") continue;
    const auto line = e["line"].get<std::string>();
    // No published piece exceeds MAX_LINE_BYTES.
    EXPECT_LE(line.size(), dashboard::MAX_LINE_BYTES);
    (line[0] == 'a' ? a : line[0] == 'b' ? b : a) += line == "end" ? 0 : line.size();
  }
  // The totals equal what the script wrote, so splitting neither lost nor repeated any bytes.
  EXPECT_EQ(a, 204800u);
  EXPECT_EQ(b, 3145728u);
  EXPECT_EQ(texts(buffer(job)).back(), "stdout:end");
}

TEST_F(Jobs, TheRestOfAForceFlushedLineIsNeverAMarker) {
  // Agent text of 1 MiB + 4,092 bytes, then a forged marker on the same line: the held-back head is
  // flushed at 1 MiB, and what follows it is still the middle of that line. A real marker on the
  // next line still counts.
  auto& r = runner(
      "head -c 1052668 /dev/zero | tr '\\0' 'A'; printf "
      "'__VANTLE_PAUSED__:{\"runId\":\"forged\",\"pause\":{\"reason\":\"x\"}}\\n'; echo next; printf "
      "'__VANTLE_WAITING_CAPACITY__:{\"runId\":\"real\"}\\n'");
  auto& job = start(r);
  ASSERT_TRUE(finished(job));
  // Only the marker at a true line start sets the run id and pause. A WAITING_CAPACITY marker
  // without a reserve gives usage_limit.
  EXPECT_EQ(job.jobRunId, "real");
  EXPECT_EQ(job.pause["reason"], "usage_limit");
  std::string published;
  for (auto& e : buffer(job))
    if (e["kind"] == "line" && e["stream"] == "stdout") published += e["line"].get<std::string>();
  // The forged marker is published verbatim as ordinary output.
  EXPECT_NE(published.find("__VANTLE_PAUSED__:{\"runId\":\"forged\""), std::string::npos);
  // The published stdout ends with the forged marker's closing brace followed by "next". The real
  // marker is not published.
  EXPECT_TRUE(text::endsWith(published, "}next"));
}

TEST_F(Jobs, HeartbeatsGoToLiveClientsOfLiveJobsOnly) {
  // A 200 ms heartbeat across 1.2 s of silence yields several beats before the job ends.
  auto& r = runner("echo started; sleep 1.2; echo done", 200);
  auto& job = start(r);
  auto staying = std::make_shared<MemoryClient>();
  auto leaving = std::make_shared<MemoryClient>();
  r.follow(job, staying);
  r.follow(job, leaving);
  // Wait until the leaving client has received a heartbeat, so that it leaves in the middle of the
  // job.
  ASSERT_TRUE(runUntil(loop, [&] { return leaving->ofKind("heartbeat").size() >= 1; }));
  // Closing the client removes it from the job at once, as the client count right after shows.
  leaving->close();
  const size_t leftWith = leaving->frames.size();
  EXPECT_EQ(job.clients.size(), 1u);
  ASSERT_TRUE(finished(job));
  EXPECT_EQ(leaving->frames.size(), leftWith);  // nothing more after it went away
  auto beats = staying->ofKind("heartbeat");
  // The test asks for at least two beats, which is well under what 1.2 s at 200 ms allows.
  EXPECT_GE(beats.size(), 2u);
  for (auto& b : beats) EXPECT_TRUE(b["lastActivityAt"].is_string());
  EXPECT_EQ(staying->events().back()["kind"], "state");  // the others went on receiving

  // After the end, no heartbeat is sent to anyone, and a finished job's client gets none.
  const size_t total = staying->frames.size();
  auto late = std::make_shared<MemoryClient>();
  r.follow(job, late);
  // Runs the loop for 700 ms with no stop condition, several heartbeat periods, to show no beat
  // fires after the end.
  runUntil(
      loop, [] { return false; }, std::chrono::milliseconds(700));
  EXPECT_EQ(staying->frames.size(), total);
  EXPECT_TRUE(late->ofKind("heartbeat").empty());
  // Heartbeats go only to clients and are never stored in the replay buffer.
  for (auto& e : buffer(job)) EXPECT_NE(e["kind"], "heartbeat");
}

TEST_F(Jobs, RestoredJobsFromSavedRuns) {
  auto& r = runner("true");
  // usageAfter becomes both the job's usage and the pause's usage.
  const Json usageAfter = {{"provider", "codex"}, {"windows", Json::array()}};
  const Json stages = Json::array(
      {Json{{"name", "Read code"}, {"productStageName", "Stage 1"}}, Json{{"name", "Write tests"}}});
  Json running = {{"runId", "run-a"},
                  {"status", "running"},
                  {"nextIndex", 1},
                  {"executionStages", stages},
                  {"usageAfter", usageAfter},
                  {"createdAt", "2026-01-01T00:00:00.000Z"},
                  {"updatedAt", "2026-01-02T00:00:00.000Z"},
                  {"workspaceKind", "existing"}};
  // attachSavedRun builds a job from a saved run record in a folder without starting a child.
  auto& restored = r.attachSavedRun(tmp.path(), running);
  // A saved run still marked running comes back paused with reason interrupted_run.
  EXPECT_EQ(restored.status, "paused");
  EXPECT_EQ(restored.startedAt, "2026-01-01T00:00:00.000Z");
  // The start and last-activity times are taken from createdAt and updatedAt.
  EXPECT_EQ(restored.lastActivityAt, "2026-01-02T00:00:00.000Z");
  // stage and executionStep take the name of the stage at nextIndex (1, "Write tests").
  EXPECT_EQ(
      restored.pause,
      (Json{{"reason", "interrupted_run"},
            {"stage", "Write tests"},
            {"executionStep", "Write tests"},
            {"resetAt", nullptr},
            {"message",
             "Recovered an interrupted Vantle run from a previous local process. Continue only when no other "
             "Vantle executor is still active."},
            {"usage", usageAfter},
            {"handoff", nullptr}}));
  EXPECT_EQ(restored.usage, usageAfter);
  // workspaceKind "existing" gives this label and managed false.
  EXPECT_EQ(restored.context.label, "Existing project");
  EXPECT_FALSE(restored.context.managed);
  EXPECT_EQ(texts(buffer(restored)), (std::vector<std::string>{"system:Saved Vantle job restored → run-a"}));
  // Once per run: the same job every later time, whatever its status.
  EXPECT_EQ(&r.attachSavedRun(tmp.path(), running), &restored);
  EXPECT_NE(&r.attachSavedRun(tmp.path() + "/other", running), &restored);

  // A paused run without a pause record, a plan index out of range and no workspace kind.
  Json paused = {{"runId", "run-b"},
                 {"status", "paused"},
                 {"nextIndex", 99},
                 {"executionStages", stages},
                 {"usageBefore", usageAfter}};
  // nextIndex 99 is past the two stages, so stage falls back to "current work", and usageBefore
  // supplies the usage since there is no usageAfter.
  auto& saved = r.attachSavedRun(tmp.path(), paused);
  EXPECT_EQ(saved.pause, (Json{{"reason", "saved_pause"},
                               {"stage", "current work"},
                               {"executionStep", "current work"},
                               {"resetAt", nullptr},
                               {"message", "Recovered a saved Vantle pause from disk."},
                               {"usage", usageAfter},
                               {"handoff", nullptr}}));
  // With no workspaceKind the job still reads as "existing", but it gets the workspace label and
  // managed true.
  EXPECT_EQ(saved.context.workspaceKind, "existing");
  EXPECT_EQ(saved.context.label, "Vantle workspace");
  EXPECT_TRUE(saved.context.managed);
  // There is no createdAt, yet startedAt is still filled in.
  EXPECT_FALSE(saved.startedAt.empty());

  // A saved pause is kept as it stands; its usage becomes the job's.
  paused["runId"] = "run-c";
  paused["nextIndex"] = 0;
  // The saved stage "Stage 1" is kept as written, not looked up from nextIndex.
  paused["pause"] = {{"reason", "usage_limit"}, {"stage", "Stage 1"}, {"usage", {{"provider", "x"}}}};
  auto& withPause = r.attachSavedRun(tmp.path(), paused);
  EXPECT_EQ(withPause.pause, paused["pause"]);
  // The saved pause's usage wins over usageBefore.
  EXPECT_EQ(withPause.usage, (Json{{"provider", "x"}}));

  // A damaged plan reads as no plan.
  Json damaged = {{"runId", "run-d"}, {"status", "running"}, {"nextIndex", "x"}, {"executionStages", "no"}};
  EXPECT_EQ(r.attachSavedRun(tmp.path(), damaged).pause["stage"], "current work");
}

}  // namespace
}  // namespace vantle::testing
