// The record of a running dashboard: a private file of its user in Vantle's data folder
// (<XDG_DATA_HOME, else ~/.local/share>/Vantle/dashboard.json, mode 0600) that says where the
// dashboard listens, which process and version it is, whose it is, and the secret its stop route
// asks for. The desktop launcher finds a running dashboard through it and `ui --stop` ends one.
//
// On-disk policy: written atomically once the server listens; removed when the server stops, also
// through a stop signal, and only while it still names this process (a later dashboard's record is
// left alone). A dashboard killed outright leaves its record behind: readers check that the process
// lives and answers before they trust it. A record is read only when it is a regular file (never a
// link) of this user that nobody else may read or change, in a folder only this user can change.
#pragma once
#include <optional>
#include <string>

namespace vantle::dashboard {

struct DashboardRecord {
  std::string address;  // "127.0.0.1"
  int port = 0;
  int pid = 0;
  std::string version;
  std::string user;  // the login name, or the uid as text when the system has none
  unsigned uid = 0;
  std::string secret;  // 64 hex digits
};

// <data folder>/Vantle/dashboard.json; empty when no data folder can be worked out.
std::string dashboardRecordPath();
// The record for this process listening on `port`, with a fresh secret (not yet written).
DashboardRecord recordFor(const std::string& address, int port);
// Writes the record (0600), creating Vantle's data folder when missing. Throws vantle::Error.
void writeDashboardRecord(const DashboardRecord& record);
// The record, when there is a trustworthy one of this user; nullopt otherwise.
std::optional<DashboardRecord> readDashboardRecord();
// Removes the record when it names process `pid`. Never throws.
void removeDashboardRecord(int pid) noexcept;

}  // namespace vantle::dashboard
