// Project preparation against real folders and Git repositories, with no Git identity configured.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "../support/json_keys.h"
#include "../support/support.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "workspace/project.h"

using namespace vantle;
using namespace vantle::workspace;
using vantle::testing::gitCommitAll;
using vantle::testing::gitInit;
using vantle::testing::mustRun;
using vantle::testing::writeText;
namespace fs = std::filesystem;

namespace {

using vantle::testing::keysOf;

// No global or system Git configuration, and a home folder without one: the machine's identity
// settings (or their absence) must not matter.
class NoGitIdentity : public vantle::testing::IsolatedGit {
 public:
  // The base environment's setup runs first. HOME then points at an empty temporary folder, so no
  // user-level Git configuration is read. The variables Git uses for author and committer
  // identity, plus EMAIL, are removed, so any commit must supply its identity itself.
  void SetUp() override {
    IsolatedGit::SetUp();
    ::setenv("HOME", home_.path().c_str(), 1);
    for (const char* v :
         {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"})
      ::unsetenv(v);
  }

 private:
  // Holding the folder as a member keeps the directory that HOME names alive for as long as the
  // environment, which gtest keeps until the test binary ends.
  files::TempDir home_;
};
const auto* const noIdentity = ::testing::AddGlobalTestEnvironment(new NoGitIdentity);

// Prepends "git" and trims the output, so one-line answers such as a hash or branch name compare
// exactly.
std::string runGit(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  return text::trim(mustRun(args, dir));
}

// Lists every path in the HEAD tree recursively, one per line, in Git's sorted order.
std::vector<std::string> committedFiles(const std::string& dir) {
  return text::splitLines(runGit(dir, {"ls-tree", "-r", "--name-only", "HEAD"}));
}

// Returns the message of any thrown std::exception. When nothing is thrown it returns a sentinel,
// so an equality check on the message fails visibly. Exceptions not derived from std::exception
// still propagate.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(PrepareProject, EmptyPlainFolderBecomesARepositoryWithoutCommit) {
  files::TempDir dir;
  auto p = prepareProject(dir.path());
  EXPECT_EQ(p.action, "prepared");
  EXPECT_TRUE(p.prepared);
  // With no files there is nothing to commit, so HEAD stays unborn and gitHead below is empty.
  EXPECT_FALSE(p.baselineCreated);
  EXPECT_EQ(p.baselineFiles, 0);
  EXPECT_EQ(p.cwd, dir.path());
  EXPECT_EQ(p.path, dir.path() + "/.trelvo/project.json");
  // Every local rule was missing from the fresh repository, so all of them are reported as added.
  EXPECT_EQ(p.data.localExclusions, LOCAL_EXCLUDES);
  EXPECT_EQ(p.safetyExclusions, LOCAL_EXCLUDES);
  EXPECT_TRUE(p.repo.isGitRepo);
  EXPECT_FALSE(p.repo.gitHead.has_value());
  EXPECT_EQ(
      files::readFile(dir.path() + "/.git/info/exclude").value().find(".env.*.local\n") != std::string::npos,
      true);

  // A fresh preparation includes baselineFiles and safetyExclusions; compare a second preparation,
  // which omits both.
  Json j = p;
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"action", "prepared", "baselineCreated", "baselineFiles",
                                                 "cwd", "path", "data", "repo", "safetyExclusions"}));
  // The file on disk equals the data member exactly and uses dumpFile's layout. Its schema version
  // is 2, unlike objective.json's 1.
  auto file = json::parse(files::readFile(p.path).value());
  EXPECT_EQ(file, j["data"]);
  EXPECT_EQ(files::readFile(p.path).value(), json::dumpFile(file));
  EXPECT_EQ(keysOf(file), (std::vector<std::string>{"schemaVersion", "createdAt", "repository", "commands",
                                                    "localExclusions"}));
  EXPECT_EQ(file["schemaVersion"], 2);
}

