// A new user's first run: every entry point that starts or probes a provider CLI (forecast, approve,
// resume, usage, doctor, setup and the dashboard's forecast, status, usage and set-up routes) says
// the same thing when the CLI is missing, cannot run, or runs but is not signed in.
#include <sys/stat.h>

#include "../support/cli_fixture.h"
#include "../support/dashboard_server.h"

namespace vantle::testing {
namespace {

const std::string CODEX_MISSING =
    "OpenAI Codex CLI is not installed or not on PATH (looked for `codex`). Install it with `npm install -g "
    "@openai/codex` (needs Node.js 20 or newer), sign in with `codex login`, then run `vantle-ai doctor`.";
const std::string CLAUDE_MISSING =
    "Anthropic Claude Code CLI is not installed or not on PATH (looked for `claude`). Install it with `npm "
    "install -g @anthropic-ai/claude-code` (needs Node.js 20 or newer), start `claude` once to sign in, then "
    "run `vantle-ai doctor`.";
const std::string CODEX_SIGNED_OUT =
    "OpenAI Codex CLI is not signed in. Sign in with `codex login`, then run `vantle-ai doctor`.";

enum class Cli { missing, cannotRun, signedOut };

const char* name(Cli kind) {
  return kind == Cli::missing ? "missing" : kind == Cli::cannotRun ? "cannot run" : "signed out";
}

class FirstRun : public CliFixture {
 protected:
  // The provider CLIs as the user has them. The private home holds none, so only PATH matters.
  void arrange(Cli kind) {
    const std::string bin = tmp.path() + "/bin";
    files::ensureDir(bin);
    extraEnv["PATH"] = bin + ":/usr/bin:/bin";
    extraEnv["TRELVO_CODEX_BIN"] = "";
    if (kind == Cli::cannotRun) {
      writeText(bin + "/codex", "#!/bin/sh\necho never\n");  // no run bit
      ::chmod((bin + "/codex").c_str(), 0644);
      files::ensureDir(bin + "/claude");  // a folder, not a program
    }
    if (kind == Cli::signedOut) {
      // A Codex CLI that starts but is signed out: its app server (the fake's default answer), its
      // login check and its turns say so.
      const std::string codex = tmp.path() + "/signed-out-codex";
      writeText(codex,
                "#!/bin/sh\n"
                "case \"$1\" in\n"
                "  app-server) exec " +
                    fixture("fake-app-server") +
                    " \"$@\" ;;\n"
                    "  --version) echo codex-cli 9.9.9 ;;\n"
                    "  login) echo 'Not logged in'; exit 1 ;;\n"
                    "  *) echo 'Error: 401 Unauthorized: not logged in' >&2; exit 1 ;;\n"
                    "esac\n");
      ::chmod(codex.c_str(), 0755);
      extraEnv["FAKE_APP_SERVER_SCRIPT"] = "";
      extraEnv["TRELVO_CODEX_BIN"] = codex;
    }
  }

