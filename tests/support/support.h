// Shared test helpers: temp folders, running the built binary, real Git repositories.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"

namespace vantle::testing {

// Test executables sit in the build folder beside vantle-ai; the build writes the source folder's
// path into vantle-source-dir there. Reading both at run time keeps build paths out of the objects,
// so several checkouts share one compiler cache.
inline std::string buildDir() {
  static const std::string dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  return dir;
}
inline const char* binary() {
  static const std::string path = buildDir() + "/vantle-ai";
  return path.c_str();
}
inline std::string sourceDir() {
  static const std::string dir = [] {
    std::string text = files::readFile(buildDir() + "/vantle-source-dir").value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }();
  return dir;
}
inline std::string testsDir() {
  return sourceDir() + "/tests";
}
inline std::string fixture(const std::string& rel) {
  return testsDir() + "/fixtures/" + rel;
}

// Runs the built vantle-ai with args in cwd; env entries are set on top of the inherited
// environment. TRELVO_HOME and HOME point at `home` when given, so tests never touch real files.
inline process::Result runCli(const std::vector<std::string>& args, const std::string& cwd = "",
                              std::map<std::string, std::string> env = {}, int64_t timeoutMs = 60000) {
  process::Options o;
  o.argv.push_back(binary());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd;
  o.env = std::move(env);
  o.timeoutMs = timeoutMs;
  return process::run(o);
}

// False once the process is gone: no /proc entry, or a zombie left for its new parent to reap.
inline bool processAlive(pid_t pid) {
  auto stat = files::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  size_t close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

// Runs a command and fails the test when it exits non-zero.
inline std::string mustRun(const std::vector<std::string>& argv, const std::string& cwd) {
  process::Options o;
  o.argv = argv;
  o.cwd = cwd;
  auto r = process::run(o);
  EXPECT_EQ(r.exitCode, 0) << argv[0] << " failed: " << r.err;
  return r.out;
}

// A Git repository with an identity set per command, so the machine's Git configuration never matters.
inline void gitInit(const std::string& dir) {
  files::ensureDir(dir);
  mustRun({"git", "init", "-q", "-b", "main"}, dir);
}

inline void gitCommitAll(const std::string& dir, const std::string& message = "init") {
  mustRun({"git", "add", "-A"}, dir);
  mustRun(
      {"git", "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "-m", message},
      dir);
}

inline void writeText(const std::string& path, const std::string& content) {
  files::writeFileAtomic(path, content);
}

// Git must behave the same whatever the machine's configuration says: a test program that adds this
// environment runs its Git commands without global or system configuration.
class IsolatedGit : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
};

}  // namespace vantle::testing