TEST(PrepareProject, BaselineNeverHoldsSecretsDependenciesOrMetadata) {
  files::TempDir dir;
  writeText(dir.path() + "/.env", "TOKEN=1\n");
  writeText(dir.path() + "/.env.prod.local", "TOKEN=2\n");
  writeText(dir.path() + "/node_modules/lib/index.js", "x");
  writeText(dir.path() + "/src/app.py", "print(1)\n");
  writeText(dir.path() + "/.trelvo/HANDOFF.md", "old");
  writeText(dir.path() + "/requirements.txt", "");
  auto p = prepareProject(dir.path());
  EXPECT_TRUE(p.baselineCreated);
  // Only requirements.txt and src/app.py are committed. The .env files, node_modules and the old
  // .trelvo contents all stay out of the baseline.
  EXPECT_EQ(p.baselineFiles, 2);
  EXPECT_EQ(committedFiles(dir.path()), (std::vector<std::string>{"requirements.txt", "src/app.py"}));
  // The author name and subject are fixed, and the address below is BASELINE_EMAIL. This works
  // only because the identity was given to the commit, since none is configured.
  EXPECT_EQ(runGit(dir.path(), {"log", "--format=%an|%s"}), "Vantle|Baseline before Vantle");
  EXPECT_EQ(runGit(dir.path(), {"log", "--format=%ae"}), BASELINE_EMAIL);
  // The identity was given per command, not stored.
  EXPECT_EQ(runGit(dir.path(), {"config", "--local", "--list"}).find("user."), std::string::npos);
  EXPECT_EQ(p.repo.dirtyFiles, 0);
  EXPECT_EQ(*p.repo.gitHead, runGit(dir.path(), {"rev-parse", "HEAD"}));
  // A requirements.txt with no package.json selects the Python unittest command.
  EXPECT_EQ(p.data.commands.test, "python -m unittest discover -s tests -v");
  // The baseline branch is main whatever Git's default would be.
  EXPECT_EQ(runGit(dir.path(), {"symbolic-ref", "--short", "HEAD"}), "main");
}

TEST(PrepareProject, SecondPreparationSelectsTheExistingRepository) {
  files::TempDir dir;
  writeText(dir.path() + "/a.rs", "fn main() {}\n");
  auto first = prepareProject(dir.path());
  // The pause lets the second preparation record a createdAt that differs from the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = prepareProject(dir.path());
  EXPECT_EQ(second.action, "existing");
  EXPECT_FALSE(second.prepared);
  EXPECT_FALSE(second.baselineCreated);
  // Everything was excluded the first time, so nothing new is added. The metadata is rewritten
  // with a new createdAt, but no second commit is made.
  EXPECT_TRUE(second.data.localExclusions.empty());
  EXPECT_NE(second.data.createdAt, first.data.createdAt);
  EXPECT_EQ(runGit(dir.path(), {"rev-list", "--count", "HEAD"}), "1");
  Json j = second;
  // For an existing repository the JSON leaves out baselineFiles and safetyExclusions instead of
  // writing empty values.
  EXPECT_FALSE(j.contains("baselineFiles"));
  EXPECT_FALSE(j.contains("safetyExclusions"));
  EXPECT_EQ(readProject(dir.path())->createdAt, second.data.createdAt);
}

TEST(PrepareProject, SubfolderBelongsToTheTopLevel) {
  files::TempDir dir;
  gitInit(dir.path());
  writeText(dir.path() + "/pkg/sub/x.go", "package sub\n");
  gitCommitAll(dir.path());
  auto p = prepareProject(dir.path() + "/pkg/sub");
  EXPECT_EQ(p.action, "existing");
  EXPECT_EQ(p.cwd, dir.path());
  EXPECT_EQ(p.path, dir.path() + "/.trelvo/project.json");
  EXPECT_FALSE(files::exists(dir.path() + "/pkg/sub/.trelvo"));
  EXPECT_EQ(p.data.repository, dir.path());
  EXPECT_EQ(p.repo.cwd, dir.path());

  // A relative path resolves against the current folder.
  auto saved = fs::current_path();
  // The process's current folder is changed only around the one call and restored at once, so
  // later tests still run from the original folder.
  fs::current_path(dir.path() + "/pkg");
  auto rel = prepareProject("sub");
  fs::current_path(saved);
  EXPECT_EQ(rel.cwd, dir.path());
}

