/*
 * Turns the argument list into one ParsedCommand, sends it to a single command function, and turns
 * any thrown failure into an error line on stderr with exit code 1. parse reads the arguments in
 * one left-to-right pass. main may then replace the task with standard input before dispatch.
 * dispatch checks each command's required options in a fixed order and runs the due catalogue
 * refresh for commands after ui. It builds the legacy configuration only for commands that reach
 * the end of that chain. The job and legacy override builders share commonOverrides, so they
 * differ only in mode and extras.
 */
#include "cli/cli.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "base/console.h"
#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "capacity/wait.h"
#include "cli/commands.h"

namespace vantle::cli {

std::string needValue(const std::string& flag, const std::optional<std::string>& value) {
  // A value that starts with "--" counts as missing, so "--mode --dry-run" throws instead of
  // taking "--dry-run" as the mode. A single "-" or a negative number such as "-5" still passes.
  if (!value || value->empty() || text::startsWith(*value, "--")) throw Error(flag + " requires a value");
  return *value;
}

ParsedCommand parse(const std::vector<std::string>& args) {
  ParsedCommand parsed;
  // A working folder that was deleted has no path; only a command that needs it fails (below).
  std::error_code gone;
  // The error_code overload of current_path does not throw. An empty path or a set code leaves cwd
  // empty, and dispatch rejects that for every command except help.
  if (!std::filesystem::current_path(gone).empty() && !gone) parsed.cwd = files::absolutePath(".");
  // args[0] is always the command word, even when it looks like an option. An empty first argument
  // keeps the default "help".
  if (!args.empty() && !args[0].empty()) parsed.command = args[0];

  std::vector<std::string> words;
  // Scanning starts after the command word. In "vantle-ai --cwd x forecast", "--cwd" becomes the
  // command and "x forecast" becomes the task.
  size_t i = 1;
  // The waiting options belong to `resume`; for every other command they stay free words.
  const bool resume = parsed.command == "resume";
  // Consumes the next argument whatever it is, so "--cwd --provider" reports the missing --cwd value.
  auto take = [&](const std::string& flag) {
    std::optional<std::string> value;
    // When the flag is the last argument, the value stays empty and needValue throws. For example,
    // {"forecast", "--cwd"} gives i=1, 2 is not below 2, and the error is "--cwd requires a
    // value".
    if (i + 1 < args.size()) value = args[i + 1];
    ++i;
    return needValue(flag, value);
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {  // everything after is the task, even words that read like options
      // Example: {"go", "fix", "--", "--port", "1"} collects "fix" first, then appends the rest,
      // giving the task "fix --port 1".
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "--cwd") {
      // A repeated value option overwrites the earlier one, here and in every branch below.
      parsed.cwd = files::absolutePath(take(arg));
      parsed.cwdExplicit = true;
    } else if (arg == "--mode") {
      parsed.mode = take(arg);
    } else if (arg == "--provider") {
      parsed.provider = take(arg);
    } else if (arg == "--budget") {
      // A value that is not a number becomes NaN rather than throwing. Range checks happen later:
      // dispatch checks --port and --max-windows, and the budget and limit are left to their
      // users.
      parsed.budgetCredits = text::parseNumber(take(arg));
    } else if (arg == "--budget-warn") {
      parsed.budgetWarnPercent = text::parseNumber(take(arg));
    } else if (arg == "--run-id") {
      parsed.runId = take(arg);
    } else if (arg == "--limit") {
      parsed.limit = text::parseNumber(take(arg));
    } else if (arg == "--port") {
      parsed.port = text::parseNumber(take(arg));
    } else if (resume && arg == "--max-windows") {
      // Outside resume this branch is skipped, so "--max-windows 3" falls through and both words
      // join the task.
      parsed.maxWindows = text::parseNumber(take(arg));
    } else if (resume && arg == "--wait") {
      parsed.wait = true;
    } else if (arg == "--catalog-url") {
      parsed.catalogUrl = take(arg);
    } else if (arg == "--dry-run") {
      parsed.dryRun = true;
    } else if (arg == "--skip-git-check") {
      parsed.skipGitRepoCheck = true;
    } else if (arg == "--probe-models") {
      parsed.probe = true;
    } else if (arg == "--refresh") {
      parsed.refresh = true;
    } else if (arg == "--no-open") {
      parsed.open = false;
    } else if (arg == "--stop") {
      parsed.stop = true;
    } else if (arg == "--task-stdin") {
      parsed.taskFromStdin = true;
    } else {
      words.push_back(arg);
    }
  }
  // Separate arguments are joined by single spaces. With --task-stdin, main later discards this
  // task and reads standard input instead.
  parsed.task = text::trim(text::join(words, " "));
  return parsed;
}

namespace {

config::ConfigOverrides commonOverrides(const ParsedCommand& p) {
  config::ConfigOverrides o;
  if (p.provider) o.provider = p.provider;
  o.dryRun = p.dryRun;
  o.skipGitRepoCheck = p.skipGitRepoCheck;
  o.budgetCredits = p.budgetCredits;
  o.budgetWarnPercent = p.budgetWarnPercent;
  // Both the job and the legacy configurations persist calibration.
  o.persistCalibration = true;
  if (p.catalogUrl) o.catalogUrl = p.catalogUrl;
  return o;
}

}  // namespace

config::ConfigOverrides jobOverrides(const ParsedCommand& parsed, const config::ConfigOverrides& extra) {
  config::ConfigOverrides o = commonOverrides(parsed);
  // --mode is ignored for job commands. extra is merged after this line, so a mode given in extra
  // still replaces "balanced".
  o.mode = "balanced";
  o.merge(extra);
  return o;
}

config::ConfigOverrides legacyOverrides(const ParsedCommand& parsed) {
  config::ConfigOverrides o = commonOverrides(parsed);
  // Without --mode the mode stays unset, and loadConfig decides it.
  if (parsed.mode) o.mode = parsed.mode;
  return o;
}

config::Config configFor(const ParsedCommand& parsed, const config::ConfigOverrides& extra) {
  return config::loadConfig(jobOverrides(parsed, extra));
}

config::Config legacyConfig(const ParsedCommand& parsed) {
  return config::loadConfig(legacyOverrides(parsed));
}

std::string helpText() {
  std::string out = "Vantle " + std::string(config::VERSION) + "\n\nUsage:\n";
  const char* usage[] = {
      "vantle-ai forecast [--cwd <path>] [--provider codex|claude] <objective>",
      "vantle-ai approve --cwd <path> --run-id <id>",
      "vantle-ai resume --cwd <path> [--run-id <id>]",
      "vantle-ai handoff --cwd <path> [--run-id <id>]",
      "vantle-ai usage [--provider codex|claude]",
      "vantle-ai go [--cwd <path>] [--provider codex|claude] <objective>",
      "vantle-ai ui [--cwd <path>] [--port 4783] [--no-open]",
      "vantle-ai prepare [--cwd <path>]",
      "vantle-ai history [--cwd <path>] [--limit 10]",
      "vantle-ai models [--refresh]",
      "vantle-ai doctor [--provider codex|claude] [--probe-models]",
      "vantle-ai setup [--provider codex|claude]",
  };
  // Each usage line is indented by two spaces under "Usage:".
  for (const char* line : usage) out += std::string("  ") + line + "\n";
  out +=
      "\nForecast & approval:\n"
      "  Vantle analyses the whole job first, chooses the intelligence required for each part,\n"
      "  estimates the total credit-equivalent spend, reads the provider's live remaining usage\n"
      "  when available, and waits for your approval before execution. No choice between\n"
      "  Economy, Balanced and Quality is required.\n"
      "\nCompatibility:\n"
      "  vantle-ai run/plan and --mode/--budget remain accepted for older scripts but are no longer\n"
      "  part of the primary workflow. The legacy trelvo command remains available.\n"
      "\n";
  return out;
}

std::string readStdinTask(std::FILE* in) {
  std::string task;
  char buffer[65536];
  // fread returns 0 at end of input or on error, which ends the loop. The size check runs after
  // each append, so the task can grow up to one 64 KiB buffer past the 8 MiB limit before the
  // throw.
  while (size_t n = std::fread(buffer, 1, sizeof buffer, in)) {
    task.append(buffer, n);
    if (task.size() > MAX_STDIN_TASK_BYTES) throw Error("The objective on standard input is too long.");
  }
  // The check runs on the untrimmed text, so a NUL anywhere is rejected, including in leading or
  // trailing whitespace.
  if (task.find('\0') != std::string::npos) throw Error("The objective must not contain a NUL character.");
  return text::trim(task);
}

namespace {

void printHelp() {
  std::cout << helpText() << std::flush;
}

bool validPort(double port) {
  // NaN fails every comparison, so a port that did not parse is rejected. 4783.5 fails the floor
  // test, and 0 is accepted.
  return port >= 0 && port <= 65535 && port == std::floor(port);
}

bool validWindows(double windows) {
  // As with validPort, a NaN or fractional window count fails.
  return windows >= capacity::MIN_WAIT_WINDOWS && windows <= capacity::MAX_WAIT_WINDOWS &&
         windows == std::floor(windows);
}

void require(bool present, const char* message) {
  if (!present) throw Error(message);
}

}  // namespace

int dispatch(const ParsedCommand& p) {
  const std::string& c = p.command;
  // help is handled before the folder check, so it still works inside a deleted working folder.
  if (c == "help" || c == "--help" || c == "-h") {
    printHelp();
    return 0;
  }
  // Every later command needs a working folder, unknown commands included.
  if (p.cwd.empty()) throw Error("The current folder is not available (was it deleted?); pass --cwd.");
  if (c == "setup") return commands::setup(p);
  if (c == "models") return commands::models(p);
  if (c == "init") return commands::init(p);
  if (c == "prepare") return commands::prepare(p);
  // --stop is tested before the port check, so "ui --stop" with a bad --port still reaches stopUi.
  if (c == "ui" && p.stop) return commands::stopUi(p);
  if (c == "ui") {
    // The dashboard's catalogue check is never forced, even with --refresh.
    require(validPort(p.port), "--port must be a whole number from 0 to 65535");
    commands::refreshCatalogIfDue(p, false);
    return commands::ui(p);
  }

  // Only the commands from here on can force the refresh with --refresh.
  commands::refreshCatalogIfDue(p, p.refresh);

  if (c == "usage") return commands::usage(p);
  if (c == "handoff") {
    require(p.cwdExplicit, "--cwd is required to prepare a handoff.");
    return commands::handoff(p);
  }
  if (c == "forecast" || c == "go") {
    require(!p.task.empty(),
            "An objective is required. Example: vantle-ai forecast \"Build and deploy an Astro site, connect "
            "GitHub and verify production\"");
    return commands::forecast(p);
  }
  if (c == "approve") {
    require(p.cwdExplicit, "--cwd is required to approve a forecast.");
    require(p.runId.has_value(), "--run-id is required to approve a forecast.");
    return commands::approve(p);
  }
  if (c == "resume") {
    require(p.cwdExplicit, "--cwd is required to resume a job.");
    // --max-windows is validated only when --wait is given. Without --wait, any value passes.
    require(!p.wait || validWindows(p.maxWindows), "--max-windows must be a whole number from 1 to 20");
    return commands::resume(p);
  }

  // The legacy configuration loads before the task check. doctor and history therefore never need
  // a task, while a loading failure ends plan, run and unknown commands first.
  config::Config legacy = legacyConfig(p);
  if (c == "doctor") return commands::doctor(p, legacy);
  if (c == "history") return commands::history(p, legacy);
  require(!p.task.empty(), "A task is required.");
  if (c == "plan") return commands::plan(p, legacy);
  if (c == "run") return commands::run(p, legacy);
  // An unknown command prints help and returns 1, but only when it has a task. With no task, the
  // "A task is required." error above wins.
  printHelp();
  return 1;
}

int main(int argc, char** argv) {
  // Job children are read line by line by the dashboard: every line must leave as it is printed,
  // not when a pipe buffer fills or the process ends.
  std::vector<std::string> args = console::start(argc, argv);
  // Ctrl-C, a closed terminal or a stop request must not leave a provider CLI editing the project.
  process::installStopHandlers();
  try {
    ParsedCommand parsed = parse(args);
    // Standard input replaces any task words given on the command line, even when the input is
    // empty.
    if (parsed.taskFromStdin) parsed.task = readStdinTask(stdin);
    int code = dispatch(parsed);
    std::cout << std::flush;
    return code;
  } catch (const std::exception& e) {
    // stdout is flushed first so that the error line comes after any output already printed.
    std::cout << std::flush;
    // Errors may quote agent or CLI text.
    std::cerr << "\nVantle error: " << text::printable(e.what()) << std::endl;
  } catch (...) {
    std::cout << std::flush;
    std::cerr << "\nVantle error: unexpected failure" << std::endl;
  }
  return 1;
}

}  // namespace vantle::cli
