// Helpers for the tests that drive the real provider CLIs (Codex, Claude Code) against the
// scripted model servers in tests/real/servers: finding the installed CLIs, starting a server,
// private configuration and home folders per CLI, and a watchdog that bounds every test.
//
// The CLIs are looked up in $VANTLE_REAL_CLIS (a folder holding `codex` and `claude`), else in
// <build folder>/real-clis/node_modules/.bin, where scripts/install-real-clis.sh puts them. A
// missing CLI fails the test; a developer may set VANTLE_SKIP_REAL_CLIS=1 to skip instead.
#pragma once
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/support.h"
#include "base/json.h"
#include "base/process.h"
#include "base/time.h"

namespace vantle::testing::real {

inline std::string cliDir() {
  if (const char* dir = std::getenv("VANTLE_REAL_CLIS"); dir && *dir) return dir;
  return std::filesystem::path(binary()).parent_path().string() + "/real-clis/node_modules/.bin";
}

// The path of the real CLI `name` ("codex" or "claude"), or empty when it is not installed.
inline std::string cliPath(const std::string& name) {
  std::string path = cliDir() + "/" + name;
  return ::access(path.c_str(), X_OK) == 0 ? path : "";
}

inline bool skipWhenMissing() {
  const char* skip = std::getenv("VANTLE_SKIP_REAL_CLIS");
  return skip && std::string(skip) == "1";
}

// Fails (or, with VANTLE_SKIP_REAL_CLIS=1, skips) the current test when the CLI is not installed.
#define REQUIRE_REAL_CLI(var, name)                                                                         \
  const std::string var = ::vantle::testing::real::cliPath(name);                                           \
  if (var.empty()) {                                                                                        \
    if (::vantle::testing::real::skipWhenMissing())                                                         \
      GTEST_SKIP() << "real " << name << " CLI not installed in " << ::vantle::testing::real::cliDir()      \
                   << " (VANTLE_SKIP_REAL_CLIS=1)";                                                         \
    FAIL() << "real " << name << " CLI not installed in " << ::vantle::testing::real::cliDir()              \
           << ": run scripts/install-real-clis.sh <build folder> (or set VANTLE_SKIP_REAL_CLIS=1 to skip)"; \
  }

inline std::string scenario(const std::string& name) {
  return testsDir() + "/real/scenarios/" + name;
}

// Kills every process descended from this one when the deadline passes, so that a CLI that waits
// forever (Codex retries an unreachable server without end) cannot hang the suite. The CLIs run
// in process groups of their own, hence the walk over /proc instead of one group kill.
class Watchdog {
 public:
  explicit Watchdog(int seconds) {
    thread_ = std::thread([this, seconds] {
      std::unique_lock lock(mutex_);
      if (cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) return;
      fired_ = true;
      lock.unlock();
      std::fprintf(stderr, "watchdog: %d s passed, ending this test's child processes\n", seconds);
      for (int round = 0; round < 3; ++round) {
        for (pid_t pid : descendants()) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

  static std::vector<pid_t> descendants() {
    std::map<pid_t, pid_t> parent;
    if (DIR* d = ::opendir("/proc")) {
      while (auto* e = ::readdir(d)) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent[pid] = ppid;
      }
      ::closedir(d);
    }
    std::vector<pid_t> found;
    for (auto [pid, ppid] : parent) {
      for (pid_t p = ppid; p > 1; p = parent.count(p) ? parent[p] : 0)
        if (p == ::getpid()) {
          found.push_back(pid);
          break;
        }
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// A scripted model server (tests/real/servers/<server>) on 127.0.0.1, bounded in requests and time.
class ScriptedServer {
 public:
  ScriptedServer(const std::string& server, const std::string& scenarioPath, const std::string& logPath,
                 int maxRequests = 40, int lifetimeSeconds = 240)
      : log_(logPath) {
    process::Options o;
    o.argv = {"python3",
              testsDir() + "/real/servers/" + server,
              scenarioPath,
              "--log",
              logPath,
              "--max-requests",
              std::to_string(maxRequests),
              "--lifetime",
              std::to_string(lifetimeSeconds)};
    child_ = std::make_unique<process::Child>(o);
    std::string line;
    process::Child::Stream stream;
    const int64_t deadline = timeutil::nowMillis() + 30000;
    while (child_->nextLine(deadline, line, stream) == process::Child::Status::Line) {
      if (stream == process::Child::Stream::Out && line.rfind("PORT ", 0) == 0) {
        port_ = std::atoi(line.c_str() + 5);
        break;
      }
    }
    if (port_ <= 0) throw std::runtime_error("scripted server " + server + " did not report its port");
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every logged request, in order.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      if (auto j = json::tryParse(line)) out.push_back(*j);
    return out;
  }
  // The model requests (those that were given a scripted reply).
  std::vector<Json> modelRequests() const {
    std::vector<Json> out;
    for (auto& r : requests())
      if (r.contains("reply") && r["reply"].is_object()) out.push_back(r);
    return out;
  }

 private:
  std::string log_;
  std::unique_ptr<process::Child> child_;
  int port_ = 0;
};

// The token counts of a scripted reply, as TokenUsage members.
struct Tokens {
  int64_t input = 0, cached = 0, output = 0;
  bool operator==(const Tokens&) const = default;
};
inline Tokens replyTokens(const Json& request) {
  Tokens t;
  const Json& u = request["reply"].value("usage", Json::object());
  t.input = u.value("input", 0);
  t.cached = u.value("cached", 0);
  t.output = u.value("output", 0);
  return t;
}
inline std::ostream& operator<<(std::ostream& os, const Tokens& t) {
  return os << "{input " << t.input << ", cached " << t.cached << ", output " << t.output << "}";
}

// Environment that points Codex at the server: a CODEX_HOME with its own config.toml (no outside
// traffic, no retries) and, for usage readings, a fake ChatGPT sign-in whose web base is the server.
inline std::map<std::string, std::string> codexEnv(const std::string& root, const ScriptedServer& server,
                                                   bool chatgptSignIn = false) {
  const std::string home = root + "/codex-home";
  files::ensureDir(home);
  files::ensureDir(root + "/home");
  std::string config = "model_provider = \"mock\"\n";
  if (chatgptSignIn) config += "chatgpt_base_url = \"" + server.base() + "/backend-api/\"\n";
  config +=
      "\n[model_providers.mock]\n"
      "name = \"Scripted\"\n"
      "base_url = \"" +
      server.base() +
      "/v1\"\n"
      "env_key = \"VANTLE_SCRIPTED_KEY\"\n"
      "wire_api = \"responses\"\n"
      "request_max_retries = 0\n"
      "stream_max_retries = 0\n"
      "\n[analytics]\nenabled = false\n"
      "\n[features]\nplugins = false\n";
  writeText(home + "/config.toml", config);
  if (chatgptSignIn) {
    // An unsigned token is enough: Codex reads the claims without checking a signature. A fresh
    // last_refresh keeps it from trying to renew the token.
    auto b64 = [](const std::string& s) {
      static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
      std::string out;
      int val = 0, bits = -6;
      for (unsigned char c : s) {
        val = (val << 8) + c;
        bits += 8;
        while (bits >= 0) {
          out.push_back(a[(val >> bits) & 0x3F]);
          bits -= 6;
        }
      }
      if (bits > -6) out.push_back(a[((val << 8) >> (bits + 8)) & 0x3F]);
      return out;
    };
    const int64_t exp = timeutil::nowMillis() / 1000 + 30 * 86400;
    Json claims = {{"exp", exp},
                   {"email", "test@example.invalid"},
                   {"https://api.openai.com/auth",
                    {{"chatgpt_plan_type", "plus"},
                     {"chatgpt_account_id", "acct-test"},
                     {"chatgpt_user_id", "user-test"}}}};
    const std::string jwt = b64(R"({"alg":"none","typ":"JWT"})") + "." + b64(claims.dump()) + ".c2ln";
    Json auth = {{"OPENAI_API_KEY", nullptr},
                 {"tokens",
                  {{"id_token", jwt},
                   {"access_token", jwt},
                   {"refresh_token", "rt-test"},
                   {"account_id", "acct-test"}}},
                 {"last_refresh", timeutil::nowIso()}};
    writeText(home + "/auth.json", auth.dump());
  }
  return {{"CODEX_HOME", home}, {"HOME", root + "/home"}, {"VANTLE_SCRIPTED_KEY", "scripted-dummy-key"}};
}

// Environment that points Claude Code at the server, with private home and configuration folders.
inline std::map<std::string, std::string> claudeEnv(const std::string& root, const ScriptedServer& server) {
  files::ensureDir(root + "/home");
  files::ensureDir(root + "/claude-config");
  return {{"HOME", root + "/home"},
          {"CLAUDE_CONFIG_DIR", root + "/claude-config"},
          {"ANTHROPIC_BASE_URL", server.base()},
          {"ANTHROPIC_API_KEY", "scripted-dummy-key"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
          {"DISABLE_TELEMETRY", "1"},
          {"DISABLE_AUTOUPDATER", "1"},
          {"DISABLE_ERROR_REPORTING", "1"},
          {"CLAUDE_CODE_MAX_RETRIES", "0"}};
}

// Sets the variables in this (test) process, for code that starts the CLI in-process.
inline void applyEnv(const std::map<std::string, std::string>& env) {
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
}

}  // namespace vantle::testing::real