TEST(PrepareProject, MissingFolderOrFileIsNotFound) {
  files::TempDir dir;
  // The error repeats the path exactly as given. A path that names a file is reported just like a
  // missing folder.
  EXPECT_EQ(errorOf([&] { prepareProject(dir.path() + "/nope"); }),
            "Project directory not found: " + dir.path() + "/nope");
  writeText(dir.path() + "/file", "x");
  EXPECT_EQ(errorOf([&] { prepareProject(dir.path() + "/file"); }),
            "Project directory not found: " + dir.path() + "/file");
  // initProject does not create a repository, unlike prepareProject; a plain folder is an error.
  EXPECT_EQ(errorOf([&] { initProject(dir.path()); }),
            "Vantle init requires a Git repository: " + dir.path());
  // None of the failures leaves a .trelvo folder behind.
  EXPECT_FALSE(files::exists(dir.path() + "/.trelvo"));
}

TEST(PrepareProject, GitMissingIsReportedWithItsReason) {
  files::TempDir dir, emptyBin;
  std::string savedPath = std::getenv("PATH");
  ::setenv("PATH", emptyBin.path().c_str(), 1);
  std::string message = errorOf([&] { prepareProject(dir.path()); });
  ::setenv("PATH", savedPath.c_str(), 1);
  EXPECT_NE(message.find("git"), std::string::npos) << message;
  EXPECT_FALSE(files::exists(dir.path() + "/.trelvo"));
}

TEST(InitProject, WritesMetadataAtTheTopLevel) {
  files::TempDir dir;
  gitInit(dir.path());
  fs::create_directories(dir.path() + "/deep/er");
  writeText(dir.path() + "/package.json", R"({"scripts":{"test":"jest","lint":"eslint ."}})");
  auto init = initProject(dir.path() + "/deep/er");
  EXPECT_EQ(init.cwd, dir.path());
  EXPECT_EQ(init.path, dir.path() + "/.trelvo/project.json");
  // Inspection has already listed .trelvo/ in the exclude file; the other fifteen rules are new.
  EXPECT_EQ(init.data.localExclusions,
            std::vector<std::string>(LOCAL_EXCLUDES.begin() + 1, LOCAL_EXCLUDES.end()));
  // package.json scripts map test to "npm test" and lint to "npm run lint". The absent build
  // script stays nullopt instead of falling back to another rule.
  EXPECT_EQ(init.data.commands.test, "npm test");
  EXPECT_EQ(init.data.commands.lint, "npm run lint");
  EXPECT_FALSE(init.data.commands.build.has_value());
  Json j = init;
  // Unlike a preparation result, the init result's JSON starts with its path.
  EXPECT_EQ(j.begin().key(), "path");
  EXPECT_EQ(runGit(dir.path(), {"status", "--porcelain"}), "?? package.json");  // .trelvo stays out of Git
}

// A repository whose path is not UTF-8 keeps its bytes: nothing lands in a look-alike folder.
TEST(InitProject, ARootThatIsNotUtf8KeepsItsBytes) {
  files::TempDir dir;
  // The root contains a byte that is not valid UTF-8 and ends in a blank. Any conversion or
  // trimming of it would produce a different folder.
  const std::string root = dir.path() + "/caf\xE9 ";  // Latin-1, and a trailing blank
  gitInit(root);
  fs::create_directories(root + "/sub");
  auto init = initProject(root + "/sub");
  EXPECT_EQ(init.cwd, root);
  EXPECT_TRUE(files::isFile(root + "/.trelvo/project.json"));
  auto prepared = prepareProject(root + "/sub");
  EXPECT_EQ(prepared.action, "existing");
  EXPECT_EQ(prepared.cwd, root);
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir.path())) entries.push_back(e.path().string());
  // The temporary folder holds exactly one entry, the root itself, so neither call created a
  // neighbouring folder under an altered name.
  EXPECT_EQ(entries, std::vector<std::string>{root});
}