  // A forecast saved while the CLI still worked, for approve and resume.
  std::string savedForecast() {
    script(Json::array({scoutTurn(Json::array({stage("Inspect", "read")}))}));
    return forecast();
  }
};

TEST_F(FirstRun, EveryCommandSaysWhatToDo) {
  struct Case {
    Cli kind;
    std::vector<std::string> args;
    std::string expected;  // carried by stdout or stderr
  };
  const std::vector<Case> cases = {
      {Cli::missing, {"forecast", "Tidy up"}, "Vantle error: " + CODEX_MISSING},
      {Cli::missing, {"forecast", "--provider", "claude", "Tidy up"}, "Vantle error: " + CLAUDE_MISSING},
      {Cli::missing, {"usage"}, "  Usage telemetry unavailable: " + CODEX_MISSING},
      {Cli::missing, {"doctor"}, "✗ Codex CLI: " + CODEX_MISSING},
      {Cli::missing, {"doctor", "--provider", "claude"}, "✗ Claude CLI: " + CLAUDE_MISSING},
      {Cli::missing, {"setup"}, "Vantle error: No supported coding-agent CLI detected. " + CODEX_MISSING},
      {Cli::missing, {"setup", "--provider", "claude"}, CLAUDE_MISSING},
      {Cli::cannotRun, {"forecast", "Tidy up"}, "Vantle error: " + CODEX_MISSING},
      {Cli::cannotRun, {"forecast", "--provider", "claude", "Tidy up"}, "Vantle error: " + CLAUDE_MISSING},
      {Cli::cannotRun, {"usage"}, "  Usage telemetry unavailable: " + CODEX_MISSING},
      {Cli::cannotRun, {"doctor"}, "✗ Codex CLI: " + CODEX_MISSING},
      {Cli::cannotRun, {"setup"}, CODEX_MISSING},
      {Cli::signedOut, {"forecast", "Tidy up"}, CODEX_SIGNED_OUT},
      {Cli::signedOut, {"usage"}, CODEX_SIGNED_OUT},
      {Cli::signedOut, {"doctor"}, "✗ Codex login: " + CODEX_SIGNED_OUT},
      {Cli::signedOut, {"setup"}, "\nNot ready yet:\n  Codex login: " + CODEX_SIGNED_OUT + "\n"},
  };
  for (const auto& c : cases) {
    arrange(c.kind);
    std::vector<std::string> args = c.args;
    if (args[0] == "forecast") args.insert(args.begin() + 1, {"--cwd", project()});
    auto r = vantle(args);
    const std::string said = r.out + r.err;
    EXPECT_TRUE(text::contains(said, c.expected)) << name(c.kind) << ": " << text::join(c.args, " ") << "\n"
                                                  << said;
    EXPECT_FALSE(text::contains(said, "ENOENT") || text::contains(said, "EACCES") ||
                 text::contains(said, "Not executable") || text::contains(said, "\nReady. Run"))
        << name(c.kind) << ": " << text::join(c.args, " ") << "\n"
        << said;
  }
}

TEST_F(FirstRun, ApproveAndResumeSayWhatToDo) {
  for (Cli kind : {Cli::missing, Cli::cannotRun, Cli::signedOut}) {
    extraEnv.clear();
    const std::string runId = savedForecast();
    ASSERT_FALSE(runId.empty());
    arrange(kind);
    const std::string expected = kind == Cli::signedOut ? CODEX_SIGNED_OUT : "Vantle error: " + CODEX_MISSING;
    auto r = approve(runId);
    EXPECT_TRUE(text::contains(r.out + r.err, expected)) << name(kind) << "\n" << r.out << r.err;
    r = resume({"--run-id", runId});
    EXPECT_TRUE(text::contains(r.out + r.err, expected)) << name(kind) << "\n" << r.out << r.err;
  }
}

TEST_F(FirstRun, DashboardRoutesSayWhatToDo) {
  for (Cli kind : {Cli::missing, Cli::cannotRun, Cli::signedOut}) {
    arrange(kind);
    DashboardOptions options;
    options.cwd = project();
    options.env = environment();
    options.clearEnv = true;
    DashboardServer server(options);
    const std::string expected = kind == Cli::signedOut ? CODEX_SIGNED_OUT : CODEX_MISSING;

    auto forecast = server.postJson("/api/objective/forecast", Json{{"task", "Tidy up"}, {"cwd", project()}});
    EXPECT_EQ(forecast.status, 500) << name(kind);
    EXPECT_TRUE(text::contains(forecast.json().value("error", ""), expected)) << name(kind) << forecast.body;

    auto usage = server.get("/api/usage");
    EXPECT_TRUE(text::contains(usage.json().value("error", ""), expected)) << name(kind) << usage.body;

    auto setup = server.get("/api/setup");
    Json ready = setup.json();
    EXPECT_EQ(ready["ready"], false) << setup.body;
    EXPECT_EQ(ready["problem"], kind == Cli::signedOut ? "signed_out" : "missing") << setup.body;
    EXPECT_EQ(ready["message"], expected) << setup.body;

    Json status = server.get("/api/status").json();
    EXPECT_EQ(status["providerCli"]["message"], kind == Cli::signedOut ? Json(nullptr) : Json(expected));

    auto doctor = server.get("/api/doctor");
    EXPECT_TRUE(text::startsWith(doctor.header("content-type"), "text/plain")) << doctor.body;
    EXPECT_TRUE(text::contains(doctor.body, expected)) << doctor.body;
  }
}

// A Codex CLI installed with npm is a script that `#!/usr/bin/env node` starts: found where nvm or
// ~/.local/bin put it, also from a desktop start whose PATH holds neither, and started with a
// Node.js 20 or newer (the one beside it, else the next found) first on its PATH; older ones are
// passed over.
TEST_F(FirstRun, NodeScriptCliGetsItsRuntime) {
  // A fake runtime: answers --version, notes each start, and runs the (Python) script it is given.
  auto fakeNode = [&](const std::string& dir, const std::string& version) {
    files::ensureDir(dir);
    writeText(dir + "/node",
              "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + version +
                  "; exit 0; fi\necho \"$0\" >> \"$FAKE_NODE_LOG\"\nexec /usr/bin/python3 \"$@\"\n");
    ::chmod((dir + "/node").c_str(), 0755);
  };
  // The fake Codex (turns) and app server (usage) behind a node shebang, as npm links a CLI.
  auto nodeCodex = [&](const std::string& dir) {
    writeText(dir + "/codex",
              "#!/usr/bin/env node\nimport os, sys\n"
              "fake = 'fake-app-server' if sys.argv[1:2] == ['app-server'] else 'fake-codex'\n"
              "os.execv(sys.executable, [sys.executable, '" +
                  testsDir() + "/fixtures/' + fake] + sys.argv[1:])\n");
    ::chmod((dir + "/codex").c_str(), 0755);
  };
  const std::string nvm = home() + "/.nvm/versions/node";
  const std::string local = home() + "/.local/bin";
  // A PATH with Git but no runtime and no CLI.
  const std::string tools = tmp.path() + "/tools";
  files::ensureDir(tools);
  ASSERT_EQ(::symlink(process::which("git").value_or("/usr/bin/git").c_str(), (tools + "/git").c_str()), 0);

  struct Case {
    std::string what, path, cliDir;
  };
  const std::vector<Case> cases = {
      {"beside its runtime under nvm", "/usr/bin:/bin", nvm + "/v22.1.0/bin"},
      {"beside an old runtime in ~/.local/bin", tools, local},
  };
  for (const auto& c : cases) {
    files::removeAll(home() + "/.nvm");
    files::removeAll(home() + "/.local");
    fakeNode(nvm + "/v18.20.0/bin", "v18.20.0");
    fakeNode(nvm + "/v22.1.0/bin", "v22.1.0");
    fakeNode(local, "v18.19.1");
    nodeCodex(c.cliDir);
    extraEnv = {{"PATH", c.path}, {"TRELVO_CODEX_BIN", ""}, {"FAKE_NODE_LOG", tmp.path() + "/node.log"}};
    files::removeAll(tmp.path() + "/node.log");

    auto r = vantle({"doctor"});
    EXPECT_TRUE(hasLine(r.out, "✓ Node >=20: v22.1.0 at " + nvm + "/v22.1.0/bin/node (runs the Codex CLI)"))
        << c.what << "\n"
        << r.out;
    EXPECT_TRUE(hasLine(r.out, "✓ Codex CLI: codex-cli 0.171.0 · " + c.cliDir + "/codex")) << c.what << "\n"
                                                                                           << r.out;

    script(Json::array({scoutTurn(Json::array({stage("Inspect", "read")}))}));
    r = vantle({"forecast", "--cwd", project(), "Tidy up"});
    EXPECT_EQ(r.exitCode, 0) << c.what << "\n" << r.out << r.err;
    const std::string started = files::readFile(tmp.path() + "/node.log").value_or("");
    EXPECT_TRUE(text::contains(started, nvm + "/v22.1.0/bin/node\n")) << c.what << "\n" << started;
    EXPECT_FALSE(text::contains(started, "v18")) << c.what << "\n" << started;
  }
}

}  // namespace
}  // namespace vantle::testing
