/*
 * Filesystem helpers that take and return UTF-8 strings and convert them through u8string, plus
 * temporary folders tracked while they live. Each TempDir adds its folder to a shared set guarded
 * by one mutex and removes both the entry and the folder when destroyed. removeLiveTempDirs serves
 * a process that ends without unwinding. It deletes every folder still registered, then runs the
 * cleanups added with addExitCleanup, all under that same mutex.
 */
#include "base/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/digest.h"
#include "base/error.h"
#include "base/exit_cleanup.h"
#include "base/files_platform.h"

namespace fs = std::filesystem;

namespace vantle::files {

fs::path toPath(std::string_view utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string fromPath(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::optional<std::string> readFile(const std::string& path) {
  std::error_code ec;
  // A directory is refused up front rather than read; files that cannot be opened and read errors
  // also give nullopt.
  if (fs::is_directory(toPath(path), ec)) return std::nullopt;
  std::ifstream in(toPath(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

void ensureDir(const std::string& path) {
  std::error_code ec;
  fs::create_directories(toPath(path), ec);
  // An existing folder is not an error, even when create_directories reports one.
  if (ec && !fs::is_directory(toPath(path))) {
    throw Error("Cannot create folder " + path + ": " + ec.message());
  }
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(toPath(path), ec);
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(toPath(path), ec);
}

bool isFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(toPath(path), ec);
}

void removeAll(const std::string& path) noexcept {
  std::error_code ec;
  fs::remove_all(toPath(path), ec);
}

std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  RegularFileReader reader(path, maxBytes);
  if (!reader.exists()) return std::nullopt;
  std::string content;
  char buf[65536];
  while (size_t n = reader.read(buf, sizeof buf)) content.append(buf, n);
  return content;
}

std::string absolutePath(const std::string& path, const std::string& base) {
  fs::path p = toPath(path);
  if (p.is_relative()) {
    fs::path root = base.empty() ? fs::current_path() : toPath(base);
    p = root / p;
  }
  p = p.lexically_normal();
  // A trailing separator goes, but not the one of a root ("/", "C:\\").
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return fromPath(p);
}

namespace {
// Folders of live TempDirs, for a stop signal that ends the process before their destructors run.
std::mutex liveTempMutex;
std::set<std::string>& liveTempDirs() {
  static std::set<std::string> dirs;
  return dirs;
}
}  // namespace

// The folder is created by makeTempFolder before the lock is taken, so only an existing folder is
// ever registered.
TempDir::TempDir(const std::string& prefix) : path_(makeTempFolder(prefix)) {
  std::lock_guard lock(liveTempMutex);
  liveTempDirs().insert(path_);
}

TempDir::~TempDir() {
  {
    std::lock_guard lock(liveTempMutex);
    liveTempDirs().erase(path_);
  }
  // The entry leaves the set before the folder is deleted, and the deletion happens outside the
  // lock.
  removeAll(path_);
}

namespace {
std::vector<void (*)()>& exitCleanups() {
  static std::vector<void (*)()> cleanups;
  return cleanups;
}
}  // namespace

void addExitCleanup(void (*cleanup)()) {
  std::lock_guard lock(liveTempMutex);
  exitCleanups().push_back(cleanup);
}

void removeLiveTempDirs() noexcept {
  std::lock_guard lock(liveTempMutex);
  for (const auto& dir : liveTempDirs()) removeAll(dir);
  // Cleanups run with the mutex still held, so a cleanup must not call addExitCleanup, which takes
  // the same mutex.
  for (auto cleanup : exitCleanups()) cleanup();
}

}  // namespace vantle::files
