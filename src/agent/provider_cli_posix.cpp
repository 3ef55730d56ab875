// Finding a provider CLI on POSIX systems: PATH, then the folders where npm, Volta and nvm put
// global CLIs, and the Node.js runtime a script CLI needs.
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "agent/provider_cli.h"
#include "base/files.h"
#include "base/text.h"

namespace vantle::agent {

namespace {

namespace fs = std::filesystem;

// Ceiling for one `node --version` run in probeNode; a runtime that does not answer in time is
// recorded with no version and major 0.
constexpr int64_t NODE_VERSION_TIMEOUT_MS = 10000;

// "v22.1.0" -> {22, 1, 0}; nullopt for anything else.
std::optional<std::vector<int>> versionParts(const std::string& name) {
  // Minor and patch are optional, and each part is capped at six digits so atoi cannot overflow.
  // "v22" gives {22,0,0}, while "22.1.0" and "v22.1.0-rc" give nullopt because FullMatch needs the
  // whole string.
  static const re2::RE2 shape(R"(v(\d{1,6})(?:\.(\d{1,6}))?(?:\.(\d{1,6}))?)");
  std::string a, b, c;
  if (!re2::RE2::FullMatch(name, shape, &a, &b, &c)) return std::nullopt;
  auto number = [](const std::string& s) { return s.empty() ? 0 : std::atoi(s.c_str()); };
  return std::vector<int>{number(a), number(b), number(c)};
}

// ~/.nvm/versions/node/v*/bin, newest version first.
std::vector<std::string> nvmFolders(const std::string& home) {
  std::vector<std::pair<std::vector<int>, std::string>> found;
  std::error_code ec;
  // A missing nvm folder sets ec, and the loop ends with no entries; an error part-way stops it
  // with what was found so far.
  for (fs::directory_iterator it(home + "/.nvm/versions/node", ec), end; !ec && it != end; it.increment(ec)) {
    auto parts = versionParts(it->path().filename().string());
    // Entries whose name is not a version are skipped.
    if (parts) found.emplace_back(*parts, it->path().string() + "/bin");
  }
  // Vectors compare element by element, so {22,1,0} sorts before {20,11,1} and v18 comes after
  // both.
  std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::vector<std::string> pathFolders() {
  std::string path = envText("PATH");
  std::vector<std::string> out;
  for (const auto& dir : text::split(path, ':'))
    if (!dir.empty() && dir.front() == '/') out.push_back(dir);
  return out;
}

bool runnable(const std::string& path) {
  struct stat st {};
  // stat follows symlinks: a link to an executable regular file counts, while a directory with the
  // execute bit does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The folders to look in, in order, each once.
std::vector<std::string> searchFolders(const std::vector<std::string>& first) {
  // seen keeps each folder at its first position, so a folder both on PATH and in the extra list
  // is searched at its PATH place.
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::vector<std::string>& folders) {
    for (const auto& f : folders)
      if (seen.insert(f).second) out.push_back(f);
  };
  // The caller's folders come before PATH; findProviderCli passes the CLI's own folder here.
  add(first);
  add(pathFolders());
  add(extraSearchFolders());
  return out;
}

// True when the file's first line starts it with node (`#!/usr/bin/env node`, `#!/usr/bin/env -S
// node --flag`, `#!/opt/node/bin/node`).
bool isNodeScript(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Only the first 256 bytes are read; gcount shrinks head to what a shorter file actually held.
  std::string head(256, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  if (head.rfind("#!", 0) != 0) return false;
  // Keeps the text between "#!" and the first newline.
  head = head.substr(2, head.find('\n') == std::string::npos ? std::string::npos : head.find('\n') - 2);
  std::vector<std::string> words;
  for (const auto& w : text::split(text::trim(head), ' '))
    if (!w.empty()) words.push_back(text::trim(w));
  size_t i = 0;
  auto base = [](const std::string& w) { return fs::path(w).filename().string(); };
  if (i < words.size() && base(words[i]) == "env") {
    ++i;
    while (i < words.size() && (words[i].front() == '-' || words[i].find('=') != std::string::npos)) ++i;
  }
  // A bare "env" with nothing after it is not a Node script.
  if (i >= words.size()) return false;
  const std::string program = base(words[i]);
  return program == "node" || program == "nodejs";
}

// `node --version` of a runtime, remembered per file (path, size, change time) for this process.
NodeRuntime probeNode(const std::string& path) {
  static std::mutex lock;
  // The key holds size and modification time, so a runtime replaced at the same path is probed
  // again.
  static std::map<std::tuple<std::string, int64_t, int64_t>, NodeRuntime> known;
  struct stat st {};
  ::stat(path.c_str(), &st);
  const auto key = std::make_tuple(path, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime));
  {
    // The lock is not held while node runs, so two threads may probe the same runtime; the later
    // result is stored last.
    std::lock_guard<std::mutex> guard(lock);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  NodeRuntime node{path, "", 0};
  // Failures to start are caught and cached like any other answer, so a broken runtime is not run
  // again in this process.
  try {
    process::Options o;
    o.argv = {path, "--version"};
    o.outputCap = 4096;
    o.timeoutMs = NODE_VERSION_TIMEOUT_MS;
    auto r = process::run(o);
    std::string out = text::trim(text::sanitizeUtf8(r.out));
    // Only a clean, timely exit with short output counts; otherwise version stays empty and major
    // 0, which findProviderCli treats as too old.
    if (!r.timedOut && r.exitCode == 0 && out.size() < 64) {
      node.version = out;
      if (auto parts = versionParts(out)) node.major = (*parts)[0];
    }
  } catch (const std::exception&) {
  }
  std::lock_guard<std::mutex> guard(lock);
  known[key] = node;
  return node;
}

std::optional<std::string> locate(const std::string& binary) {
  if (binary.empty()) return std::nullopt;
  // A name with a slash goes to process::which and skips the folder search.
  if (binary.find('/') != std::string::npos) return process::which(binary);
  for (const auto& folder : searchFolders({})) {
    std::string candidate = folder + "/" + binary;
    // The first runnable match in searchFolders order wins.
    if (runnable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> extraSearchFolders() {
  const std::string home = files::homeDir();
  std::vector<std::string> out = {home + "/.local/bin"};
  // A relative npm prefix is ignored.
  if (std::string prefix = envText("NPM_CONFIG_PREFIX"); !prefix.empty() && prefix.front() == '/')
    out.push_back(prefix + "/bin");
  out.push_back(home + "/.npm-global/bin");
  out.push_back(home + "/.volta/bin");
  // Folders are listed whether or not they exist; absent ones simply fail runnable later.
  for (auto& f : nvmFolders(home)) out.push_back(std::move(f));
  out.push_back("/usr/local/bin");
  return out;
}

std::optional<ProviderCli> findProviderCli(const std::string& binary) {
  auto path = locate(binary);
  if (!path) return std::nullopt;
  ProviderCli cli;
  cli.path = *path;
  cli.nodeScript = isNodeScript(cli.path);
  // A CLI that is not a Node script is returned with no runtime and an empty passedOver.
  if (!cli.nodeScript) return cli;
  // npm puts a global CLI beside the runtime that installed it (nvm, a Node.js tarball): try that
  // one first, then the usual places.
  for (const auto& folder : searchFolders({fs::path(cli.path).parent_path().string()})) {
    // Suppose the CLI is in ~/.nvm/versions/node/v18.0.0/bin and a v22 node is on PATH. The v18
    // runtime beside the CLI is probed first and passed over, and then v22 is chosen.
    std::string candidate = folder + "/node";
    if (!runnable(candidate)) continue;
    NodeRuntime node = probeNode(candidate);
    // An unknown version has major 0, so it is passed over too.
    if (node.major >= MIN_NODE_MAJOR) {
      cli.node = node;
      break;
    }
    cli.passedOver.push_back(node);
  }
  return cli;
}

}  // namespace vantle::agent
