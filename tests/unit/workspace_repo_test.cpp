// Repository inspection against real Git repositories and plain folders in temp folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../support/json_keys.h"
#include "../support/support.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/text.h"
#include "workspace/repo.h"

using namespace vantle;
using namespace vantle::workspace;
using vantle::testing::gitCommitAll;
using vantle::testing::gitInit;
using vantle::testing::mustRun;
using vantle::testing::writeText;
namespace fs = std::filesystem;

namespace {

using vantle::testing::keysOf;

// Registers the IsolatedGit environment with gtest, which then owns it and runs it around every
// test in this binary.
const auto* const isolated = ::testing::AddGlobalTestEnvironment(new vantle::testing::IsolatedGit);

// Unlike the project tests' helper, this returns Git's output untrimmed; callers apply trimmed()
// where inspection trims too.
std::string runGit(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  return mustRun(args, dir);
}

// Git output as inspection reads it: white space trimmed from both ends (the first status line
// loses its leading space).
std::string trimmed(const std::string& s) {
  return text::trim(s);
}

// A missing exclude file reads as empty text, so callers can search it directly.
std::string excludeOf(const std::string& repo) {
  return files::readFile(repo + "/.git/info/exclude").value_or("");
}

}  // namespace

TEST(InspectRepo, PlainFolderIsWalkedAndNothingIsWritten) {
  files::TempDir dir;
  writeText(dir.path() + "/src/app.py", "x");
  writeText(dir.path() + "/src/view.tsx", "x");
  writeText(dir.path() + "/node_modules/lib/index.js", "x");
  writeText(dir.path() + "/dist/bundle.js", "x");
  // A plain file named build is skipped like the dist and coverage folders, so it is not counted.
  writeText(dir.path() + "/build", "a file named build");
  writeText(dir.path() + "/coverage/x.rb", "x");
  writeText(dir.path() + "/package-lock.json", "{}");
  writeText(dir.path() + "/Cargo.lock", "");
  writeText(dir.path() + "/yarn.lock", "");
  writeText(dir.path() + "/.gitlab-ci.yml", "");

  auto r = inspectRepo(dir.path());
  EXPECT_EQ(r.cwd, dir.path());
  EXPECT_FALSE(r.isGitRepo);
  EXPECT_FALSE(r.gitHead.has_value());
  EXPECT_FALSE(r.baselineFingerprint.has_value());
  EXPECT_EQ(r.dirtyFiles, 0);
  EXPECT_EQ(r.trackedFiles, 6);  // app.py, view.tsx and the four top-level files
  // The order is npm, yarn, cargo, not the order the lock files were written, so a fixed detection
  // order decides it.
  EXPECT_EQ(r.packageManagers, (std::vector<std::string>{"npm", "yarn", "cargo"}));
  EXPECT_TRUE(r.hasCi);
  EXPECT_FALSE(r.hasTests);
  // The language order is not asserted here, so it is sorted first. Ruby is absent because the
  // only .rb file is under coverage.
  auto langs = r.languages;
  std::sort(langs.begin(), langs.end());
  EXPECT_EQ(langs, (std::vector<std::string>{"Python", "TypeScript"}));
  EXPECT_FALSE(files::exists(dir.path() + "/.git"));

  Json j = r;
  EXPECT_EQ(keysOf(j),
            (std::vector<std::string>{"cwd", "isGitRepo", "gitHead", "baselineFingerprint", "dirtyFiles",
                                      "trackedFiles", "languages", "packageManagers", "hasTests", "hasCi"}));
  // A missing head is serialized as JSON null, not dropped.
  EXPECT_TRUE(j["gitHead"].is_null());
}

