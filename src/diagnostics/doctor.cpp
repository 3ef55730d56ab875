/*
 * Gathers diagnostics about the configured provider CLI. Each external query goes through
 * runQuery, which starts the CLI the way agent::providerProcess describes, caps its output and
 * time, and turns any thrown error into a Query with started false. versionQuery, detectProviders,
 * doctorChecks and providerReadiness build on that, and doctor() prints the checks along with the
 * capability map from the config. probeModels walks probeList, skips model/effort pairs already
 * run, runs one short read-only turn for each through agent::runProvider, and stops early on a
 * global blocker.
 */
#include "diagnostics/doctor.h"

#include <re2/re2.h>

#include <filesystem>
#include <iostream>

#include "agent/provider.h"
#include "agent/provider_cli.h"
#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "config/config.h"

namespace vantle::diagnostics {

namespace {

// The CLI writes this notice to standard error; it is stripped so it does not pass for a failure
// reason.
constexpr const char* STDIN_NOTICE = "Reading additional input from stdin...";
constexpr const char* PROBE_PROMPT = "Reply with exactly OK. Do not inspect or modify files.";

// exitCode starts at 1, so a Query that never started also reads as failed.
struct Query {
  bool started = false;
  int exitCode = 1;
  std::string out;  // trimmed standard output
  std::string err;  // trimmed standard error
};

Query runQuery(std::string_view provider, const std::string& binary, const std::vector<std::string>& args) {
  Query q;
  try {
    process::Options o = agent::providerProcess(provider, binary, args);
    // Output is capped at 64 KiB and the run at VERSION_QUERY_TIMEOUT_MS, so a chatty or hanging
    // CLI still returns a bounded result.
    o.outputCap = 64 * 1024;
    o.timeoutMs = VERSION_QUERY_TIMEOUT_MS;
    auto r = process::run(o);
    q.started = true;
    // A timed-out run counts as exit code 1, whatever code the process left.
    q.exitCode = r.timedOut ? 1 : r.exitCode;
    q.out = text::trim(text::sanitizeUtf8(r.out));
    q.err = text::trim(text::sanitizeUtf8(r.err));
  } catch (const std::exception&) {
  }
  return q;
}

// Tier names are padded to seven characters so the model column lines up: "cheap" becomes "cheap
// ", and longer names are left as they are.
std::string padTier(const std::string& tier) {
  std::string out = tier;
  if (out.size() < 7) out.append(7 - out.size(), ' ');
  return out;
}

// Each run of white space, newlines included, becomes one space before trimming, so multi-line
// stderr fits on one report line.
std::string collapseSpace(std::string s) {
  static const re2::RE2 spaces(R"(\s+)");
  re2::RE2::GlobalReplace(&s, spaces, " ");
  return text::trim(s);
}

// The Node.js runtime: this native build needs none, but a provider CLI that is a Node.js script
// does, so the check reports the runtime that starts the provider CLI, else the build's own.
DoctorCheck runtimeCheck(const std::string& label, const std::optional<agent::ProviderCli>& cli) {
  // There are three outcomes. A Node script with a usable Node passes and names it. A Node script
  // without one fails and lists any older runtimes passed over. Anything else passes as the native
  // build, reporting the compiler.
  if (cli && cli->nodeScript && cli->node)
    return {"Node >=20", true,
            cli->node->version + " at " + cli->node->path + " (runs the " + label + " CLI)"};
  if (cli && cli->nodeScript) {
    std::string detail = "no Node.js " + std::to_string(agent::MIN_NODE_MAJOR) + " or newer found for the " +
                         label + " CLI at " + cli->path;
    std::vector<std::string> older;
    for (const auto& node : cli->passedOver)
      older.push_back((node.version.empty() ? std::string("unknown version") : node.version) + " at " +
                      node.path);
    if (!older.empty()) detail += " (passed over " + text::join(older, ", ") + ")";
    return {"Node >=20", false, detail + ". Install Node.js 20 or newer, then run `vantle-ai doctor`."};
  }
#if defined(__clang__)
  std::string compiler = std::string("Clang ") + __clang_version__;
#elif defined(__GNUC__)
  std::string compiler = std::string("GCC ") + __VERSION__;
#else
  std::string compiler = "C++20";
#endif
  return {"Node >=20", true, "native build (" + text::trim(compiler) + "), no Node.js runtime required"};
}

DoctorCheck workingDirectoryCheck() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // A failing current_path() and an unusable folder both give the same failed check.
  if (ec || !files::usableFolder(files::fromPath(cwd)))
    return {"Working directory", false, "Current directory is not readable/writable"};
  return {"Working directory", true, files::fromPath(cwd)};
}

std::ostream& stream(std::ostream* out) {
  return out ? *out : std::cout;
}

}  // namespace

void to_json(Json& j, const ProviderDetection& d) {
  j = Json{{"id", d.id},         {"label", d.label},         {"status", d.status},
           {"binary", d.binary}, {"installed", d.installed}, {"version", json::optional(d.version)}};
}

