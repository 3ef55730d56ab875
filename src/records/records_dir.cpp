#include "records/records_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/error.h"
#include "base/files.h"
#include "base/git.h"
#include "base/process.h"

namespace fs = std::filesystem;

namespace vantle::records {

namespace {

// Whether Git could find a repository for the folder: one named by the environment, or a .git entry
// in the folder or a parent (on its physical path, which Git walks). Where there is none, nothing
// can be tracked and Git need not be started.
bool mayBeInRepository(const std::string& folder) {
  if (std::getenv("GIT_DIR") || std::getenv("GIT_WORK_TREE")) return true;
  std::error_code error;
  fs::path p = fs::canonical(files::toPath(folder), error);
  if (error) return true;
  for (;;) {
    const auto type = fs::symlink_status(p / ".git", error).type();
    if (type != fs::file_type::not_found) return true;  // found, or not known
    if (p == p.parent_path()) return false;
    p = p.parent_path();
  }
}

// Folders already found untracked by Git in this process (Git runs once per folder, not per save).
bool checkedUntracked(const std::string& dir) {
  static std::mutex mutex;
  static std::set<std::string> checked;
  {
    std::lock_guard lock(mutex);
    if (checked.count(dir)) return true;
  }
  process::Options o;
  o.cwd = files::fromPath(files::toPath(dir).parent_path());
  if (!mayBeInRepository(o.cwd)) {
    std::lock_guard lock(mutex);
    checked.insert(dir);
    return true;
  }
  o.argv = git::argv(o.cwd, {"ls-files", "-z", "--", ".trelvo"});
  o.outputCap = 4096;
  bool tracked = false;
  try {
    auto r = process::run(o);
    tracked = r.exitCode == 0 && !r.out.empty();  // outside a repository Git fails: nothing tracked
  } catch (const std::exception&) {
    // no Git at all: nothing can be tracked
  }
  if (tracked) return false;
  std::lock_guard lock(mutex);
  checked.insert(dir);
  return true;
}

}  // namespace

std::string recordsDir(const std::string& cwd, bool create) {
  const std::string dir = files::fromPath(files::toPath(cwd) / ".trelvo");
  const files::PathStatus st = files::statusOf(dir);
  if (!st.exists) {
    if (!st.error.empty()) throw Error("Cannot use " + dir + ": " + st.error);
    if (create) files::ensureRealDir(dir);
    return dir;
  }
  if (st.link)
    throw Error("Refusing to use " + dir +
                ": it is a symbolic link. Vantle keeps its records in a real .trelvo folder of the project; "
                "remove the link.");
  if (!st.directory) throw Error("Refusing to use " + dir + ": it is not a folder.");
  if (!st.ownedByMe)
    throw Error("Refusing to use " + dir +
                ": it belongs to another user. Vantle only uses a .trelvo folder that you own.");
  if (!checkedUntracked(dir))
    throw Error("Refusing to use " + dir +
                ": Git tracks it, so its records came with the repository. Vantle keeps .trelvo out of Git; "
                "remove it from the repository (git rm -r --cached .trelvo) and start again.");
  return dir;
}

std::string recordsPath(const std::string& cwd, const std::string& name) {
  return files::fromPath(files::toPath(recordsDir(cwd)) / name);
}

std::string recordsSubdir(const std::string& cwd, const std::string& name, bool create) {
  const std::string dir = files::fromPath(files::toPath(recordsDir(cwd, create)) / name);
  if (files::statusOf(dir).exists || create) files::ensureRealDir(dir);
  return dir;
}

}  // namespace vantle::records
