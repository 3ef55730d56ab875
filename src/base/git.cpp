#include "base/git.h"

#include <map>
#include <mutex>

#include "base/error.h"
#include "base/process.h"
#include "base/text.h"

namespace vantle::git {

namespace {

// Settings that run a command and that status, ls-files, add or commit consult (diff commands also
// pass --no-ext-diff and --no-textconv). An empty filter command counts as no filter; /dev/null
// holds no hooks.
const std::vector<std::string> FIXED = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
                                        "-c", "commit.gpgSign=false"};

// The names of the filter drivers the repository's configuration defines (`filter.<name>.clean`,
// `.smudge` or `.process`). Reading configuration runs nothing.
std::vector<std::string> readFilterDrivers(const std::string& repoDir) {
  process::Options o;
  o.argv = {"git",         "config",       "--null",
            "--name-only", "--get-regexp", "^filter\\..*\\.(clean|smudge|process)$"};
  o.cwd = repoDir;
  o.outputCap = 1 << 20;
  std::vector<std::string> names;
  try {
    auto r = process::run(o);
    if (r.exitCode != 0 || r.outTruncated) return names;
    for (const auto& key : text::split(r.out, '\0')) {
      // filter.<name>.<what>: the name may itself hold dots.
      auto last = key.rfind('.');
      if (key.size() < 8 || last == std::string::npos || last <= 7) continue;
      std::string name = key.substr(7, last - 7);
      bool seen = false;
      for (const auto& n : names) seen = seen || n == name;
      if (!seen) names.push_back(name);
    }
  } catch (...) {
    // Git missing or the folder gone: the command itself will fail the same way.
  }
  return names;
}

// Read once per folder and process: inspection runs several Git commands at once, from threads.
std::vector<std::string> filterDrivers(const std::string& repoDir) {
  static std::mutex mutex;
  static std::map<std::string, std::vector<std::string>> known;
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(repoDir); it != known.end()) return it->second;
  }
  auto names = readFilterDrivers(repoDir);
  std::lock_guard lock(mutex);
  known[repoDir] = names;
  return names;
}

}  // namespace

std::vector<std::string> argv(const std::string& repoDir, const std::vector<std::string>& args) {
  std::vector<std::string> out = {"git"};
  out.insert(out.end(), FIXED.begin(), FIXED.end());
  for (const auto& name : filterDrivers(repoDir)) {
    for (const char* what : {".clean=", ".smudge=", ".process="}) {
      out.push_back("-c");
      out.push_back("filter." + name + what);
    }
  }
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::optional<std::string> output(const std::string& cwd, const std::vector<std::string>& args,
                                  const RunOptions& options) {
  process::Options o;
  o.argv = argv(cwd, args);
  o.cwd = cwd;
  o.outputCap = options.outputCap;
  const std::string command = "git " + text::join(args, " ");
  process::Result r;
  try {
    r = process::run(o);
  } catch (const std::exception& e) {
    if (!options.strict) return std::nullopt;
    std::string why = text::trim(e.what());
    throw Error(why.empty() ? command + " failed" : why);
  }
  const bool cut = r.outTruncated && !options.cutAtCap;
  if (r.exitCode == 0 && r.signal == 0 && !cut) return std::move(r.out);
  if (!options.strict) return std::nullopt;
  std::string err = text::trim(text::sanitizeUtf8(r.err));
  if (!err.empty()) throw Error(err);
  if (cut) {
    throw Error(command + ": output exceeds the " + std::to_string(options.outputCap >> 20) + " MiB limit");
  }
  throw Error("Command failed: " + command);
}

}  // namespace vantle::git
