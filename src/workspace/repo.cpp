/*
 * Builds a summary of a folder for the workspace layer. inspectRepo first makes sure the
 * repository's exclude file lists `.trelvo/`. It then runs five read-only Git commands side by
 * side and takes the file list from `git ls-files`, or from the bounded walkFiles when Git lists
 * nothing. From these it derives languages, test presence, counts, lock files, CI markers and a
 * SHA-256 fingerprint of HEAD, status, diff and untracked files. Exclude-file reads and appends go
 * through readExcludeFile and appendExcludeLines, which check the containing folder first. Git
 * output is taken in one of two ways: runGitQuiet gives trimmed text, and gitPathOutput gives a
 * path's raw bytes.
 */
#include "workspace/repo.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "base/digest.h"
#include "base/files.h"
#include "base/git.h"
#include "base/process.h"
#include "base/text.h"
#include "records/handoff.h"

namespace fs = std::filesystem;

namespace vantle::workspace {

// Matched by languagePtr against the text from the last dot, case-sensitively. "x.d.ts" gives
// TypeScript, while "X.JS" gives no language.
const std::vector<std::pair<std::string, std::string>> EXT_LANG = {
    {".ts", "TypeScript"}, {".tsx", "TypeScript"}, {".js", "JavaScript"}, {".jsx", "JavaScript"},
    {".py", "Python"},     {".rb", "Ruby"},        {".go", "Go"},         {".rs", "Rust"},
    {".php", "PHP"},       {".java", "Java"},      {".kt", "Kotlin"},     {".swift", "Swift"},
    {".cs", "C#"},         {".vue", "Vue"},        {".astro", "Astro"},   {".svelte", "Svelte"}};

// Each lock file is looked for directly in cwd only. Managers are reported in this table's order,
// so a folder with yarn.lock and package-lock.json reports ["npm", "yarn"].
const std::vector<std::pair<std::string, std::string>> LOCK_FILES = {
    {"package-lock.json", "npm"}, {"pnpm-lock.yaml", "pnpm"}, {"yarn.lock", "yarn"},
    {"bun.lockb", "bun"},         {"uv.lock", "uv"},          {"poetry.lock", "poetry"},
    {"Cargo.lock", "cargo"}};

// Compared with every entry's exact name at any depth, before its type is known, so a file named
// "build" is skipped as well as a folder.
const std::vector<std::string> SKIP_DIRS = {".git",  ".trelvo", "node_modules", "dist",    "build",
                                            ".next", ".astro",  ".wrangler",    "coverage"};

namespace {

// Language collection stops after eight distinct languages, so the first pass over the files can
// end early.
constexpr size_t MAX_LANGUAGES = 8;

std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& line : text::splitLines(text))
    if (!line.empty()) out.push_back(std::move(line));
  return out;
}

// Avoids a doubled slash when dir already ends in one: "/" and "a" give "/a".
std::string slashJoin(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Runs several Git commands in cwd at once and returns their results in order. They are
// independent readers of the repository, so running them side by side only saves waiting.
std::vector<std::string> runGitConcurrently(const std::string& cwd,
                                            const std::vector<std::vector<std::string>>& cmds) {
  // Each command writes only its own preallocated slot, so the threads share no other state. All
  // threads are joined before the results are read.
  std::vector<std::string> results(cmds.size());
  std::vector<std::thread> threads;
  threads.reserve(cmds.size());
  std::vector<bool> started(cmds.size(), false);
  // Command 0 never gets a thread; it always runs on the calling thread in the loop below. With
  // five commands, at most four threads are started.
  for (size_t i = 1; i < cmds.size(); ++i) {
    try {
      threads.emplace_back([&, i] { results[i] = runGitQuiet(cwd, cmds[i]); });
      started[i] = true;
    } catch (const std::system_error&) {
      break;  // no thread to be had: the rest run one after another below
    }
  }
  for (size_t i = 0; i < cmds.size(); ++i)
    if (!started[i]) results[i] = runGitQuiet(cwd, cmds[i]);
  for (auto& t : threads) t.join();
  return results;
}

// The exclude-file half of ensureTrelvoGitExcluded, once the work-tree test has passed.
bool ensureExcludedInWorkTree(const std::string& cwd) {
  // A relative answer from Git, such as ".git/info/exclude", is joined to cwd and normalised
  // before it is used.
  std::string gitPath = gitPathOutput(cwd, {"rev-parse", "--git-path", "info/exclude"});
  if (gitPath.empty()) return false;
  fs::path exclude = files::toPath(gitPath);
  if (exclude.is_relative()) exclude = files::toPath(cwd) / exclude;
  std::string path = files::fromPath(exclude.lexically_normal());
  std::string existing = text::sanitizeUtf8(readExcludeFile(path));
  // Lines are trimmed, and both ".trelvo/" and ".trelvo" count, unlike the exact matching in
  // ensureLocalGitExclusions.
  for (const auto& line : text::splitLines(existing)) {
    std::string t = text::trim(line);
    if (t == ".trelvo/" || t == ".trelvo") return true;
  }
  // appendLine first ends an unterminated last line, as the rule asks.
  appendExcludeLines(path, ".trelvo/");
  // True both when the rule was already listed and when it was just appended.
  return true;
}

// Identity of a folder, to recognise a symbolic link that leads back into its own ancestry.
struct DirNode {
  // Each pushed folder points to its parent's node; shared ownership keeps the ancestry alive
  // while descendants are still waiting on the stack.
  files::FileId id;
  std::shared_ptr<const DirNode> parent;
};

// Walks from the folder up to the root, so the cost grows with depth.
bool onChain(const std::shared_ptr<const DirNode>& node, const files::FileId& id) {
  for (const DirNode* n = node.get(); n; n = n->parent.get())
    if (n->id == id) return true;
  return false;
}

}  // namespace

