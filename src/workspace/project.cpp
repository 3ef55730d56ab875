/*
 * Prepares a folder to be worked in and records what was found there. prepareProject resolves the
 * folder. Inside a Git work tree it hands the repository's top level to initProject, which adds
 * the `.trelvo/` line and the LOCAL_EXCLUDES rules to the exclude file and writes
 * `.trelvo/project.json` through writeProjectMetadata. A plain folder is instead made into a
 * repository, given the exclusions, staged, committed as a baseline when anything was staged, and
 * then recorded the same way. The recorded commands come from detectProjectCommands. Git calls go
 * through tolerantGit, where failure reads as "", or strictGit, whose failure ends the
 * preparation.
 */
#include "workspace/project.h"

#include <filesystem>

#include "base/error.h"
#include "base/files.h"
#include "base/git.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "records/records_dir.h"

namespace fs = std::filesystem;

namespace vantle::workspace {

// Rules are compared with exclude-file lines as exact text, with no trimming, so "node_modules"
// without the slash does not count as "node_modules/" and the slashed rule is appended as well.
const std::vector<std::string> LOCAL_EXCLUDES = {
    ".trelvo/",  "__pycache__/", "*.pyc",      ".DS_Store",   "node_modules/", ".venv/",
    "venv/",     "dist/",        "build/",     ".next/",      ".astro/",       ".wrangler/",
    "coverage/", ".env",         ".env.local", ".env.*.local"};

// Passed through `-c user.email=` for the baseline commit in prepareProject, alongside a fixed
// user.name.
const char* const BASELINE_EMAIL = "vantle@localhost.invalid";

namespace {

// 4 << 20 is 4,194,304 bytes, the size cap handed to readRegularFile for package.json.
constexpr size_t MAX_PACKAGE_JSON_BYTES = size_t{4} << 20;

// Callers in this file pass only fixed relative names such as "package.json", ".git", "info" and
// "exclude".
std::string joinPath(const std::string& dir, const std::string& name) {
  return files::fromPath(files::toPath(dir) / files::toPath(name));
}

// A failed command, or output over PREPARE_GIT_OUTPUT_CAP, gives "" instead of an error. In
// prepareProject a failed staged listing therefore reads as nothing staged, and no baseline commit
// is made.
std::string tolerantGit(const std::string& cwd, const std::vector<std::string>& args) {
  return runGitQuiet(cwd, args, PREPARE_GIT_OUTPUT_CAP);
}

// A Git step whose failure ends the preparation, with Git's own explanation when it gives one.
std::string strictGit(const std::string& cwd, const std::vector<std::string>& args) {
  // Output is cleaned the same way runGitQuiet cleans it (UTF-8 sanitised, then trimmed); only the
  // handling of failure differs.
  auto out = git::output(cwd, args, {.outputCap = PREPARE_GIT_OUTPUT_CAP, .strict = true});
  return text::trim(text::sanitizeUtf8(*out));
}

// A member that is "present": JavaScript-truthy (not empty, false, zero or null).
bool present(const Json& obj, const char* key) {
  // A missing key, or a script set to "" or false, is not present, so no command is offered for
  // it.
  const Json* v = json::member(obj, key);
  return v != nullptr && json::truthy(*v);
}

// Any failure gives "", so a folder outside Git, or a missing Git, counts as no work tree.
bool isWorkTree(const std::string& cwd) {
  return runGitQuiet(cwd, {"rev-parse", "--is-inside-work-tree"}, PREPARE_GIT_OUTPUT_CAP) == "true";
}

}  // namespace

// ---- records -----------------------------------------------------------------------------------

void to_json(Json& j, const ProjectCommands& c) {
  j = Json::object();
  j["test"] = json::optional(c.test);
  j["build"] = json::optional(c.build);
  j["lint"] = json::optional(c.lint);
  j["typecheck"] = json::optional(c.typecheck);
  j["profile"] = json::optional(c.profile);
}

void from_json(const Json& j, ProjectCommands& c) {
  c.test = json::optString(j, "test");
  c.build = json::optString(j, "build");
  c.lint = json::optString(j, "lint");
  c.typecheck = json::optString(j, "typecheck");
  c.profile = json::optString(j, "profile");
}

void to_json(Json& j, const ProjectMetadata& m) {
  j = Json::object();
  j["schemaVersion"] = m.schemaVersion;
  j["createdAt"] = m.createdAt;
  j["repository"] = m.repository;
  j["commands"] = m.commands;
  j["localExclusions"] = m.localExclusions;
}

void from_json(const Json& j, ProjectMetadata& m) {
  // The fallback 2 matches ProjectMetadata's default schemaVersion, and the INT32 bounds keep the
  // value in range for the cast to int.
  m.schemaVersion = static_cast<int>(json::getWhole(j, "schemaVersion", 2, INT32_MIN, INT32_MAX));
  m.createdAt = json::getString(j, "createdAt");
  m.repository = json::getString(j, "repository");
  // Reset first, so that reading into an object that was used before leaves no stale commands when
  // the key is absent.
  m.commands = {};
  if (j.is_object() && j.contains("commands")) m.commands = j.at("commands").get<ProjectCommands>();
  // Only string entries survive: [".env", 3, null] reads back as [".env"], and a non-array value
  // gives an empty list.
  m.localExclusions.clear();
  if (j.is_object() && j.contains("localExclusions") && j.at("localExclusions").is_array())
    for (const auto& r : j.at("localExclusions"))
      if (r.is_string()) m.localExclusions.push_back(r.get<std::string>());
}

void to_json(Json& j, const ProjectPreparation& p) {
  // The same test gates both optional members, so an "existing" preparation never serialises
  // baselineFiles or safetyExclusions, even if they were set.
  const bool prepared = p.action == "prepared";
  j = Json::object();
  j["action"] = p.action;
  j["prepared"] = p.prepared;
  j["baselineCreated"] = p.baselineCreated;
  if (prepared) j["baselineFiles"] = p.baselineFiles;
  j["cwd"] = p.cwd;
  j["path"] = p.path;
  j["data"] = p.data;
  j["repo"] = p.repo;
  if (prepared) j["safetyExclusions"] = p.safetyExclusions;
}

void to_json(Json& j, const ProjectInit& p) {
  j = Json::object();
  j["path"] = p.path;
  j["data"] = p.data;
  j["repo"] = p.repo;
  j["cwd"] = p.cwd;
}

// ---- operations --------------------------------------------------------------------------------

ProjectCommands detectProjectCommands(const std::string& cwd) {
  // Checks run in a fixed order and the first match returns. If package.json has truthy scripts,
  // only npm commands are offered, even when Cargo.toml is also there. A package.json without
  // scripts falls through to the Python and Cargo checks.
  ProjectCommands c;
  // The project's own file: read like `.trelvo` records (no link, regular, capped); one that cannot be
  // read that way counts as absent.
  std::optional<Json> pkg;
  // A read or parse failure leaves pkg empty, so the folder is treated as having no package.json.
  try {
    if (auto text = files::readRegularFile(joinPath(cwd, "package.json"), MAX_PACKAGE_JSON_BYTES))
      pkg = json::tryParse(*text);
  } catch (const Error&) {
  }
  if (pkg && pkg->is_object() && present(*pkg, "scripts")) {
    const Json& scripts = pkg->at("scripts");
    if (present(scripts, "test")) {
      const Json& t = scripts.at("test");
      // A non-string script is matched in its compact JSON form; for example, the number 5 becomes
      // "5" and still yields "npm test". The match is case-insensitive, so the placeholder that
      // `npm init` writes ("no test specified") gives no test command.
      std::string textValue = t.is_string() ? t.get<std::string>() : json::dumpCompact(t);
      if (!text::contains(text::toLower(textValue), "no test specified")) c.test = "npm test";
    }
    if (present(scripts, "build")) c.build = "npm run build";
    if (present(scripts, "lint")) c.lint = "npm run lint";
    // "typecheck" wins over "type-check", and below "profile" wins over "benchmark"; a package
    // with both offers only the first.
    if (present(scripts, "typecheck"))
      c.typecheck = "npm run typecheck";
    else if (present(scripts, "type-check"))
      c.typecheck = "npm run type-check";
    if (present(scripts, "profile"))
      c.profile = "npm run profile";
    else if (present(scripts, "benchmark"))
      c.profile = "npm run benchmark";
    return c;
  }
  // Either Python marker is enough, and only a test command is offered for it.
  if (files::exists(joinPath(cwd, "pyproject.toml")) || files::exists(joinPath(cwd, "requirements.txt"))) {
    c.test = "python -m unittest discover -s tests -v";
    return c;
  }
  // A Rust project gets test, build and lint commands, but no typecheck or profile.
  if (files::exists(joinPath(cwd, "Cargo.toml"))) {
    c.test = "cargo test";
    c.build = "cargo build";
    c.lint = "cargo clippy";
  }
  return c;
}

std::vector<std::string> ensureLocalGitExclusions(const std::string& cwd) {
  // Only {cwd}/.git is consulted here, not the path that Git reports through --git-path. When it
  // is missing, nothing is written and no rules are returned.
  std::string gitDir = joinPath(cwd, ".git");
  if (!files::exists(gitDir)) return {};
  std::string path = joinPath(joinPath(gitDir, "info"), "exclude");
  std::string existing = text::sanitizeUtf8(readExcludeFile(path));
  std::vector<std::string> lines;
  for (auto& line : text::split(existing, '\n')) {
    // The CR is stripped so that CRLF exclude files still match the rules.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  std::vector<std::string> added;
  for (const auto& rule : LOCAL_EXCLUDES) {
    bool listed = false;
    for (const auto& line : lines) listed = listed || line == rule;
    if (!listed) added.push_back(rule);
  }
  // One append: appendLine ends an unterminated last line first and adds the final newline.
  if (!added.empty()) appendExcludeLines(path, text::join(added, "\n"));
  // Returns only the rules added on this call. On a second run every rule is already listed, so
  // the list is empty, and writeProjectMetadata records [] as localExclusions.
  return added;
}

WrittenProject writeProjectMetadata(const std::string& root, const std::vector<std::string>& rules) {
  std::string dir = records::recordsDir(root, true);
  ProjectMetadata data;
  // Each call stamps a new createdAt and rebuilds the commands, so a rerun replaces the earlier
  // record instead of merging with it.
  data.createdAt = timeutil::nowIso();
  data.repository = root;
  data.commands = detectProjectCommands(root);
  data.localExclusions = rules;
  std::string path = joinPath(dir, "project.json");
  // The whole file is replaced atomically, so a reader sees either the old record or the new one.
  files::writeFileAtomic(path, json::dumpFile(Json(data)));
  return {path, data};
}

std::optional<ProjectMetadata> readProject(const std::string& cwd) {
  std::optional<Json> doc;
  try {
    // The read is capped at records::MAX_RECORD_BYTES; a read that throws Error returns nullopt.
    if (auto text =
            files::readRegularFile(records::recordsPath(cwd, "project.json"), records::MAX_RECORD_BYTES))
      doc = json::tryParse(*text);
  } catch (const Error&) {
    return std::nullopt;  // a record that cannot be read safely counts as missing
  }
  if (!doc) return std::nullopt;
  // Text that does not parse as JSON gives nullopt; any JSON that does parse goes through
  // from_json above.
  return doc->get<ProjectMetadata>();
}

ProjectInit initProject(const std::string& cwd) {
  // Made absolute first, so Git and the file writes below work on one fixed path.
  std::string target = files::absolutePath(cwd);
  // Only the work-tree test of a full inspection decides here (a fresh inspection follows the
  // writes); its exclude-file step is kept so the result is the same.
  if (!isWorkTree(target)) throw Error("Vantle init requires a Git repository: " + target);
  // Adds `.trelvo/` before the top level is asked for, matching what a full inspection would do.
  ensureTrelvoGitExcluded(target);
  std::string root = gitPathOutput(target, {"rev-parse", "--show-toplevel"});
  // Git names the root by its bytes; anything that is no folder here falls back to the named one,
  // so nothing is ever written into a folder the user did not name.
  if (root.empty() || !files::isDirectory(root)) root = target;
  // Exclusions are written before the metadata, and inspectRepo runs last, so the summary reflects
  // the finished state. The returned cwd is the top level: initialising inside repo/src records
  // repo itself.
  auto rules = ensureLocalGitExclusions(root);
  auto written = writeProjectMetadata(root, rules);
  return {written.path, written.data, inspectRepo(root), root};
}

ProjectPreparation prepareProject(const std::string& cwd) {
  std::string requested = files::absolutePath(cwd);
  // Only a path that is a folder gets past this point; the error message names the absolute path.
  if (!files::isDirectory(requested)) throw Error("Project directory not found: " + requested);

  ProjectPreparation p;
  // A folder nested anywhere inside another work tree counts as existing. It is not made into a
  // repository of its own; the enclosing repository's top level is prepared instead, and it
  // becomes p.cwd.
  if (isWorkTree(requested)) {
    ensureTrelvoGitExcluded(requested);
    std::string root = gitPathOutput(requested, {"rev-parse", "--show-toplevel"});
    if (root.empty() || !files::isDirectory(root)) root = requested;
    // initProject repeats the work-tree test and the top-level lookup on root, which resolve to
    // root itself.
    auto init = initProject(root);
    p.action = "existing";
    p.prepared = false;
    p.baselineCreated = false;
    p.cwd = root;
    p.path = init.path;
    p.data = init.data;
    p.repo = std::move(init.repo);  // taken after everything was written
    return p;
  }

  // `-b main` is tried first. If the retry without it also fails, that error propagates and
  // nothing further is written.
  try {
    strictGit(requested, {"init", "-q", "-b", "main"});
  } catch (const Error&) {
    strictGit(requested, {"init", "-q"});  // Git versions without -b
  }
  // Exclusions go in before anything is staged, so matched files never enter the baseline.
  auto rules = ensureLocalGitExclusions(requested);
  // Stages everything that the newly written exclusions do not match.
  strictGit(requested, {"add", "-A"});
  std::vector<std::string> staged;
  // The staged names fix both whether a commit is made and baselineFiles. An empty folder stages
  // nothing, so baselineCreated stays false and baselineFiles is 0.
  for (auto& line : text::splitLines(tolerantGit(requested, {"diff", "--cached", "--name-only"})))
    if (!line.empty()) staged.push_back(std::move(line));
  if (!staged.empty()) {
    // The identity is given per command: no Git configuration is read for it or changed.
    strictGit(requested, {"-c", "user.name=Vantle", "-c", std::string("user.email=") + BASELINE_EMAIL,
                          "commit", "-q", "-m", "Baseline before Vantle"});
    p.baselineCreated = true;
  }
  // The metadata is written after the commit, so `.trelvo/project.json` is never part of the
  // baseline, and the `.trelvo/` rule keeps it untracked afterwards.
  auto written = writeProjectMetadata(requested, rules);
  p.action = "prepared";
  p.prepared = true;
  p.baselineFiles = static_cast<int64_t>(staged.size());
  p.cwd = requested;
  p.path = written.path;
  p.data = written.data;
  // Inspected after the commit and the write, so the fingerprint describes the folder as the
  // caller receives it.
  p.repo = inspectRepo(requested);
  p.safetyExclusions = rules;
  return p;
}

}  // namespace vantle::workspace
