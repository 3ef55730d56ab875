// Printed layouts of the command line and its two stdout markers. The markers are the channel by
// which a job child tells the dashboard that its run paused or waits for capacity: one stdout line,
// the marker text immediately followed by a compact JSON record with its fields in a fixed order.
// Consumers take a line beginning with the marker, parse the rest and never show the line.
#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "base/json.h"
#include "capacity/usage.h"

namespace vantle::planning {
struct JobForecast;
}

namespace vantle::cli {

inline constexpr std::string_view PAUSED_MARKER = "__VANTLE_PAUSED__:";
inline constexpr std::string_view WAITING_CAPACITY_MARKER = "__VANTLE_WAITING_CAPACITY__:";

// "__VANTLE_PAUSED__:{runId, cwd, usage, pause}" (no newline). Absent values are null.
std::string pausedMarker(const std::string& runId, const std::string& cwd, const Json& usage,
                         const Json& pause);
// "__VANTLE_WAITING_CAPACITY__:{runId, cwd, usage, reserve, pause}" (no newline).
std::string waitingCapacityMarker(const std::string& runId, const std::string& cwd, const Json& usage,
                                  const Json& reserve, const Json& pause);

// A purchased-credit balance as printed: "available" when absent or empty; a finite number with 1
// decimal from 100, 2 from 10, else 3; any other text unchanged.
std::string formatCreditBalance(const std::optional<std::string>& balance);
// An ISO time as a local date and time; a text that is not a time is shown unchanged.
std::string localTime(const std::string& iso);

// The usage block: an empty line, "{Codex|Provider} capacity[ · {plan}]", the error, one line per
// window, purchased credits and banked resets.
void printUsage(std::ostream& out, const capacity::UsageSnapshot& snapshot);
// The forecast layout, ending with the approve command line.
void printForecast(std::ostream& out, const planning::JobForecast& forecast);

// `init`: {gitHead} shows its first 8 characters, or "yes" when the repository has no commit.
void printInitReport(std::ostream& out, const std::optional<std::string>& gitHead,
                     const std::string& metadataPath);
// `prepare`: "prepared" when a repository was created, else "selected"; the baseline line only
// when a baseline commit was made.
void printPrepareReport(std::ostream& out, bool createdRepository, const std::string& cwd,
                        const std::optional<std::string>& gitHead, std::optional<int64_t> baselineFiles,
                        const std::string& metadataPath);
// `handoff`: project, hand-off path and the ChatGPT continuation prompt.
void printHandoffReport(std::ostream& out, const std::string& projectPath, const std::string& handoffPath,
                        const std::string& prompt);
// `forecast`/`go`: "Objective intake → {label}" and "{Workspace prepared|Context selected}: {cwd}".
void printIntake(std::ostream& out, const std::string& label, bool managedWorkspace, const std::string& cwd);
// `resume` still waiting for capacity: the notice and the usage block (the marker follows).
void printWaitingCapacity(std::ostream& out, const capacity::UsageSnapshot& snapshot);

}  // namespace vantle::cli
