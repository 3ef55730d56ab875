// The continuation hand-off: the whole document outside Git, the Git checkpoint in real
// repositories (clean, dirty, detached), the next-step label, the usage lines, the prompt's six lines
// and the one-file-per-project rule.
#include "../support/json_keys.h"
#include "records/handoff.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "../support/support.h"
#include "base/files.h"
#include "base/text.h"
#include "workspace/repo.h"

namespace vantle::records {
namespace {

using vantle::testing::keysOf;

using vantle::testing::gitCommitAll;
using vantle::testing::gitInit;
using vantle::testing::mustRun;
using vantle::testing::writeText;

// productStageName is left out when `product` is empty, so a stage without one can be built.
Json step(const std::string& name, const std::string& product, const std::string& action) {
  Json s = {{"name", name}, {"goal", "Do " + name}, {"action", action}};
  if (!product.empty()) s["productStageName"] = product;
  return s;
}

// Each test works in its own temporary project folder, which is a Git repository only when the
// test initialises one.
class Handoff : public ::testing::Test {
 protected:
  // Base state: CRLF line ends in the task, index 1 pointing at the second of three stages, and an
  // empty name among the completed product stages.
  RunState state() const {
    return Json{{"runId", "run-1"},
                {"status", "paused"},
                {"task", "Build the site\r\nand deploy it\r\n"},
                {"cwd", project.path()},
                {"provider", "codex"},
                {"threadId", "thread-9"},
                {"nextIndex", 1},
                {"executionStages",
                 Json::array({step("Scaffold", "Scaffold", "edit"),
                              step("Verify scaffold", "Scaffold", "verify"), step("Deploy", "", "edit")})},
                {"completedProductStages", Json::array({"Plan", "", "Design"})}};
  }

  // One labelled window with a fractional percentage and a reset time, and one unlabelled window
  // of unknown capacity; the credits are available but not unlimited.
  static capacity::UsageSnapshot usage() {
    capacity::UsageSnapshot u;
    capacity::UsageWindow fiveHour;
    fiveHour.label = "5-hour";
    fiveHour.remainingPercent = 37.5;
    fiveHour.resetsAt = "2026-01-02T03:04:05.000Z";
    capacity::UsageWindow unknown;
    unknown.remainingPercent = std::nullopt;
    u.windows = {fiveHour, unknown};
    u.credits = capacity::UsageCredits{true, false, std::nullopt};
    return u;
  }

  // An empty string when the document is missing, so the find checks fail instead of throwing.
  std::string document() const {
    return files::readFile(project.path() + "/.trelvo/HANDOFF.md").value_or("");
  }

  files::TempDir project{"vantle-handoff-"};
};

// The whole document is compared byte for byte in a folder without Git, so the checkpoint shows
// its fallbacks.
TEST_F(Handoff, WritesTheWholeDocumentOutsideGit) {
  HandoffRecord r = writeHandoff(project.path(), state(), workspace::handoffCheckpoint(project.path()),
                                 {"handoff_reserve", usage()});
  const std::string p = project.path();
  // The position is the stage's product name with its action in parentheses, and the empty
  // completed stage is skipped.
  const std::string prompt =
      "Continue the Vantle job in the project located at: " + p + "\n" +
      "Read the Vantle handoff first: " + p + "/.trelvo/HANDOFF.md\n" +
      "Current position: Scaffold (verify).\n" + "Completed product stages: Plan, Design.\n" +
      "Before editing, inspect the existing repository, the current Git diff and the handoff.\n" +
      "Continue from the recorded position and do not repeat completed work unless verification proves that "
      "a "
      "repair is necessary.";
  // generatedAt is taken from the returned record because it is a timestamp; 37.5 is printed as
  // 38%, and the CRLF task loses its line ends and its trailing break.
  const std::string expected =
      "# Vantle continuation handoff\n\n"
      "Generated: " +
      r.generatedAt +
      "\nReason: handoff_reserve\nRun ID: run-1\nProvider: codex\n\n"
      "## Project location\n\n" +
      p +
      "\nThe project files stay in this folder; this handoff does not duplicate the repository.\n\n"
      "## Git checkpoint\n\n- Branch: not a Git repository\n- HEAD: unavailable\n"
      "- Working tree: 0 changed/untracked file(s)\n\n```text\nnot available\n```\n\n"
      "## Objective\n\nBuild the site\nand deploy it\n\n"
      "## Current position\n\n- Next execution step: Scaffold (verify)\n- Execution index: 1 of 3\n"
      "- Completed product stages: Plan, Design\n- Preserved provider thread/session: thread-9\n\n"
      "## Provider capacity at handoff\n\n- 5-hour: 38% remaining · resets 2026-01-02T03:04:05.000Z\n"
      "- Usage window: remaining capacity unknown\n- Purchased credits: available\n\n"
      "## Continue in ChatGPT\n\nPaste the following into ChatGPT, after giving it access to the project "
      "folder "
      "if it cannot already read local files:\n\n```text\n" +
      prompt +
      "\n```\n\n"
      "## Vantle state\n\n- Run state: " +
      p + "/.trelvo/runs/run-1.json\n- Ledger: " + p + "/.trelvo/ledger.jsonl\n- Handoff: " + p +
      "/.trelvo/HANDOFF.md\nVantle metadata stays local under `.trelvo` and should remain excluded from "
      "Git.\n";
  EXPECT_EQ(document(), expected);
  // Lengths are also compared in UTF-16 units, where the middle dot in the capacity line counts as
  // one unit.
  EXPECT_EQ(text::utf16Length(document()), text::utf16Length(expected));

  EXPECT_EQ(r.path, p + "/.trelvo/HANDOFF.md");
  EXPECT_EQ(r.projectPath, p);
  EXPECT_EQ(r.prompt, prompt);
  EXPECT_EQ(r.reason, "handoff_reserve");
  EXPECT_EQ(r.currentStage, "Scaffold");
  EXPECT_EQ(r.nextIndex, 1);
  EXPECT_TRUE(r.exists);
  EXPECT_EQ(buildChatGptHandoffPrompt(state()), prompt);
  // Converting to Json writes exactly these keys in this order, and converting back restores the
  // prompt.
  Json j = r;
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"path", "projectPath", "prompt", "reason", "generatedAt",
                                                 "currentStage", "nextIndex", "exists"}));
  EXPECT_EQ(j.get<HandoffRecord>().prompt, prompt);
}