void to_json(Json& j, const RepoSummary& r) {
  j = Json::object();
  j["cwd"] = json::optional(r.cwd);
  j["isGitRepo"] = r.isGitRepo;
  j["gitHead"] = json::optional(r.gitHead);
  j["baselineFingerprint"] = json::optional(r.baselineFingerprint);
  j["dirtyFiles"] = r.dirtyFiles;
  j["trackedFiles"] = r.trackedFiles;
  j["languages"] = r.languages;
  j["packageManagers"] = r.packageManagers;
  j["hasTests"] = r.hasTests;
  j["hasCi"] = r.hasCi;
}

void from_json(const Json& j, RepoSummary& r) {
  // Entries that are not strings are dropped, and a missing or non-array key gives an empty list.
  auto list = [&](const char* key) {
    std::vector<std::string> out;
    if (j.is_object() && j.contains(key) && j.at(key).is_array())
      for (const auto& v : j.at(key))
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
  };
  r.cwd = json::optString(j, "cwd");
  r.isGitRepo = json::getBool(j, "isGitRepo");
  r.gitHead = json::optString(j, "gitHead");
  r.baselineFingerprint = json::optString(j, "baselineFingerprint");
  r.dirtyFiles = json::getWhole(j, "dirtyFiles");
  r.trackedFiles = json::getWhole(j, "trackedFiles");
  r.languages = list("languages");
  r.packageManagers = list("packageManagers");
  r.hasTests = json::getBool(j, "hasTests");
  r.hasCi = json::getBool(j, "hasCi");
}

RepoSummary emptyRepoSummary() {
  return RepoSummary{};
}

std::string runGitQuiet(const std::string& cwd, const std::vector<std::string>& args, size_t cap) {
  auto out = git::output(cwd, args, {.outputCap = cap});
  return out ? text::trim(text::sanitizeUtf8(*out)) : std::string();
}

std::string gitPathOutput(const std::string& cwd, const std::vector<std::string>& args) {
  // Nothing is trimmed except one final line feed, so a path ending in blanks keeps them. Output
  // with a line feed left in it gives "".
  auto out = git::output(cwd, args, {.outputCap = GIT_OUTPUT_CAP}).value_or("");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.find('\n') != std::string::npos) return {};  // not one path
  return out;
}

