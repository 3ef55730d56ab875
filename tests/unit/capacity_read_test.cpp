// Usage readings against real children: the scriptable fake Codex app-server and a usage endpoint
// on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "../support/support.h"
#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "capacity/usage.h"

using namespace vantle;
using namespace vantle::capacity;
using vantle::testing::fixture;

namespace {

// The snapshot must never contain this token; the last check of
// WeeklyOnlyIsMergedWithTheWebReading searches for it.
const char* TOKEN = "tok-SECRET-123";
// Used as the read timeout wherever a test expects success, so a slow start is not reported as a
// timeout.
constexpr int64_t GENEROUS_MS = 15000;  // the machine may be busy; python must start in time

// Starts the usage-server fixture with the given arguments and blocks until it reports its port.
// child_ keeps the process handle for the object's lifetime.
class UsageServer {
 public:
  explicit UsageServer(std::vector<std::string> args) {
    process::Options o;
    o.argv = {fixture("usage-server")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    child_ = std::make_unique<process::Child>(o);
    std::string line;
    process::Child::Stream stream;
    // Startup gets twenty seconds. If the stream ends or the deadline passes before a PORT line
    // appears, the test fails and the port stays empty.
    int64_t deadline = timeutil::nowMillis() + 20000;
    while (child_->nextLine(deadline, line, stream) == process::Child::Status::Line) {
      // Only stdout lines are considered; stderr lines are read and skipped.
      if (stream == process::Child::Stream::Out && text::startsWith(line, "PORT ")) {
        // "PORT " is five characters long, so the rest of the line is the port.
        port_ = line.substr(5);
        return;
      }
    }
    ADD_FAILURE() << "usage server did not start";
  }
  // This path is the one the web reader is expected to request, as the request log check in
  // WeeklyOnlyIsMergedWithTheWebReading confirms.
  std::string url() const { return "http://127.0.0.1:" + port_ + "/backend-api/codex/usage"; }

 private:
  std::unique_ptr<process::Child> child_;
  std::string port_;
};

// Gives each test a fresh temporary home directory and fake-server log. The four environment
// variables the tests set are cleared first and restored afterwards, so no test leaks settings
// into the next one or into the calling shell.
class CapacityRead : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"CODEX_HOME", "VANTLE_CODEX_USAGE_URL", "FAKE_APP_SERVER_SCRIPT", "FAKE_APP_SERVER_LOG"}) {
      // Only variables that were set are saved, so variables that were unset stay unset after
      // TearDown.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    codexHome_ = dir_.path() + "/codex-home";
    files::ensureDir(codexHome_);
    setenv("CODEX_HOME", codexHome_);
    // The fake app server writes JSON lines here; the tests below read its pid, argv and each
    // stdin message from them.
    setenv("FAKE_APP_SERVER_LOG", logPath());
  }
  void TearDown() override {
    for (const char* name :
         {"CODEX_HOME", "VANTLE_CODEX_USAGE_URL", "FAKE_APP_SERVER_SCRIPT", "FAKE_APP_SERVER_LOG"})
      ::unsetenv(name);
    // Runs after all four are cleared, so only the values saved in SetUp come back.
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // The final argument 1 overwrites any existing value.
  static void setenv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  std::string logPath() const { return dir_.path() + "/fake.log"; }
  std::string binary() const { return fixture("fake-app-server"); }

  // Points FAKE_APP_SERVER_SCRIPT at a fixed file. Calling it again within a test replaces that
  // file, which AppServerFailures relies on for each case.
  void script(const std::string& json) {
    std::string path = dir_.path() + "/script.json";
    vantle::testing::writeText(path, json);
    setenv("FAKE_APP_SERVER_SCRIPT", path);
  }
  // auth.json goes under CODEX_HOME, the place the web reader uses when no explicit auth path is
  // given.
  void auth(const std::string& json) { vantle::testing::writeText(codexHome_ + "/auth.json", json); }
  // Each body gets its own numbered file, so several servers in one test never overwrite each
  // other's reply.
  std::string webBody(const std::string& json) {
    std::string path = dir_.path() + "/web-" + std::to_string(bodies_++) + ".json";
    vantle::testing::writeText(path, json);
    return path;
  }
  // A missing log yields an empty list rather than a failure, and blank lines are skipped.
  std::vector<Json> logLines() const {
    std::vector<Json> out;
    auto text = files::readFile(logPath());
    if (!text) return out;
    for (const auto& l : text::splitLines(*text))
      if (!l.empty()) out.push_back(json::parse(l));
    return out;
  }
  // Same parsing as logLines, for a usage server's request log passed with --log.
  std::vector<Json> serverRequests(const std::string& path) const {
    std::vector<Json> out;
    auto text = files::readFile(path);
    if (!text) return out;
    for (const auto& l : text::splitLines(*text))
      if (!l.empty()) out.push_back(json::parse(l));
    return out;
  }
  // Every fake app-server started so far has ended.
  void expectChildrenEnded() {
    // Signal 0 sends nothing and only checks the pid. ESRCH is the only result counted as ended,
    // so a child that was never reaped also fails.
    for (const auto& entry : logLines()) {
      if (!entry.contains("pid")) continue;
      pid_t pid = entry["pid"].get<pid_t>();
      EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "app-server " << pid << " still runs";
    }
  }

  files::TempDir dir_;
  std::string codexHome_;
  int bodies_ = 0;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// App-server reply with a 300-minute primary window at 97% used and a weekly secondary window at
// 40%.
const char* FULL_LIMITS = R"({"rateLimits": {"rateLimits": {
  "primary": {"usedPercent": 97, "windowDurationMins": 300, "resetsAt": 1790000000},
  "secondary": {"usedPercent": 40, "windowDurationMins": 10080}, "planType": "plus"}}})";

