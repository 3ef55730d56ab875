// The provider adapters and the usage reading against the real Codex CLI and Claude Code, each
// talking to a scripted model server on 127.0.0.1: a turn that runs a command and edits a file, a
// resumed turn on the same thread, per-turn token counts, the failure kinds the servers provoke,
// and the live usage read through the real `codex app-server`.
#include <gtest/gtest.h>

#include <set>

#include "agent/provider.h"
#include "base/files.h"
#include "capacity/usage.h"
#include "config/config.h"
#include "real_support.h"

namespace vantle {
namespace {

using testing::real::ScriptedServer;
using testing::real::Tokens;

// Each Watchdog below is armed with this bound; when it passes, every descendant process is
// killed, so runProvider returns and the following ASSERT_FALSE(watchdog.fired()) ends the test
// instead of letting later checks judge a killed run.
constexpr int kTestSeconds = 200;  // hard bound of one test (below ctest's 300 s), CLIs included

// One parameter row: which CLI to drive, which script under tests/real/servers plays the model,
// and the model name the edit and resume test sends.
struct ProviderCase {
  std::string provider;  // "codex" or "claude"
  std::string server;
  std::string model;
};

// Lets gtest print a parameter as its provider name rather than as raw bytes in failure output.
void PrintTo(const ProviderCase& c, std::ostream* os) {
  *os << c.provider;
}

// Gives the instantiations the suffixes codex and claude, so the provider strings must stay
// distinct and valid as gtest name parts.
std::string caseName(const ::testing::TestParamInfo<ProviderCase>& info) {
  return info.param.provider;
}

class RealProviderTest : public ::testing::TestWithParam<ProviderCase> {
 protected:
  // A missing CLI skips only when VANTLE_SKIP_REAL_CLIS=1 and fails otherwise; both GTEST_SKIP and
  // FAIL return from SetUp, so no repository is made. Otherwise the agent works in a fresh git
  // repository with one committed README.
  void SetUp() override {
    const auto& c = GetParam();
    cli_ = testing::real::cliPath(c.provider);
    if (cli_.empty()) {
      if (testing::real::skipWhenMissing()) GTEST_SKIP() << "real " << c.provider << " CLI not installed";
      FAIL() << "real " << c.provider << " CLI not installed in " << testing::real::cliDir()
             << ": run scripts/install-real-clis.sh <build folder> (or set VANTLE_SKIP_REAL_CLIS=1)";
    }
    repo_ = tmp_.path() + "/repo";
    testing::gitInit(repo_);
    testing::writeText(repo_ + "/README.md", "# sample\n");
    testing::gitCommitAll(repo_);
  }

  // Must run before runProvider: it starts the server, builds the CLI's private environment under
  // tmp_/cli and sets it in this process so the CLI started from here inherits it. The returned
  // server has to stay alive for every turn that uses it.
  std::unique_ptr<ScriptedServer> start(const std::string& scenarioFile) {
    auto server = std::make_unique<ScriptedServer>(GetParam().server, testing::real::scenario(scenarioFile),
                                                   tmp_.path() + "/requests.jsonl");
    auto env = GetParam().provider == "codex" ? testing::real::codexEnv(tmp_.path() + "/cli", *server)
                                              : testing::real::claudeEnv(tmp_.path() + "/cli", *server);
    testing::real::applyEnv(env);
    return server;
  }

  // Fills both the generic providerBinary and the provider's own binary field with the same
  // installed CLI path.
  config::Config config() const {
    config::Config c;
    c.provider = GetParam().provider;
    c.providerBinary = cli_;
    (c.provider == "codex" ? c.codexBinary : c.claudeBinary) = cli_;
    return c;
  }

  // Effort and sandbox are fixed; the model is per call so the failure test can pick the model
  // names its scenario scripts.
  agent::ProviderRequest request(const std::string& prompt, const std::string& model) const {
    agent::ProviderRequest r;
    r.cwd = repo_;
    r.prompt = prompt;
    r.model = model;
    r.effort = "medium";
    r.sandbox = "workspace-write";
    return r;
  }

