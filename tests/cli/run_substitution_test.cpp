// `vantle-ai run` end to end: a model the provider reports as unavailable is replaced from a
// catalogue downloaded afresh from a server on 127.0.0.1, for a step and for the scout, without
// counting as an escalation; when the refreshed catalogue keeps the same model the scout fails.
#include <chrono>
#include <thread>

#include "../support/cli_fixture.h"
#include "base/time.h"

namespace vantle::testing {
namespace {

// A fixture that serves model catalogues from a local Python HTTP server, so the engine can
// refresh its catalogue when Codex rejects a model. SetUp writes two files, catalog.json with the
// cheap and routine tiers moved to a new luna model and same.json unchanged, then starts the
// server and reads its port. Each test picks a file with serve before calling run, and TearDown
// releases the server.
class RunSubstitution : public CliFixture {
 protected:
  void SetUp() override {
    CliFixture::SetUp();
    // The remote catalogue: the shipped one with the luna tiers moved to a newer model.
    Json catalog = json::parse(*files::readFile(vantle::testing::sourceDir() + "/catalog/models.json"));
    auto& codex = catalog["providers"]["codex"];
    // The new model copies the old model's entry, so every setting of the old model carries over
    // under the new name.
    codex["models"]["gpt-6.5-luna"] = codex["models"]["gpt-6-luna"];
    codex["tiers"]["cheap"] = "gpt-6.5-luna";
    codex["tiers"]["routine"] = "gpt-6.5-luna";
    files::ensureDir(served.path());
    writeText(served.path() + "/catalog.json", json::dumpFile(catalog));
    // same.json is the shipped catalogue byte for byte, so a refresh from it offers no replacement
    // model.
    writeText(served.path() + "/same.json",
              *files::readFile(vantle::testing::sourceDir() + "/catalog/models.json"));

    process::Options o;
    // Port 0 lets the system choose a free port, and -u keeps the server's output unbuffered so
    // its startup line arrives while it is being read.
    o.argv = {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", served.path()};
    server = std::make_unique<process::Child>(o);
    std::string line;
    process::Child::Stream stream;
    // Reads output lines for up to ten seconds until one contains ' port ', then parses the number
    // that follows; lines without it are skipped.
    while (server->nextLine(timeutil::nowMillis() + 10000, line, stream) == process::Child::Status::Line) {
      auto at = line.find(" port ");
      if (at == std::string::npos) continue;
      port = std::stoi(line.substr(at + 6));
      break;
    }
    ASSERT_GT(port, 0) << "catalogue server did not start";

    // The catalogue was checked a moment ago, so only the engine's forced refresh downloads.
    files::ensureDir(home() + "/.trelvo");
    writeText(home() + "/.trelvo/catalog-meta.json",
              json::dumpFile(Json{{"checkedAt", timeutil::nowIso()}, {"url", "none"}, {"updated", false}}));
    // Network catalogue access is switched on for these tests.
    extraEnv["TRELVO_DISABLE_CATALOG_NETWORK"] = "0";
  }
  void TearDown() override { server.reset(); }

  void serve(const std::string& file) {
    // The catalogue URL points at the local server and the chosen file, and it must be set before
    // run.
    extraEnv["TRELVO_CATALOG_URL"] = "http://127.0.0.1:" + std::to_string(port) + "/" + file;
  }
  static Json unavailable() {
    // The provider's answer for an unavailable model: exit 1 with this stderr.
    return {{"exitCode", 1}, {"stderr", "The model does not exist or you do not have access to it."}};
  }

  files::TempDir served{"vantle-run-catalog-"};
  std::unique_ptr<process::Child> server;
  int port = 0;
};

TEST_F(RunSubstitution, AStepIsRepeatedOnTheSubstituteWithoutEscalating) {
  serve("catalog.json");
  script(Json::array({ScriptedTurns::scoutTurn("t", Json::array({stage("Implement", "edit")})), unavailable(),
                      stageTurn("t", reply("completed", "Implemented"))}));
  auto r = run("Improve the greeting");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(hasLine(r.out, "Model update → gpt-6-luna → gpt-6.5-luna"));

  auto calls = codexCalls();
  ASSERT_EQ(calls.size(), 3u);
  // The step is tried on the old model, then repeated on the substitute at the same low effort.
  EXPECT_EQ(arg(calls[1], "--model"), "gpt-6-luna");
  EXPECT_EQ(arg(calls[2], "--model"), "gpt-6.5-luna");
  EXPECT_EQ(effortArg(calls[2]), "low");

  auto entries = ledger();
  EXPECT_EQ(kinds(entries),
            (std::vector<std::string>{"run_start", "route", "run", "run", "model_substitution", "run",
                                      "stage_complete", "run_complete"}));
  auto substitution = ofKind(entries, "model_substitution").at(0);
  EXPECT_EQ(keysOf(substitution), (std::vector<std::string>{"at", "runId", "kind", "stage", "tier",
                                                            "fromModel", "model", "effort", "message"}));
  EXPECT_EQ(substitution["stage"], "Implement");
  EXPECT_EQ(substitution["tier"], "cheap");
  EXPECT_EQ(substitution["message"],
            "Unavailable model gpt-6-luna replaced by gpt-6.5-luna from refreshed catalogue");
  auto runs = ofKind(entries, "run");
  // The failed call and its repeat both count as attempt 1.
  EXPECT_EQ(runs[1]["message"], "Attempt 1, exit 1");
  EXPECT_EQ(runs[2]["message"], "Attempt 1, exit 0");  // a substitution is not an escalation
  EXPECT_EQ(runs[2]["model"], "gpt-6.5-luna");
  EXPECT_TRUE(files::exists(home() + "/.trelvo/catalog.json"));  // the refreshed cache
}

TEST_F(RunSubstitution, TheScoutIsRetriedOnTheSubstituteSilently) {
  serve("catalog.json");
  // The first call is the scout itself failing on the old model.
  script(Json::array({unavailable(), ScriptedTurns::scoutTurn("t", Json::array({stage("Implement", "edit")})),
                      stageTurn("t", reply("completed", "Implemented"))}));
  auto r = run("Improve the greeting");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto calls = codexCalls();
  EXPECT_EQ(arg(calls.at(0), "--model"), "gpt-6-luna");
  EXPECT_EQ(arg(calls.at(1), "--model"), "gpt-6.5-luna");
  auto entries = ledger();
  // Unlike a step, a scout substitution writes no model_substitution entry: only the two scout
  // runs appear.
  EXPECT_EQ(kinds(entries), (std::vector<std::string>{"run_start", "route", "run", "run", "run",
                                                      "stage_complete", "run_complete"}));
  auto runs = ofKind(entries, "run");
  EXPECT_EQ(runs[0]["message"], "Scout attempt 1, exit 1");
  EXPECT_EQ(runs[1]["message"], "Scout attempt 1, exit 0");
  EXPECT_EQ(runs[1]["model"], "gpt-6.5-luna");
  EXPECT_EQ(runs[2]["model"], "gpt-6.5-luna");  // later steps route with the fresh catalogue
  EXPECT_EQ(state(runIdOfLedger())["scoutRoute"]["model"], "gpt-6.5-luna");
}

TEST_F(RunSubstitution, AScoutWhoseModelStaysTheSameFails) {
  serve("same.json");
  script(Json::array({unavailable()}));
  auto r = run("Improve the greeting");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(
      r.err.find("Vantle error: Codex model unavailable during scout: The model does not exist or you do not "
                 "have access to it."),
      std::string::npos)
      << r.err;
  // Only one call: with no other model in the refreshed catalogue, the scout is not retried.
  EXPECT_EQ(codexCalls().size(), 1u);
}

}  // namespace
}  // namespace vantle::testing
