// `doctor`, `doctor --probe-models`, `setup` and `usage` through the built binary, with fake CLIs on
// PATH (the scriptable fake Codex from tests/fixtures and a tiny fake Claude Code).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../support/support.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"

using namespace vantle;
using vantle::testing::fixture;
using vantle::testing::runCli;
using vantle::testing::writeText;

namespace {

// Runs the built CLI's `doctor`, `setup` and `usage` commands inside a temporary home whose `bin`
// directory holds fake Codex and Claude executables, then checks exit codes, printed reports, the
// settings file and the calls the fake Codex logged. `SetUp` creates the directories and the
// environment map, `installCodex` and `installClaude` put fakes on PATH, `run` starts the binary
// with `env_` as it stands at that call, and `execCalls` reads back the fake's log. Tests that
// change `env_` between two runs affect only the later run. `stable` turns machine-dependent lines
// into their bare prefix so a whole report can be compared exactly.
class DoctorCli : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() + "/home";
    bin_ = dir_.path() + "/bin";
    work_ = dir_.path() + "/work";
    files::ensureDir(home_);
    files::ensureDir(bin_);
    files::ensureDir(work_);
    // `bin_` comes first on PATH so the fakes win over system binaries. The selector variables are
    // set to empty values so they carry no value from the calling shell, and catalogue networking
    // is off so the bundled catalogue is used unless a test clears the flag.
    env_ = {{"HOME", home_},
            {"TRELVO_HOME", home_ + "/.trelvo"},
            {"PATH", bin_ + ":/usr/bin:/bin"},
            {"CODEX_HOME", home_ + "/.codex"},
            {"TRELVO_DISABLE_CATALOG_NETWORK", "1"},
            {"TRELVO_CODEX_BIN", ""},
            {"TRELVO_CLAUDE_BIN", ""},
            {"TRELVO_PROVIDER", ""},
            {"TRELVO_MODE", ""},
            {"TRELVO_CATALOG_URL", ""},
            {"TRELVO_EFFORTS_LUNA", ""},
            {"VANTLE_CODEX_USAGE_URL", ""},
            {"FAKE_APP_SERVER_LOG", logPath()}};
  }

  // The fake app server is told through FAKE_APP_SERVER_LOG to write one JSON line per invocation
  // here, which `execCalls` parses.
  std::string logPath() const { return dir_.path() + "/fake.log"; }
  std::string settingsPath() const { return home_ + "/.trelvo/settings.json"; }

  void installCodex(const std::string& script) {
    // Links the shared fixture as `codex` in `bin_`. A second call in one test fails because the
    // link already exists, and the ASSERT then ends only this helper.
    ASSERT_EQ(::symlink(fixture("fake-app-server").c_str(), (bin_ + "/codex").c_str()), 0);
    writeText(dir_.path() + "/codex.json", script);
    // The fake reads its canned replies from this JSON file, so each test's `script` decides
    // version, login and exec outcomes.
    env_["FAKE_APP_SERVER_SCRIPT"] = dir_.path() + "/codex.json";
  }
  void installClaude() {
    writeText(bin_ + "/claude",
              "#!/bin/sh\n[ \"$1\" = --version ] && echo '2.1.0 (Claude Code)' && exit 0\nexit 2\n");
    ::chmod((bin_ + "/claude").c_str(), 0755);
  }
  process::Result run(const std::vector<std::string>& args) { return runCli(args, work_, env_, 120000); }

  // Returns the argv of every logged call whose first argument is `exec`, which are the model
  // probes; version and login calls are left out. A missing log gives an empty list, as when no
  // probe ran.
  std::vector<Json> execCalls() const {
    std::vector<Json> out;
    auto text = files::readFile(logPath());
    if (!text) return out;
    for (const auto& line : text::splitLines(*text)) {
      if (line.empty()) continue;
      // Each non-empty log line is parsed as its own JSON object; entries without a non-empty
      // `argv` are skipped.
      auto entry = json::parse(line);
      if (entry.contains("argv") && !entry["argv"].empty() && entry["argv"][0] == "exec")
        out.push_back(entry["argv"]);
    }
    return out;
  }

  // The output with the lines whose detail depends on the machine replaced by their prefix.
  static std::string stable(const std::string& out) {
    std::vector<std::string> lines;
    for (auto line : text::splitLines(out)) {
      // A line such as "✓ Node >=20: " followed by a local version keeps only "✓ Node >=20: ", so
      // the expected report needs no machine detail.
      for (const char* prefix : {"✓ Node >=20: ", "✓ Working directory: "})
        if (text::startsWith(line, prefix)) line = prefix;
      lines.push_back(line);
    }
    return text::join(lines, "\n");
  }

  files::TempDir dir_;
  std::string home_, bin_, work_;
  std::map<std::string, std::string> env_;
};

