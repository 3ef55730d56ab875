// Vantle's own Git commands. A project may come from anywhere, and its `.git/config` can name
// programs that Git runs on its own during plain status, listing, diffing and committing (a file
// system monitor, clean filters, external diff and text conversion drivers, hooks, a signing
// program). Vantle's commands run with those settings turned off; the agent's own Git use is the
// agent's business and is left alone.
#pragma once
#include <string>
#include <vector>

namespace vantle::git {

// {"git", <settings that turn the command-running options off>, args...}. `repoDir` is a folder of
// the repository (or any folder): the filter drivers it configures are turned off by name.
std::vector<std::string> argv(const std::string& repoDir, const std::vector<std::string>& args);

}  // namespace vantle::git