// A real repository goes through three states: clean, then one modified and one untracked file,
// then a detached HEAD.
TEST_F(Handoff, GitCheckpointReadsBranchHeadAndStatus) {
  gitInit(project.path());
  writeText(project.path() + "/a.txt", "one\n");
  gitCommitAll(project.path());
  // The hash comes from git itself, so the test needs no fixed value.
  const std::string head = text::trim(mustRun({"git", "rev-parse", "HEAD"}, project.path()));

  writeHandoff(project.path(), state(), workspace::handoffCheckpoint(project.path()),
               {"manual_handoff", std::nullopt});
  std::string doc = document();
  EXPECT_NE(doc.find("- Branch: main\n- HEAD: " + head +
                     "\n- Working tree: 0 changed/untracked file(s)\n\n```text\n"
                     "clean\n```"),
            std::string::npos)
      << doc;

  writeText(project.path() + "/a.txt", "two\n");
  writeText(project.path() + "/new.txt", "new\n");
  writeHandoff(project.path(), state(), workspace::handoffCheckpoint(project.path()),
               {"manual_handoff", std::nullopt});
  doc = document();
  EXPECT_NE(doc.find("- Working tree: 2 changed/untracked file(s)"), std::string::npos) << doc;
  // The status block keeps git's short status lines, including the leading space before M.
  EXPECT_NE(doc.find("```text\n M a.txt\n?? new.txt\n```"), std::string::npos) << doc;

  // Detaching leaves no branch name, which the document prints as detached/unknown.
  mustRun({"git", "checkout", "-q", "--detach"}, project.path());
  writeHandoff(project.path(), state(), workspace::handoffCheckpoint(project.path()),
               {"manual_handoff", std::nullopt});
  EXPECT_NE(document().find("- Branch: detached/unknown\n"), std::string::npos);
}

// Each case patches the base state and only checks that some lines appear, so each missing or null
// member shows its fallback text.
TEST_F(Handoff, LabelsAndFallbacksOfSparseStates) {
  struct Case {
    const char* what;
    Json patch;
    std::vector<std::string> lines;
  };
  // Index 3 is past the last of three stages: the step label falls back while the index line still
  // prints 3 of 3.
  const std::vector<Case> cases = {
      {"index past the end",
       {{"nextIndex", 3}},
       {"- Next execution step: No execution step has started yet", "- Execution index: 3 of 3"}},
      {"no plan, no id, no provider, no thread",
       {{"executionStages", nullptr},
        {"runId", nullptr},
        {"provider", nullptr},
        {"threadId", nullptr},
        {"nextIndex", nullptr},
        {"completedProductStages", Json::array()},
        {"task", "  "}},
       {"Run ID: unknown", "Provider: unknown", "Objective unavailable", "- Execution index: 0 of 0",
        "- Completed product stages: none recorded", "- Preserved provider thread/session: none available",
        "/.trelvo/runs/<run-id>.json", "- Provider usage details unavailable",
        "No product stage is recorded as complete yet."}},
      {"a step without names or action",
       {{"nextIndex", 0}, {"executionStages", Json::array({Json{{"goal", "x"}}})}},
       {"- Next execution step: Current execution step", "Current position: Current execution step."}},
  };
  for (const auto& c : cases) {
    RunState s = state();
    // Patched members replace or add top-level keys, and nulls stay in the state as nulls.
    for (const auto& item : c.patch.items()) s[item.key()] = item.value();
    writeHandoff(project.path(), s, workspace::handoffCheckpoint(project.path()),
                 {"manual_handoff", std::nullopt});
    const std::string doc = document();
    for (const auto& line : c.lines) EXPECT_NE(doc.find(line), std::string::npos) << c.what << ": " << line;
  }
  // The run-state line keeps the project's runs folder around the placeholder.
  RunState s = state();
  // Erasing runId, rather than setting it to null, must also give the placeholder, with the full
  // project path kept in front.
  s.erase("runId");
  writeHandoff(project.path(), s, workspace::handoffCheckpoint(project.path()),
               {"manual_handoff", std::nullopt});
  EXPECT_NE(document().find("- Run state: " + project.path() + "/.trelvo/runs/<run-id>.json\n"),
            std::string::npos);
}