// The exact text doctor prints when the login check fails; several tests look for it after "✗
// Codex login: ".
const char* SIGN_IN =
    "OpenAI Codex CLI is not signed in. Sign in with `codex login`, then run `vantle-ai doctor`.";

// Fake script for a signed-in Codex: a version string and a login command exiting 0 with its
// output.
const char* SIGNED_IN =
    R"({"version": "codex-cli 9.9.9", "login": {"exitCode": 0, "output": "Logged in using ChatGPT"}})";

}  // namespace

TEST_F(DoctorCli, HealthyCodexReport) {
  installCodex(SIGNED_IN);
  auto r = run({"doctor"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(stable(r.out),
            "Vantle doctor · Codex\n"
            "\n"
            "✓ Node >=20: \n"
            "✓ Codex CLI: codex-cli 9.9.9 · " +
                bin_ +
                "/codex\n"
                "✓ Codex login: Logged in using ChatGPT\n"
                "✓ Working directory: \n"
                "\n"
                "Model catalogue: bundled · 2026.10.05.1\n"
                "Capability map:\n"
                "  cheap   gpt-6-luna · efforts low/medium/high\n"
                "  routine gpt-6-luna · efforts low/medium/high\n"
                "  strong  gpt-6.1-sol · efforts low/medium/high\n"
                "  max     gpt-6-astra · efforts low/medium/high\n");
  // The working directory was blanked by `stable`, so its real value is checked here on its own.
  EXPECT_TRUE(text::contains(r.out, "\n✓ Working directory: " + work_ + "\n")) << r.out;
  // Plain `doctor` must not spend model turns; the fake logs no `exec` call.
  EXPECT_TRUE(execCalls().empty()) << "no probes without --probe-models";
}

TEST_F(DoctorCli, FailedChecksExitOne) {
  // Login exits 1, so the login check fails and `--probe-models` prints no probe section.
  installCodex(R"({"login": {"exitCode": 1, "output": "Not logged in"}})");
  auto r = run({"doctor", "--probe-models"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(text::contains(r.out, std::string("\n✗ Codex login: ") + SIGN_IN + "\n")) << r.out;
  EXPECT_FALSE(text::contains(r.out, "Live model probes")) << "probes only run after passing checks";

  // Points the Codex binary at a path that does not exist; both the CLI check and the login check
  // then fail.
  env_["TRELVO_CODEX_BIN"] = dir_.path() + "/missing-codex";
  r = run({"doctor"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(
      text::contains(r.out, "\n✗ Codex CLI: OpenAI Codex CLI is not installed or not on PATH (looked for `" +
                                dir_.path() + "/missing-codex`). Install it with"))
      << r.out;
  EXPECT_TRUE(text::contains(r.out, std::string("\n✗ Codex login: ") + SIGN_IN + "\n"));
}

TEST_F(DoctorCli, ClaudeProviderIsExperimental) {
  installClaude();
  // The Claude adapter still exits 0 while its report ends with the experimental warning.
  auto r = run({"doctor", "--provider", "claude"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(text::startsWith(r.out, "Vantle doctor · Claude\n\n"));
  EXPECT_TRUE(text::contains(r.out, "\n✓ Claude CLI: 2.1.0 (Claude Code) · " + bin_ + "/claude\n"));
  EXPECT_TRUE(
      text::contains(r.out, "\n✓ Claude authentication: Verified by Claude Code on first model probe/run\n"));
  EXPECT_TRUE(text::contains(r.out, "  routine sonnet · efforts medium\n"));
  EXPECT_TRUE(text::endsWith(
      r.out,
      "\n\n△ Provider adapter is experimental; calibrate on non-critical work before production use.\n"));
}

TEST_F(DoctorCli, ProbesRunOncePerModelAndEffort) {
  // Every model answers OK except gpt-6-astra, which exits 1; the expected reason "astra is down"
  // is taken from the stderr lines after the stdin notice, trimmed and joined.
  installCodex(R"({"version": "codex-cli 9.9.9", "login": {"exitCode": 0, "output": ""},
                   "exec": {"default": {"message": "OK"},
                            "gpt-6-astra": {"exitCode": 1, "stderr": "Reading additional input from stdin...\n  astra\n  is down\n"}}})");
  env_["TRELVO_EFFORTS_LUNA"] = "medium";
  auto r = run({"doctor", "--probe-models", "--cwd", work_});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(text::contains(r.out, "✓ Codex login: login status returned OK\n"));
  // Four tiers but three probes: routine uses gpt-6-luna at medium, the same pair cheap already
  // probed, so it is marked as skipped.
  EXPECT_TRUE(text::endsWith(r.out,
                             "\nLive model probes (tiny Codex turns):\n"
                             "✓ cheap   gpt-6-luna · medium\n"
                             "↳ routine gpt-6-luna · medium — same model/effort already probed\n"
                             "✓ strong  gpt-6.1-sol · medium\n"
                             "✗ max     gpt-6-astra · medium — astra is down\n"))
      << r.out;
  auto calls = execCalls();
  // One logged exec each for luna, sol and astra.
  ASSERT_EQ(calls.size(), 3u);
  auto args = calls[0].get<std::vector<std::string>>();
  auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  EXPECT_TRUE(has("--ephemeral"));
  EXPECT_TRUE(has("--skip-git-repo-check"));
  EXPECT_FALSE(has("--output-schema"));
  EXPECT_EQ(*std::next(std::find(args.begin(), args.end(), "--sandbox")), "read-only");
  EXPECT_EQ(*std::next(std::find(args.begin(), args.end(), "-C")), work_);
  // The probe prompt is the last argument and forbids touching files, alongside the read-only
  // sandbox and `-C` set to the `--cwd` directory.
  EXPECT_EQ(args.back(), "Reply with exactly OK. Do not inspect or modify files.");
}

TEST_F(DoctorCli, GlobalBlockerStopsTheProbes) {
  // Every probe fails with a usage-limit message, which doctor treats as blocking the whole
  // provider.
  installCodex(R"({"version": "codex-cli 9.9.9", "login": {"exitCode": 0},
                   "exec": {"default": {"failure": "You've hit your usage limit. Try again later."}}})");
  auto r = run({"doctor", "--probe-models"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(
      text::endsWith(r.out,
                     "\nLive model probes (tiny Codex turns):\n"
                     "✗ cheap   gpt-6-luna · low — You've hit your usage limit. Try again later.\n"
                     "↳ Global provider blocker detected (usage_limit); skipped 3 remaining probes.\n"))
      << r.out;
  // Only the first probe runs; the other three are reported as skipped and never reach the fake.
  EXPECT_EQ(execCalls().size(), 1u);
}

TEST_F(DoctorCli, SetupWithoutAnyCli) {
  // Neither fake is installed, so setup finds no CLI, prints its error to stderr and writes no
  // settings file.
  auto r = run({"setup"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(
      r.err,
      "\nVantle error: No supported coding-agent CLI detected. OpenAI Codex CLI is not installed or not on "
      "PATH (looked for `codex`). Install it with `npm install -g @openai/codex` (needs Node.js 20 or "
      "newer), sign in with `codex login`, then run `vantle-ai doctor`.\n");
  EXPECT_FALSE(files::exists(settingsPath()));
}

TEST_F(DoctorCli, SetupRefusesAMissingOrUnknownProvider) {
  installClaude();
  auto r = run({"setup", "--provider", "codex"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(text::contains(r.err,
                             "Vantle error: OpenAI Codex CLI is not installed or not on PATH (looked for "
                             "`codex`). Install it with"))
      << r.err;
  // An unknown provider name is refused before anything is written.
  r = run({"setup", "--provider", "gemini"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(text::contains(r.err, "Vantle error: Unknown provider 'gemini'\n")) << r.err;
  EXPECT_FALSE(files::exists(settingsPath()));
}

TEST_F(DoctorCli, SetupPicksTheOnlyInstalledCli) {
  installClaude();
  // Existing settings: `keep` must survive while `mode` is overwritten with the default
  // `balanced`.
  writeText(settingsPath(), R"({"keep": 1, "mode": "quality"})");
  auto r = run({"setup"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(text::startsWith(r.out,
                               "Vantle setup\n\n"
                               "○ OpenAI Codex: not installed\n"
                               "✓ Anthropic Claude Code: 2.1.0 (Claude Code) · experimental adapter\n"
                               "\n"
                               "✓ Default provider: Anthropic Claude Code\n"
                               "✓ Default mode: balanced\n"
                               "✓ Automatic model-catalogue updates: on\n"
                               "△ Remote catalogue unavailable; bundled/cached catalogue remains active"))
      << r.out;
  EXPECT_TRUE(text::contains(r.out, "\n\nVantle doctor · Claude\n\n✓ Node >=20: "));
  EXPECT_TRUE(text::endsWith(
      r.out,
      "\n\nReady. Run `trelvo ui` for the local dashboard, or `trelvo run \"your task\"` from a "
      "Git repository.\n"));
  auto settings = json::readObjectFile(settingsPath());
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["keep"], 1);
  EXPECT_EQ((*settings)["provider"], "claude");
  EXPECT_EQ((*settings)["mode"], "balanced");
  EXPECT_EQ((*settings)["autoCatalogUpdates"], true);
  // Without `--catalog-url`, setup stores no catalogue address.
  EXPECT_FALSE(settings->contains("catalogUrl"));
  EXPECT_TRUE(settings->contains("updatedAt"));
}

TEST_F(DoctorCli, SetupPrefersCodexAndRefreshesFromTheGivenAddress) {
  // Both CLIs are present; Codex is chosen even though its login fails.
  installCodex(R"({"version": "codex-cli 9.9.9", "login": {"exitCode": 1}})");
  installClaude();
  // A catalogue server on 127.0.0.1 that serves the shipped catalogue.
  process::Options o;
  o.argv = {fixture("usage-server"), "--body-file", vantle::testing::testsDir() + "/../catalog/models.json"};
  process::Child server(o);
  std::string line, port;
  process::Child::Stream stream;
  // The server fixture prints "PORT n" once listening; lines are read until then, with a 20-second
  // deadline for each wait.
  while (server.nextLine(timeutil::nowMillis() + 20000, line, stream) == process::Child::Status::Line)
    if (text::startsWith(line, "PORT ")) {
      port = line.substr(5);
      break;
    }
  ASSERT_FALSE(port.empty());
  // Clearing the flag lets setup fetch the catalogue from the local server.
  env_["TRELVO_DISABLE_CATALOG_NETWORK"] = "";
  std::string url = "http://127.0.0.1:" + port + "/models.json";
  auto r = run({"setup", "--catalog-url", url});
  EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_TRUE(text::contains(r.out, "✓ OpenAI Codex: codex-cli 9.9.9\n✓ Anthropic Claude Code: 2.1.0"));
  EXPECT_TRUE(text::contains(r.out, "✓ Default provider: OpenAI Codex\n"));
  EXPECT_TRUE(text::contains(r.out, "✓ Model catalogue refreshed from " + url + "\n")) << r.out;
  // Setup exits 0 even though its doctor pass fails; the failing check is repeated under "Not
  // ready yet".
  EXPECT_TRUE(text::contains(r.out, std::string("✗ Codex login: ") + SIGN_IN + "\n"))
      << "a failing doctor does not fail setup";
  EXPECT_TRUE(text::endsWith(r.out, std::string("\nNot ready yet:\n  Codex login: ") + SIGN_IN + "\n"))
      << r.out;
  auto settings = json::readObjectFile(settingsPath());
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["provider"], "codex");
  EXPECT_EQ((*settings)["catalogUrl"], url);
}

TEST_F(DoctorCli, UsageCommandReadsTheFakeAppServer) {
  // Windows of 300 minutes and 10080 minutes (7 × 24 × 60) are printed as 5-hour and Weekly.
  installCodex(R"({"rateLimits": {"rateLimits": {"planType": "plus",
      "primary": {"usedPercent": 62.4, "windowDurationMins": 300},
      "secondary": {"usedPercent": 10, "windowDurationMins": 10080}}}})");
  auto r = run({"usage"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Remaining is 100 minus used: 100 − 62.4 = 37.6 shows as 38%, and 100 − 10 = 90%.
  EXPECT_EQ(r.out, "\nCodex capacity · plus\n  5-hour: 38% remaining\n  Weekly: 90% remaining\n");

  // The Claude provider has no live usage telemetry; the command still exits 0 and says so.
  r = run({"usage", "--provider", "claude"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nProvider capacity\n  Usage telemetry unavailable: Live remaining-usage telemetry is not "
            "available for "
            "this provider yet.\n");
}
