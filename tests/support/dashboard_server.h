// A real dashboard for tests: `vantle-ai ui --port 0 --no-open` started as a child process in a
// folder of the test's choosing, its port read from the address it prints, and plain HTTP/1.1
// requests to it through the test client (http_client.h). The child is stopped (its whole process
// group) when the object goes away. Free of GoogleTest, so benchmarks use it too.
//
//   DashboardServer server({.cwd = dir, .env = env});
//   HttpResponse r = server.get("/api/status");
//   EXPECT_EQ(r.status, 200);
//   Json status = r.json();
#pragma once
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/time.h"
#include "http_client.h"

namespace vantle::testing {

// The vantle-ai built beside the running test or benchmark executable.
inline std::string siblingBinary() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/vantle-ai";
}

struct DashboardOptions {
  std::string binary;                      // empty: the vantle-ai beside this executable
  std::string cwd;                         // the server's folder (--cwd and working folder)
  std::map<std::string, std::string> env;  // set on top of the inherited environment
  std::vector<std::string> unsetEnv;       // removed from it (DISPLAY, ...)
  bool clearEnv = false;                   // start from `env` alone
  std::vector<std::string> extraArgs;      // more arguments for `ui`
  int port = 0;                            // 0: the system chooses
  int64_t startTimeoutMs = 60000;
};

class DashboardServer {
 public:
  explicit DashboardServer(const DashboardOptions& options) {
    process::Options o;
    o.argv = {options.binary.empty() ? siblingBinary() : options.binary, "ui", "--port",
              std::to_string(options.port), "--no-open"};
    if (!options.cwd.empty()) {
      o.argv.push_back("--cwd");
      o.argv.push_back(options.cwd);
    }
    o.argv.insert(o.argv.end(), options.extraArgs.begin(), options.extraArgs.end());
    o.cwd = options.cwd;
    o.env = options.env;
    o.unsetEnv = options.unsetEnv;
    o.clearEnv = options.clearEnv;
    child_ = std::make_unique<process::Child>(o);
    child_->closeStdin();
    const int64_t deadline = timeutil::nowMillis() + options.startTimeoutMs;
    const std::string marker = "Vantle UI · http://127.0.0.1:";
    std::string line;
    process::Child::Stream stream;
    while (port_ == 0) {
      auto status = child_->nextLine(deadline, line, stream);
      if (status != process::Child::Status::Line) {
        throw std::runtime_error("the dashboard did not start: " + output_);
      }
      output_ += line + "\n";
      if (stream == process::Child::Stream::Out && line.rfind(marker, 0) == 0) {
        port_ = std::stoi(line.substr(marker.size()));
      }
    }
    // Keep reading its output, so that a full pipe never blocks the server.
    drain_ = std::thread([this] {
      std::string next;
      process::Child::Stream from;
      while (child_->nextLine(timeutil::nowMillis() + 3600000, next, from) == process::Child::Status::Line) {
        std::lock_guard lock(mutex_);
        output_ += next + "\n";
      }
    });
  }
  ~DashboardServer() {
    child_->kill(SIGTERM);
    if (drain_.joinable()) drain_.join();
    child_->kill(SIGKILL);
    child_->wait();
  }
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  // Sends `sig` to the server process alone and waits for it to end; its exit code (1 when the
  // signal ended it).
  int signal(int sig) {
    ::kill(child_->pid(), sig);
    const int code = child_->wait();
    if (drain_.joinable()) drain_.join();
    return code;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + host(); }
  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }

  // One request on its own connection (see requestText for `headers`).
  HttpResponse request(const std::string& method, const std::string& target, const std::string& body = "",
                       Headers headers = {}, int64_t timeoutMs = 60000) const {
    return httpRequest(port_, method, target, body, std::move(headers), static_cast<int>(timeoutMs));
  }
  HttpResponse get(const std::string& target, Headers headers = {}) const {
    return request("GET", target, "", std::move(headers));
  }
  // A POST with a JSON body (content type application/json unless `headers` name another).
  HttpResponse post(const std::string& target, const std::string& body = "", Headers headers = {},
                    int64_t timeoutMs = 60000) const {
    return request("POST", target, body, withJsonType(std::move(headers)), timeoutMs);
  }
  HttpResponse postJson(const std::string& target, const Json& body) const {
    return post(target, json::dumpCompact(body));
  }

 private:
  std::unique_ptr<process::Child> child_;
  std::thread drain_;
  mutable std::mutex mutex_;
  std::string output_;
  int port_ = 0;
};

}  // namespace vantle::testing
