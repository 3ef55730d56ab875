// Folder discovery for the dashboard: the starting points (roots), the subfolders of one folder, a
// bounded search for project-like folders, the project score, and the system's own folder dialog.
// Everything here only reads the file system. Hidden and skipped folders (dependencies, build
// output, caches) and symbolic links to folders are never listed or entered, which keeps a search
// of a home folder short and free of link cycles: at most `maxVisited` folders opened in all,
// `maxDepth` levels below each root.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"

namespace vantle::workspace {

// Folder names never listed or searched (besides every name that begins with "."); the
// repository walk has its own, shorter SKIP_DIRS.
extern const std::vector<std::string> FOLDER_SKIP_DIRS;

struct FolderRoot {
  std::string path;
  std::string name;  // "Home" for the home folder
};

struct FolderEntry {
  std::string name;
  std::string path;
  int projectScore = 0;
};

struct FolderListing {
  std::string path;
  std::optional<std::string> parent;  // null at the top of the file system
  int projectScore = 0;
  std::vector<FolderEntry> folders;
};

struct FolderSearch {
  std::string query;  // trimmed and lower case
  int64_t visited = 0;
  std::vector<FolderEntry> results;
};

struct PickResult {
  std::optional<std::string> path;
  std::string method;  // "native" or "unavailable"
};

void to_json(Json& j, const FolderRoot& v);
void to_json(Json& j, const FolderEntry& v);
void to_json(Json& j, const FolderListing& v);
void to_json(Json& j, const FolderSearch& v);
void to_json(Json& j, const PickResult& v);

// How much a folder looks like a software project (0..21): manifests 2 each, .git 4, a read-me,
// src and tests 1 each.
int projectMarkerScore(const std::string& path);

// cwd, then ~/Downloads, Developer, Projects, Documents, Desktop, then ~ itself: existing folders
// only, each once. Empty `cwd` means the process's working folder.
std::vector<FolderRoot> folderRoots(const std::string& cwd = "");

// Subfolders by score, then by name in locale order (letter case only breaks ties). Throws
// "Folder not found: {path}" and "Cannot read folder: {path}".
FolderListing listFolders(const std::string& path);

struct SearchOptions {
  std::string cwd;  // empty: the process's working folder
  size_t limit = 50;
  int maxDepth = 5;
  int64_t maxVisited = 6000;
};
FolderSearch searchProjectFolders(const std::string& query, const SearchOptions& options = {});

// The native folder dialog. `platform` is "darwin", "win32" or "linux" (others have no dialog);
// `run` runs the dialog program (replaceable so that a dialog can be simulated); `findProgram`
// looks a program up on PATH; `hasDisplay` tells whether a Linux desktop session is reachable.
struct PickOptions {
  std::string platform;  // empty: this system
  std::function<process::Result(const process::Options&)> run;
  std::function<std::optional<std::string>(const std::string&)> findProgram;
  std::optional<bool> hasDisplay;  // nullopt: DISPLAY or WAYLAND_DISPLAY is set
};

constexpr int64_t PICKER_TIMEOUT_MS = 120000;
inline constexpr const char* PICKER_PROMPT = "Choose a project folder for Vantle";

// The dialog program and arguments for a platform, or empty when it has none. On Linux the
// dialog is zenity or kdialog, whichever is found first.
std::vector<std::string> pickerCommand(const std::string& platform, const std::string& startFolder,
                                       const PickOptions& options = {});

// nullopt when the user cancelled. Throws "Native folder picker returned a non-directory path:
// {path}" and the dialog program's own failures (a missing program, an error, the time-out).
std::optional<PickResult> pickFolderNative(const std::string& startPath = "",
                                           const PickOptions& options = {});

}  // namespace vantle::workspace
