// Whole jobs through the built `vantle-ai` and the real Codex CLI or Claude Code, which talk to the
// scripted model servers: forecast (scout turn; on Codex live usage through the real app server) ->
// approve -> a
// completed job whose edit step really changes a file and whose verification step's proof marker
// comes from a command the CLI really ran; and a usage limit mid-run -> pause with hand-off ->
// resume on the same thread -> completion. The ledger's per-turn tokens must add up to what the
// server reported.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "real_support.h"
#include "records/ledger.h"

namespace vantle {
namespace {

using testing::real::ScriptedServer;
using testing::real::Tokens;

constexpr int kTestSeconds = 280;  // hard bound of one test (below ctest's 300 s), every CLI run included

struct JobCase {
  std::string provider;  // "codex" or "claude"
  std::string server;
  std::string cheapModel;  // the catalogue's cheap and routine model ...
  std::string sentAs;      // ... as the CLI names it to the server ("*": any name starting so)
  std::string substitute;  // the model a refreshed catalogue puts in its place
};
void PrintTo(const JobCase& c, std::ostream* os) {
  *os << c.provider;
}

class RealJob : public ::testing::TestWithParam<JobCase> {
 protected:
  void SetUp() override {
    cli_ = testing::real::cliPath(GetParam().provider);
    if (cli_.empty()) {
      if (testing::real::skipWhenMissing())
        GTEST_SKIP() << "real " << GetParam().provider << " CLI not installed";
      FAIL() << "real " << GetParam().provider << " CLI not installed in " << testing::real::cliDir()
             << ": run scripts/install-real-clis.sh <build folder> (or set VANTLE_SKIP_REAL_CLIS=1)";
    }
    testing::gitInit(project());
    testing::writeText(project() + "/app.py", "def greet(name):\n    return 'hi ' + name\n");
    testing::writeText(project() + "/check.py",
                       "from app import greet\n"
                       "assert greet('  Ann ') == 'Hello, Ann', greet('  Ann ')\n"
                       "print('TRELVO_CHECK:trim:PASS')\n");
    testing::gitCommitAll(project());
  }

  std::string project() const { return tmp_.path() + "/project"; }

  void startServer(const std::string& scenarioFile) {
    startServerWith(testing::real::scenario(scenarioFile));
  }
  void startServerWith(const std::string& scenarioPath) {
    server_ = std::make_unique<ScriptedServer>(GetParam().server, scenarioPath,
                                               tmp_.path() + "/requests.jsonl", 80, kTestSeconds);
    env_ = GetParam().provider == "codex"
               ? testing::real::codexEnv(tmp_.path() + "/cli", *server_, /*chatgptSignIn=*/true)
               : testing::real::claudeEnv(tmp_.path() + "/cli", *server_);
  }

  process::Result vantle(const std::vector<std::string>& args) {
    process::Options o;
    o.argv.push_back(testing::binary());
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = project();
    o.clearEnv = true;
    const char* path = std::getenv("PATH");
    o.env = env_;
    o.env["PATH"] = path ? path : "/usr/bin:/bin";
    o.env["LANG"] = "C.UTF-8";
    o.env["TRELVO_PROVIDER"] = GetParam().provider;
    o.env[GetParam().provider == "codex" ? "TRELVO_CODEX_BIN" : "TRELVO_CLAUDE_BIN"] = cli_;
    o.env["TRELVO_HOME"] = tmp_.path() + "/trelvo-home";
    o.env["TRELVO_DISABLE_CATALOG_NETWORK"] = "1";
    o.env["VANTLE_CODEX_USAGE_URL"] = server_->base() + "/backend-api/wham/usage";
    for (const auto& [k, v] : extraEnv_) o.env[k] = v;
    o.timeoutMs = 240000;
    return process::run(o);
  }

  std::vector<Json> ledger() const {
    return records::parseLedgerText(files::readFile(records::ledgerPath(project())).value_or(""));
  }
  Json state(const std::string& runId) const {
    return json::parse(*files::readFile(project() + "/.trelvo/runs/" + runId + ".json"));
  }