// Only the weekly window is present, so the 5-hour window has to come from the web reading.
const char* WEEKLY_ONLY = R"({"rateLimits": {"rateLimits": {
  "primary": {"usedPercent": 40, "windowDurationMins": 10080}}, "ordinaryUsageAllowed": true}})";

// Web reply with an 18000-second window at 12% used and a 604800-second window at 99%. The 99 lets
// tests tell whose weekly value was kept.
const char* WEB_BOTH = R"({"plan_type": "plus", "rate_limit": {"allowed": true,
  "primary_window": {"used_percent": 12, "limit_window_seconds": 18000, "reset_at": 1790000000},
  "secondary_window": {"used_percent": 99, "limit_window_seconds": 604800}}})";

}  // namespace

// With both windows from the app server, the 5-hour window limits at 3% remaining (100 - 97). The
// reading is unavailable, and the web server must get no request.
TEST_F(CapacityRead, AppServerConversationWithFiveHourWindowSkipsTheWeb) {
  script(FULL_LIMITS);
  std::string serverLog = dir_.path() + "/server.log";
  UsageServer server({"--log", serverLog, "--body-file", webBody(WEB_BOTH)});
  setenv("VANTLE_CODEX_USAGE_URL", server.url());
  auth(R"({"tokens": {"access_token": "tok"}})");

  auto s = readCodexUsage(binary(), {GENEROUS_MS, ""});
  EXPECT_FALSE(s.error) << *s.error;
  EXPECT_EQ(s.source, "codex-app-server");
  ASSERT_EQ(s.windows.size(), 2u);
  EXPECT_EQ(s.windows[0].label, "5-hour");
  EXPECT_EQ(*s.windows[0].remainingPercent, 3);
  EXPECT_EQ(s.windows[1].label, "Weekly");
  EXPECT_EQ(s.limitingWindow->label, "5-hour");
  EXPECT_FALSE(s.available);
  EXPECT_FALSE(s.partialUsage);
  EXPECT_TRUE(serverRequests(serverLog).empty()) << "no web request when the 5-hour window is known";

  // The conversation: initialize, then the initialized notification and the rate-limit request.
  std::vector<Json> sent;
  // Log entries with a stdin field are the messages the reader wrote; there must be exactly three,
  // in this order.
  for (const auto& entry : logLines())
    if (entry.contains("stdin")) sent.push_back(json::parse(entry["stdin"].get<std::string>()));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{
      "clientInfo":{"name":"vantle","title":"Vantle","version":"0.8.0"},"capabilities":{"experimentalApi":true}}})"));
  EXPECT_EQ(sent[1], json::parse(R"({"jsonrpc":"2.0","method":"initialized","params":{}})"));
  EXPECT_EQ(sent[2],
            json::parse(R"({"jsonrpc":"2.0","id":2,"method":"account/rateLimits/read","params":{}})"));
  // The fake must have been started with the single argument app-server.
  EXPECT_EQ(logLines().front()["argv"], json::parse(R"(["app-server"])"));
  expectChildrenEnded();
}

