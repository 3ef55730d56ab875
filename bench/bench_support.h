// Shared by the benchmarks: a monotonic clock in milliseconds, medians, Git commands that must
// succeed (run without the machine's configuration), and a large Git repository.
#pragma once
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"

namespace vantle::bench {

inline double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline void must(const std::vector<std::string>& argv, const std::string& cwd) {
  process::Options o;
  o.argv = argv;
  o.cwd = cwd;
  o.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  auto r = process::run(o);
  if (r.exitCode != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
    std::exit(2);
  }
}

// Runs argv with env in cwd, stdout and stderr to outPath, and returns {exit status, wall ms, CPU ms
// and peak resident memory of the process and all its waited-for descendants}.
struct Timed {
  int status = -1;
  double ms = 0;
  double cpuMs = 0;
  double maxRssMb = 0;
};
inline Timed timedRun(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& cwd, const std::string& outPath) {
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> cargs, cenv;
  for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
  cargs.push_back(nullptr);
  for (const auto& e : envText) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  Timed t;
  double start = nowMs();
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = ::open("/dev/null", O_RDONLY);
    if (out < 0 || null < 0 || ::chdir(cwd.c_str()) != 0) _exit(126);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argv[0].c_str(), cargs.data(), cenv.data());
    _exit(127);
  }
  struct rusage ru {};
  ::wait4(pid, &t.status, 0, &ru);
  t.ms = nowMs() - start;
  t.cpuMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
            (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
  t.maxRssMb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return t;
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// `files` tracked files in folders of 100, then 40 unstaged edits, 20 staged edits and 30 untracked
// files.
inline void buildLargeRepo(const std::string& repo, int files) {
  const char* exts[] = {".ts", ".py", ".go", ".md", ".json"};
  for (int i = 0; i < files; ++i) {
    std::string dir = repo + "/pkg" + std::to_string(i / 100);
    if (i % 100 == 0) files::ensureDir(dir);
    writeFile(dir + "/file" + std::to_string(i) + exts[i % 5], "content of file " + std::to_string(i) + "\n");
  }
  must({"git", "init", "-q", "-b", "main"}, repo);
  must({"git", "add", "-A"}, repo);
  must({"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit", "-q", "-m",
        "base"},
       repo);
  for (int i = 0; i < 60; ++i) {
    int n = i * 97 % files;
    writeFile(repo + "/pkg" + std::to_string(n / 100) + "/file" + std::to_string(n) + exts[n % 5],
              "edited\n");
    if (i >= 40) must({"git", "add", "pkg" + std::to_string(n / 100)}, repo);
  }
  for (int i = 0; i < 30; ++i) writeFile(repo + "/new" + std::to_string(i) + ".txt", "new\n");
}

}  // namespace vantle::bench
