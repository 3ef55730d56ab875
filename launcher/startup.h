// The launcher's start-up sequence: find the application (an `app` folder beside the launcher, else
// the unpacked carried copy), open the browser on a dashboard of this version that already runs,
// else start `vantle-ai ui` detached with its output in the log. One straight pass; every problem
// is told to the user once, and the launcher always exits with 0.
#pragma once
#include <string>
#include <vector>

namespace vantle::launcher {

inline constexpr int DASHBOARD_PORT = 4783;

// The dashboard port: 4783, or VANTLE_LAUNCHER_PORT when it holds a port number (a setting for
// tests and for machines where 4783 belongs to something else).
int dashboardPort();

// Drops entries whose name occurs again later (compared as the system compares names), keeping
// the later entry at its place: the child sees each name once, with its last value.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& entries, bool caseSensitive);

// The Codex CLI's path (PATH first, then the usual per-user install folders), or empty.
std::string findCodex();

// The whole start-up sequence.
void runLauncher();

}  // namespace vantle::launcher