// The app server gives only the weekly window, so the web reading fills the 5-hour slot at 12% and
// the source names both readers. The app server's 40% wins the weekly slot over the web's 99%.
TEST_F(CapacityRead, WeeklyOnlyIsMergedWithTheWebReading) {
  script(WEEKLY_ONLY);
  std::string serverLog = dir_.path() + "/server.log";
  UsageServer server({"--log", serverLog, "--body-file", webBody(WEB_BOTH)});
  setenv("VANTLE_CODEX_USAGE_URL", server.url());
  // The token is padded with blanks on both sides, yet the Authorization header must carry it
  // trimmed.
  auth(std::string(R"({"tokens": {"access_token": "  )") + TOKEN + R"(  ", "account_id": "acct-9"}})");

  auto s = readCodexUsage(binary(), {GENEROUS_MS, ""});
  EXPECT_EQ(s.source, "codex-app-server+chatgpt-usage");
  ASSERT_EQ(s.windows.size(), 2u);
  EXPECT_EQ(s.windows[0].label, "5-hour");
  EXPECT_EQ(*s.windows[0].usedPercent, 12);
  EXPECT_EQ(*s.windows[1].usedPercent, 40) << "the app server's weekly window wins over the web's";
  EXPECT_EQ(s.available, true);
  EXPECT_EQ(s.planType, "plus");
  EXPECT_FALSE(s.error);

  auto requests = serverRequests(serverLog);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/backend-api/codex/usage");
  EXPECT_EQ(requests[0]["headers"]["Authorization"], std::string("Bearer ") + TOKEN);
  EXPECT_EQ(requests[0]["headers"]["Accept"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["ChatGPT-Account-Id"], "acct-9");
  // The whole snapshot is serialized and searched for the token text.
  EXPECT_FALSE(text::contains(json::dumpCompact(Json(s)), TOKEN)) << "the token never reaches the snapshot";
}

TEST_F(CapacityRead, NotSignedInAndNoAuthFile) {
  // The fake's default is the real CLI's answer when nobody is signed in.
  auto s = readProviderUsage("codex", binary(), {GENEROUS_MS, ""});
  EXPECT_EQ(s.source, "codex-app-server");
  EXPECT_FALSE(s.available);
  // The CLI's own words, then what to do.
  EXPECT_EQ(
      *s.error,
      "codex account authentication required to read rate limits OpenAI Codex CLI is not signed in. Sign "
      "in with `codex login`, then run `vantle-ai doctor`.");
  // Without the fallback the 5-hour window is missing, so the reading is marked partial and lists
  // that window.
  EXPECT_TRUE(s.partialUsage);
  EXPECT_EQ(s.missingWindows, std::vector<std::string>{"5-hour"});
  EXPECT_EQ(*s.fallbackError, "Codex ChatGPT auth unavailable");
  // The key must be absent, not false, when the app server never reported it.
  EXPECT_FALSE(Json(s).contains("ordinaryUsageAllowed"));
  expectChildrenEnded();
}

// Every failure mode must end with an error, no windows and unavailable, within the timeout plus
// five seconds. Timeouts name the limit that was used.
TEST_F(CapacityRead, AppServerFailures) {
  struct Case {
    const char* name;
    std::string script;
    int64_t timeoutMs;
    std::string error;
  } cases[] = {
      {"never answers", R"({"behavior": "hang"})", 400, "Codex usage read timed out after 400ms"},
      {"answers only initialize", R"({"behavior": "hang-after-initialize"})", 1500,
       "Codex usage read timed out after 1500ms"},
      {"closes its streams and lives on", R"({"behavior": "close-and-sleep"})", 1500,
       "Codex usage read timed out after 1500ms"},
      {"exits with a reason", R"({"behavior": "exit", "stderr": "  boom: no config\n", "exitCode": 3})",
       GENEROUS_MS, "boom: no config"},
      {"exits silently", R"({"behavior": "exit-after-initialize", "exitCode": 3})", GENEROUS_MS,
       "codex app-server exited 3"},
      {"error without message", R"({"error": {"code": -1}})", GENEROUS_MS, "Codex usage read failed"},
      {"error with message", R"({"error": {"code": -32600, "message": "nope"}})", GENEROUS_MS, "nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same script file before the next read.
    script(c.script);
    int64_t start = timeutil::nowMillis();
    auto s = readCodexAppServerUsage(binary(), c.timeoutMs);
    EXPECT_LT(timeutil::nowMillis() - start, c.timeoutMs + 5000);
    // A child that exits with stderr output is expected to report that text stripped of blanks and
    // the newline; a silent exit reports its exit code instead.
    EXPECT_EQ(s.error, c.error);
    EXPECT_FALSE(s.available);
    EXPECT_TRUE(s.windows.empty());
    EXPECT_EQ(s.source, "codex-app-server");
    // Checked after every case, so a lingering child is blamed on that case.
    expectChildrenEnded();
  }
}

TEST_F(CapacityRead, TimedOutAppServerAndNoAuthFile) {
  script(R"({"behavior": "hang"})");
  // The app server times out and no auth file exists, so the error comes from one reader and
  // fallbackError from the other.
  auto s = readCodexUsage(binary(), {300, ""});
  EXPECT_EQ(*s.error, "Codex usage read timed out after 300ms");
  EXPECT_TRUE(s.partialUsage);
  EXPECT_EQ(*s.fallbackError, "Codex ChatGPT auth unavailable");
  expectChildrenEnded();
}

TEST_F(CapacityRead, MissingExecutableFallsBackToTheWeb) {
  UsageServer server({"--body-file", webBody(WEB_BOTH)});
  setenv("VANTLE_CODEX_USAGE_URL", server.url());
  auth(R"({"access_token": "tok"})");
  // The binary is missing, yet the web reply supplies both windows, so the reading keeps the error
  // but is not partial.
  auto s = readCodexUsage(dir_.path() + "/no-such-codex", {GENEROUS_MS, ""});
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(text::startsWith(*s.error, "OpenAI Codex CLI is not installed or not on PATH (looked for `" +
                                             dir_.path() + "/no-such-codex`)."))
      << *s.error;
  EXPECT_EQ(s.windows.size(), 2u);
  EXPECT_EQ(s.source, "codex-app-server+chatgpt-usage");
  EXPECT_FALSE(s.partialUsage);
}

TEST_F(CapacityRead, SuccessiveReadingsFollowTheSequence) {
  script(R"({"sequence": [
    {"rateLimits": {"primary": {"usedPercent": 50, "windowDurationMins": 300}}},
    {"rateLimits": {"primary": {"usedPercent": 96, "windowDurationMins": 300}}}]})");
  // Successive reads must step through the sequence and then repeat the last entry: 50% used
  // leaves 50, 96% used leaves 4, and the third read gives 4 again.
  EXPECT_EQ(*readCodexUsage(binary(), {GENEROUS_MS, ""}).windows[0].remainingPercent, 50);
  EXPECT_EQ(*readCodexUsage(binary(), {GENEROUS_MS, ""}).windows[0].remainingPercent, 4);
  EXPECT_EQ(*readCodexUsage(binary(), {GENEROUS_MS, ""}).windows[0].remainingPercent, 4);
}

TEST_F(CapacityRead, WebReadingFailures) {
  // Four servers run for the whole table: one healthy, one answering 500, one sending a body that
  // is not JSON, and one that never replies.
  UsageServer ok({"--body-file", webBody(WEB_BOTH)});
  UsageServer failing({"--status", "500"});
  UsageServer garbage({"--body-file", webBody("not json")});
  UsageServer silent({"--hang"});
  struct Case {
    const char* name;
    std::string auth;  // empty: no auth file
    std::string url;
    int64_t timeoutMs;
    std::string error;
  } cases[] = {
      {"no auth file", "", ok.url(), 5000, "Codex ChatGPT auth unavailable"},
      {"unparsable auth file", "{tokens", ok.url(), 5000, "Codex ChatGPT auth unavailable"},
      {"blank token", R"({"tokens": {"access_token": "   "}, "access_token": ""})", ok.url(), 5000,
       "Codex ChatGPT access token unavailable"},
      {"token with a line break", R"({"access_token": "a\r\nX-Evil: 1"})", ok.url(), 5000,
       "Codex ChatGPT access token unavailable"},
      {"server error", R"({"accessToken": "tok"})", failing.url(), 5000, "Codex usage endpoint returned 500"},
      {"unparsable body", R"({"accessToken": "tok"})", garbage.url(), 5000,
       "Codex usage endpoint returned an unreadable reply"},
      {"never answers", R"({"accessToken": "tok"})", silent.url(), 400,
       "Codex usage request timed out after 400ms"},
      {"plain HTTP to another host", R"({"accessToken": "tok"})",
       "http://example.invalid/backend-api/codex/usage", 5000, "Codex usage endpoint must use HTTPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's auth file is removed first, so an empty auth string truly means no file.
    files::removeAll(codexHome_ + "/auth.json");
    if (!c.auth.empty()) auth(c.auth);
    // The loopback servers are reached over plain HTTP, while the last case requires plain HTTP to
    // another host to be refused.
    setenv("VANTLE_CODEX_USAGE_URL", c.url);
    int64_t start = timeutil::nowMillis();
    try {
      // The web reader reports failure by throwing vantle::Error, while the app-server reader sets
      // error in the snapshot.
      readCodexWebUsage({c.timeoutMs, ""});
      ADD_FAILURE() << "no error";
    } catch (const vantle::Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // A hung server must not hold the read longer than the timeout plus five seconds.
    EXPECT_LT(timeutil::nowMillis() - start, c.timeoutMs + 5000);
  }
}

// Covers token and account lookup: the nested tokens record is searched before top-level keys, an
// empty nested token falls through to the top level, the account id is trimmed, and a tokens value
// that is not a record is ignored.
TEST_F(CapacityRead, WebReadingTokenAndAccountNames) {
  std::string serverLog = dir_.path() + "/server.log";
  UsageServer server({"--log", serverLog, "--body-file", webBody(R"({"rate_limit": {"allowed": false}})")});
  setenv("VANTLE_CODEX_USAGE_URL", server.url());
  struct Case {
    std::string auth;
    std::string token;
    std::optional<std::string> account;
  } cases[] = {
      {R"({"tokens": {"accessToken": "t1", "accountId": "a1"}, "access_token": "other"})", "t1", "a1"},
      {R"({"tokens": {"access_token": ""}, "access_token": "t2", "chatgpt_account_id": " a2 "})", "t2", "a2"},
      {R"({"accessToken": "t3", "tokens": "not a record"})", "t3", std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.auth);
    auth(c.auth);
    auto s = readCodexWebUsage({5000, ""});
    EXPECT_EQ(s.accountId, c.account);
    EXPECT_EQ(s.available, false);
    auto requests = serverRequests(serverLog);
    // One server logs every request, so request i belongs to case i.
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests[i]["headers"]["Authorization"], "Bearer " + c.token);
    // The account header is sent only when an account id was found.
    EXPECT_EQ(requests[i]["headers"].contains("ChatGPT-Account-Id"), c.account.has_value());
  }
  // An explicit auth path wins over CODEX_HOME.
  std::string other = dir_.path() + "/other-auth.json";
  vantle::testing::writeText(other, R"({"access_token": "t4"})");
  // The second field is the auth path; given explicitly, it replaces the file under CODEX_HOME.
  readCodexWebUsage({5000, other});
  EXPECT_EQ(serverRequests(serverLog).back()["headers"]["Authorization"], "Bearer t4");
}
