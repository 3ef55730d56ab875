// What the Windows tests share: the build folder (beside the test executable), the helper program
// (fake-codex.exe, see fake_codex.cpp), waiting on a condition, and names with characters outside
// ASCII and the system's ANSI code page.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/time.h"

namespace vantle::testing {

inline std::string buildDir() {
  return files::fromPath(files::toPath(files::executablePath()).parent_path());
}
inline std::string program(const std::string& name) {
  return buildDir() + "\\" + name + ".exe";
}
inline std::string helper() {
  return program("fake-codex");
}

// A folder name with Latin, Greek, CJK and emoji characters and a space.
inline const std::string UNICODE_NAME = "Grüße Ωμέγα 日本 ✓";

inline bool waitFor(const std::function<bool()>& done, int64_t timeoutMs = 60000) {
  const int64_t deadline = timeutil::nowMillis() + timeoutMs;
  while (!done()) {
    if (timeutil::nowMillis() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline process::Result runHelper(const std::vector<std::string>& args, const std::string& stdinData = "") {
  process::Options o;
  o.argv = {helper()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  if (!stdinData.empty()) o.stdinData = stdinData;
  o.timeoutMs = 60000;
  return process::run(o);
}

}  // namespace vantle::testing
