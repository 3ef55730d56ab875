// Repository inspection: the cheap picture of a folder (Git state, counts, languages, lock files,
// test and CI set-ups, a fingerprint of the exact working state).
// Promises: never modifies the user's files (the one write is the `.trelvo/` line in the
// repository's own exclude file); every step is bounded (Git output capped at 10 MiB, the walk at
// 2,500 files); a missing or failing Git is never an error, it only makes the folder a plain one.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/git.h"
#include "base/json.h"

namespace vantle::records {
struct GitCheckpoint;
}

namespace vantle::workspace {

struct RepoSummary {
  std::optional<std::string> cwd;  // null only in the empty summary
  bool isGitRepo = false;
  std::optional<std::string> gitHead;
  std::optional<std::string> baselineFingerprint;
  int64_t dirtyFiles = 0;
  int64_t trackedFiles = 0;
  std::vector<std::string> languages;
  std::vector<std::string> packageManagers;
  bool hasTests = false;
  bool hasCi = false;
};

void to_json(Json& j, const RepoSummary& r);
void from_json(const Json& j, RepoSummary& r);

// Extension (from the last ".", case-sensitive) -> language.
extern const std::vector<std::pair<std::string, std::string>> EXT_LANG;
// Lock file directly in the folder -> package manager, in reporting order.
extern const std::vector<std::pair<std::string, std::string>> LOCK_FILES;
// Names the walk never enters or counts.
extern const std::vector<std::string> SKIP_DIRS;
// The walk's file bound.
constexpr size_t WALK_LIMIT = 2500;
// Cap on every Git output read by inspection.
constexpr size_t GIT_OUTPUT_CAP = git::OUTPUT_CAP;

// The placeholder summary used where no folder exists yet.
RepoSummary emptyRepoSummary();

// Inspects `cwd` (callers pass an absolute, resolved path).
RepoSummary inspectRepo(const std::string& cwd);
// The Git checkpoint a hand-off of the project records: the project (made absolute) inspected.
records::GitCheckpoint handoffCheckpoint(const std::string& cwd);

// Makes sure the repository's exclude file lists `.trelvo/`. False outside a work tree or when Git
// names no exclude file. Failures to create or append to the file are thrown.
bool ensureTrelvoGitExcluded(const std::string& cwd);

// A Git exclude file is outside input like `.trelvo`: far above any real one.
constexpr size_t MAX_EXCLUDE_BYTES = size_t{1} << 20;
// The exclude file at `path` ("" when missing), read without following a link, only as a regular
// file and at most MAX_EXCLUDE_BYTES, from a real folder (created when missing); anything else is
// refused with vantle::Error.
std::string readExcludeFile(const std::string& path);
// Appends `lines` to the exclude file at `path` as one write. Its folder is created when missing and
// refused when it is a link or no folder; the file itself is never a link or anything but a regular
// file.
void appendExcludeLines(const std::string& path, const std::string& lines);

// Exposed for tests and other callers -------------------------------------------------------------

// Runs `git args...` in cwd the way inspection does: output decoded as UTF-8 (invalid bytes become
// U+FFFD), trimmed; any failure or output over the cap gives "".
std::string runGitQuiet(const std::string& cwd, const std::vector<std::string>& args,
                        size_t cap = GIT_OUTPUT_CAP);
// A path that Git prints (`rev-parse --show-toplevel`, `--git-path`): its bytes as they are, only the
// final line feed removed, since a path need not be UTF-8 and may end in blanks; "" on any failure.
std::string gitPathOutput(const std::string& cwd, const std::vector<std::string>& args);
// The bounded depth-first walk of a plain folder.
std::vector<std::string> walkFiles(const std::string& cwd, size_t limit = WALK_LIMIT);
// The language of one path by its extension, or "" when none.
std::string languageOf(std::string_view path);
// True when a path looks like a test (a test/tests/__tests__ segment, or .test. / .spec.).
bool looksLikeTest(std::string_view path);
// The compact JSON text hashed for the fingerprint.
std::string fingerprintText(const std::optional<std::string>& gitHead, const std::string& dirty,
                            const std::string& diff, const std::string& untracked);
// JSON string escaping as JSON.stringify does it (quotes included).
std::string jsonQuote(std::string_view s);

}  // namespace vantle::workspace
