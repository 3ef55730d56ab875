// The forecast route with the scripted Codex CLI and app-server: a forecast answered with its
// context and public part, the capacity refusals that come after the folder was prepared, and other
// requests answered while a scout turn is still running.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../support/json_keys.h"
#include "api_fixture.h"
#include "records/run_state.h"

namespace vantle::testing {
namespace {

// Builds on ApiFixture and adds only a helper that scripts the scout turn; each test scripts the
// answers it needs before it calls the forecast route.
class ForecastRouteTest : public ApiFixture {
 protected:
  // Returns a one-turn script whose scout proposes two stages, one "edit" and one "read", with a
  // token count and the summary "Two careful steps"; the first test expects that summary back in
  // the public forecast.
  Json scout(int sleepMs = 0) {
    Json turn = ScriptedTurns::scoutTurn(
        "thread-ui", Json::array({stage("Edit the greeting", "edit"), stage("Review it", "read")}),
        tokens(2000, 300), "Two careful steps");
    // The key is added only for a non-zero value, so the default turn carries no delay; the last
    // test passes 10000 to keep the turn open for ten seconds.
    if (sleepMs) turn["sleepMs"] = sleepMs;
    return Json::array({turn});
  }
};

TEST_F(ForecastRouteTest, AnswersTheContextAndThePublicForecast) {
  script(scout());
  // The task is sent with spaces around it, and the answer must carry it trimmed, as the "task"
  // check below shows.
  HttpResponse r = server().postJson("/api/objective/forecast",
                                     Json{{"task", "  Tidy up the greeting module  "}, {"cwd", project()}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = r.json();
  // The answer must hold exactly these keys, in the order keysOf reports them, so a new or renamed
  // field fails here.
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"context", "forecast"}));
  const Json& context = body["context"];
  EXPECT_EQ(keysOf(context), (std::vector<std::string>{"cwd", "kind", "workspaceKind", "label", "managed",
                                                       "created", "externalActions"}));
  EXPECT_EQ(context["cwd"], project());
  EXPECT_EQ(context["workspaceKind"], "existing");
  EXPECT_EQ(context["managed"], false);
  const Json& forecast = body["forecast"];
  EXPECT_EQ(keysOf(forecast), (std::vector<std::string>{"runId", "status", "task", "cwd", "provider",
                                                        "objectiveKind", "workspaceKind", "planned",
                                                        "forecast", "usage", "capacityFit", "scoutSummary"}));
  EXPECT_EQ(forecast["status"], "awaiting_approval");
  EXPECT_EQ(forecast["task"], "Tidy up the greeting module");
  EXPECT_EQ(forecast["provider"], "codex");
  EXPECT_EQ(forecast["scoutSummary"], "Two careful steps");
  EXPECT_FALSE(forecast["planned"].empty());
  EXPECT_EQ(forecast["usage"]["available"], true);
  // The forecast is also saved: loading the run by the returned runId must give the same waiting
  // status.
  Json saved = records::loadRunState(project(), forecast["runId"].get<std::string>());
  EXPECT_EQ(saved["status"], "awaiting_approval");
}

// Each case sets a usage reading, then asks for a forecast in a folder of its own; the refusal
// must still leave that folder prepared.
TEST_F(ForecastRouteTest, CapacityRefusalsComeAfterTheFolderWasPrepared) {
  struct Case {
    const char* name;
    Json reading;
    std::string error, state;
  };
  // A reading of 3 remaining falls inside the 5% reserve, and 0 means exhausted; each case pairs
  // its reading with the exact message and reserve state it expects.
  const std::vector<Case> cases = {
      {"reserve", remaining(3),
       "Vantle is protecting the final 5% of provider capacity. Forecast analysis is paused until capacity "
       "recovers.",
       "reserve"},
      {"exhausted", remaining(0),
       "Provider capacity is currently exhausted. Vantle preserved your objective; analyse it after capacity "
       "resets.",
       "exhausted"},
  };
  // The script is set once for both cases; since both requests are refused before any scout turn,
  // the turn is never used.
  script(scout());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    usage({c.reading});
    // A fresh plain folder per case, holding only a notes file, so the .git and project record
    // checks below can only pass if this request created them.
    const std::string plain = tmp.path() + "/plain-" + c.name;
    writeText(plain + "/notes.txt", "hello\n");
    HttpResponse r =
        server().postJson("/api/objective/forecast", Json{{"task", "Fix the notes"}, {"cwd", plain}});
    ASSERT_EQ(r.status, 409) << r.body;
    Json body = r.json();
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"error", "usage", "reserve", "context"}));
    EXPECT_EQ(body["error"], c.error);
    EXPECT_EQ(body["reserve"]["state"], c.state);
    EXPECT_EQ(body["context"]["cwd"], plain);
    EXPECT_TRUE(files::exists(plain + "/.git"));
    EXPECT_TRUE(files::exists(plain + "/.trelvo/project.json"));
  }
  EXPECT_FALSE(files::exists(tmp.path() + "/scenario.json.count"));  // no scout turn ran
}

TEST_F(ForecastRouteTest, OtherRequestsAreAnsweredWhileTheScoutTurnRuns) {
  // The scout turn sleeps ten seconds, which keeps the forecast request open while the other
  // requests are made.
  script(scout(10000));
  // Pointing the scripted CLI at a log file gives a sign that the scout turn has started: the loop
  // below waits for that file, for up to a minute.
  extraEnv = {{"FAKE_CODEX_LOG", tmp.path() + "/codex.log"}};
  std::atomic<bool> done{false};
  int status = 0;
  std::thread forecast([&] {
    status =
        server().postJson("/api/objective/forecast", Json{{"task", "Tidy up"}, {"cwd", project()}}).status;
    done = true;
  });
  const int64_t deadline = timeutil::nowMillis() + 60000;
  while (!files::exists(tmp.path() + "/codex.log") && timeutil::nowMillis() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(files::exists(tmp.path() + "/codex.log"));
  EXPECT_EQ(server().get("/api/models").status, 200);
  EXPECT_EQ(server().get("/api/status").status, 200);
  // The forecast has not answered yet, so the two 200 answers above came while the scout turn was
  // still running.
  EXPECT_FALSE(done);
  forecast.join();
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace vantle::testing
