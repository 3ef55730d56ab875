// Command-line entry (vantle-ai and its legacy name trelvo): parses arguments into one
// ParsedCommand, dispatches exactly one command in a fixed order, and turns any failure into the
// error line "\nVantle error: {message}" on stderr with exit code 1. Paused runs and runs waiting for
// capacity are results (exit 0) announced by a stdout marker (see cli/output.h).
#pragma once
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace vantle::cli {

// One invocation's arguments. Number options hold NaN when their value does not read as a number;
// callers decide what NaN means (the history falls back to 10, a NaN budget means no budget).
struct ParsedCommand {
  std::string command = "help";
  std::string cwd;  // absolute; the process's working folder unless --cwd was given
  bool cwdExplicit = false;
  std::optional<std::string> mode;
  std::optional<std::string> provider;
  bool dryRun = false;
  bool skipGitRepoCheck = false;
  bool probe = false;
  double limit = 10;
  bool refresh = false;
  double port = 4783;
  bool open = true;
  bool stop = false;  // ui --stop: end the running dashboard
  std::optional<std::string> catalogUrl;
  std::optional<double> budgetCredits;
  double budgetWarnPercent = 75;
  std::optional<std::string> runId;
  std::string task;
  // --task-stdin: the task is read from standard input (a dashboard job whose objective is longer
  // than one command line argument may be).
  bool taskFromStdin = false;
};

// Parses the arguments after the program name. Value options consume the next argument whatever it
// is; unknown options are free words of the task. Throws vantle::Error for a missing value.
ParsedCommand parse(const std::vector<std::string>& args);

// Reads the task of --task-stdin from `in` (at most MAX_STDIN_TASK_BYTES), trimmed. Throws for a
// longer one and for one that holds a NUL.
constexpr size_t MAX_STDIN_TASK_BYTES = 8 << 20;
std::string readStdinTask(std::FILE* in);

// The value of a value option, or throws "{flag} requires a value" when it is missing, empty or
// begins with "--".
std::string needValue(const std::string& flag, const std::optional<std::string>& value);

// The configuration of the forecast and job commands: overrides provider (only when given), mode
// "balanced", dryRun, skipGitRepoCheck, budgetCredits, budgetWarnPercent, persistCalibration true,
// catalogUrl (only when given), then every member given in `extra`.
config::Config configFor(const ParsedCommand& parsed, const config::ConfigOverrides& extra = {});
// The configuration of doctor, history, plan, run and unknown commands: as configFor, but mode
// only when --mode was given, and no extras.
config::Config legacyConfig(const ParsedCommand& parsed);
// The overrides behind the two (exposed so that their order and content can be checked).
config::ConfigOverrides jobOverrides(const ParsedCommand& parsed, const config::ConfigOverrides& extra = {});
config::ConfigOverrides legacyOverrides(const ParsedCommand& parsed);

// The help text, ending with an empty line.
std::string helpText();

// Runs one command and returns its exit code; failures propagate as exceptions.
int dispatch(const ParsedCommand& parsed);

// The process entry: parse, dispatch, print the error line on failure.
int main(int argc, char** argv);

}  // namespace vantle::cli
