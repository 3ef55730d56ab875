// Folder discovery on real temp trees: the project score, listing order and filters, roots, the
// bounded search with its ordering and limits, symbolic links, and the native pickers through a
// replaced program runner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "../support/support.h"
#include "base/error.h"
#include "base/files.h"
#include "workspace/folders.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using workspace::FolderEntry;

// Extracts names so the listing order can be checked in one comparison.
std::vector<std::string> namesOf(const std::vector<FolderEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// Each test points HOME at a folder inside the temp tree, so roots and search starting from home
// see only folders the test made. TearDown puts the earlier value back.
class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("HOME");
    savedHome = previous ? previous : "";
    files::ensureDir(home());
    ::setenv("HOME", home().c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", savedHome.c_str(), 1); }

  std::string home() const { return tmp.path() + "/home"; }
  // dir and file take paths relative to the temp root. file writes a one-character file.
  void dir(const std::string& rel) { files::ensureDir(tmp.path() + "/" + rel); }
  void file(const std::string& rel) { writeText(tmp.path() + "/" + rel, "x"); }

  files::TempDir tmp;
  std::string savedHome;
};

// full holds .git, src, tests, package.json and README.md and scores 9; small's src and README
// score 2; an empty folder scores 0.
TEST_F(FoldersTest, ProjectScoreCountsMarkers) {
  dir("full/.git");
  dir("full/src");
  dir("full/tests");
  file("full/package.json");
  file("full/README.md");
  dir("small/src");
  file("small/README");
  dir("empty");
  EXPECT_EQ(workspace::projectMarkerScore(tmp.path() + "/full"), 9);
  EXPECT_EQ(workspace::projectMarkerScore(tmp.path() + "/small"), 2);
  EXPECT_EQ(workspace::projectMarkerScore(tmp.path() + "/empty"), 0);
}

// listFolders keeps only real, visible subfolders: the file, the hidden folder, node_modules,
// Library and the symbolic link are left out. Higher project scores come first, then names in
// case-insensitive order with lowercase first on a tie.
TEST_F(FoldersTest, ListingSortsByScoreThenNameAndSkipsHiddenSkippedAndLinks) {
  for (const char* name : {"b", "A", "a", "C", ".hidden", "node_modules", "Library", "project"}) {
    dir(std::string("list/") + name);
  }
  file("list/project/package.json");
  file("list/afile");
  dir("elsewhere");
  fs::create_directory_symlink(tmp.path() + "/elsewhere", tmp.path() + "/list/link");
  auto listing = workspace::listFolders(tmp.path() + "/list/");
  // The trailing slash in the argument is dropped, and parent is the folder above.
  EXPECT_EQ(listing.path, tmp.path() + "/list");
  EXPECT_EQ(listing.parent, tmp.path());
  EXPECT_EQ(namesOf(listing.folders), (std::vector<std::string>{"project", "a", "A", "b", "C"}));
  EXPECT_EQ(listing.folders[0].projectScore, 2);
  EXPECT_EQ(listing.folders[0].path, tmp.path() + "/list/project");

  // The filesystem root has no parent.
  EXPECT_FALSE(workspace::listFolders("/").parent.has_value());
  try {
    // A path that names a file is reported as a missing folder.
    workspace::listFolders(tmp.path() + "/list/afile");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Folder not found: " + tmp.path() + "/list/afile");
  }
}

TEST_F(FoldersTest, UnreadableFolderIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  dir("locked");
  fs::permissions(tmp.path() + "/locked", fs::perms::none);
  EXPECT_THROW(workspace::listFolders(tmp.path() + "/locked"), Error);
  // Permissions are given back so the folder can be read and removed after the test.
  fs::permissions(tmp.path() + "/locked", fs::perms::owner_all);
}

TEST_F(FoldersTest, RootsStartAtTheFolderAndNameTheHome) {
  dir("home/Projects");
  dir("home/Desktop");
  dir("work");
  // The folder passed in comes first, then home's Projects and Desktop, then home itself under the
  // name Home.
  auto roots = workspace::folderRoots(tmp.path() + "/work");
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[0].path, tmp.path() + "/work");
  EXPECT_EQ(roots[0].name, "work");
  EXPECT_EQ(roots[1].name, "Projects");
  EXPECT_EQ(roots[2].name, "Desktop");
  EXPECT_EQ(roots[3].name, "Home");
  auto fromHome = workspace::folderRoots(home());
  EXPECT_EQ(fromHome.front().name, "Home");
  EXPECT_EQ(fromHome.size(), 3u);  // the home folder is not listed twice
}