  static std::string runIdOf(const std::string& out) {
    const std::string key = "Forecast ID: ";
    auto at = out.find(key);
    if (at == std::string::npos) return "";
    auto end = out.find('\n', at);
    return out.substr(at + key.size(), end - at - key.size());
  }

  // The sum of the tokens the server handed out, and of those the ledger's turn entries hold.
  Tokens served() const {
    Tokens sum;
    for (auto& r : server_->modelRequests()) {
      auto t = testing::real::replyTokens(r);
      sum = {sum.input + t.input, sum.cached + t.cached, sum.output + t.output};
    }
    return sum;
  }
  Tokens ledgerTokens() const {
    Tokens sum;
    for (auto& e : ledger()) {
      if (e.value("kind", "") != "run" || !e.contains("usage") || !e["usage"].is_object()) continue;
      sum = {sum.input + e["usage"].value("input_tokens", int64_t{0}),
             sum.cached + e["usage"].value("cached_input_tokens", int64_t{0}),
             sum.output + e["usage"].value("output_tokens", int64_t{0})};
    }
    return sum;
  }

  // The thread ids the ledger's turn entries name (all of them, in order).
  std::vector<std::string> threads() const {
    std::vector<std::string> out;
    for (auto& e : ledger())
      if (e.value("kind", "") == "run" && e.contains("threadId") && e["threadId"].is_string())
        out.push_back(e["threadId"]);
    return out;
  }

  void expectCompletedWithProof(const std::string& runId, const std::string& out) {
    EXPECT_EQ(files::readFile(project() + "/app.py").value_or(""),
              "def greet(name):\n    return \"Hello, \" + name.strip()\n");
    Json s = state(runId);
    EXPECT_EQ(s["status"], "complete") << json::dumpPretty(s);
    EXPECT_EQ(s["completedProductStages"], Json::array({"Implement"}));
    // The marker reached the model as the output of the command the CLI really ran ...
    bool markerRan = false;
    auto requests = server_->modelRequests();
    for (size_t i = 0; i + 1 < requests.size(); ++i)
      if (requests[i]["reply"].value("exec", "") == "python3 check.py")
        markerRan = requests[i + 1]["body"].dump().find("TRELVO_CHECK:trim:PASS") != std::string::npos;
    EXPECT_TRUE(markerRan);
    // ... and the assessment bound the reported check to that execution.
    bool accepted = false;
    for (auto& e : ledger()) {
      if (e.value("kind", "") != "quality_assessment") continue;
      accepted = e.value("accepted", false);
      const Json& evidence = e["evidence"];
      EXPECT_EQ(evidence.value("matchedAdversarialChecks", 0), 1) << e.dump();
      EXPECT_EQ(evidence.value("adversarialCommandTextMatches", 0), 1) << e.dump();
      EXPECT_EQ(evidence.value("missingEvidenceMarkers", Json::array()), Json::array()) << e.dump();
    }
    EXPECT_TRUE(accepted) << out;
    EXPECT_NE(out.find("adversarial 1/1 proof matched"), std::string::npos) << out;
    // One thread from the scout on; each turn's entry holds its own tokens only.
    auto ids = threads();
    ASSERT_FALSE(ids.empty());
    for (auto& id : ids) EXPECT_EQ(id, ids.front());
    EXPECT_EQ(s["threadId"], ids.front());
    EXPECT_EQ(ledgerTokens(), served());
  }

