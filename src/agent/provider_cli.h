// Where a provider CLI is found and how it is started: the one seam through which every turn, usage
// reading, version query and sign-in check starts a coding-agent CLI.
//
// Promises:
// - A CLI that cannot be started (missing, not executable, not a regular file) is always reported
//   with the same text, `cliMissingMessage`, naming the binary looked for and how to install it.
// - The CLI is found where people install it, also when the program was started from a desktop
//   without the user's shell start-up files: after PATH come ~/.local/bin, the npm global prefix's
//   bin ($NPM_CONFIG_PREFIX, ~/.npm-global), ~/.volta/bin, ~/.nvm/versions/node/v*/bin (newest
//   first) and /usr/local/bin. A binary given as a path (with a slash) is used as it is.
// - A CLI that is a Node.js script (`#!/usr/bin/env node`) gets its runtime: the folder of a
//   Node.js 20 or newer goes first on the child's PATH. The runtime beside the CLI (where npm put
//   it) is tried first, then the folders above in the same order; older runtimes are passed over.
//   When none qualifies the CLI starts with the inherited PATH and says for itself what it lacks.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace vantle::agent {

inline constexpr int MIN_NODE_MAJOR = 20;

struct NodeRuntime {
  std::string path;
  std::string version;  // as `node --version` prints it, "v22.1.0"; empty when it did not answer
  int major = 0;        // 0 when unknown
};

struct ProviderCli {
  std::string path;                     // absolute path of the executable found
  bool nodeScript = false;              // its first line starts it with `node`
  std::optional<NodeRuntime> node;      // the runtime put first on the child's PATH
  std::vector<NodeRuntime> passedOver;  // runtimes found but older than MIN_NODE_MAJOR
};

// The folders searched after PATH, in order, for the current HOME and environment (existing or not).
std::vector<std::string> extraSearchFolders();

// The executable `binary` (a name, or a path when it holds a slash) as the search above finds it;
// nullopt when there is none that can be started. Node-script CLIs get their runtime.
std::optional<ProviderCli> findProviderCli(const std::string& binary);

// "{label} CLI is not installed or not on PATH (looked for `{binary}`)." and how to get it.
std::string cliMissingMessage(std::string_view provider, std::string_view binary);
// What a CLI that runs but is not signed in needs: "{label} CLI is not signed in." and how to sign in.
std::string cliSignInMessage(std::string_view provider);
// The catalogue-independent name of a provider's CLI ("OpenAI Codex", "Anthropic Claude Code").
std::string cliLabel(std::string_view provider);

// An environment variable's value; empty when it is not set (shared by the platform files).
std::string envText(const char* name);

// Options that start `binary` with `args`: the executable found, and its runtime first on PATH.
// Throws vantle::Error(cliMissingMessage) when it cannot be started.
process::Options providerProcess(std::string_view provider, const std::string& binary,
                                 const std::vector<std::string>& args);

}  // namespace vantle::agent
