/*
 * Turns a provider name into user-facing text about its CLI, and into process options that start
 * that CLI. A small fixed table of known providers supplies the label, the npm package and a
 * sign-in phrase. guideFor scans the table, and the message builders fall back to generic wording
 * for any other provider. providerProcess asks findProviderCli for the executable and throws the
 * missing-CLI message when none is found. Otherwise it puts the chosen Node.js runtime's folder
 * first on the child's PATH.
 */
#include "agent/provider_cli.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"

namespace vantle::agent {

namespace {

namespace fs = std::filesystem;

struct CliGuide {
  std::string_view provider;
  std::string_view label;
  std::string_view package;
  std::string_view signIn;  // a phrase that follows "Install it with …, "
};

// Each signIn phrase is spliced mid-sentence in cliMissingMessage and capitalized to open a
// sentence in cliSignInMessage, so it starts lower-case and has no full stop.
constexpr CliGuide GUIDES[] = {
    {"codex", "OpenAI Codex", "@openai/codex", "sign in with `codex login`"},
    {"claude", "Anthropic Claude Code", "@anthropic-ai/claude-code", "start `claude` once to sign in"},
};

// Linear scan; nullptr for any provider not in GUIDES, the empty one included.
const CliGuide* guideFor(std::string_view provider) {
  for (const auto& g : GUIDES)
    if (g.provider == provider) return &g;
  return nullptr;
}

}  // namespace

std::string cliLabel(std::string_view provider) {
  const CliGuide* guide = guideFor(provider);
  // A known provider gets its label, an empty provider gets "Provider", and anything else is shown
  // as given, e.g. "gemini" stays "gemini".
  return guide              ? std::string(guide->label)
         : provider.empty() ? std::string("Provider")
                            : std::string(provider);
}

std::string cliMissingMessage(std::string_view provider, std::string_view binary) {
  std::string message =
      cliLabel(provider) + " CLI is not installed or not on PATH (looked for `" + std::string(binary) + "`).";
  if (const CliGuide* guide = guideFor(provider))
    return message + " Install it with `npm install -g " + std::string(guide->package) +
           "` (needs Node.js 20 or newer), " + std::string(guide->signIn) + ", then run `vantle-ai doctor`.";
  return message + " Install it, sign in, then run `vantle-ai doctor`.";
}

std::string cliSignInMessage(std::string_view provider) {
  std::string message = cliLabel(provider) + " CLI is not signed in.";
  const CliGuide* guide = guideFor(provider);
  std::string how = guide ? std::string(guide->signIn) : std::string("sign in");
  // Only the first byte is upper-cased: "sign in with `codex login`" becomes "Sign in with `codex
  // login`", and the fallback becomes "Sign in".
  how[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(how[0])));
  return message + " " + how + ", then run `vantle-ai doctor`.";
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

process::Options providerProcess(std::string_view provider, const std::string& binary,
                                 const std::vector<std::string>& args) {
  auto cli = findProviderCli(binary);
  // An empty binary never resolves, so it always ends here, and the message then names the
  // provider as what was looked for.
  if (!cli) throw Error(cliMissingMessage(provider, binary.empty() ? std::string(provider) : binary));
  process::Options o;
  // argv[0] is the resolved path rather than the name, so the child starts the very file the
  // search chose.
  o.argv.push_back(cli->path);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  if (cli->node) {
    std::string path = envText("PATH");
    // The runtime's folder goes in front, so the script's `node` resolves to it ahead of any other
    // node on PATH; an unset or empty PATH leaves just that folder.
    o.env["PATH"] =
        files::fromPath(files::toPath(cli->node->path).parent_path()) + (path.empty() ? "" : ":" + path);
  }
  return o;
}

}  // namespace vantle::agent
