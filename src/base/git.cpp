#include "base/git.h"

#include <algorithm>

#include "base/error.h"
#include "base/process.h"
#include "base/text.h"

namespace vantle::git {

namespace {

// Settings that run a command and that status, ls-files, add or commit consult (diff commands also
// pass --no-ext-diff and --no-textconv). An empty filter command counts as no filter; /dev/null
// holds no hooks. Git never goes into a submodule for Vantle: a submodule's own configuration
// (its file system monitor, diff and filter drivers) is the downloaded folder's choice too, and the
// settings given here do not reach every Git a submodule check starts. Commit's automatic upkeep
// starts another Git, so it is off as well.
const std::vector<std::string> FIXED = {
    "-c", "core.fsmonitor=false",          "-c", "core.hooksPath=/dev/null",  "-c", "commit.gpgSign=false",
    "-c", "diff.submodule=short",          "-c", "diff.ignoreSubmodules=all", "-c", "submodule.recurse=false",
    "-c", "status.submoduleSummary=false", "-c", "maintenance.auto=false",    "-c", "gc.auto=0"};

// Commands that would look into a submodule's work tree (its configuration decides what runs there)
// unless told not to; `submodule.<name>.ignore` in the repository would otherwise override the
// setting above.
const std::vector<std::string> SUBMODULE_BLIND = {"status", "diff"};
const std::string IGNORE_SUBMODULES = "--ignore-submodules=all";

// The names of the filter drivers the repository's configuration defines (`filter.<name>.clean`,
// `.smudge` or `.process`). Reading configuration runs nothing. Read afresh for every command: the
// repository (or the agent working in it) may add a driver at any time.
std::vector<std::string> filterDrivers(const std::string& repoDir) {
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
  if (args.empty()) return out;
  out.push_back(args[0]);
  if (std::find(SUBMODULE_BLIND.begin(), SUBMODULE_BLIND.end(), args[0]) != SUBMODULE_BLIND.end())
    out.push_back(IGNORE_SUBMODULES);
  out.insert(out.end(), args.begin() + 1, args.end());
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
