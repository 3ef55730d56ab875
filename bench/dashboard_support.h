// Shared pieces of the dashboard benchmarks: a dashboard server in a forked process (so that its
// memory and CPU are its own) whose jobs run a scripted stand-in for the command line, and its
// resident memory read from /proc.
#pragma once
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/support/http_client.h"
#include "base/files.h"
#include "dashboard/server.h"

namespace vantle::bench {

struct ForkedServer {
  pid_t pid = -1;
  int port = 0;

  // Serves `cwd` with `program` as the jobs' command line until stopped.
  ForkedServer(const std::string& cwd, const std::string& program) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      dashboard::UiServerOptions options;
      options.cwd = cwd;
      options.port = 0;
      options.open = false;
      options.jobProgram = program;
      if (!std::freopen("/dev/null", "w", stdout)) _exit(3);
      auto server = dashboard::createUiServer(options);
      int port = server->port();
      if (::write(fds[1], &port, sizeof port) != sizeof port) _exit(3);
      ::close(fds[1]);
      server->run();
      _exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &port, sizeof port) != sizeof port)
      throw std::runtime_error("the server did not start");
    ::close(fds[0]);
  }
  ~ForkedServer() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // CPU seconds (user + system) the server has used so far.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }

  // Resident memory in KiB.
  long rssKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }
};

inline std::string writeScript(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  files::writeFileAtomic(path, text);
  ::chmod(path.c_str(), 0755);
  return path;
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * double(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

inline double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vantle::bench