// With no snapshot passed, the one stored under pause.usage is used, and unlimited credits are
// printed as unlimited.
TEST_F(Handoff, UsesThePauseUsageWhenNoneIsGivenAndUnlimitedCredits) {
  RunState s = state();
  capacity::UsageSnapshot u = usage();
  u.credits = capacity::UsageCredits{true, true, std::nullopt};
  s["pause"] = {{"reason", "usage_limit"}, {"usage", u}};
  writeHandoff(project.path(), s, workspace::handoffCheckpoint(project.path()),
               {"usage_limit", std::nullopt});
  EXPECT_NE(document().find("- 5-hour: 38% remaining · resets 2026-01-02T03:04:05.000Z\n"),
            std::string::npos);
  EXPECT_NE(document().find("- Purchased credits: unlimited\n"), std::string::npos);

  // A passed snapshot replaces the stored one; with no windows and credits marked unavailable,
  // only the unavailable line is left under the heading.
  capacity::UsageSnapshot empty;
  empty.credits = capacity::UsageCredits{false, false, std::string("12")};
  writeHandoff(project.path(), s, workspace::handoffCheckpoint(project.path()), {"usage_limit", empty});
  EXPECT_NE(document().find("## Provider capacity at handoff\n\n- Provider usage details unavailable\n"),
            std::string::npos);
}

// The document belongs to the project, not the run, so the second write replaces the first, and
// its fences grow past any backtick run in the content.
TEST_F(Handoff, OneHandoffPerProjectAndFencesThatCannotBeClosedByContent) {
  RunState first = state();
  first["runId"] = "first";
  writeHandoff(project.path(), first, workspace::handoffCheckpoint(project.path()),
               {"usage_limit", std::nullopt});
  RunState second = state();
  second["runId"] = "second";
  // A triple backtick in the product stage name reaches the prompt through the current position
  // line.
  second["executionStages"][1]["productStageName"] = "Use ``` fences";
  writeHandoff(project.path(), second, workspace::handoffCheckpoint(project.path()), {"auth", std::nullopt});
  const std::string doc = document();
  EXPECT_EQ(doc.find("Run ID: first"), std::string::npos);
  EXPECT_NE(doc.find("Run ID: second\n"), std::string::npos);
  EXPECT_NE(doc.find("Reason: auth\n"), std::string::npos);
  // The prompt holds a backtick run of three, so its block is fenced with four.
  EXPECT_NE(doc.find("\n````text\nContinue the Vantle job"), std::string::npos) << doc;
  EXPECT_NE(doc.find("is necessary.\n````\n"), std::string::npos);
  // Only the document itself is left in the metadata folder (no temporary files).
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(project.path() + "/.trelvo")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// A second argument replaces the handoff path in the prompt's second line; with no completed
// stages, the fourth line says none is complete.
TEST_F(Handoff, PromptDefaultsToTheStateFolderAndTakesAnotherFile) {
  RunState s = state();
  s["completedProductStages"] = Json::array();
  const std::string prompt = buildChatGptHandoffPrompt(s, std::string("/elsewhere/H.md"));
  const auto lines = text::splitLines(prompt);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Continue the Vantle job in the project located at: " + project.path());
  EXPECT_EQ(lines[1], "Read the Vantle handoff first: /elsewhere/H.md");
  EXPECT_EQ(lines[3], "No product stage is recorded as complete yet.");
  // The project path is normalised, so `sub/..` resolves back to the project folder itself.
  EXPECT_EQ(handoffPath(project.path() + "/sub/.."), project.path() + "/.trelvo/HANDOFF.md");
}

}  // namespace
}  // namespace vantle::records