std::vector<std::string> walkFiles(const std::string& cwd, size_t limit) {
  std::vector<std::string> found;
  struct Pending {
    std::string path;
    std::shared_ptr<const DirNode> node;
  };
  std::vector<Pending> stack;
  {
    std::shared_ptr<const DirNode> root;
    // When the root's identity cannot be read, the chain starts empty. A link back to the root is
    // then caught one level later, when it is met again beneath its own node.
    if (auto id = files::fileIdOf(cwd)) root = std::make_shared<DirNode>(DirNode{*id, nullptr});
    stack.push_back({cwd, root});
  }
  // Folders come off the back of the stack, so the walk is depth-first. The limit is checked in
  // both loops, so at most `limit` paths are returned.
  while (!stack.empty() && found.size() < limit) {
    Pending dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    // A folder that cannot be opened sets ec and is skipped silently; an error while iterating
    // ends that folder early.
    fs::directory_iterator it(files::toPath(dir.path), ec);
    for (; !ec && it != fs::directory_iterator() && found.size() < limit; it.increment(ec)) {
      const std::string name = files::fromPath(it->path().filename());
      bool skipped = false;
      for (const auto& s : SKIP_DIRS)
        if (name == s) skipped = true;
      if (skipped) continue;
      std::string path = slashJoin(dir.path, name);
      std::error_code kind;
      // Links are followed here, so a link to a folder is walked like the folder itself.
      const bool folder = it->is_directory(kind);  // links followed, as stat does
      // An entry whose type cannot be read and which does not exist is dropped.
      if (kind && !it->exists(kind)) continue;     // a dangling link
      if (folder) {
        auto id = files::fileIdOf(path);
        // A folder whose identity cannot be read is skipped, since loops through it could not be
        // detected.
        if (!id) continue;
        // A link back into its own ancestry would be walked forever; it adds nothing new.
        if (onChain(dir.node, *id)) continue;
        stack.push_back({std::move(path), std::make_shared<DirNode>(DirNode{*id, dir.node})});
        continue;
      }
      // Anything that is not a folder counts as a file. Paths are built from the cwd string, so
      // they are absolute when cwd is.
      found.push_back(std::move(path));
    }
  }
  return found;
}

namespace {

const std::string* languagePtr(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  // A leading dot is not an extension: ".ts" or ".gitignore" give no language, while
  // "src/a.test.tsx" gives TypeScript.
  if (dot == std::string_view::npos || dot == 0 || base == "..") return nullptr;
  std::string_view ext = base.substr(dot);
  for (const auto& [e, lang] : EXT_LANG)
    if (ext == e) return &lang;
  return nullptr;
}

char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (asciiLower(s[i]) != lower[i]) return false;
  return true;
}

// Only positions that start with '.' are tried, and only s is lowercased, so `lower` must already
// be lowercase; "Foo.TEST.js" matches ".test.".
bool containsLower(std::string_view s, std::string_view lower) {
  if (lower.size() > s.size()) return false;
  for (size_t i = 0; i + lower.size() <= s.size(); ++i)
    if (s[i] == '.' && equalsLower(s.substr(i, lower.size()), lower)) return true;
  return false;
}

}  // namespace

std::string languageOf(std::string_view path) {
  const std::string* lang = languagePtr(path);
  return lang ? *lang : std::string();
}

// Allocation-free: it runs over every tracked path of large repositories.
bool looksLikeTest(std::string_view path) {
  // Whole segments are compared, so "tests/unit.py" matches and "latest/x.py" does not. Once the
  // last segment is checked, start passes path.size(), which ends the loop; an empty path checks
  // one empty segment.
  if (containsLower(path, ".test.") || containsLower(path, ".spec.")) return true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (equalsLower(seg, "test") || equalsLower(seg, "tests") || equalsLower(seg, "__tests__")) return true;
    start = end + 1;
  }
  return false;
}

std::string jsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  static const char hex[] = "0123456789abcdef";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string fingerprintText(const std::optional<std::string>& gitHead, const std::string& dirty,
                            const std::string& diff, const std::string& untracked) {
  std::string out;
  out.reserve(dirty.size() + diff.size() + untracked.size() + 128);
  // The key order is fixed, and an absent HEAD is written as null. The same inputs always produce
  // the same text, and so the same hash.
  out += "{\"gitHead\":";
  out += gitHead ? jsonQuote(*gitHead) : std::string("null");
  out += ",\"dirty\":";
  out += jsonQuote(dirty);
  out += ",\"diff\":";
  out += jsonQuote(diff);
  out += ",\"untracked\":";
  out += jsonQuote(untracked);
  out += '}';
  return out;
}

std::string readExcludeFile(const std::string& path) {
  // The folder first: a linked `info` folder would lead the read (and the append after it) elsewhere.
  const fs::path folder = files::toPath(path).parent_path();
  // The folder is checked (and created when missing) before the read, so a linked `info` folder is
  // refused before any file is opened.
  if (!folder.empty()) files::ensureRealDir(files::fromPath(folder));
  return files::readRegularFile(path, MAX_EXCLUDE_BYTES).value_or("");
}

void appendExcludeLines(const std::string& path, const std::string& lines) {
  const fs::path folder = files::toPath(path).parent_path();
  if (!folder.empty()) files::ensureRealDir(files::fromPath(folder));
  files::appendLine(path, lines);
}

bool ensureTrelvoGitExcluded(const std::string& cwd) {
  if (runGitQuiet(cwd, {"rev-parse", "--is-inside-work-tree"}) != "true") return false;
  return ensureExcludedInWorkTree(cwd);
}

