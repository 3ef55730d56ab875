/*
 * Sorts a free-text objective into one of five kinds by keyword tests, notes the hosting services
 * it names, and sets up the folder the work happens in. classifyObjective feeds both
 * previewObjective, which only reads, and prepareObjectiveContext. That function either adopts a
 * given folder, or creates a new one under the home folder, and then writes objective.json into
 * the folder's records folder. New folder names come from objectiveSlug, with a timestamp in front
 * for kinds other than software, and createUniqueFolder adds the first free numeric suffix.
 */
#include "workspace/objective.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/error.h"
#include "base/files.h"
#include "base/locale.h"
#include "base/text.h"
#include "base/time.h"
#include "records/records_dir.h"

namespace fs = std::filesystem;

namespace vantle::workspace {

namespace {

// This list is checked first, so any word here wins over the other lists: "fix the proof" is
// software, not reasoning.
const std::vector<std::string> SOFTWARE = {
    "build",    "create",     "make",      "develop",    "implement",  "fix",    "debug",   "refactor",
    "migrate",  "deploy",     "website",   "web site",   "app",        "api",    "plugin",  "package",
    "repo",     "repository", "github",    "gitlab",     "render",     "vercel", "railway", "cloudflare",
    "frontend", "backend",    "database",  "typescript", "javascript", "python", "react",   "next.js",
    "nextjs",   "astro",      "wordpress", "code"};
const std::vector<std::string> REASONING = {
    "equation", "integral",    "derivative",    "theorem",       "proof",
    "prove",    "solve for",   "matrix",        "algebra",       "calculus",
    "geometry", "probability", "combinatorics", "number theory", "optimization problem"};
// These are plain substring tests, not whole words: a "=" or "^" anywhere, as in "x^2", makes a
// task reasoning when it has no software word.
const std::vector<std::string> REASONING_CHARS = {"=", "\u222b", "\u2211", "\u221a", "^"};
const std::vector<std::string> RESEARCH = {"research",   "literature", "paper",      "papers",
                                           "clinical",   "evidence",   "hypothesis", "cancer",
                                           "disease",    "treatment",  "therapy",    "systematic review",
                                           "scientific", "study",      "studies"};
const std::vector<std::string> ANALYSIS = {
    "analyse",     "analyze",  "dataset",        "csv",         "spreadsheet",         "statistics",
    "statistical", "forecast", "model the data", "correlation", "regression analysis", "benchmark results"};
// Compared with whole slug words only: "up" is dropped, "update" is kept.
const std::vector<std::string> STOP_WORDS = {"a",    "an",   "the", "and",     "or",    "to",  "for",
                                             "of",   "in",   "on",  "with",    "me",    "my",  "please",
                                             "this", "that", "it",  "through", "using", "use", "up"};

// Lower-cases as String.prototype.toLowerCase does (full Unicode case mapping).
std::string lowerCase(const std::string& s) {
  return locale::lowerCase(s);
}

// ASCII word characters, as a regular expression's \b sees them.
bool wordChar(char c) {
  // Any byte other than an ASCII letter, digit or '_' counts as a boundary, so a keyword next to
  // an accented letter still counts as a whole word.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool boundaryBefore(std::string_view s, size_t pos) {
  return pos == 0 || !wordChar(s[pos - 1]);
}
bool boundaryAfter(std::string_view s, size_t end) {
  return end >= s.size() || !wordChar(s[end]);
}

// `word` as a whole word (the keywords begin and end with word characters).
bool hasWord(std::string_view s, std::string_view word) {
  // Tries every occurrence, not only the first: in "apple app" the first "app" fails the end
  // boundary and the second one matches.
  for (size_t pos = s.find(word); pos != std::string_view::npos; pos = s.find(word, pos + 1))
    if (boundaryBefore(s, pos) && boundaryAfter(s, pos + word.size())) return true;
  return false;
}

bool hasAnyWord(std::string_view s, const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (hasWord(s, w)) return true;
  return false;
}

bool hasWordStarting(std::string_view s, std::string_view prefix) {
  // Only the start needs a boundary, so "deploying" and "deployment" count and "redeploy" does
  // not.
  for (size_t pos = s.find(prefix); pos != std::string_view::npos; pos = s.find(prefix, pos + 1))
    if (boundaryBefore(s, pos)) return true;
  return false;
}

bool hasWordEnding(std::string_view s, std::string_view suffix) {
  // Only the end needs a boundary, so "production" and "preproduction" count and "productions"
  // does not.
  for (size_t pos = s.find(suffix); pos != std::string_view::npos; pos = s.find(suffix, pos + 1))
    if (boundaryAfter(s, pos + suffix.size())) return true;
  return false;
}

std::string labelFor(const std::string& kind) {
  if (kind == "software") return "Greenfield project";
  if (kind == "reasoning") return "Reasoning workspace";
  if (kind == "research") return "Research workspace";
  if (kind == "analysis") return "Analysis workspace";
  return "General workspace";
}

// Every run of white space (JavaScript's \s) made one space, trimmed.
std::string collapseSpace(const std::string& s) {
  std::string out;
  bool pending = false;
  // Walks code points; " a \t b " gives "a b", because each run only sets pending and leading or
  // trailing runs never emit a space.
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const int32_t c = locale::nextCodePoint(s, i);
    bool space = c == 0x20 || (c >= 0x09 && c <= 0x0d) || c == 0xa0 || c == 0x1680 ||
                 (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
                 c == 0x3000 || c == 0xfeff;
    if (space) {
      pending = true;
      continue;
    }
    // out.empty() drops leading white space, and a space is only written before a following
    // non-space, so none trails.
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    // An ill-formed sequence reads as U+FFFD, as a UTF-16 string made from the text has it.
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s, start, i - start);
  }
  return out;
}

std::string pathLeaf(const std::string& path) {
  std::string name = files::fromPath(files::toPath(path).filename());
  // A path with no final name, such as "/", is shown whole.
  return name.empty() ? path : name;
}

void writeObjectiveRecord(const std::string& folder, const std::string& task,
                          const ObjectiveClassification& c, const std::string& workspaceKind, bool managed,
                          std::string& pathOut) {
  ObjectiveMetadata m;
  m.createdAt = timeutil::nowIso();
  // The stored objective is the collapsed text, cut to 4000 UTF-16 units.
  m.objective = text::utf16Head(collapseSpace(task), 4000);
  m.objectiveKind = c.kind;
  m.workspaceKind = workspaceKind;
  m.managedByVantle = managed;
  m.externalActions = c.externalActions;
  // pathOut is set before the write, so the caller holds the path even if writing throws.
  pathOut = files::fromPath(files::toPath(records::recordsDir(folder, true)) / "objective.json");
  files::writeFileAtomic(pathOut, json::dumpFile(Json(m)));
}

// Creates base/name (or name-2, -3 ...) and returns it. mkdir itself decides, so two intakes that
// race for one name never share a folder.
std::string createUniqueFolder(const std::string& base, const std::string& name) {
  for (int n = 1;; ++n) {
    // n == 1 uses the bare name; after that come name-2, name-3 and so on.
    std::string candidate =
        files::fromPath(files::toPath(base) / files::toPath(n == 1 ? name : name + "-" + std::to_string(n)));
    // Names already taken are passed over without calling create_directory.
    if (files::exists(candidate)) continue;
    std::error_code ec;
    // Returns true only for a folder this call made; false with no error means another process
    // made it first, and the loop tries the next number.
    if (fs::create_directory(files::toPath(candidate), ec)) return candidate;
    // Any other failure, such as a missing or unwritable base, throws instead of trying further
    // numbers.
    if (ec) throw Error("Cannot create folder " + candidate + ": " + ec.message());
  }
}

}  // namespace

