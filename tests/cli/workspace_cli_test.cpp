// The prepare, init and plan commands, run through the built binary.
#include <gtest/gtest.h>

#include "../support/json_keys.h"
#include "../support/support.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

using namespace vantle;
using vantle::testing::gitCommitAll;
using vantle::testing::gitInit;
using vantle::testing::mustRun;
using vantle::testing::runCli;
using vantle::testing::writeText;

namespace {

using vantle::testing::keysOf;

// A private home, no Git configuration and no network for the catalogue.
std::map<std::string, std::string> env(const std::string& home) {
  return {{"HOME", home},
          {"TRELVO_HOME", home + "/.trelvo"},
          {"GIT_CONFIG_GLOBAL", "/dev/null"},
          {"GIT_CONFIG_NOSYSTEM", "1"},
          {"TRELVO_DISABLE_CATALOG_NETWORK", "1"}};
}

std::string head8(const std::string& dir) {
  return text::trim(mustRun({"git", "rev-parse", "HEAD"}, dir)).substr(0, 8);
}

}  // namespace

// Four prepare runs against one home: a plain folder, the same project again from a subfolder, an
// empty folder and a folder that does not exist.
TEST(PrepareCommand, PreparesThenSelects) {
  files::TempDir home, dir;
  writeText(dir.path() + "/src/app.py", "print(1)\n");
  // The `.env` file looks like a secret; the expected "Baseline commit: 1 file(s)" below shows
  // only `src/app.py` goes into the first commit.
  writeText(dir.path() + "/.env", "SECRET=1\n");
  // The working folder argument is empty, so the project comes only from `--cwd`.
  auto r = runCli({"prepare", "--cwd", dir.path()}, "", env(home.path()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string meta = dir.path() + "/.trelvo/project.json";
  // The first run creates the repository and its baseline commit, so the repository line carries
  // the new HEAD's first eight characters from `head8`.
  EXPECT_EQ(r.out, "Vantle project prepared\n\n\u2713 Project: " + dir.path() +
                       "\n\u2713 Git repository: " + head8(dir.path()) +
                       "\n\u2713 Baseline commit: 1 file(s)\n\u2713 Local metadata: " + meta +
                       "\n\u2713 Local safety exclusions prepared\n");

  // Without `--cwd` and started inside `src`, the run still names the project root, prints
  // "selected" instead of "prepared" and has no baseline line, because the project already exists.
  auto again = runCli({"prepare"}, dir.path() + "/src", env(home.path()));
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "Vantle project selected\n\n\u2713 Project: " + dir.path() +
                           "\n\u2713 Git repository: " + head8(dir.path()) + "\n\u2713 Local metadata: " +
                           meta + "\n\u2713 Local safety exclusions prepared\n");

  // An empty folder gets a repository but has nothing to commit, so the repository line reads
  // "yes" instead of a hash and no baseline line is printed.
  files::TempDir empty;
  auto bare = runCli({"prepare", "--cwd", empty.path()}, "", env(home.path()));
  ASSERT_EQ(bare.exitCode, 0) << bare.err;
  EXPECT_NE(bare.out.find("\u2713 Git repository: yes\n"), std::string::npos) << bare.out;
  EXPECT_EQ(bare.out.find("Baseline commit"), std::string::npos);

  // A missing folder ends with exit code 1, and the message goes to stderr after a leading blank
  // line.
  auto missing = runCli({"prepare", "--cwd", dir.path() + "/nope"}, "", env(home.path()));
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "\nVantle error: Project directory not found: " + dir.path() + "/nope\n");
}

// `init` never creates a repository: outside Git it fails; after `gitInit` with no commit the line
// reads "yes"; after a commit it shows the short hash.
TEST(InitCommand, NeedsARepository) {
  files::TempDir home, dir;
  auto outside = runCli({"init", "--cwd", dir.path()}, "", env(home.path()));
  EXPECT_EQ(outside.exitCode, 1);
  EXPECT_EQ(outside.err, "\nVantle error: Vantle init requires a Git repository: " + dir.path() + "\n");

  gitInit(dir.path());
  auto fresh = runCli({"init", "--cwd", dir.path()}, "", env(home.path()));
  ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "Vantle project initialized\n\n\u2713 Git repository: yes\n\u2713 Local metadata: " +
                           dir.path() + "/.trelvo/project.json\n\u2713 Local Git exclusions prepared\n");
  writeText(dir.path() + "/a.go", "package a\n");
  gitCommitAll(dir.path());
  auto committed = runCli({"init", "--cwd", dir.path()}, "", env(home.path()));
  EXPECT_NE(committed.out.find("\u2713 Git repository: " + head8(dir.path()) + "\n"), std::string::npos);
}

// `plan` prints one JSON document, here for a repository with a single committed TypeScript file
// and the task given as separate words.
TEST(PlanCommand, PrintsModeProviderRepoAndRoute) {
  files::TempDir home, dir;
  gitInit(dir.path());
  writeText(dir.path() + "/a.ts", "x");
  gitCommitAll(dir.path());
  auto r = runCli({"plan", "--cwd", dir.path(), "--mode", "quality", "Refactor", "the", "database"}, "",
                  env(home.path()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto doc = json::parse(r.out);
  // The output must equal the pretty dump of its own parse plus a newline, so layout and member
  // order are fixed by the serializer.
  EXPECT_EQ(r.out, json::dumpPretty(doc) + "\n");
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"mode", "provider", "repo", "route"}));
  EXPECT_EQ(doc["mode"], "quality");
  EXPECT_EQ(doc["repo"]["cwd"], dir.path());
  EXPECT_EQ(doc["repo"]["languages"], Json::array({"TypeScript"}));
  // Each matched word of the task gives one reason, in the order the words appear.
  EXPECT_EQ(doc["route"]["reasons"], Json::array({"engineering: refactor", "engineering: database"}));
  // Even in quality mode these two reasons route to the cheap tier.
  EXPECT_EQ(doc["route"]["tier"], "cheap");

  // Without --cwd the placeholder summary is used and the current folder is not inspected.
  auto bare = runCli({"plan", "Fix", "a", "typo"}, dir.path(), env(home.path()));
  ASSERT_EQ(bare.exitCode, 0) << bare.err;
  auto b = json::parse(bare.out);
  EXPECT_TRUE(b["repo"]["cwd"].is_null());
  // `dir` holds a committed file, yet the count is 0, which shows the folder was not read; the
  // mode falls back to balanced when `--mode` is absent.
  EXPECT_EQ(b["repo"]["trackedFiles"], 0);
  EXPECT_EQ(b["mode"], "balanced");

  // With no task words at all the command fails before planning.
  auto none = runCli({"plan"}, dir.path(), env(home.path()));
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err, "\nVantle error: A task is required.\n");
}
