// Shared by the benchmarks: a monotonic clock in milliseconds, medians, Git commands that must
// succeed (run without the machine's configuration), and a large Git repository.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
