// Objective intake: classification, slugs, managed workspaces and the preview.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../support/json_keys.h"
#include "../support/support.h"
#include "base/files.h"
#include "base/text.h"
#include "re2/re2.h"
#include "workspace/objective.h"

using namespace vantle;
using namespace vantle::workspace;
using vantle::testing::gitCommitAll;
using vantle::testing::gitInit;
using vantle::testing::writeText;
namespace fs = std::filesystem;

namespace {

using vantle::testing::keysOf;

const auto* const isolated = ::testing::AddGlobalTestEnvironment(new vantle::testing::IsolatedGit);

using Actions = std::vector<std::string>;

}  // namespace

// Each case pairs an objective with its expected kind and its ordered list of external actions.
// The actions are judged apart from the kind: "Prepare the deployment notes" is general yet still
// names a deployment provider. Whole words decide the kind, so "builds", "apps" and "codebase"
// leave an objective general. A software word outranks a reasoning one, as "fix the proof" shows.
TEST(ClassifyObjective, KindsAndExternalActions) {
  struct Case {
    std::string objective, kind;
    Actions actions;
  };
  // The action lists are compared as ordered vectors, so the order in which actions are reported
  // is part of what is tested. For example, "gh" in the lowercase objective yields "GitHub" first,
  // and then the four hosts follow.
  const std::vector<Case> cases = {
      {"Build and deploy an Astro site, connect GitHub and verify production", "software", {"GitHub"}},
      {"Deploy the docs", "software", {"deployment provider"}},
      {"Prepare the deployment notes", "general", {"deployment provider"}},
      {"Prove that the sum of two odd numbers is even", "reasoning", {}},
      {"what is x = 4 about", "reasoning", {}},
      {"is 2^10 large", "reasoning", {}},
      {"\xE2\x88\xAB of sin", "reasoning", {}},
      {"fix the proof", "software", {}},
      {"The builds of our apps and the codebase", "general", {}},
      {"A systematic review of cancer therapy", "research", {}},
      {"Analyse the CSV of sales", "analysis", {}},
      {"Solve for y", "reasoning", {}},
      {"Publish my notes", "general", {"deployment provider"}},
      {"ship to preproduction", "general", {"deployment provider"}},
      {"open a gh issue and render it on vercel, railway or cloudflare",
       "software",
       {"GitHub", "Render", "Vercel", "Railway", "Cloudflare"}},
      {"use next.js", "software", {}},
      {"\xC3\xA9"
       "app",
       "software",
       {}},  // a non-ASCII letter is not a word character
      {"", "general", {}},
  };
  // Streaming the objective into each failure message names the case that failed, because the loop
  // runs every case in a single test.
  for (const auto& c : cases) {
    auto k = classifyObjective(c.objective);
    EXPECT_EQ(k.kind, c.kind) << c.objective;
    EXPECT_EQ(k.externalActions, c.actions) << c.objective;
  }
  // Besides the kind, a classification carries a workspace strategy and a label: reasoning maps to
  // a managed scratch folder, software to a greenfield project, and any other objective gets the
  // general label.
  auto r = classifyObjective("Prove it");
  EXPECT_EQ(r.workspaceStrategy, "managed-scratch");
  EXPECT_EQ(r.label, "Reasoning workspace");
  auto s = classifyObjective("Build it");
  EXPECT_EQ(s.workspaceStrategy, "greenfield");
  EXPECT_EQ(s.label, "Greenfield project");
  EXPECT_EQ(classifyObjective("hello").label, "General workspace");
}

// The expected slugs drop filler words such as "and", "an", "that", "the", "of", "please" and
// "with", but keep "is". The first objective keeps seven words and loses the eighth, "production".
// Empty or punctuation-only input falls back to "objective". The last two cases show a
// 58-character cap: 57 'a's plus "-bbb" are cut to 58 characters, which leaves a trailing hyphen.
// That hyphen is trimmed, so 57 'a's remain. Non-ASCII bytes act as separators.
TEST(ObjectiveSlug, Examples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Build and deploy an Astro site, connect GitHub and verify production",
       "build-deploy-astro-site-connect-github-verify"},
      {"Prove that the sum of two odd numbers is even", "prove-sum-two-odd-numbers-is-even"},
      {"Please help me with this", "help"},
      {"!!!", "objective"},
      {"", "objective"},
      {"Caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9", "caf-na-ve-r-sum"},
      {"--- -x- a", "x"},
      {"-", "objective"},
      {std::string(100, 'a'), std::string(58, 'a')},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbb", std::string(57, 'a')},
  };
  for (const auto& [objective, slug] : cases) EXPECT_EQ(objectiveSlug(objective), slug) << objective;
}