RepoSummary inspectRepo(const std::string& cwd) {
  RepoSummary r;
  r.cwd = cwd;
  // Any Git failure makes the folder a plain one: no exclude write, no Git commands, and a file
  // list taken from the walk.
  r.isGitRepo = runGitQuiet(cwd, {"rev-parse", "--is-inside-work-tree"}) == "true";

  std::string status, tracked, head, diff, untracked;
  if (r.isGitRepo) {
    // The work-tree test just passed, so the exclusion step goes straight to the exclude file.
    // It must finish first: status and the untracked list must not see `.trelvo/`.
    ensureExcludedInWorkTree(cwd);
    // The order of these commands fixes the indices out[0] to out[4] used just below.
    auto out = runGitConcurrently(cwd, {{"status", "--porcelain"},
                                        {"ls-files"},
                                        {"rev-parse", "HEAD"},
                                        {"diff", "--no-ext-diff", "--no-textconv", "--binary", "HEAD"},
                                        {"ls-files", "--others", "--exclude-standard"}});
    status = std::move(out[0]);
    tracked = std::move(out[1]);
    head = std::move(out[2]);
    diff = std::move(out[3]);
    untracked = std::move(out[4]);
  }

  // The file list: Git's tracked paths (kept as views of its output, each standing for
  // cwd + "/" + path), else the walk's full paths.
  std::vector<std::string_view> trackedPaths;
  // The views point into `tracked`, which must stay alive and unchanged while trackedPaths is
  // used.
  for (std::string_view rest(tracked); !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) trackedPaths.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::vector<std::string> walked;
  // The walk runs whenever Git lists no tracked files. A repository with files but no commits is
  // walked, and trackedFiles then counts the walked files.
  if (trackedPaths.empty()) walked = walkFiles(cwd);
  // The visitor returns false to stop early; both passes below rely on this.
  auto forEachFile = [&](auto&& visit) {
    if (!trackedPaths.empty()) {
      for (std::string_view p : trackedPaths)
        if (!visit(p)) return;
      return;
    }
    for (const std::string& p : walked)
      if (!visit(std::string_view(p))) return;
  };

  // Languages are kept in the order they are first seen, and the pass stops at MAX_LANGUAGES.
  forEachFile([&](std::string_view file) {
    const std::string* lang = languagePtr(file);
    if (lang && std::find(r.languages.begin(), r.languages.end(), *lang) == r.languages.end())
      r.languages.push_back(*lang);
    return r.languages.size() < MAX_LANGUAGES;
  });

  if (r.isGitRepo) {
    // With no commits, `rev-parse HEAD` fails and gives "", so gitHead stays null; the fingerprint
    // is still computed, with null for HEAD.
    if (!head.empty()) r.gitHead = head;
    // Any change to HEAD, status, the binary diff or the untracked list changes the fingerprint.
    r.baselineFingerprint = sha256Hex(fingerprintText(r.gitHead, status, diff, untracked));
  }

  for (const auto& [lock, name] : LOCK_FILES)
    if (files::exists(slashJoin(cwd, lock))) r.packageManagers.push_back(name);
  r.dirtyFiles = static_cast<int64_t>(nonEmptyLines(status).size());
  r.trackedFiles = static_cast<int64_t>(trackedPaths.empty() ? walked.size() : trackedPaths.size());
  // A joined path is cwd, "/", then the Git path: its segments are those of both parts, and
  // ".test." or ".spec." cannot span the "/" between them.
  if (!trackedPaths.empty() && looksLikeTest(cwd)) r.hasTests = true;
  // Stops at the first path that looks like a test, or at once if cwd already matched.
  forEachFile([&](std::string_view file) {
    r.hasTests = r.hasTests || looksLikeTest(file);
    return !r.hasTests;
  });
  // Either a .github/workflows entry or a .gitlab-ci.yml file marks CI; only their existence is
  // checked.
  r.hasCi =
      files::exists(slashJoin(cwd, ".github/workflows")) || files::exists(slashJoin(cwd, ".gitlab-ci.yml"));
  return r;
}

records::GitCheckpoint handoffCheckpoint(const std::string& cwd) {
  // This inspection also runs the `.trelvo/` exclude step; only three of the summary's fields
  // reach the checkpoint.
  const RepoSummary repo = inspectRepo(files::absolutePath(cwd));
  return {.isGitRepo = repo.isGitRepo, .gitHead = repo.gitHead, .dirtyFiles = repo.dirtyFiles};
}

}  // namespace vantle::workspace