void to_json(Json& j, const ObjectiveClassification& c) {
  j = Json::object();
  j["kind"] = c.kind;
  j["workspaceStrategy"] = c.workspaceStrategy;
  j["label"] = c.label;
  j["externalActions"] = c.externalActions;
}

void to_json(Json& j, const ObjectiveContext& c) {
  j = Json::object();
  j["kind"] = c.kind;
  j["workspaceStrategy"] = c.workspaceStrategy;
  j["label"] = c.label;
  j["externalActions"] = c.externalActions;
  j["cwd"] = c.cwd;
  j["workspaceKind"] = c.workspaceKind;
  j["managed"] = c.managed;
  j["created"] = c.created;
  j["prepared"] = c.prepared;
  j["objectivePath"] = c.objectivePath;
  j["displayName"] = c.displayName;
}

void to_json(Json& j, const ObjectivePreview& p) {
  // The classification fields sit at the top level, with repo and context beside them.
  j = p.classification;
  j["repo"] = p.repo;
  Json context = Json::object();
  context["kind"] = p.contextKind;
  // Null when a new folder would be made, because previewObjective sets no cwd then.
  context["cwd"] = json::optional(p.contextCwd);
  j["context"] = std::move(context);
}

void to_json(Json& j, const ObjectiveMetadata& m) {
  j = Json::object();
  j["schemaVersion"] = m.schemaVersion;
  j["createdAt"] = m.createdAt;
  j["objective"] = m.objective;
  j["objectiveKind"] = m.objectiveKind;
  j["workspaceKind"] = m.workspaceKind;
  j["managedByVantle"] = m.managedByVantle;
  j["externalActions"] = m.externalActions;
}

