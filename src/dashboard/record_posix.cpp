// The dashboard record on Linux: <XDG_DATA_HOME, else ~/.local/share>/Vantle/dashboard.json, mode
// 0600 in a folder that only its user can change.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/files.h"
#include "dashboard/record_platform.h"

namespace vantle::dashboard::platform {

namespace {

bool ownedAndClosed(const struct stat& st) {
  return st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool ownFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ownedAndClosed(st);
}

}  // namespace

const char SEPARATOR = '/';
const char* const NO_FOLDER_REASON = "HOME is not set";

std::string dataFolder() {
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG base directory rules say.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/Vantle";
  std::string home = files::homeDir();
  if (home.empty() || home[0] != '/') return {};
  return home + "/.local/share/Vantle";
}

std::string userName() {
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
  return std::to_string(::getuid());
}

unsigned userId() {
  return ::getuid();
}

bool isThisUser(unsigned uid) {
  return uid == ::getuid();
}

void makeDataFolder(const std::string& folder) {
  // Made 0755, as the launcher makes it: a folder that others may write to is never trusted.
  files::ensureDir(folder.substr(0, folder.rfind('/')));
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    throw Error("cannot create folder " + folder + ": " + std::strerror(errno));
  if (!ownFolder(folder))
    throw Error(folder + " is not a folder of this user that only this user can change");
}

void writePrivateFile(const std::string& path, const std::string& text) {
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

std::optional<std::string> readPrivateFile(const std::string& path, size_t limit) {
  if (!ownFolder(path.substr(0, path.rfind('/')))) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ownedAndClosed(st) && (st.st_mode & 077) == 0 &&
      st.st_size <= static_cast<off_t>(limit)) {
    text.resize(static_cast<size_t>(st.st_size));
    ssize_t n = ::read(fd, text.data(), text.size());
    if (n != static_cast<ssize_t>(text.size())) text.clear();
  }
  ::close(fd);
  return text;
}

void removeFile(const std::string& path) noexcept {
  ::unlink(path.c_str());
}

}  // namespace vantle::dashboard::platform
