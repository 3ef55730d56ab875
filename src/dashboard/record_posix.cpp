#include "dashboard/record.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/digest.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "config/orders.h"

namespace vantle::dashboard {

namespace {

constexpr size_t RECORD_LIMIT = 64 * 1024;

bool ownedAndClosed(const struct stat& st) {
  return st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string vantleFolder() {
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG base directory rules say.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/Vantle";
  std::string home = files::homeDir();
  if (home.empty() || home[0] != '/') return {};
  return home + "/.local/share/Vantle";
}

bool ownFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ownedAndClosed(st);
}

std::string userName() {
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
  return std::to_string(::getuid());
}

}  // namespace

std::string dashboardRecordPath() {
  std::string folder = vantleFolder();
  return folder.empty() ? std::string() : folder + "/dashboard.json";
}

DashboardRecord recordFor(const std::string& address, int port) {
  DashboardRecord record;
  record.address = address;
  record.port = port;
  record.pid = static_cast<int>(::getpid());
  record.version = std::string(config::VERSION);
  record.user = userName();
  record.uid = ::getuid();
  record.secret = randomHex(32);
  return record;
}

void writeDashboardRecord(const DashboardRecord& record) {
  const std::string path = dashboardRecordPath();
  if (path.empty()) throw Error("cannot find the per-user data folder (HOME is not set)");
  const std::string folder = path.substr(0, path.rfind('/'));
  // Made 0755, as the launcher makes it: a folder that others may write to is never trusted.
  files::ensureDir(folder.substr(0, folder.rfind('/')));
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    throw Error("cannot create folder " + folder + ": " + std::strerror(errno));
  if (!ownFolder(folder))
    throw Error(folder + " is not a folder of this user that only this user can change");
  Json body = Json::object();
  body["address"] = record.address;
  body["port"] = record.port;
  body["pid"] = record.pid;
  body["version"] = record.version;
  body["user"] = record.user;
  body["uid"] = record.uid;
  body["secret"] = record.secret;
  const std::string text = body.dump(2) + "\n";
  // Private from its first byte: created 0600 under a name of its own, then moved into place.
  const std::string temp = path + ".new-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("cannot write " + path + ": " + std::strerror(errno));
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  int err = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(temp.c_str());
    throw Error("cannot write " + path + ": " + std::strerror(err));
  }
}

std::optional<DashboardRecord> readDashboardRecord() {
  const std::string path = dashboardRecordPath();
  if (path.empty() || !ownFolder(path.substr(0, path.rfind('/')))) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ownedAndClosed(st) && (st.st_mode & 077) == 0 &&
      st.st_size <= static_cast<off_t>(RECORD_LIMIT)) {
    text.resize(static_cast<size_t>(st.st_size));
    ssize_t n = ::read(fd, text.data(), text.size());
    if (n != static_cast<ssize_t>(text.size())) text.clear();
  }
  ::close(fd);
  if (text.empty()) return std::nullopt;
  try {
    Json body = json::parse(text);
    DashboardRecord record;
    record.address = body.at("address").get<std::string>();
    record.port = body.at("port").get<int>();
    record.pid = body.at("pid").get<int>();
    record.version = body.at("version").get<std::string>();
    record.user = body.at("user").get<std::string>();
    record.uid = body.at("uid").get<unsigned>();
    record.secret = body.at("secret").get<std::string>();
    if (record.uid != ::getuid() || record.port <= 0 || record.port > 65535 || record.secret.empty())
      return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void removeDashboardRecord(int pid) noexcept {
  try {
    auto record = readDashboardRecord();
    if (record && record->pid == pid) ::unlink(dashboardRecordPath().c_str());
  } catch (...) {
  }
}

}  // namespace vantle::dashboard
