// Vantle's own Git commands. A project may come from anywhere, and its `.git/config` can name
// programs that Git runs on its own during plain status, listing, diffing and committing (a file
// system monitor, clean filters, external diff and text conversion drivers, hooks, a signing
// program), and a submodule's configuration can do the same whenever Git looks into it. Vantle's
// commands run with those settings turned off and never look into a submodule (status and diff
// ignore submodules entirely); the agent's own Git use is the agent's business and is left alone.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vantle::git {

// Cap on a Git output that Vantle reads to inspect a project or record its checkpoint.
constexpr size_t OUTPUT_CAP = 10 * 1024 * 1024;

// {"git", <settings that turn the command-running options off>, args...}. `repoDir` is a folder of
// the repository (or any folder): the filter drivers it configures now are turned off by name.
std::vector<std::string> argv(const std::string& repoDir, const std::vector<std::string>& args);

// How one Git command of Vantle's is run and what counts as its failure.
struct RunOptions {
  size_t outputCap = 10 * 1024 * 1024;  // bytes of standard output kept
  bool cutAtCap = false;                // longer output is cut at the cap (else the call fails)
  bool strict = false;                  // a failure throws Error (else the call gives nullopt)
};

// Runs `git args...` (through argv above) in `cwd` and gives its standard output as Git printed it,
// error output discarded. A failure is a non-zero exit, a signal, Git missing or the folder gone, or
// output over the cap unless it is cut there: nullopt, or with `strict` an Error carrying Git's own
// explanation when it gives one.
std::optional<std::string> output(const std::string& cwd, const std::vector<std::string>& args,
                                  const RunOptions& options = {});

}  // namespace vantle::git