TEST(InspectRepo, WalkIsBoundedAndSurvivesOddEntries) {
  files::TempDir dir;
  // Six folders of 500 files give 3000, more than the walk allows.
  for (int d = 0; d < 6; ++d) {
    fs::create_directories(dir.path() + "/d" + std::to_string(d));
    for (int i = 0; i < 500; ++i) {
      std::ofstream(dir.path() + "/d" + std::to_string(d) + "/f" + std::to_string(i) + ".go");
    }
  }
  // A link back to its own folder, a dangling link, an unreadable folder and a name that is not UTF-8.
  fs::create_directory_symlink(dir.path(), dir.path() + "/d0/loop");
  fs::create_symlink(dir.path() + "/missing", dir.path() + "/dangling");
  fs::create_directories(dir.path() + "/locked/inner");
  std::ofstream(dir.path() + "/locked/inner/x.py");
  fs::permissions(dir.path() + "/locked", fs::perms::none);
  std::ofstream(dir.path() + "/caf\xE9.rs");

  auto files = walkFiles(dir.path());
  // The walk stops at WALK_LIMIT paths, and inspection reports 2500 tracked files. The loop link,
  // dangling link, locked folder and non-UTF-8 name cause no error or endless descent.
  EXPECT_EQ(files.size(), WALK_LIMIT);
  auto r = inspectRepo(dir.path());
  EXPECT_EQ(r.trackedFiles, 2500);
  // Permissions are restored so the temporary folder can be deleted afterwards.
  fs::permissions(dir.path() + "/locked", fs::perms::owner_all);

  files::TempDir small;
  fs::create_directories(small.path() + "/a");
  std::ofstream(small.path() + "/a/x.kt");
  fs::create_directory_symlink(small.path(), small.path() + "/a/up");
  fs::create_directory_symlink(small.path() + "/a", small.path() + "/a/self");
  // Both links lead back to folders already under the root, so only the one real file is returned.
  EXPECT_EQ(walkFiles(small.path()), std::vector<std::string>{small.path() + "/a/x.kt"});
  // A missing root and a root that is a file both give an empty list.
  EXPECT_TRUE(walkFiles(small.path() + "/nope").empty());
  EXPECT_TRUE(walkFiles(small.path() + "/a/x.kt").empty());
}

TEST(InspectRepo, FreshRepositoryWithoutCommit) {
  files::TempDir dir;
  gitInit(dir.path());
  writeText(dir.path() + "/a.py", "print(1)\n");
  auto r = inspectRepo(dir.path());
  EXPECT_TRUE(r.isGitRepo);
  EXPECT_FALSE(r.gitHead.has_value());
  EXPECT_EQ(r.dirtyFiles, 1);
  EXPECT_EQ(r.trackedFiles, 1);  // from the walk: nothing is tracked yet
  EXPECT_EQ(r.languages, std::vector<std::string>{"Python"});
  // Byte-exact fingerprint text: null head, the status, an empty diff and the untracked names.
  const std::string text = R"({"gitHead":null,"dirty":"?? a.py","diff":"","untracked":"a.py"})";
  // fingerprintText builds a compact JSON object with gitHead, dirty, diff and untracked in that
  // order. The fingerprint is the SHA-256 hex of that text.
  EXPECT_EQ(fingerprintText(std::nullopt, "?? a.py", "", "a.py"), text);
  EXPECT_EQ(r.baselineFingerprint, sha256Hex(text));
  // For a Git repository, inspection does write: it adds .trelvo/ to the exclude file.
  EXPECT_EQ(excludeOf(dir.path()).find(".trelvo/\n") != std::string::npos, true);
}

TEST(InspectRepo, FingerprintFollowsTheWorkingState) {
  files::TempDir dir;
  gitInit(dir.path());
  writeText(dir.path() + "/main.go", "package main\n");
  gitCommitAll(dir.path());
  writeText(dir.path() + "/notes.txt", "one");
  auto base = inspectRepo(dir.path());
  ASSERT_TRUE(base.gitHead.has_value());
  EXPECT_EQ(*base.gitHead, trimmed(runGit(dir.path(), {"rev-parse", "HEAD"})));
  // 64 characters is the length of a SHA-256 digest in hex.
  EXPECT_EQ(base.baselineFingerprint->size(), 64u);

  auto fp = [&] { return inspectRepo(dir.path()).baselineFingerprint.value(); };
  // Untracked files take part only by name, so changing their content leaves the fingerprint
  // alone.
  writeText(dir.path() + "/notes.txt", "two");  // untracked content is not seen
  EXPECT_EQ(fp(), base.baselineFingerprint);
  // .trelvo is excluded from Git, so metadata never changes the fingerprint.
  writeText(dir.path() + "/.trelvo/runs/x.json", "{}");  // metadata is excluded
  EXPECT_EQ(fp(), base.baselineFingerprint);

  std::vector<std::string> seen = {*base.baselineFingerprint};
  // Each change must yield a fingerprint never seen before in this test, not merely one that
  // differs from the last.
  auto changed = [&](const char* what) {
    auto now = fp();
    EXPECT_EQ(std::find(seen.begin(), seen.end(), now), seen.end()) << what;
    seen.push_back(now);
  };
  writeText(dir.path() + "/more.txt", "x");
  changed("new untracked file");
  writeText(dir.path() + "/main.go", "package main\n// edit\n");
  changed("edited tracked file");
  runGit(dir.path(), {"add", "main.go"});
  changed("staged edit");
  gitCommitAll(dir.path(), "second");
  changed("commit");

  // The fingerprint is exactly the digest of the four Git outputs.
  writeText(dir.path() + "/main.go", "package main\n\t\"tab\" \\ done\n");
  auto r = inspectRepo(dir.path());
  auto status = trimmed(runGit(dir.path(), {"status", "--porcelain"}));
  auto diff = trimmed(runGit(dir.path(), {"diff", "--binary", "HEAD"}));
  auto untracked = trimmed(runGit(dir.path(), {"ls-files", "--others", "--exclude-standard"}));
  // Trimming removes the leading blank of " M main.go", matching what inspection hashes.
  EXPECT_EQ(status, "M main.go");
  EXPECT_EQ(r.baselineFingerprint, sha256Hex(fingerprintText(r.gitHead, status, diff, untracked)));
  EXPECT_EQ(r.dirtyFiles, 1);
}