void to_json(Json& j, const DoctorCheck& c) {
  j = Json{{"name", c.name}, {"ok", c.ok}, {"detail", c.detail}};
}

std::optional<std::string> versionQuery(std::string_view provider, const std::string& binary) {
  // An empty binary skips the query entirely.
  if (binary.empty()) return std::nullopt;
  Query q = runQuery(provider, binary, {"--version"});
  // A CLI that starts but exits non-zero or times out gives nullopt. A zero exit with empty output
  // gives an empty string, which detectProviders and doctorChecks treat as not installed.
  if (!q.started || q.exitCode != 0) return std::nullopt;
  return q.out;
}

std::vector<ProviderDetection> detectProviders(const catalog::ModelCatalog& catalog) {
  std::vector<ProviderDetection> out;
  for (const auto& p : catalog.providers) {
    ProviderDetection d;
    d.id = p.id;
    // An empty optional string falls back the same way as an absent one.
    d.label = p.label && !p.label->empty() ? *p.label : p.id;
    d.status = p.status && !p.status->empty() ? *p.status : "unknown";
    d.binary = p.binary && !p.binary->empty() ? *p.binary : p.id;
    std::optional<std::string> fromEnv;
    // The environment override applies only to the codex and claude ids; other providers keep the
    // catalogue's binary.
    if (p.id == "codex") fromEnv = config::envValue("TRELVO_CODEX_BIN");
    if (p.id == "claude") fromEnv = config::envValue("TRELVO_CLAUDE_BIN");
    if (fromEnv) d.binary = *fromEnv;
    d.version = versionQuery(d.id, d.binary);
    d.installed = d.version && !d.version->empty();
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<DoctorCheck> doctorChecks(const config::Config& config) {
  std::vector<DoctorCheck> checks;
  const std::string label = agent::providerLabel(config);
  const std::string& binary = config.providerBinary;
  // The CLI is located once and reused by the runtime, version and login checks.
  const auto cli = agent::findProviderCli(binary);
  checks.push_back(runtimeCheck(label, cli));

  // The CLI's answer to --version and where it was found; a CLI that cannot be started gets the
  // message that says how to install it.
  if (!cli) {
    checks.push_back({label + " CLI", false, agent::cliMissingMessage(config.provider, binary)});
  } else if (auto version = versionQuery(config.provider, binary); version && !version->empty()) {
    checks.push_back({label + " CLI", true, *version + " · " + cli->path});
  } else {
    checks.push_back({label + " CLI", false, cli->path + " does not answer `--version`"});
  }

  if (config.provider == "codex") {
    // Without a located CLI the login query is not run, and the default Query (never started)
    // makes the check fail.
    Query q = cli ? runQuery(config.provider, binary, {"login", "status"}) : Query{};
    if (q.started && q.exitCode == 0) {
      // The login check's detail is stdout, else stderr, else a fixed text.
      const std::string said = q.out.empty() ? q.err : q.out;
      checks.push_back({"Codex login", true, said.empty() ? "login status returned OK" : said});
    } else {
      checks.push_back({"Codex login", false, agent::cliSignInMessage(config.provider)});
    }
  } else {
    // Non-codex providers pass this check without running anything.
    checks.push_back({"Claude authentication", true, "Verified by Claude Code on first model probe/run"});
  }

  checks.push_back(workingDirectoryCheck());
  return checks;
}

void to_json(Json& j, const ProviderReadiness& r) {
  j = Json::object();
  j["provider"] = r.provider;
  j["label"] = r.label;
  j["ready"] = r.ready;
  // Empty strings become JSON null rather than "".
  j["problem"] = r.problem.empty() ? Json(nullptr) : Json(r.problem);
  j["message"] = r.message.empty() ? Json(nullptr) : Json(r.message);
  j["path"] = r.path.empty() ? Json(nullptr) : Json(r.path);
  j["node"] = r.nodeVersion.empty() ? Json(nullptr) : Json(r.nodeVersion);
}

ProviderReadiness providerReadiness(const config::Config& config) {
  ProviderReadiness r;
  r.provider = config.provider;
  r.label = agent::cliLabel(config.provider);
  const auto cli = agent::findProviderCli(config.providerBinary);
  // A CLI that cannot be found returns at once, with ready false and no path.
  if (!cli) {
    r.problem = "missing";
    r.message = agent::cliMissingMessage(config.provider, config.providerBinary);
    return r;
  }
  r.path = cli->path;
  if (cli->node) r.nodeVersion = cli->node->version;
  // Only codex gets a sign-in query; other providers are ready once their CLI is found.
  if (config.provider == "codex") {
    Query q = runQuery(config.provider, config.providerBinary, {"login", "status"});
    if (!q.started || q.exitCode != 0) {
      r.problem = "signed_out";
      r.message = agent::cliSignInMessage(config.provider);
      return r;
    }
  }
  r.ready = true;
  return r;
}

bool doctor(const config::Config& config, std::ostream* outPtr, std::vector<DoctorCheck>* checksOut) {
  std::ostream& out = stream(outPtr);
  out << "Vantle doctor · " << agent::providerLabel(config) << "\n\n";
  bool ok = true;
  const auto checks = doctorChecks(config);
  // Every check is printed even after one fails, and ok is the AND of all of them.
  for (const auto& c : checks) {
    out << (c.ok ? "✓ " : "✗ ") << c.name << ": " << c.detail << "\n";
    ok = ok && c.ok;
  }
  if (checksOut) *checksOut = checks;
  out << "\nModel catalogue: " << config.catalogSource;
  if (config.catalog.catalogVersion && !config.catalog.catalogVersion->empty())
    out << " · " << *config.catalog.catalogVersion;
  out << "\nCapability map:\n";
  for (const auto& spec : config.models) {
    out << "  " << padTier(spec.tier) << " " << spec.model << " · efforts "
        << text::join(spec.supportedEfforts, "/");
    if (spec.replacementOf) out << " · replaces " << *spec.replacementOf;
    out << "\n";
  }
  if (config.providerSpec.status == "experimental")
    out << "\n△ Provider adapter is experimental; calibrate on non-critical work before production use.\n";
  out.flush();
  return ok;
}

// A cheap tier with efforts low/medium probes low, a strong tier with high/medium probes medium,
// and a tier with no efforts probes medium.
std::vector<ModelProbe> probeList(const config::Config& config) {
  std::vector<ModelProbe> probes;
  for (const auto& spec : config.models) {
    const auto& efforts = spec.supportedEfforts;
    std::string effort = efforts.empty() ? "medium" : efforts.front();
    if (spec.tier != "cheap" && std::find(efforts.begin(), efforts.end(), "medium") != efforts.end())
      effort = "medium";
    probes.push_back({spec.tier, spec.model, effort});
  }
  return probes;
}

std::string probeFailureDetail(const std::optional<std::string>& failureMessage,
                               const std::string& stderrText, const std::string& label, int exitCode) {
  // Each fallback applies only when the previous step gave an empty result. The cut keeps the tail
  // of the text, not its head.
  std::string detail = failureMessage ? collapseSpace(*failureMessage) : "";
  if (detail.empty()) detail = collapseSpace(text::replaceAll(stderrText, STDIN_NOTICE, ""));
  if (detail.empty()) detail = label + " exited " + std::to_string(exitCode);
  if (text::utf16Length(detail) > PROBE_DETAIL_LIMIT) detail = text::utf16Tail(detail, PROBE_DETAIL_LIMIT);
  return detail;
}

bool probeModels(const config::Config& config, const std::string& cwd, std::ostream* outPtr) {
  std::ostream& out = stream(outPtr);
  const std::string label = agent::providerLabel(config);
  // An empty cwd means the process's current directory.
  const std::string folder = cwd.empty() ? files::fromPath(std::filesystem::current_path()) : cwd;
  auto probes = probeList(config);
  out << "\nLive model probes (tiny " << label << " turns):\n" << std::flush;

  bool allGood = true;
  std::vector<std::pair<std::string, std::string>> probed;
  for (size_t i = 0; i < probes.size(); ++i) {
    const auto& probe = probes[i];
    const std::string head = padTier(probe.tier) + " " + probe.model + " · " + probe.effort;
    // Two tiers that map to the same model and effort run once; the later tier prints a ↳ line and
    // does not affect the result.
    std::pair<std::string, std::string> key{probe.model, probe.effort};
    if (std::find(probed.begin(), probed.end(), key) != probed.end()) {
      out << "↳ " << head << " — same model/effort already probed\n" << std::flush;
      continue;
    }
    probed.push_back(key);

    agent::ProviderRequest request;
    request.cwd = folder;
    request.prompt = PROBE_PROMPT;
    request.model = probe.model;
    request.effort = probe.effort;
    request.sandbox = "read-only";
    request.approvalPolicy = "never";
    request.skipGitRepoCheck = true;
    request.ephemeral = true;

    agent::ProviderResult result;
    try {
      result = agent::runProvider(config, request);
    } catch (const std::exception& e) {
      out << "✗ " << head << " — " << e.what() << "\n" << std::flush;
      allGood = false;
      continue;
    }
    // Success needs both a zero exit and no failure message.
    if (result.exitCode == 0 && !result.failureMessage) {
      out << "✓ " << head << "\n" << std::flush;
      continue;
    }
    allGood = false;
    out << "✗ " << head << " — "
        << probeFailureDetail(result.failureMessage, result.stderrText, label, result.exitCode) << "\n"
        << std::flush;
    // A failure on the second of five probes (i = 1) leaves three remaining.
    size_t remaining = probes.size() - i - 1;
    // A global blocker stops the loop rather than letting every later probe fail the same way.
    // When the failing probe is the last one there is nothing to skip, and no notice is printed.
    if (agent::isGlobalProviderBlocker(result.failureKind) && remaining > 0) {
      out << "↳ Global provider blocker detected (" << *result.failureKind << "); skipped " << remaining
          << " remaining " << (remaining == 1 ? "probe" : "probes") << ".\n"
          << std::flush;
      break;
    }
  }
  return allGood;
}

}  // namespace vantle::diagnostics
