/*
 * Builds the continuation hand-off for a stopped run. writeHandoff reads the project's Git branch
 * and short status, and takes the next step, completed stages, objective and provider usage from
 * the run state. It turns these into Markdown sections joined by blank lines, replaces HANDOFF.md
 * atomically and returns a HandoffRecord of what it wrote. writeHandoff and
 * buildChatGptHandoffPrompt both get the continuation prompt from promptFor, so for the same state
 * and paths they produce the same text. Git status and the prompt go through fenced so they cannot
 * close their code block early.
 */
#include "records/handoff.h"

#include "records/records_dir.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "base/files.h"
#include "base/git.h"
#include "base/text.h"
#include "base/time.h"
#include "records/ledger.h"
#include "workspace/repo.h"

namespace vantle::records {

// Replaces whatever j held with an object that has every field under its camelCase key; from_json
// reads the same keys.
void to_json(Json& j, const HandoffRecord& r) {
  j = Json::object();
  j["path"] = r.path;
  j["projectPath"] = r.projectPath;
  j["prompt"] = r.prompt;
  j["reason"] = r.reason;
  j["generatedAt"] = r.generatedAt;
  j["currentStage"] = r.currentStage;
  j["nextIndex"] = r.nextIndex;
  j["exists"] = r.exists;
}

void from_json(const Json& j, HandoffRecord& r) {
  // Resets r first, so no field keeps a value from r's earlier content.
  r = HandoffRecord{};
  r.path = json::getString(j, "path");
  r.projectPath = json::getString(j, "projectPath");
  r.prompt = json::getString(j, "prompt");
  r.reason = json::getString(j, "reason");
  r.generatedAt = json::getString(j, "generatedAt");
  r.currentStage = json::getString(j, "currentStage");
  r.nextIndex = json::getWhole(j, "nextIndex");
  r.exists = json::getBool(j, "exists");
}

namespace {

// Carriage returns removed, then trimmed.
std::string clean(std::string_view s) {
  return text::trim(text::replaceAll(std::string(s), "\r", ""));
}

std::string stepAction(const std::optional<Json>& step) {
  // An absent step gives an empty action, so position() then shows the label alone.
  return step ? clean(json::getString(*step, "action")) : std::string();
}

// "{label}" followed by " ({action})" when the step has an action.
std::string position(const std::optional<Json>& step) {
  // Example: a step with name "build" and action "compile" and no productStageName gives "build
  // (compile)"; an absent step gives stepLabel's no-step text with nothing appended.
  std::string out = stepLabel(step);
  std::string action = stepAction(step);
  if (!action.empty()) out += " (" + action + ")";
  return out;
}

std::vector<std::string> completedStages(const RunState& state) {
  std::vector<std::string> out;
  for (const auto& name : completedProductStages(state)) {
    // Names that are empty after cleaning are dropped, so a list of blank names reads as no
    // completed stage.
    std::string c = clean(name);
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

std::string stateFolder(const RunState& state) {
  // The run's recorded working folder, made absolute; a state without cwd falls back to ".".
  return files::absolutePath(json::getString(state, "cwd", "."));
}

std::string promptFor(const RunState& state, const std::string& project, const std::string& handoffFile) {
  // The lines are joined by single newlines; the stages line switches to the "none complete"
  // sentence when the cleaned list is empty.
  const auto step = nextStep(state);
  const auto stages = completedStages(state);
  std::vector<std::string> lines = {
      "Continue the Vantle job in the project located at: " + project,
      "Read the Vantle handoff first: " + handoffFile,
      "Current position: " + position(step) + ".",
      stages.empty() ? "No product stage is recorded as complete yet."
                     : "Completed product stages: " + text::join(stages, ", ") + ".",
      "Before editing, inspect the existing repository, the current Git diff and the handoff.",
      "Continue from the recorded position and do not repeat completed work unless verification proves that "
      "a "
      "repair is necessary.",
  };
  return text::join(lines, "\n");
}

// A Markdown code fence longer than any backtick run inside `content`, so the block cannot be
// closed early by the text it holds (Git status lines and prompts carry user-chosen names).
std::string fenceFor(std::string_view content) {
  size_t longest = 0;
  size_t run = 0;
  for (char c : content) {
    // run counts the current streak of backticks and resets on any other character, while longest
    // keeps the largest streak. Example: content holding "``" and later "````" gives longest 4 and
    // a five-backtick fence; content without backticks gets the minimum of three.
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

std::string fenced(std::string_view content) {
  std::string fence = fenceFor(content);
  // The opening fence carries the info string "text", and the content sits on its own lines
  // between the two fences.
  return fence + "text\n" + std::string(content) + "\n" + fence;
}

std::vector<std::string> usageLines(const std::optional<capacity::UsageSnapshot>& usage) {
  // One bullet per usage window, then one for purchased credits when any exist. A missing
  // snapshot, or one with no windows and no credits, yields the single "unavailable" bullet, so
  // the section is never empty.
  std::vector<std::string> lines;
  if (usage) {
    for (const auto& w : usage->windows) {
      std::string label = w.label.empty() ? "Usage window" : w.label;
      // A missing or non-finite percentage reads as unknown rather than being printed. Example:
      // 42.5 rounds half up to 43, giving "43% remaining".
      std::string remaining = w.remainingPercent && std::isfinite(*w.remainingPercent)
                                  ? text::jsNumber(text::roundHalfUp(*w.remainingPercent)) + "% remaining"
                                  : "remaining capacity unknown";
      std::string line = "- " + label + ": " + remaining;
      if (w.resetsAt && !w.resetsAt->empty()) line += " · resets " + *w.resetsAt;
      lines.push_back(line);
    }
    if (usage->credits && usage->credits->hasCredits) {
      const auto& c = *usage->credits;
      // Unlimited takes precedence over a balance; credits with neither an unlimited flag nor a
      // non-empty balance read as "available".
      std::string balance = c.unlimited                        ? "unlimited"
                            : c.balance && !c.balance->empty() ? *c.balance
                                                               : "available";
      lines.push_back("- Purchased credits: " + balance);
    }
  }
  if (lines.empty()) lines.push_back("- Provider usage details unavailable");
  return lines;
}

// Git's output in the project without its trailing white space, read up to 10 MiB (a longer output is cut
// there, not dropped); a failing call counts as empty output.
std::string gitOutput(const std::string& project, const std::vector<std::string>& args) {
  auto out = git::output(project, args, {.outputCap = workspace::GIT_OUTPUT_CAP, .cutAtCap = true});
  // Only the end is trimmed: the first column of `status --short` (" M file") is meaningful.
  return out ? text::trimEnd(text::sanitizeUtf8(*out)) : std::string();
}

// The usage read at the pause (writeHandoff's default, unlike latestUsage it looks no further).
std::optional<capacity::UsageSnapshot> pauseUsage(const RunState& state) {
  const auto saved = pause(state);
  // A pause without usage, or with usage that is not an object, gives no usage, so usageLines
  // prints its fallback bullet.
  if (!saved || !saved->usage || !saved->usage->is_object()) return std::nullopt;
  return saved->usage->get<capacity::UsageSnapshot>();
}

}  // namespace

std::string handoffPath(const std::string& cwd) {
  return files::absolutePath(cwd) + "/.trelvo/HANDOFF.md";
}

std::string buildChatGptHandoffPrompt(const RunState& state, const std::optional<std::string>& handoffFile) {
  const std::string project = stateFolder(state);
  // Without an explicit file, the prompt points at the hand-off in the state's own cwd, which need
  // not be the folder that writeHandoff is given.
  return promptFor(state, project, handoffFile ? *handoffFile : handoffPath(project));
}

HandoffRecord writeHandoff(const std::string& cwd, const RunState& state, const HandoffOptions& options) {
  // Made absolute once here, so the file path, the prompt and the record all name the same folder.
  const std::string project = files::absolutePath(cwd);
  const workspace::RepoSummary repo = workspace::inspectRepo(project);
  // Checks and creates .trelvo before anything is written; recordsDir throws for a link, a folder
  // of another user or a Git-tracked folder, and then no file is written.
  recordsDir(project, true);

  // Placeholders for a folder that is not a repository. Inside one, empty Git output, from a
  // failed call or from a detached HEAD for the branch, becomes a readable placeholder.
  std::string branch = "not a Git repository";
  std::string status = "not available";
  if (repo.isGitRepo) {
    branch = gitOutput(project, {"branch", "--show-current"});
    if (branch.empty()) branch = "detached/unknown";
    status = gitOutput(project, {"status", "--short"});
    if (status.empty()) status = "clean";
  }

  const auto step = nextStep(state);
  const auto stages = completedStages(state);
  const std::string generatedAt = timeutil::nowIso();
  const std::string path = handoffPath(project);
  const std::string prompt = promptFor(state, project, path);
  // Usage passed in the options takes precedence; otherwise only the usage saved with the pause is
  // reported.
  const auto usage = options.usage ? options.usage : pauseUsage(state);

  const std::string runIdText = runId(state);
  const std::string providerText = provider(state);
  const std::string task = clean(json::getString(state, "task"));
  const auto thread = threadId(state);
  const int64_t index = nextIndex(state);

  std::vector<std::string> parts;
  parts.push_back("# Vantle continuation handoff");
  parts.push_back(fmt::format("Generated: {}\nReason: {}\nRun ID: {}\nProvider: {}", generatedAt,
                              options.reason, runIdText.empty() ? "unknown" : runIdText,
                              providerText.empty() ? "unknown" : providerText));
  parts.push_back("## Project location\n\n" + project +
                  "\nThe project files stay in this folder; this handoff does not duplicate the repository.");
  // Outside a repository the changed-file count shows 0, whatever repo.dirtyFiles holds.
  parts.push_back(
      fmt::format("## Git checkpoint\n\n- Branch: {}\n- HEAD: {}\n- Working tree: {} "
                  "changed/untracked file(s)\n\n{}",
                  branch, repo.gitHead && !repo.gitHead->empty() ? *repo.gitHead : "unavailable",
                  repo.isGitRepo ? repo.dirtyFiles : 0, fenced(status)));
  parts.push_back("## Objective\n\n" + (task.empty() ? std::string("Objective unavailable") : task));
  std::string next = "- Next execution step: " + position(step);
  // The index is shown against the number of execution stages, e.g. "2 of 5". An index past the
  // end still prints, and the next-step line then shows stepLabel's no-step text.
  parts.push_back(fmt::format(
      "## Current position\n\n{}\n- Execution index: {} of {}\n- Completed product stages: {}\n- Preserved "
      "provider thread/session: {}",
      next, index, executionStages(state).size(), stages.empty() ? "none recorded" : text::join(stages, ", "),
      thread && !thread->empty() ? *thread : "none available"));
  parts.push_back("## Provider capacity at handoff\n\n" + text::join(usageLines(usage), "\n"));
  parts.push_back(
      "## Continue in ChatGPT\n\nPaste the following into ChatGPT, after giving it access to the project "
      "folder "
      "if it cannot already read local files:\n\n" +
      fenced(prompt));
  // Without a run id, the state path is built with the literal "<run-id>" as its name.
  parts.push_back(fmt::format(
      "## Vantle state\n\n- Run state: {}\n- Ledger: {}\n- Handoff: {}\nVantle metadata stays local under "
      "`.trelvo` and should remain excluded from Git.",
      runStatePath(project, runIdText.empty() ? "<run-id>" : runIdText), ledgerPath(project), path));

  // Sections are separated by one blank line, the file ends with a newline, and the write replaces
  // the whole file.
  files::writeFileAtomic(path, text::join(parts, "\n\n") + "\n");

  HandoffRecord record;
  record.path = path;
  record.projectPath = project;
  record.prompt = prompt;
  record.reason = options.reason;
  record.generatedAt = generatedAt;
  // The same label as the document's position line, without the action.
  record.currentStage = stepLabel(step);
  record.nextIndex = index;
  // Read back from disk after the write rather than assumed true.
  record.exists = files::exists(path);
  return record;
}

}  // namespace vantle::records