TEST(InspectRepo, NonUtf8GitOutputIsReplacedNotFatal) {
  files::TempDir dir;
  gitInit(dir.path());
  // With quotePath off, Git prints the raw invalid byte instead of an octal escape.
  runGit(dir.path(), {"config", "core.quotePath", "false"});
  std::ofstream(dir.path() + "/caf\xE9.py");
  auto r = inspectRepo(dir.path());
  const std::string name = "caf\xEF\xBF\xBD.py";
  // The invalid byte is replaced by the sequence in name. Fingerprinting, language detection and
  // JSON dumping therefore all proceed.
  EXPECT_EQ(r.baselineFingerprint, sha256Hex(fingerprintText(std::nullopt, "?? " + name, "", name)));
  EXPECT_EQ(r.languages, std::vector<std::string>{"Python"});
  Json j = r;
  EXPECT_NO_THROW(json::dumpCompact(j));
}

TEST(InspectRepo, OversizedDiffCountsAsEmpty) {
  files::TempDir dir;
  gitInit(dir.path());
  writeText(dir.path() + "/big.txt", "small\n");
  gitCommitAll(dir.path());
  std::string big;
  // The change is grown to over 11 MiB, more than runGitQuiet's default output cap.
  big.reserve(11u << 20);
  for (int i = 0; big.size() < (11u << 20); ++i) big += "line " + std::to_string(i) + " of a large change\n";
  writeText(dir.path() + "/big.txt", big);
  auto r = inspectRepo(dir.path());
  EXPECT_EQ(r.dirtyFiles, 1);
  // Output over the cap becomes an empty diff, while status still reports the file. A 64 MiB cap
  // returns the diff.
  EXPECT_EQ(r.baselineFingerprint, sha256Hex(fingerprintText(r.gitHead, "M big.txt", "", "")));
  EXPECT_EQ(runGitQuiet(dir.path(), {"diff", "--binary", "HEAD"}), "");
  EXPECT_NE(runGitQuiet(dir.path(), {"diff", "--binary", "HEAD"}, 64u << 20), "");
}

TEST(InspectRepo, LanguagesKeepTheFirstEightInListOrder) {
  files::TempDir dir;
  gitInit(dir.path());
  const std::vector<std::string> names = {"a01.rb",   "a02.TS", "a03.go",    "a04.rs", "a05.php",
                                          "a06.java", "a07.kt", "a08.swift", "a09.ts", "a10.cs",
                                          "a11.vue",  ".ts",    "a12.d.ts"};
  for (const auto& n : names) writeText(dir.path() + "/" + n, "x");
  gitCommitAll(dir.path());
  auto r = inspectRepo(dir.path());
  EXPECT_EQ(r.trackedFiles, static_cast<int64_t>(names.size()));
  // Traced in sorted order: a02.TS and .ts give no language, a01 to a08 give seven languages, and
  // a09.ts adds TypeScript as the eighth. C# and Vue come later and are dropped. The count of 13
  // comes from Git, so all files are counted.
  EXPECT_EQ(r.languages,
            (std::vector<std::string>{"Ruby", "Go", "Rust", "PHP", "Java", "Kotlin", "Swift", "TypeScript"}));
}

TEST(InspectRepo, TestDetectionMatchesTheWholePath) {
  struct Case {
    std::string path;
    bool test;
  };
  // Any path segment named test, tests or __tests__ (ignoring case), or a name containing .test.
  // or .spec., marks a test. Substrings such as "latest", "testing" and "contest", or a plain
  // test.py, do not.
  for (const auto& c : std::vector<Case>{{"/home/u/Tests/app/main.py", true},
                                         {"/p/src/widget.SPEC.tsx", true},
                                         {"/p/a.test.js", true},
                                         {"/p/__TESTS__/x", true},
                                         {"/p/test", true},
                                         {"tests/x.py", true},
                                         {"/p/latest/x.py", false},
                                         {"/p/testing/x.py", false},
                                         {"/p/contest.py", false},
                                         {"/p/test.py", false}}) {
    EXPECT_EQ(looksLikeTest(c.path), c.test) << c.path;
  }
  // Only a lowercase extension of the final name counts. A dotfile such as ".ts" has none, while
  // "..ts" and "a.d.ts" do.
  for (const auto& [path, lang] :
       std::vector<std::pair<std::string, std::string>>{{"/p/.ts", ""},
                                                        {"/p/a.d.ts", "TypeScript"},
                                                        {"/p/A.TS", ""},
                                                        {"/p/x.y/noext", ""},
                                                        {"/p/..ts", "TypeScript"},
                                                        {"/p/a.cs", "C#"},
                                                        {"/p/a.svelte", "Svelte"}}) {
    EXPECT_EQ(languageOf(path), lang) << path;
  }
}