// The tree places a project under home/Misc, one inside node_modules, and one reachable only
// through a symbolic link, to check that each of them is left out.
TEST_F(FoldersTest, SearchFindsProjectsAndOrdersNameMatchesFirst) {
  dir("home/Projects/alpha/.git");
  file("home/Projects/alpha/package.json");
  dir("home/Projects/notes/src");
  file("home/Projects/notes/README");
  dir("home/Projects/plain");
  dir("home/Projects/projector");
  dir("home/Misc/x_yz/src");
  file("home/Misc/x_yz/go.mod");
  dir("home/Projects/x_1");
  dir("home/Projects/node_modules/hidden-project/.git");
  dir("elsewhere/linked-project/.git");
  fs::create_directory_symlink(tmp.path() + "/elsewhere/linked-project", home() + "/Projects/linkproj");
  dir("work");
  workspace::SearchOptions options;
  options.cwd = tmp.path() + "/work";

  // No query: folders scoring 2 or more, highest first; the home root is not searched.
  auto any = workspace::searchProjectFolders("  ", options);
  // The blank query is trimmed to empty. alpha's .git and package.json give it 6, ahead of notes.
  // x_yz would score, but it lies only under the home root.
  EXPECT_EQ(any.query, "");
  EXPECT_EQ(namesOf(any.results), (std::vector<std::string>{"alpha", "notes"}));
  EXPECT_EQ(any.results[0].projectScore, 6);

  // A query matching the root's own name matches every folder below it; own-name matches first.
  auto proj = workspace::searchProjectFolders("PROJ", options);
  // The query is lowercased. Every folder under Projects matches through the root's name, hence at
  // least five results. projector's own name matches, so it comes first, and linkproj is absent
  // because it is a link.
  EXPECT_EQ(proj.query, "proj");
  ASSERT_GE(proj.results.size(), 5u);
  EXPECT_EQ(proj.results[0].name, "projector");
  for (const auto& r : proj.results) EXPECT_EQ(r.path.find("linkproj"), std::string::npos);

  // Two characters do not search the home root (only Projects holds x_1); three do. ("_" never
  // appears in a temp folder's random name, so the whole-path test cannot match by chance.)
  EXPECT_EQ(namesOf(workspace::searchProjectFolders("x_", options).results),
            (std::vector<std::string>{"x_1"}));
  // (x_yz/src matches by its whole path, after x_yz whose own name matches.)
  EXPECT_EQ(namesOf(workspace::searchProjectFolders("x_y", options).results),
            (std::vector<std::string>{"x_yz", "src"}));
}

TEST_F(FoldersTest, SearchStopsAtItsLimits) {
  // The thirty p folders each have .git, so an empty query finds more than the limit of 10 allows.
  for (int i = 0; i < 30; ++i) dir("home/Projects/p" + std::to_string(i) + "/.git");
  dir("home/Projects/a/b/c/d/e/deepproj");
  dir("home/Projects/a/b/c/d/shallowproj");
  workspace::SearchOptions options;
  options.cwd = home() + "/Projects";
  options.limit = 10;
  auto limited = workspace::searchProjectFolders("", options);
  EXPECT_EQ(limited.results.size(), 10u);

  options.limit = 50;
  auto byDepth = workspace::searchProjectFolders("proj", options);
  std::vector<std::string> names = namesOf(byDepth.results);
  // Counting from Projects, a is depth 1 and shallowproj is depth 5, which is still searched;
  // deepproj at depth 6 is not.
  EXPECT_NE(std::find(names.begin(), names.end(), "shallowproj"), names.end());  // depth 5
  EXPECT_EQ(std::find(names.begin(), names.end(), "deepproj"), names.end());     // depth 6

  options.maxVisited = 5;
  // maxVisited stops the walk after five folders, and visited reports how many were seen.
  EXPECT_EQ(workspace::searchProjectFolders("p", options).visited, 5);
}

// ---- the native picker ---------------------------------------------------------------------------

struct FakeDialog {
  process::Result result;
  bool throws = false;
  std::vector<process::Options> calls;
  workspace::PickOptions options(const std::string& platform) {
    workspace::PickOptions o;
    o.platform = platform;
    // The lambda captures this, so the FakeDialog must outlive the PickOptions it returns.
    o.run = [this](const process::Options& run) {
      calls.push_back(run);
      if (throws) throw Error("spawn failed: no such program");
      return result;
    };
    o.findProgram = [](const std::string& name) -> std::optional<std::string> {
      if (name == "zenity") return "/usr/bin/zenity";
      return std::nullopt;
    };
    o.hasDisplay = true;
    return o;
  }
};

TEST_F(FoldersTest, MacPickerRunsOsascriptAndTrimsTheSlash) {
  dir("chosen");
  FakeDialog dialog;
  dialog.result.out = tmp.path() + "/chosen/\n";
  // The picked path comes back without its trailing slash and newline, with method native.
  auto picked = workspace::pickFolderNative(tmp.path(), dialog.options("darwin"));
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked->path, tmp.path() + "/chosen");
  EXPECT_EQ(picked->method, "native");
  ASSERT_EQ(dialog.calls.size(), 1u);
  EXPECT_EQ(
      dialog.calls[0].argv,
      (std::vector<std::string>{"osascript", "-e",
                                "set vantleFolder to choose folder with prompt \"Choose a project folder for "
                                "Vantle\"",
                                "-e", "POSIX path of vantleFolder"}));
  // The dialog run is given 120000 ms, two minutes, before it times out.
  EXPECT_EQ(dialog.calls[0].timeoutMs, 120000);
}

