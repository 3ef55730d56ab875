// The dashboard record on Windows: %LOCALAPPDATA%\Vantle\dashboard.json. The per-user local
// application data folder is private to its user by its default access list, so the record is not
// given one of its own; it is still read only when it is a regular file (no link) owned by this user.
#include <windows.h>

#include <cstdlib>

#include "base/digest.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/win32.h"
#include "config/orders.h"
#include "dashboard/record.h"

namespace vantle::dashboard {

namespace {

constexpr size_t RECORD_LIMIT = 64 * 1024;

std::string vantleFolder() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local && *local) return std::string(local) + "\\Vantle";
  std::string home = files::homeDir();
  return home.empty() ? std::string() : home + "\\AppData\\Local\\Vantle";
}

std::string userName() {
  wchar_t name[257];
  DWORD size = 257;
  if (::GetUserNameW(name, &size) && size > 1) return win32::narrow(std::wstring_view(name, size - 1));
  return "0";
}

bool ownFolder(const std::string& path) {
  const files::PathStatus st = files::statusOf(path);
  return st.directory && !st.link && st.ownedByMe;
}

}  // namespace

std::string dashboardRecordPath() {
  std::string folder = vantleFolder();
  return folder.empty() ? std::string() : folder + "\\dashboard.json";
}

DashboardRecord recordFor(const std::string& address, int port) {
  DashboardRecord record;
  record.address = address;
  record.port = port;
  record.pid = process::currentPid();
  record.version = std::string(config::VERSION);
  record.user = userName();
  record.uid = 0;
  record.secret = randomHex(32);
  return record;
}

void writeDashboardRecord(const DashboardRecord& record) {
  const std::string path = dashboardRecordPath();
  if (path.empty()) throw Error("cannot find the per-user data folder (LOCALAPPDATA is not set)");
  const std::string folder = path.substr(0, path.rfind('\\'));
  files::ensureDir(folder);
  if (!ownFolder(folder)) throw Error(folder + " is not a folder of this user");
  Json body = Json::object();
  body["address"] = record.address;
  body["port"] = record.port;
  body["pid"] = record.pid;
  body["version"] = record.version;
  body["user"] = record.user;
  body["uid"] = record.uid;
  body["secret"] = record.secret;
  files::writeFileAtomic(path, body.dump(2) + "\n");
}

std::optional<DashboardRecord> readDashboardRecord() {
  const std::string path = dashboardRecordPath();
  if (path.empty() || !ownFolder(path.substr(0, path.rfind('\\')))) return std::nullopt;
  try {
    if (!files::statusOf(path).ownedByMe) return std::nullopt;
    auto text = files::readRegularFile(path, RECORD_LIMIT);
    if (!text || text->empty()) return std::nullopt;
    Json body = json::parse(*text);
    DashboardRecord record;
    record.address = body.at("address").get<std::string>();
    record.port = body.at("port").get<int>();
    record.pid = body.at("pid").get<int>();
    record.version = body.at("version").get<std::string>();
    record.user = body.at("user").get<std::string>();
    record.uid = body.at("uid").get<unsigned>();
    record.secret = body.at("secret").get<std::string>();
    if (record.port <= 0 || record.port > 65535 || record.secret.empty()) return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void removeDashboardRecord(int pid) noexcept {
  try {
    auto record = readDashboardRecord();
    if (record && record->pid == pid) ::DeleteFileW(win32::widen(dashboardRecordPath()).c_str());
  } catch (...) {
  }
}

}  // namespace vantle::dashboard