TEST(InspectRepo, JsonQuoteEscapesLikeJsonStringify) {
  EXPECT_EQ(jsonQuote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(jsonQuote("\b\f\n\r\t"), R"("\b\f\n\r\t")");
  EXPECT_EQ(jsonQuote(std::string("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\"");
  EXPECT_EQ(jsonQuote("caf\xC3\xA9 \xE2\x82\xAC /"), "\"caf\xC3\xA9 \xE2\x82\xAC /\"");
}

TEST(EnsureTrelvoGitExcluded, AddsTheLineOnce) {
  files::TempDir dir;
  // Outside a repository it reports false and creates nothing.
  EXPECT_FALSE(ensureTrelvoGitExcluded(dir.path()));
  EXPECT_FALSE(files::exists(dir.path() + "/.git"));

  gitInit(dir.path());
  writeText(dir.path() + "/.git/info/exclude", "*.log");
  // A newline is inserted after "*.log" before the rule, and a second call leaves the file
  // unchanged.
  EXPECT_TRUE(ensureTrelvoGitExcluded(dir.path()));
  EXPECT_EQ(excludeOf(dir.path()), "*.log\n.trelvo/\n");
  EXPECT_TRUE(ensureTrelvoGitExcluded(dir.path()));
  EXPECT_EQ(excludeOf(dir.path()), "*.log\n.trelvo/\n");

  writeText(dir.path() + "/.git/info/exclude", "# mine\r\n   .trelvo   \r\n");
  // The comparison trims blanks, CR and a trailing slash, so the existing line counts and the file
  // keeps its bytes.
  EXPECT_TRUE(ensureTrelvoGitExcluded(dir.path()));
  EXPECT_EQ(excludeOf(dir.path()), "# mine\r\n   .trelvo   \r\n");

  // A missing info folder is created; a subfolder finds the repository's own exclude file.
  fs::remove_all(dir.path() + "/.git/info");
  fs::create_directories(dir.path() + "/sub/deeper");
  // From a subfolder the repository's own exclude file is used, and its missing info folder is
  // recreated.
  EXPECT_TRUE(ensureTrelvoGitExcluded(dir.path() + "/sub/deeper"));
  EXPECT_EQ(excludeOf(dir.path()), ".trelvo/\n");
}

TEST(InspectRepo, MissingGitDegradesToTheWalkSilently) {
  files::TempDir dir;
  gitInit(dir.path());
  writeText(dir.path() + "/a.py", "x");
  gitCommitAll(dir.path());
  files::TempDir emptyBin;
  std::string savedPath = std::getenv("PATH");
  ::setenv("PATH", emptyBin.path().c_str(), 1);
  auto r = inspectRepo(dir.path());
  ::setenv("PATH", savedPath.c_str(), 1);
  // Without Git the repository is treated as a plain folder, with no fingerprint and no error.
  EXPECT_FALSE(r.isGitRepo);
  EXPECT_FALSE(r.baselineFingerprint.has_value());
  EXPECT_EQ(r.trackedFiles, 1);  // .git is skipped by the walk
  EXPECT_EQ(r.languages, std::vector<std::string>{"Python"});
}

TEST(InspectRepo, FolderThatDoesNotExistOrIsAFile) {
  files::TempDir dir;
  auto missing = inspectRepo(dir.path() + "/nope");
  EXPECT_FALSE(missing.isGitRepo);
  EXPECT_EQ(missing.trackedFiles, 0);
  writeText(dir.path() + "/file.ts", "x");
  auto file = inspectRepo(dir.path() + "/file.ts");
  EXPECT_FALSE(file.isGitRepo);
  EXPECT_EQ(file.trackedFiles, 0);
  Json empty = emptyRepoSummary();
  // The empty summary uses null for cwd and an empty array for languages.
  EXPECT_TRUE(empty["cwd"].is_null());
  EXPECT_EQ(empty["languages"], Json::array());
}