void from_json(const Json& j, ObjectiveMetadata& m) {
  // A missing or non-whole schemaVersion reads as 1.
  m.schemaVersion = static_cast<int>(json::getWhole(j, "schemaVersion", 1, INT32_MIN, INT32_MAX));
  m.createdAt = json::getString(j, "createdAt");
  m.objective = json::getString(j, "objective");
  m.objectiveKind = json::getString(j, "objectiveKind");
  m.workspaceKind = json::getString(j, "workspaceKind");
  m.managedByVantle = json::getBool(j, "managedByVantle");
  // Cleared first so a reused object keeps no old actions; array members that are not strings are
  // dropped.
  m.externalActions.clear();
  if (j.is_object() && j.contains("externalActions") && j.at("externalActions").is_array())
    for (const auto& a : j.at("externalActions"))
      if (a.is_string()) m.externalActions.push_back(a.get<std::string>());
}

ObjectiveClassification classifyObjective(const std::string& task) {
  const std::string lower = lowerCase(task);
  ObjectiveClassification c;
  // The first list that matches decides, in the order software, reasoning, research, analysis;
  // when none matches the kind is "general".
  if (hasAnyWord(lower, SOFTWARE)) {
    c.kind = "software";
  } else if (hasAnyWord(lower, REASONING) || [&] {
               for (const auto& ch : REASONING_CHARS)
                 if (lower.find(ch) != std::string::npos) return true;
               return false;
             }()) {
    c.kind = "reasoning";
  } else if (hasAnyWord(lower, RESEARCH)) {
    c.kind = "research";
  } else if (hasAnyWord(lower, ANALYSIS)) {
    c.kind = "analysis";
  } else {
    c.kind = "general";
  }
  // Only software gets a greenfield project folder; every other kind gets a managed scratch
  // folder.
  c.workspaceStrategy = c.kind == "software" ? "greenfield" : "managed-scratch";
  c.label = labelFor(c.kind);

  // The order is fixed whatever the order in the text: "deploy on vercel, push to gh" lists
  // GitHub, then Vercel.
  if (hasWord(lower, "github") || hasWord(lower, "gh")) c.externalActions.push_back("GitHub");
  if (hasWord(lower, "render")) c.externalActions.push_back("Render");
  if (hasWord(lower, "vercel")) c.externalActions.push_back("Vercel");
  if (hasWord(lower, "railway")) c.externalActions.push_back("Railway");
  if (hasWord(lower, "cloudflare")) c.externalActions.push_back("Cloudflare");
  // The generic entry is added only when no named service matched: "deploy it" gives "deployment
  // provider", "deploy to render" gives only Render. "publish" matches anywhere, "publisher"
  // included.
  if (c.externalActions.empty() &&
      (hasWordStarting(lower, "deploy") || lower.find("publish") != std::string::npos ||
       hasWordEnding(lower, "production")))
    c.externalActions.push_back("deployment provider");
  return c;
}

