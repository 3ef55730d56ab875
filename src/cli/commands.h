// One function per command. The front end (cli.cpp) has already parsed the arguments, checked each
// command's required options and, for every command after `ui`, run the due catalogue refresh; these
// functions do the command's own work, print its output and return the exit code. Failures throw.
#pragma once
#include "cli/cli.h"

namespace vantle::engine {
struct RunOutcome;
}

namespace vantle::cli::commands {

int setup(const ParsedCommand& p);
int models(const ParsedCommand& p);
int init(const ParsedCommand& p);
int prepare(const ParsedCommand& p);
int ui(const ParsedCommand& p);
// ui --stop: asks the dashboard named by this user's record to end (asking first on a terminal
// when it runs a job) and waits until it has.
int stopUi(const ParsedCommand& p);  // the port is checked and the due catalogue refresh ran

// The catalogue refresh that precedes every command after `ui`: due after 24 hours, forced by
// `force`. Its result is not shown; only a failure to record the attempt ends the command.
void refreshCatalogIfDue(const ParsedCommand& p, bool force);

int usage(const ParsedCommand& p);
int handoff(const ParsedCommand& p);   // --cwd checked
int forecast(const ParsedCommand& p);  // forecast and go; the objective is checked
int approve(const ParsedCommand& p);   // --cwd and --run-id checked
int resume(const ParsedCommand& p);    // --cwd checked

// The legacy commands receive the legacy configuration (mode only from --mode).
int doctor(const ParsedCommand& p, const config::Config& legacy);
int history(const ParsedCommand& p, const config::Config& legacy);
int plan(const ParsedCommand& p, const config::Config& legacy);  // the task is checked
int run(const ParsedCommand& p, const config::Config& legacy);   // the task is checked

// The stdout endings of the job commands: the paused marker line, and for a resume still waiting
// for capacity the notice, the usage block and the waiting marker line.
void printPausedMarker(const ParsedCommand& p, const engine::RunOutcome& outcome);
void printWaitingOutcome(const ParsedCommand& p, const engine::RunOutcome& outcome);

}  // namespace vantle::cli::commands
