/*
 * Keeps a per-user JSON record of the running dashboard: its address, port, process id, version,
 * user and a random secret. recordFor fills the record for this process, and writeDashboardRecord
 * stores it as a private file in the data folder. readDashboardRecord loads it back and rejects it
 * unless it belongs to this user with a usable port and secret. removeDashboardRecord deletes it
 * only when it names the given process.
 */
#include "dashboard/record.h"

#include "base/digest.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "dashboard/record_platform.h"
#include "settings/orders.h"

namespace vantle::dashboard {

namespace {

// The size limit passed to the reader of the record file.
constexpr size_t RECORD_LIMIT = 64 * 1024;

}  // namespace

std::string dashboardRecordPath() {
  const std::string folder = platform::dataFolder();
  // An empty path means there is no data folder: writing throws and reading answers none.
  return folder.empty() ? std::string() : folder + platform::SEPARATOR + "dashboard.json";
}

DashboardRecord recordFor(const std::string& address, int port) {
  DashboardRecord record;
  record.address = address;
  record.port = port;
  record.pid = process::currentPid();
  record.version = std::string(config::VERSION);
  record.user = platform::userName();
  record.uid = platform::userId();
  record.secret = randomHex(32);
  return record;
}

void writeDashboardRecord(const DashboardRecord& record) {
  const std::string path = dashboardRecordPath();
  if (path.empty())
    throw Error(std::string("cannot find the per-user data folder (") + platform::NO_FOLDER_REASON + ")");
  // The folder is the path up to its last separator.
  platform::makeDataFolder(path.substr(0, path.rfind(platform::SEPARATOR)));
  Json body = Json::object();
  body["address"] = record.address;
  body["port"] = record.port;
  body["pid"] = record.pid;
  body["version"] = record.version;
  body["user"] = record.user;
  body["uid"] = record.uid;
  body["secret"] = record.secret;
  // The JSON is indented by two spaces and ends with a newline.
  platform::writePrivateFile(path, body.dump(2) + "\n");
}

std::optional<DashboardRecord> readDashboardRecord() {
  const std::string path = dashboardRecordPath();
  if (path.empty()) return std::nullopt;
  try {
    const auto text = platform::readPrivateFile(path, RECORD_LIMIT);
    // A missing or empty file means no dashboard record.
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
    // A record owned by another user, a port outside 1 to 65535 or an empty secret counts as none.
    if (!platform::isThisUser(record.uid) || record.port <= 0 || record.port > 65535 || record.secret.empty())
      return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void removeDashboardRecord(int pid) noexcept {
  try {
    auto record = readDashboardRecord();
    // Only a record naming this pid is removed, so another process's record stays. Every failure
    // is swallowed to keep the function noexcept.
    if (record && record->pid == pid) platform::removeFile(dashboardRecordPath());
  } catch (...) {
  }
}

}  // namespace vantle::dashboard