std::string objectiveSlug(const std::string& task) {
  // Full Unicode lower-casing, but afterwards only ASCII a-z, 0-9 and "-" survive.
  const std::string lower = lowerCase(task);
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    bool stop = false;
    for (const auto& s : STOP_WORDS) stop = stop || word == s;
    // At most seven words that are not stop words are kept; later words are dropped.
    if (!stop && words.size() < 7) words.push_back(word);
    word.clear();
  };
  // Only a-z, 0-9 and "-" survive; everything else (accented and non-Latin letters included)
  // separates words.
  for (char ch : lower) {
    // "Build me a React app for the bakery!" keeps build, react, app and bakery and gives
    // "build-react-app-bakery".
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')
      word += ch;
    else
      flush();
  }
  flush();
  std::string joined = words.empty() ? "objective" : text::join(words, "-");
  std::string collapsed;
  // Runs of dashes, whether from words like "re--do" or from joining, become one dash.
  for (char ch : joined)
    if (ch != '-' || collapsed.empty() || collapsed.back() != '-') collapsed += ch;
  // The cut is at 58 bytes and can fall mid-word or on a dash; the trims that follow remove a dash
  // left at either end.
  if (collapsed.size() > 58) collapsed.resize(58);
  // Trimming one dash at each end is enough, since runs are already a single dash.
  if (!collapsed.empty() && collapsed.front() == '-') collapsed.erase(0, 1);
  if (!collapsed.empty() && collapsed.back() == '-') collapsed.pop_back();
  // "objective" when nothing is left; a task of "---" gives the word "-", which the trims empty.
  return collapsed.empty() ? "objective" : collapsed;
}

std::string uniqueFolder(const std::string& base, const std::string& name) {
  std::string candidate = files::fromPath(files::toPath(base) / files::toPath(name));
  // Checks existence only and creates nothing; the first free name is name itself, then name-2,
  // name-3.
  for (int n = 2; files::exists(candidate); ++n)
    candidate = files::fromPath(files::toPath(base) / files::toPath(name + "-" + std::to_string(n)));
  return candidate;
}

ObjectiveContext prepareObjectiveContext(const std::string& task, const std::optional<std::string>& cwd,
                                         const std::string& home) {
  auto c = classifyObjective(task);
  ObjectiveContext ctx;
  ctx.kind = c.kind;
  ctx.workspaceStrategy = c.workspaceStrategy;
  ctx.externalActions = c.externalActions;

  // A given cwd is adopted as an existing project: no folder is created, and the record says
  // "existing" with managed false.
  if (cwd) {
    ctx.prepared = prepareProject(files::absolutePath(*cwd));
    // cwd is taken from what prepareProject returns, not from the absolute path passed to it.
    ctx.cwd = ctx.prepared.cwd;
    writeObjectiveRecord(ctx.cwd, task, c, "existing", false, ctx.objectivePath);
    ctx.label = "Existing project";
    ctx.workspaceKind = "existing";
    ctx.managed = false;
    ctx.created = false;
    ctx.displayName = pathLeaf(ctx.cwd);
    return ctx;
  }

  // An empty home means the user's home folder.
  const std::string homeDir = home.empty() ? files::homeDir() : home;
  const bool software = c.kind == "software";
  std::string slug = objectiveSlug(task);
  // Software goes to "<home>/Vantle Projects/<slug>", every other kind to
  // "<home>/.vantle/objectives/<time>-<slug>".
  std::string base = software ? files::fromPath(files::toPath(homeDir) / "Vantle Projects")
                              : files::fromPath(files::toPath(homeDir) / ".vantle" / "objectives");
  // The base is made first, because createUniqueFolder creates only the last level.
  files::ensureDir(base);
  std::string name = slug;
  if (!software)
    name = text::replaceAll(text::replaceAll(timeutil::nowIso(), ":", "-"), ".", "-") + "-" + slug;
  // The folder is created before prepareProject runs, and the record is written after it.
  std::string folder = createUniqueFolder(base, name);
  ctx.prepared = prepareProject(folder);
  ctx.cwd = folder;
  writeObjectiveRecord(folder, task, c, c.workspaceStrategy, true, ctx.objectivePath);
  ctx.label = c.label;
  ctx.workspaceKind = c.workspaceStrategy;
  ctx.managed = true;
  ctx.created = true;
  ctx.displayName = pathLeaf(folder);
  return ctx;
}

// Unlike prepareObjectiveContext, creates no folder and writes no record.
ObjectivePreview previewObjective(const std::string& task, const std::optional<std::string>& cwd) {
  ObjectivePreview p;
  p.classification = classifyObjective(task);
  if (cwd) {
    std::string folder = files::absolutePath(*cwd);
    p.repo = inspectRepo(folder);
    p.contextKind = "existing";
    p.contextCwd = folder;
    return p;
  }
  // With no cwd, repo is the empty summary and the context kind is the strategy a real run would
  // use.
  p.repo = emptyRepoSummary();
  p.contextKind = p.classification.workspaceStrategy;
  return p;
}

}  // namespace vantle::workspace
