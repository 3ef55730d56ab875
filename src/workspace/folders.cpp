/*
 * Finds and ranks folders for choosing a project, and runs the system's own folder dialog. Listing
 * and searching share subfolders(), which yields only real folders that are neither hidden nor
 * skipped, and projectMarkerScore(), which adds up points for marker files; NameOrder gives both a
 * name order that does not depend on the file system. searchProjectFolders walks each root from
 * folderRoots depth first, under limits shared by all roots, then sorts and trims what it found.
 * pickFolderNative gets its command from pickerCommand and runs it; it returns nullopt for a
 * cancelled dialog, "unavailable" for a platform with no dialog, and throws on failures.
 */
#include "workspace/folders.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "base/locale.h"
#include "base/text.h"

namespace vantle::workspace {

namespace fs = std::filesystem;

// Names are compared exactly, so "Build" or "dist-old" is still listed; skipped() also drops every
// dotted name, so the dotted entries here are covered twice.
const std::vector<std::string> FOLDER_SKIP_DIRS = {".git",  ".trelvo", "node_modules", "dist",     "build",
                                                   ".next", ".astro",  ".wrangler",    "coverage", ".venv",
                                                   "venv",  "Library", ".Trash"};

namespace {

// One kind of evidence that a folder is a project; its points count once, however many of its
// names exist.
struct Marker {
  std::vector<const char*> names;  // any one of them counts
  int points;
};

// The largest total is 21: seven manifests at 2, .git at 4 and three single-point markers.
const std::vector<Marker> PROJECT_MARKERS = {
    {{"package.json"}, 2}, {{"pyproject.toml"}, 2}, {{"requirements.txt"}, 2},
    {{"Cargo.toml"}, 2},   {{"go.mod"}, 2},         {{"composer.json"}, 2},
    {{"Gemfile"}, 2},      {{".git"}, 4},           {{"README.md", "README"}, 1},
    {{"src"}, 1},          {{"tests", "test"}, 1},
};

bool skipped(const std::string& name) {
  return name.empty() || name[0] == '.' ||
         std::find(FOLDER_SKIP_DIRS.begin(), FOLDER_SKIP_DIRS.end(), name) != FOLDER_SKIP_DIRS.end();
}

std::string lowerText(const std::string& s) {
  return locale::lowerCase(s);
}

// Locale order: letters first without regard to case, case only to break ties; bytes last, so the
// order never depends on the order the file system lists names in.
class NameOrder {
 public:
  // Negative, zero or positive like strcmp; the locale comparison decides unless it reports the
  // names equal.
  int compare(const std::string& a, const std::string& b) const {
    if (int r = locale::compareNames(a, b)) return r;
    // Byte order breaks the tie, so names the locale calls equal, such as ones that differ only in
    // case, still get a fixed order; 0 comes back only for identical strings.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
};

// The subfolders that may be listed or searched: real folders (no links), no hidden or skipped
// names. Throws std::filesystem errors when the folder cannot be read.
std::vector<std::pair<std::string, std::string>> subfolders(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : fs::directory_iterator(files::toPath(path))) {
    // With the error-code form, an entry whose status cannot be read is simply not a directory
    // here, and it is skipped instead of ending the listing.
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link to a folder reads as a link and is never
    // followed; this is what keeps searches free of cycles.
    if (entry.symlink_status(ec).type() != fs::file_type::directory) continue;
    std::string name = files::fromPath(entry.path().filename());
    if (skipped(name)) continue;
    out.emplace_back(std::move(name), files::fromPath(entry.path()));
  }
  return out;
}

std::string rootName(const std::string& path, const std::string& home) {
  // Both sides are absolute paths made by folderRoots, so the home folder is called "Home" even
  // when it arrives as cwd.
  if (path == home) return "Home";
  std::string name = files::fromPath(files::toPath(path).filename());
  // A root such as "/" has no file name and is shown by its full path.
  return name.empty() ? path : name;
}

std::string thisPlatform() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// Doubles each single quote for a PowerShell single-quoted literal, so C:\it's becomes C:\it''s
// and the path cannot end the literal early.
std::string doubledQuotes(const std::string& path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// Case-insensitive: any message that contains "cancel" or "-128" counts as the user closing the
// dialog.
bool isCancelMessage(const std::string& message) {
  const std::string lower = text::toLower(message);
  return lower.find("cancel") != std::string::npos || lower.find("-128") != std::string::npos;
}

}  // namespace

void to_json(Json& j, const FolderRoot& v) {
  j = Json::object();
  j["path"] = v.path;
  j["name"] = v.name;
}

void to_json(Json& j, const FolderEntry& v) {
  j = Json::object();
  j["name"] = v.name;
  j["path"] = v.path;
  j["projectScore"] = v.projectScore;
}

void to_json(Json& j, const FolderListing& v) {
  j = Json::object();
  j["path"] = v.path;
  // An absent parent becomes JSON null, as at the top of the file system.
  j["parent"] = json::optional(v.parent);
  j["projectScore"] = v.projectScore;
  j["folders"] = v.folders;
}

void to_json(Json& j, const FolderSearch& v) {
  j = Json::object();
  j["query"] = v.query;
  j["visited"] = v.visited;
  j["results"] = v.results;
}

void to_json(Json& j, const PickResult& v) {
  j = Json::object();
  j["path"] = json::optional(v.path);
  j["method"] = v.method;
}

int projectMarkerScore(const std::string& path) {
  int score = 0;
  for (const Marker& marker : PROJECT_MARKERS) {
    for (const char* name : marker.names) {
      std::error_code ec;
      // With the error-code form, an unreadable or vanished path counts as absent instead of
      // throwing.
      if (fs::exists(files::toPath(path) / name, ec)) {
        score += marker.points;
        // The break stops at the first name that exists, so a folder with both README.md and
        // README gets 1 point, not 2.
        break;
      }
    }
  }
  return score;
}

std::vector<FolderRoot> folderRoots(const std::string& cwd) {
  const std::string home = files::absolutePath(files::homeDir());
  // Roots are offered in this order; with cwd "~/Projects/app" that is this folder, then the five
  // home subfolders, then home.
  std::vector<std::string> candidates = {cwd.empty() ? files::fromPath(fs::current_path()) : cwd};
  for (const char* name : {"Downloads", "Developer", "Projects", "Documents", "Desktop"}) {
    candidates.push_back(home + "/" + name);
  }
  candidates.push_back(home);
  std::vector<FolderRoot> roots;
  std::set<std::string> taken;
  for (const auto& candidate : candidates) {
    std::string path = files::absolutePath(candidate);
    // Non-folders are dropped, and so is any path already taken; when cwd is ~/Projects it keeps
    // first place and the later copy goes.
    if (!files::isDirectory(path) || !taken.insert(path).second) continue;
    roots.push_back({path, rootName(path, home)});
  }
  return roots;
}

FolderListing listFolders(const std::string& given) {
  const std::string path = files::absolutePath(given);
  if (!files::isDirectory(path)) throw Error("Folder not found: " + path);
  FolderListing listing;
  listing.path = path;
  std::string parent = files::fromPath(files::toPath(path).parent_path());
  // parent_path of the top folder is empty or the folder itself, so the top of the file system
  // gets no parent.
  if (!parent.empty() && parent != path) listing.parent = parent;
  listing.projectScore = projectMarkerScore(path);
  // Only failures while reading this folder's entries become "Cannot read folder".
  try {
    for (auto& [name, child] : subfolders(path)) {
      listing.folders.push_back({name, child, projectMarkerScore(child)});
    }
  } catch (const fs::filesystem_error&) {
    throw Error("Cannot read folder: " + path);
  }
  NameOrder order;
  std::sort(listing.folders.begin(), listing.folders.end(), [&](const FolderEntry& a, const FolderEntry& b) {
    // Higher score comes first, so a child with package.json and .git (6) comes before an empty
    // one (0) whatever their names.
    if (a.projectScore != b.projectScore) return a.projectScore > b.projectScore;
    return order.compare(a.name, b.name) < 0;
  });
  return listing;
}

FolderSearch searchProjectFolders(const std::string& rawQuery, const SearchOptions& options) {
  FolderSearch search;
  // "  Vantle " becomes "vantle".
  search.query = lowerText(text::trim(rawQuery));
  const std::string& query = search.query;
  // Home is walked only for queries of three or more UTF-16 units, and never for an empty query,
  // so short searches stay in the smaller roots.
  const bool searchHome = text::utf16Length(query) >= 3;
  NameOrder order;

  struct Found {
    FolderEntry entry;
    bool nameMatch;
  };
  std::vector<Found> found;
  // Shared by all roots, so a folder reached from cwd and again from home is opened and counted
  // once.
  std::set<std::string> opened;
  // Checked before each folder is opened and after each root, so a search can stop at the limit
  // while better-scored folders are still unvisited.
  const auto full = [&] { return found.size() >= options.limit || search.visited >= options.maxVisited; };

  for (const FolderRoot& root : folderRoots(options.cwd)) {
    // The name "Home" also covers cwd when cwd is the home folder.
    if (root.name == "Home" && !searchHome) continue;
    std::vector<std::pair<std::string, int>> stack = {{root.path, 0}};
    while (!stack.empty() && !full()) {
      auto [path, depth] = std::move(stack.back());
      stack.pop_back();
      if (!opened.insert(path).second) continue;
      // Roots count toward maxVisited too, even though a root is never matched itself.
      ++search.visited;
      if (depth > 0) {
        const std::string name = files::fromPath(files::toPath(path).filename());
        bool nameMatch = false;
        bool match;
        int score = -1;
        // With no query, a folder is found when it scores at least 2: one manifest, .git, or two
        // single-point markers.
        if (query.empty()) {
          score = projectMarkerScore(path);
          match = score >= 2;
        } else {
          nameMatch = lowerText(name).find(query) != std::string::npos;
          // A match anywhere in the lower-cased full path also counts, so every folder below a
          // matching folder matches too; nameMatch later ranks the named ones first.
          match = nameMatch || lowerText(path).find(query) != std::string::npos;
        }
        if (match) {
          if (score < 0) score = projectMarkerScore(path);
          found.push_back({{name, path, score}, nameMatch});
        }
      }
      // Folders at maxDepth are still matched, but their children are not read; with maxDepth 5
      // the walk goes five levels below each root.
      if (depth >= options.maxDepth) continue;
      std::vector<std::pair<std::string, std::string>> children;
      try {
        children = subfolders(path);
      } catch (const fs::filesystem_error&) {
        continue;  // a folder that cannot be read is passed over
      }
      // Pushed in reverse name order, so the first name in order is opened first.
      std::sort(children.begin(), children.end(),
                [&](const auto& a, const auto& b) { return order.compare(a.first, b.first) > 0; });
      for (auto& child : children) stack.emplace_back(std::move(child.second), depth + 1);
    }
    if (full()) break;
  }

  std::stable_sort(found.begin(), found.end(), [&](const Found& a, const Found& b) {
    // Name matches come before path-only matches, but only when there is a query; then higher
    // score, then path order.
    if (!query.empty() && a.nameMatch != b.nameMatch) return a.nameMatch;
    if (a.entry.projectScore != b.entry.projectScore) return a.entry.projectScore > b.entry.projectScore;
    return order.compare(a.entry.path, b.entry.path) < 0;
  });
  std::set<std::string> kept;
  for (auto& item : found) {
    if (search.results.size() >= options.limit) break;
    // kept lets each path in once, and the limit caps the list.
    if (kept.insert(item.entry.path).second) search.results.push_back(std::move(item.entry));
  }
  return search;
}

std::vector<std::string> pickerCommand(const std::string& platform, const std::string& start,
                                       const PickOptions& options) {
  if (platform == "darwin") {
    // AppleScript given as two -e lines: the first shows the dialog, the second prints the chosen
    // folder's POSIX path. The start folder is not passed on this platform.
    return {"osascript", "-e",
            std::string("set vantleFolder to choose folder with prompt \"") + PICKER_PROMPT + "\"", "-e",
            "POSIX path of vantleFolder"};
  }
  if (platform == "win32") {
    std::string script =
        "Add-Type -AssemblyName System.Windows.Forms; "
        "$d=New-Object System.Windows.Forms.FolderBrowserDialog; "
        "$d.SelectedPath='" +
        doubledQuotes(start) + "'; $d.Description='" + PICKER_PROMPT +
        "'; if($d.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK){Write-Output "
        "$d.SelectedPath}";
    // -Command gets the whole script as one argument; the script prints the path only when the
    // dialog returns OK, so a cancel exits 0 with no output.
    return {"powershell.exe", "-NoProfile", "-Command", script};
  }
  if (platform != "linux") return {};
  // An explicit hasDisplay wins; otherwise either variable being set counts as a display.
  const bool display = options.hasDisplay.value_or(std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"));
  if (!display) return {};
  // A findProgram given in the options replaces the PATH lookup.
  auto find = options.findProgram ? options.findProgram
                                  : [](const std::string& name) { return process::which(name); };
  if (auto zenity = find("zenity")) {
    return {*zenity, "--file-selection", "--directory", std::string("--title=") + PICKER_PROMPT,
            "--filename=" + start + "/"};
  }
  if (auto kdialog = find("kdialog")) {
    return {*kdialog, "--title", PICKER_PROMPT, "--getexistingdirectory", start};
  }
  return {};
}

std::optional<PickResult> pickFolderNative(const std::string& startPath, const PickOptions& options) {
  const std::string platform = options.platform.empty() ? thisPlatform() : options.platform;
  const std::string start = !startPath.empty() && files::isDirectory(startPath)
                                ? files::absolutePath(startPath)
                                : files::absolutePath(files::homeDir());
  process::Options run;
  run.argv = pickerCommand(platform, start, options);
  // A platform with no command gets a result with no path and method "unavailable", unlike a
  // cancel, which returns nullopt.
  if (run.argv.empty()) return PickResult{std::nullopt, "unavailable"};
  run.timeoutMs = PICKER_TIMEOUT_MS;
  // Output is capped at 1 << 20 bytes, 1 MiB.
  run.outputCap = 1 << 20;

  process::Result result;
  try {
    result = options.run ? options.run(run) : process::run(run);
  } catch (const Error& e) {
    // A launch or run error whose text looks like a cancel is treated as a cancel; any other error
    // is rethrown unchanged.
    if (isCancelMessage(e.what())) return std::nullopt;
    throw;
  }
  // The 120000 ms of PICKER_TIMEOUT_MS is the 2 minutes in the message.
  if (result.timedOut) throw Error("Native folder picker timed out after 2 minutes");
  if (result.exitCode != 0) {
    // zenity and kdialog answer a closed dialog with exit status 1 and no output.
    if (platform == "linux" && result.exitCode == 1 && text::trim(result.out).empty()) return std::nullopt;
    std::string detail = text::trim(result.err);
    std::string message = "Native folder picker failed (exit code " + std::to_string(result.exitCode) + ")" +
                          (detail.empty() ? std::string() : ": " + detail);
    // If the exit code and stderr text read as a cancel, the result is nullopt instead of an
    // exception.
    if (isCancelMessage(message)) return std::nullopt;
    throw Error(message);
  }
  std::string chosen = text::trim(result.out);
  // A POSIX folder path from osascript ends with a slash; size > 1 leaves "/" itself intact.
  if (platform == "darwin" && chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
  // Empty output after a zero exit, as the PowerShell script gives when the dialog is not OK,
  // means cancelled.
  if (chosen.empty()) return std::nullopt;
  if (!files::isDirectory(chosen))
    throw Error("Native folder picker returned a non-directory path: " + chosen);
  return PickResult{files::absolutePath(chosen), "native"};
}

}  // namespace vantle::workspace