  // Each test gets its own folder holding the repository, the CLI home folders and the server's
  // request log.
  files::TempDir tmp_{"vantle-real-"};
  std::string cli_;
  std::string repo_;
};

// Orders the counts as input, cached, output so they compare directly with replyTokens.
Tokens tokensOf(const agent::TokenUsage& u) {
  return {u.input_tokens, u.cached_input_tokens, u.output_tokens};
}

TEST_P(RealProviderTest, EditTurnThenResumedTurnOnTheSameThreadCountEachTurnOnce) {
  testing::real::Watchdog watchdog(kTestSeconds);
  auto server = start("turns.json");
  const auto cfg = config();

  auto first = agent::runProvider(cfg, request("Write notes.txt and check it.", GetParam().model));
  ASSERT_FALSE(watchdog.fired());
  ASSERT_EQ(first.exitCode, 0) << first.stderrText << first.stdoutText;
  // The message operand is evaluated only when the expectation fails, which is exactly when
  // failureMessage holds a value, so the dereference is safe there.
  EXPECT_FALSE(first.failureMessage) << *first.failureMessage;
  ASSERT_TRUE(first.threadId);
  EXPECT_EQ(files::readFile(repo_ + "/notes.txt").value_or(""), "edited by the agent\n");
  ASSERT_EQ(first.commandExecutions.size(), 1u) << first.stdoutText;
  EXPECT_NE(first.commandExecutions[0].command.find("notes.txt"), std::string::npos);
  EXPECT_EQ(first.commandExecutions[0].evidenceMarkers, std::vector<std::string>{"TRELVO_CHECK:notes:PASS"});
  EXPECT_NE(first.finalMessage.find("First turn done."), std::string::npos);

  // The first turn draws two scripted replies, and the turn's usage must equal their sum: replies
  // with input 10 and 20 must yield input 30.
  auto requests = server->modelRequests();
  ASSERT_EQ(requests.size(), 2u);
  Tokens firstServed;
  for (auto& r : requests) {
    auto t = testing::real::replyTokens(r);
    firstServed = {firstServed.input + t.input, firstServed.cached + t.cached, firstServed.output + t.output};
  }
  ASSERT_TRUE(first.usage);
  EXPECT_EQ(tokensOf(*first.usage), firstServed);

  // Resuming takes the first turn's thread id together with its running usage and cost totals.
  auto next = request("Now say you are done.", GetParam().model);
  next.threadId = first.threadId;
  next.threadUsageBefore = first.threadUsageTotal;
  next.threadCostBefore = first.threadCostTotal;
  auto second = agent::runProvider(cfg, next);
  ASSERT_FALSE(watchdog.fired());
  ASSERT_EQ(second.exitCode, 0) << second.stderrText << second.stdoutText;
  EXPECT_EQ(second.threadId, first.threadId);
  EXPECT_NE(second.finalMessage.find("Second turn done."), std::string::npos);

  requests = server->modelRequests();
  // The resumed turn adds exactly one model request, the third in the log.
  ASSERT_EQ(requests.size(), 3u);
  // The resumed request carries the earlier conversation: the thread really continued.
  EXPECT_NE(requests[2]["body"].dump().find("First turn done."), std::string::npos);
  ASSERT_TRUE(second.usage);
  // The second turn's usage equals only that third reply, so counts are per turn and not
  // cumulative over the thread.
  EXPECT_EQ(tokensOf(*second.usage), testing::real::replyTokens(requests[2]));
  // Costs are checked only for claude; the thread total after turn two must equal the two turn
  // costs added, within 1e-9.
  if (GetParam().provider == "claude") {
    ASSERT_TRUE(first.costUsd && second.costUsd && second.threadCostTotal);
    EXPECT_GT(*second.costUsd, 0);
    EXPECT_NEAR(*first.costUsd + *second.costUsd, *second.threadCostTotal, 1e-9);
  }
}

TEST_P(RealProviderTest, ServerFailuresBecomeFailedTurnsOfTheRightKind) {
  testing::real::Watchdog watchdog(kTestSeconds);
  auto server = start("failures.json");
  const auto cfg = config();
  struct Case {
    std::string model;
    std::optional<std::string> kind;
  };
  // Each model name makes the failures scenario provoke one error; the cut reply is expected to
  // map to OTHER.
  const std::vector<Case> cases = {
      {"gone-model", std::string(agent::failure_kind::MODEL_UNAVAILABLE)},
      {"limited-model", std::string(agent::failure_kind::USAGE_LIMIT)},
      {"denied-model", std::string(agent::failure_kind::AUTH)},
      {"cut-model", std::string(agent::failure_kind::OTHER)},
  };
  // All four cases share one server, one log and one watchdog, so a hang in any case ends the
  // rest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto r = agent::runProvider(cfg, request("Do anything.", c.model));
    ASSERT_FALSE(watchdog.fired());
    EXPECT_NE(r.exitCode, 0) << r.stdoutText;
    EXPECT_TRUE(r.failureMessage) << r.stdoutText << r.stderrText;
    EXPECT_EQ(r.failureKind, c.kind) << r.failureMessage.value_or("") << "\n" << r.stderrText;
    // Only the usage limit and the auth failure count as blockers for the whole provider.
    EXPECT_EQ(agent::isGlobalProviderBlocker(r.failureKind),
              c.model == "limited-model" || c.model == "denied-model");
  }
  // Every model name reached the server as given.
  std::set<std::string> sent;
  // A case whose request never reached the model server leaves its name out of this set and fails
  // below.
  for (auto& r : server->modelRequests()) sent.insert(r["body"].value("model", ""));
  for (const auto& c : cases) EXPECT_TRUE(sent.count(c.model)) << c.model;
}

INSTANTIATE_TEST_SUITE_P(Real, RealProviderTest,
                         ::testing::Values(ProviderCase{"codex", "openai-responses-server",
                                                        "scripted-model-1"},
                                           ProviderCase{"claude", "anthropic-messages-server", "sonnet"}),
                         caseName);

// The usage reading through the real `codex app-server`, which asks the scripted server's
// ChatGPT usage endpoint with the (fake) signed-in account.
TEST(RealCodexUsage, ReadsWindowsThroughTheAppServer) {
  // Declares the const string codex holding the CLI path used by readProviderUsage below.
  REQUIRE_REAL_CLI(codex, "codex");
  struct Case {
    std::string scenario;
    std::string plan;
    double primaryRemaining;
    double secondaryRemaining;
    std::optional<bool> available;
  };
  // The healthy scenario leaves availability unset; the exhausted one, with 0 percent of the
  // 5-hour window left, must report false.
  const std::vector<Case> cases = {{"usage-ok.json", "plus", 58, 90, std::nullopt},
                                   {"usage-exhausted.json", "pro", 0, 45, false}};
  // One watchdog bounds both cases together.
  testing::real::Watchdog watchdog(kTestSeconds);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // Each case has its own folder, server and log, so requests from one scenario never count for
    // the other.
    files::TempDir tmp("vantle-real-usage-");
    ScriptedServer server("openai-responses-server", testing::real::scenario(c.scenario),
                          tmp.path() + "/requests.jsonl");
    // The sign-in variant also writes a fake auth.json and points chatgpt_base_url at the server.
    auto env = testing::real::codexEnv(tmp.path(), server, /*chatgptSignIn=*/true);
    // The web fallback (asked only when the app server gives no 5-hour window) stays local too.
    env["VANTLE_CODEX_USAGE_URL"] = server.base() + "/backend-api/wham/usage";
    testing::real::applyEnv(env);
    capacity::UsageReadOptions options;
    options.timeoutMs = 60000;  // a loaded machine starts the app server slowly
    auto snapshot = capacity::readProviderUsage("codex", codex, options);
    ASSERT_FALSE(watchdog.fired());
    ASSERT_FALSE(snapshot.error) << *snapshot.error;
    EXPECT_EQ(snapshot.source, "codex-app-server");
    EXPECT_EQ(snapshot.planType, c.plan);
    EXPECT_EQ(snapshot.available, c.available);
    // Expected order is the 5-hour window first, then Weekly; the limiting window is the 5-hour
    // one in both cases.
    ASSERT_EQ(snapshot.windows.size(), 2u);
    EXPECT_EQ(snapshot.windows[0].label, "5-hour");
    EXPECT_EQ(snapshot.windows[0].remainingPercent, c.primaryRemaining);
    EXPECT_EQ(snapshot.windows[1].label, "Weekly");
    EXPECT_EQ(snapshot.windows[1].remainingPercent, c.secondaryRemaining);
    ASSERT_TRUE(snapshot.limitingWindow);
    EXPECT_EQ(snapshot.limitingWindow->label, "5-hour");
    // Requests logged under /backend-api/wham/usage show that the reading was served by the
    // scripted server.
    bool asked = false;
    for (auto& r : server.requests())
      asked = asked || r.value("path", "").starts_with("/backend-api/wham/usage");
    EXPECT_TRUE(asked);
  }
}

}  // namespace
}  // namespace vantle