TEST(EnsureLocalGitExclusions, AddsOnlyMissingRulesComparedUntrimmed) {
  files::TempDir dir;
  // Without .git nothing is added and .git is not created.
  EXPECT_TRUE(ensureLocalGitExclusions(dir.path()).empty());
  EXPECT_FALSE(files::exists(dir.path() + "/.git"));

  fs::create_directories(dir.path() + "/.git");
  // The file mixes CRLF and LF endings, ends without a newline, and has ".venv/ " with a trailing
  // blank.
  writeText(dir.path() + "/.git/info/exclude", ".env\r\n.DS_Store\n.venv/ \nbuild/");
  auto added = ensureLocalGitExclusions(dir.path());
  // 16 rules minus the three already present gives 13. The CRLF ending still lets ".env" match,
  // but the trailing blank makes ".venv/ " a different line.
  EXPECT_EQ(added.size(), 13u);  // all but .env, .DS_Store and build/
  EXPECT_EQ(std::find(added.begin(), added.end(), ".env"), added.end());
  EXPECT_NE(std::find(added.begin(), added.end(), ".venv/"), added.end());  // ".venv/ " is another line
  auto text = files::readFile(dir.path() + "/.git/info/exclude").value();
  // The existing bytes are kept and a newline is appended after "build/" before the new rules,
  // which follow in LOCAL_EXCLUDES order.
  EXPECT_TRUE(text::startsWith(text, ".env\r\n.DS_Store\n.venv/ \nbuild/\n.trelvo/\n__pycache__/\n")) << text;
  EXPECT_TRUE(text::endsWith(text, ".env.*.local\n"));
  // A second call finds every rule present and adds nothing.
  EXPECT_TRUE(ensureLocalGitExclusions(dir.path()).empty());

  // A .git file (a linked worktree) cannot hold info/: the file system's error ends it.
  files::TempDir linked;
  writeText(linked.path() + "/.git", "gitdir: /elsewhere\n");
  EXPECT_THROW(ensureLocalGitExclusions(linked.path()), Error);
}

TEST(DetectProjectCommands, FirstMatchingRuleWins) {
  struct Case {
    std::string packageJson;  // "" for none
    std::vector<std::string> markers;
    ProjectCommands want;
  };
  // ProjectCommands fields are test, build, lint, typecheck and profile in that order. npm's
  // placeholder test script is ignored in any case. An object "scripts" with no usable entry still
  // ends the search, while a missing or null "scripts" lets markers decide. "typecheck" beats
  // "type-check", an empty "profile" falls through to "benchmark", and values that are not strings
  // are skipped. Unparsable JSON or a top-level array yields no npm commands.
  const std::vector<Case> cases = {
      {R"({"scripts":{"test":"echo \"Error: no test specified\" && exit 1","build":"tsc"}})",
       {},
       {std::nullopt, "npm run build", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"scripts":{"test":"echo NO TEST SPECIFIED"}})", {}, {}},
      {R"({"scripts":{}})", {"Cargo.toml", "pyproject.toml"}, {}},
      {R"({"name":"x"})",
       {"Cargo.toml"},
       {"cargo test", "cargo build", "cargo clippy", std::nullopt, std::nullopt}},
      {R"({"scripts":null})",
       {"pyproject.toml"},
       {"python -m unittest discover -s tests -v", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"scripts":{"typecheck":"tsc","type-check":"tsc -b","profile":"","benchmark":"b"}})",
       {},
       {std::nullopt, std::nullopt, std::nullopt, "npm run typecheck", "npm run benchmark"}},
      {R"({"scripts":{"type-check":"tsc","profile":"p","lint":0,"build":false}})",
       {},
       {std::nullopt, std::nullopt, std::nullopt, "npm run type-check", "npm run profile"}},
      {"{broken",
       {"requirements.txt"},
       {"python -m unittest discover -s tests -v", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"[1,2]", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    files::TempDir dir;
    // An empty packageJson means no package.json is written.
    if (!c.packageJson.empty()) writeText(dir.path() + "/package.json", c.packageJson);
    for (const auto& m : c.markers) writeText(dir.path() + "/" + m, "");
    // Comparing through Json treats unset fields alike, and the message names the case.
    EXPECT_EQ(Json(detectProjectCommands(dir.path())), Json(c.want)) << c.packageJson;
  }
}

TEST(ReadProject, MissingOrInvalidIsNothing) {
  files::TempDir dir;
  // A missing file and unparsable JSON both give nothing instead of an error.
  EXPECT_FALSE(readProject(dir.path()).has_value());
  writeText(dir.path() + "/.trelvo/project.json", "{oops");
  EXPECT_FALSE(readProject(dir.path()).has_value());
  // Metadata written by writeProjectMetadata reads back as equal data.
  auto written = writeProjectMetadata(dir.path(), {".env"});
  auto read = readProject(dir.path());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(Json(*read), Json(written.data));
}