TEST_F(FoldersTest, WindowsPickerDoublesQuotesInTheStartFolder) {
  dir("it's here");
  FakeDialog dialog;
  // The default Result has empty output, which counts as no choice. The start folder's single
  // quote is doubled inside the single-quoted script string.
  EXPECT_FALSE(
      workspace::pickFolderNative(tmp.path() + "/it's here", dialog.options("win32")));  // empty output
  ASSERT_EQ(dialog.calls.size(), 1u);
  const auto& argv = dialog.calls[0].argv;
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "powershell.exe");
  EXPECT_EQ(argv[1], "-NoProfile");
  EXPECT_EQ(argv[2], "-Command");
  EXPECT_EQ(
      argv[3],
      "Add-Type -AssemblyName System.Windows.Forms; $d=New-Object System.Windows.Forms.FolderBrowserDialog; "
      "$d.SelectedPath='" +
          tmp.path() +
          "/it''s here'; $d.Description='Choose a project folder for Vantle'; "
          "if($d.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK){Write-Output $d.SelectedPath}");
}

TEST_F(FoldersTest, PickerCancelsFailuresAndNonFolders) {
  struct Case {
    const char* name;
    std::string platform;
    int exitCode;
    std::string out, err;
    bool timedOut;
    enum { Cancelled, Fails, NotAFolder } expect;
  };
  // On macOS a cancel is recognised from its error text, while for zenity exit code 1 with no
  // output means the dialog was closed. Other errors, a timeout and exit 255 throw.
  const std::vector<Case> cases = {
      {"mac cancel -128", "darwin", 1, "", "execution error: User canceled. (-128)", false, Case::Cancelled},
      {"windows cancelled by user", "win32", 1, "", "Operation canceled by user", false, Case::Cancelled},
      {"zenity closed", "linux", 1, "", "", false, Case::Cancelled},
      {"other failure", "darwin", 1, "", "execution error: boom", false, Case::Fails},
      {"time-out", "darwin", 1, "", "", true, Case::Fails},
      {"zenity error", "linux", 255, "", "cannot open display", false, Case::Fails},
      {"not a folder", "darwin", 0, "/no/such/folder\n", "", false, Case::NotAFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDialog dialog;
    dialog.result.exitCode = c.exitCode;
    dialog.result.out = c.out;
    dialog.result.err = c.err;
    dialog.result.timedOut = c.timedOut;
    auto options = dialog.options(c.platform);
    if (c.expect == Case::Cancelled) {
      EXPECT_FALSE(workspace::pickFolderNative("", options));
      continue;
    }
    try {
      workspace::pickFolderNative("", options);
      // ADD_FAILURE records the failure but lets the loop go on to the remaining cases.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      if (c.expect == Case::NotAFolder) {
        EXPECT_EQ(std::string(e.what()),
                  "Native folder picker returned a non-directory path: /no/such/folder");
      }
    }
  }
  FakeDialog missing;
  missing.throws = true;
  // An Error thrown by the runner, standing for a program that cannot start, passes through to the
  // caller.
  EXPECT_THROW(workspace::pickFolderNative("", missing.options("darwin")), Error);
}

TEST_F(FoldersTest, LinuxPickerUsesZenityOnlyWithADesktop) {
  FakeDialog dialog;
  dialog.result.out = home() + "\n";
  // The start folder does not exist, so zenity is given the home folder, with a trailing slash, as
  // its --filename.
  auto picked = workspace::pickFolderNative("/no/such/start", dialog.options("linux"));
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked->path, home());
  ASSERT_EQ(dialog.calls.size(), 1u);
  EXPECT_EQ(
      dialog.calls[0].argv,
      (std::vector<std::string>{"/usr/bin/zenity", "--file-selection", "--directory",
                                "--title=Choose a project folder for Vantle", "--filename=" + home() + "/"}));

  // Linux without a display, or a platform with no picker, returns a result with no path and
  // method unavailable, and runs nothing.
  for (auto [platform, display] : {std::pair<std::string, bool>{"linux", false}, {"sunos", true}}) {
    FakeDialog none;
    auto options = none.options(platform);
    options.hasDisplay = display;
    auto result = workspace::pickFolderNative("", options);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->path.has_value());
    EXPECT_EQ(result->method, "unavailable");
    EXPECT_TRUE(none.calls.empty());
  }
}

}  // namespace
}  // namespace vantle::testing