TEST(PrepareObjectiveContext, ReasoningGoesToATimeStampedScratchFolder) {
  files::TempDir home;
  auto ctx =
      prepareObjectiveContext("Prove that the sum of two odd numbers is even", std::nullopt, home.path());
  EXPECT_EQ(ctx.kind, "reasoning");
  EXPECT_EQ(ctx.workspaceKind, "managed-scratch");
  EXPECT_EQ(ctx.label, "Reasoning workspace");
  EXPECT_TRUE(ctx.managed);
  EXPECT_TRUE(ctx.created);
  // Scratch workspaces are created directly under the given home folder, in .vantle/objectives, so
  // they never touch the user's current folder.
  EXPECT_EQ(fs::path(ctx.cwd).parent_path().string(), home.path() + "/.vantle/objectives");
  // The folder name starts with a timestamp at millisecond precision that uses only digits and
  // hyphens, followed by the slug. Names therefore sort by creation time and stay valid as paths.
  EXPECT_TRUE(RE2::FullMatch(ctx.displayName,
                             R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z-prove-sum-two-odd-numbers-is-even)"))
      << ctx.displayName;
  EXPECT_EQ(ctx.prepared.action, "prepared");
  // A managed scratch folder is initialized as a Git repository, so later work in it can be
  // tracked.
  EXPECT_TRUE(files::isDirectory(ctx.cwd + "/.git"));
  EXPECT_EQ(ctx.objectivePath, ctx.cwd + "/.trelvo/objective.json");

  auto text = files::readFile(ctx.objectivePath).value();
  auto doc = json::parse(text);
  // Writing the parsed document back with dumpFile reproduces the file byte for byte, so the file
  // is always stored in dumpFile's canonical layout.
  EXPECT_EQ(text, json::dumpFile(doc));
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"schemaVersion", "createdAt", "objective", "objectiveKind",
                                                   "workspaceKind", "managedByVantle", "externalActions"}));
  EXPECT_EQ(doc["schemaVersion"], 1);
  EXPECT_EQ(doc["objective"], "Prove that the sum of two odd numbers is even");
  EXPECT_EQ(doc["managedByVantle"], true);
  EXPECT_EQ(doc["workspaceKind"], "managed-scratch");

  // Converting the context to JSON lists the classification fields first and then the workspace
  // fields, and keysOf checks that order.
  Json j = ctx;
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"kind", "workspaceStrategy", "label", "externalActions",
                                                 "cwd", "workspaceKind", "managed", "created", "prepared",
                                                 "objectivePath", "displayName"}));
}

TEST(PrepareObjectiveContext, SoftwareSlugsAreMadeUnique) {
  files::TempDir home;
  auto first = prepareObjectiveContext("Build a  todo\tapp\n", std::nullopt, home.path());
  auto second = prepareObjectiveContext("build a todo app", std::nullopt, home.path());
  EXPECT_EQ(first.cwd, home.path() + "/Vantle Projects/build-todo-app");
  EXPECT_EQ(second.cwd, home.path() + "/Vantle Projects/build-todo-app-2");
  EXPECT_EQ(second.workspaceKind, "greenfield");
  EXPECT_EQ(second.displayName, "build-todo-app-2");
  EXPECT_EQ(json::parse(files::readFile(first.objectivePath).value())["objective"], "Build a todo app");
  // uniqueFolder only computes a name: with the base and "-2" already taken, it returns "-3"
  // without creating anything.
  EXPECT_EQ(uniqueFolder(home.path() + "/Vantle Projects", "build-todo-app"),
            home.path() + "/Vantle Projects/build-todo-app-3");
  // A plain file also occupies a name, so uniqueFolder skips past it just as it does for a folder.
  writeText(home.path() + "/Vantle Projects/file", "");
  EXPECT_EQ(uniqueFolder(home.path() + "/Vantle Projects", "file"), home.path() + "/Vantle Projects/file-2");
}

TEST(PrepareObjectiveContext, ChosenFolderInsideARepositoryUsesItsTopLevel) {
  files::TempDir repo;
  gitInit(repo.path());
  writeText(repo.path() + "/web/index.ts", "x");
  gitCommitAll(repo.path());
  // A 5004-character objective is stored cut to 4000 characters. The home folder does not exist,
  // which shows that an existing project never touches home.
  std::string long_objective = "Fix " + std::string(5000, 'z');
  auto ctx = prepareObjectiveContext(long_objective, repo.path() + "/web", "/nonexistent-home");
  EXPECT_EQ(ctx.cwd, repo.path());
  EXPECT_EQ(ctx.label, "Existing project");
  EXPECT_EQ(ctx.workspaceKind, "existing");
  EXPECT_FALSE(ctx.managed);
  EXPECT_FALSE(ctx.created);
  EXPECT_EQ(ctx.objectivePath, repo.path() + "/.trelvo/objective.json");
  auto doc = json::parse(files::readFile(ctx.objectivePath).value());
  EXPECT_EQ(doc["managedByVantle"], false);
  EXPECT_EQ(doc["objective"].get<std::string>().size(), 4000u);
  // Metadata goes only to the repository's top level, never to the chosen subfolder.
  EXPECT_FALSE(files::exists(repo.path() + "/web/.trelvo"));

  // A chosen folder that does not exist throws instead of being created.
  EXPECT_THROW(prepareObjectiveContext("Fix it", repo.path() + "/missing", "/nonexistent-home"),
               std::exception);
}

TEST(PreviewObjective, CreatesNothing) {
  auto none = previewObjective("Research malaria vaccines", std::nullopt);
  Json j = none;
  EXPECT_EQ(j["kind"], "research");
  // Without a folder, the preview reports the empty repository summary and a null cwd.
  EXPECT_EQ(j["repo"], Json(emptyRepoSummary()));
  EXPECT_EQ(j["context"], (Json{{"kind", "managed-scratch"}, {"cwd", nullptr}}));

  files::TempDir dir;
  writeText(dir.path() + "/main.py", "x");
  // With a folder, the preview still inspects it: main.py is counted without Git. Yet no .trelvo
  // or .git appears, so a preview writes nothing.
  auto with = previewObjective("Fix it", dir.path());
  Json w = with;
  EXPECT_EQ(w["context"], (Json{{"kind", "existing"}, {"cwd", dir.path()}}));
  EXPECT_EQ(w["repo"]["trackedFiles"], 1);
  EXPECT_FALSE(files::exists(dir.path() + "/.trelvo"));
  EXPECT_FALSE(files::exists(dir.path() + "/.git"));
}
