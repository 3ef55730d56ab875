// The dashboard record on Windows: %LOCALAPPDATA%\Vantle\dashboard.json. The per-user local
// application data folder is private to its user by its default access list, so the record is not
// given one of its own; it is still read only when it is a regular file (no link) owned by this user.
#include <windows.h>

#include <cstdlib>

#include "base/error.h"
#include "base/files.h"
#include "base/win32.h"
#include "dashboard/record_platform.h"

namespace vantle::dashboard::platform {

namespace {

bool ownFolder(const std::string& path) {
  const files::PathStatus st = files::statusOf(path);
  return st.directory && !st.link && st.ownedByMe;
}

}  // namespace

const char SEPARATOR = '\\';
const char* const NO_FOLDER_REASON = "LOCALAPPDATA is not set";

std::string dataFolder() {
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

// Windows has no numeric user id here: the record says 0 and its owner is checked on the file.
unsigned userId() {
  return 0;
}

bool isThisUser(unsigned) {
  return true;
}

void makeDataFolder(const std::string& folder) {
  files::ensureDir(folder);
  if (!ownFolder(folder)) throw Error(folder + " is not a folder of this user");
}

void writePrivateFile(const std::string& path, const std::string& text) {
  files::writeFileAtomic(path, text);
}

std::optional<std::string> readPrivateFile(const std::string& path, size_t limit) {
  if (!ownFolder(path.substr(0, path.rfind('\\')))) return std::nullopt;
  if (!files::statusOf(path).ownedByMe) return std::nullopt;
  return files::readRegularFile(path, limit);
}

void removeFile(const std::string& path) noexcept {
  try {
    ::DeleteFileW(win32::widen(path).c_str());
  } catch (...) {
  }
}

}  // namespace vantle::dashboard::platform