  files::TempDir tmp_{"vantle-real-job-"};
  std::string cli_;
  std::unique_ptr<ScriptedServer> server_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> extraEnv_;
};

TEST_P(RealJob, ForecastApproveComplete) {
  testing::real::Watchdog watchdog(kTestSeconds);
  startServer("job-complete.json");
  auto forecast = vantle({"forecast", "--cwd", project(), "Make greet trim the names it is given"});
  ASSERT_FALSE(watchdog.fired());
  ASSERT_EQ(forecast.exitCode, 0) << forecast.out << forecast.err;
  if (GetParam().provider == "codex") {
    EXPECT_NE(forecast.out.find("Codex capacity · plus"), std::string::npos) << forecast.out;
  }
  const std::string runId = runIdOf(forecast.out);
  ASSERT_FALSE(runId.empty()) << forecast.out;
  EXPECT_EQ(state(runId)["status"], "awaiting_approval");

  auto approve = vantle({"approve", "--cwd", project(), "--run-id", runId});
  ASSERT_FALSE(watchdog.fired());
  ASSERT_EQ(approve.exitCode, 0) << approve.out << approve.err;
  EXPECT_EQ(approve.out.find("__VANTLE_PAUSED__"), std::string::npos) << approve.out;
  expectCompletedWithProof(runId, approve.out);
  if (GetParam().provider == "claude") {
    // Claude Code reports each turn's cost, the forecast's scout included, so the run's total is known.
    Json complete;
    for (auto& e : ledger())
      if (e.value("kind", "") == "run_complete") complete = e;
    ASSERT_TRUE(complete["providerCostUsd"].is_number()) << complete.dump();
    EXPECT_GT(complete["providerCostUsd"].get<double>(), 0);
    EXPECT_NE(approve.out.find("Provider-reported cost: $"), std::string::npos) << approve.out;
  }
}

TEST_P(RealJob, UsageLimitPausesWithHandoffThenResumeCompletes) {
  testing::real::Watchdog watchdog(kTestSeconds);
  startServer("job-usage-limit.json");
  auto forecast = vantle({"forecast", "--cwd", project(), "Make greet trim the names it is given"});
  ASSERT_FALSE(watchdog.fired());
  ASSERT_EQ(forecast.exitCode, 0) << forecast.out << forecast.err;
  const std::string runId = runIdOf(forecast.out);
  ASSERT_FALSE(runId.empty()) << forecast.out;

  auto approve = vantle({"approve", "--cwd", project(), "--run-id", runId});
  ASSERT_FALSE(watchdog.fired());
  ASSERT_EQ(approve.exitCode, 0) << approve.out << approve.err;
  EXPECT_NE(approve.out.find("__VANTLE_PAUSED__"), std::string::npos) << approve.out;
  EXPECT_EQ(state(runId)["status"], "paused");
  auto handoffAt = approve.out.find("Handoff: ");
  ASSERT_NE(handoffAt, std::string::npos) << approve.out;
  const std::string handoff =
      text::trim(approve.out.substr(handoffAt + 9, approve.out.find('\n', handoffAt) - handoffAt - 9));
  EXPECT_TRUE(files::exists(handoff)) << handoff;
  const std::string pausedThread = state(runId).value("threadId", "");
  EXPECT_FALSE(pausedThread.empty());

  auto resume = vantle({"resume", "--cwd", project(), "--run-id", runId});
  ASSERT_FALSE(watchdog.fired());
  ASSERT_EQ(resume.exitCode, 0) << resume.out << resume.err;
  EXPECT_EQ(resume.out.find("__VANTLE_PAUSED__"), std::string::npos) << resume.out;
  EXPECT_EQ(state(runId)["threadId"], pausedThread);
  expectCompletedWithProof(runId, resume.out);
}

// The provider says the catalogue's cheap model does not exist: the engine downloads the catalogue
// afresh, retries the scout on the model that now holds the tier, and the job completes on it.
// (A plain `run`: the forecast's scout does not substitute models, the execution's does.)
TEST_P(RealJob, UnavailableModelIsReplacedFromARefreshedCatalogue) {
  testing::real::Watchdog watchdog(kTestSeconds);
  const JobCase& c = GetParam();
  Json scenario = json::parse(*files::readFile(testing::real::scenario("job-complete.json")));
  scenario["models"][c.sentAs] = {
      {"error", 404},
      {"code", "model_not_found"},
      {"type", "invalid_request_error"},
      {"message", "The model `" + c.cheapModel + "` does not exist or you do not have access to it."}};
  Json catalog = json::parse(*files::readFile(vantle::testing::sourceDir() + "/catalog/models.json"));
  Json& entry = catalog["providers"][c.provider];
  entry["models"][c.substitute] = entry["models"][c.cheapModel];
  entry["tiers"]["cheap"] = c.substitute;
  entry["tiers"]["routine"] = c.substitute;
  scenario["catalog"] = catalog;
  const std::string scenarioPath = tmp_.path() + "/scenario.json";
  testing::writeText(scenarioPath, json::dumpFile(scenario));
  startServerWith(scenarioPath);

  // The catalogue was checked a moment ago: only the engine's forced refresh downloads it.
  testing::writeText(
      tmp_.path() + "/trelvo-home/catalog-meta.json",
      json::dumpFile(Json{{"checkedAt", timeutil::nowIso()}, {"url", "none"}, {"updated", false}}));
  extraEnv_ = {{"TRELVO_DISABLE_CATALOG_NETWORK", "0"},
               {"TRELVO_CATALOG_URL", server_->base() + "/catalog.json"}};

  auto run = vantle({"run", "--cwd", project(), "Make greet trim the names it is given"});
  ASSERT_FALSE(watchdog.fired());
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  // The first model request named the unavailable model; every later turn the substitute.
  auto requests = server_->requests();
  std::vector<std::string> models;
  for (auto& r : requests)
    if (r.contains("reply") && r["reply"].is_object()) models.push_back(r["body"].value("model", ""));
  const std::string sentPrefix = c.sentAs.substr(0, c.sentAs.find('*'));
  size_t failed = 0;  // Claude Code may ask twice before it gives up on a model
  while (failed < models.size() && text::startsWith(models[failed], sentPrefix)) ++failed;
  EXPECT_GE(failed, 1u) << text::join(models, " ");
  ASSERT_LT(failed, models.size()) << text::join(models, " ");
  for (size_t i = failed; i < models.size(); ++i)
    EXPECT_EQ(models[i], c.substitute) << text::join(models, " ");
  bool catalogFetched = false;
  for (auto& r : requests) catalogFetched |= r.value("path", "") == "/catalog.json";
  EXPECT_TRUE(catalogFetched);

  std::vector<std::string> runModels;
  for (auto& e : ledger())
    if (e.value("kind", "") == "run") runModels.push_back(e.value("model", ""));
  ASSERT_GE(runModels.size(), 3u);
  EXPECT_EQ(runModels[0], c.cheapModel);  // the scout's failed attempt
  EXPECT_EQ(runModels[1], c.substitute);  // retried silently on the substitute
  EXPECT_TRUE(files::exists(tmp_.path() + "/trelvo-home/catalog.json"));  // the refreshed cache
  // A plain run has no verification step: the edit is the job.
  EXPECT_EQ(files::readFile(project() + "/app.py").value_or(""),
            "def greet(name):\n    return \"Hello, \" + name.strip()\n");
  EXPECT_EQ(state(ledger().front().value("runId", ""))["status"], "complete");
  // The failed attempt started a thread of its own; the scout's retry and the step share one.
  auto ids = threads();
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(ids[1], ids[2]);
  EXPECT_EQ(ledgerTokens(), served());
}

INSTANTIATE_TEST_SUITE_P(Real, RealJob,
                         ::testing::Values(JobCase{"codex", "openai-responses-server", "gpt-6-luna",
                                                   "gpt-6-luna", "gpt-6.5-luna"},
                                           JobCase{"claude", "anthropic-messages-server", "sonnet",
                                                   "claude-sonnet*", "sonnet-next"}),
                         [](const ::testing::TestParamInfo<JobCase>& info) { return info.param.provider; });

}  // namespace
}  // namespace vantle
