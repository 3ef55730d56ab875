// The file layer's Windows side. Reparse points (symbolic links, junctions) are links here: opened
// without following them (FILE_FLAG_OPEN_REPARSE_POINT) and refused where a link is refused. A
// whole-file write replaces the target with MoveFileExW, retried for a while when another process
// (a virus scanner, an indexer, a reader) holds the file open without sharing its deletion.
#include <fcntl.h>
#include <io.h>

#include <filesystem>

#include "base/digest.h"
#include "base/error.h"
#include "base/files.h"
#include "base/files_platform.h"
#include "base/win32.h"

// After windows.h: the security functions need its types.
#include <aclapi.h>

namespace fs = std::filesystem;

namespace vantle::files {

namespace {

constexpr int REPLACE_TRIES = 50;  // 20 ms apart: a second at most
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Errors that another process holding the file can cause. These are retried; any other error ends
// the tries at once.
bool transient(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
}

bool writeAll(HANDLE h, const char* data, size_t size) {
  while (size > 0) {
    DWORD n = 0;
    // WriteFile takes a DWORD length, so each call carries at most 16 MiB (1 << 24). Short writes
    // loop, and a failure returns false with the reason in GetLastError.
    if (!::WriteFile(h, data, static_cast<DWORD>(std::min<size_t>(size, 1 << 24)), &n, nullptr)) return false;
    data += n;
    size -= n;
  }
  return true;
}

bool isLink(DWORD attrs) {
  // INVALID_FILE_ATTRIBUTES has every bit set, so it is ruled out first; otherwise a failed query
  // would look like a reparse point.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

void writeFileAtomic(const std::string& path, const std::string& content) {
  fs::path target = toPath(path);
  if (target.has_parent_path()) ensureDir(fromPath(target.parent_path()));
  const std::string tmp = path + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" + randomHex(6);
  const std::wstring wtmp = win32::widen(tmp), wpath = win32::widen(path);
  // CREATE_NEW fails when the name already exists, and share mode 0 keeps any other opener out
  // while the temp file is written.
  win32::Handle h(
      ::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) throw Error("Cannot write " + path + ": " + win32::errorText());
  // FlushFileBuffers runs before the move, so the content is on disk before the name switches to
  // it.
  const bool ok = writeAll(h.get(), content.data(), content.size()) && ::FlushFileBuffers(h.get());
  // Read before reset, because closing the handle may change the last error.
  DWORD error = ::GetLastError();
  h.reset();
  if (ok) {
    // Up to 50 tries, 20 ms apart. MOVEFILE_WRITE_THROUGH returns only once the move is flushed,
    // which stands in for the folder fsync of the POSIX side.
    for (int i = 0; i < REPLACE_TRIES; ++i) {
      if (::MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return;
      error = ::GetLastError();
      if (!transient(error)) break;
      ::Sleep(20);
    }
  }
  ::DeleteFileW(wtmp.c_str());
  // The temp file has already been deleted. The error reported is the one from the last step that
  // failed: the write, the flush or the final move.
  throw Error("Cannot write " + path + ": " + win32::errorText(error));
}

void appendLine(const std::string& path, const std::string& line) {
  fs::path target = toPath(path);
  if (target.has_parent_path()) ensureDir(fromPath(target.parent_path()));
  // No link is followed and only a regular file is appended to. FILE_APPEND_DATA alone makes every
  // write land at the end, as O_APPEND does.
  win32::Handle h;
  // The open is retried on the same transient errors as the move. SHARE_ALL lets other appenders,
  // readers and replacers keep the file open meanwhile. FILE_READ_DATA is asked for so the last
  // byte can be read below.
  for (int i = 0; i < REPLACE_TRIES && !h; ++i) {
    h.reset(::CreateFileW(win32::widen(path).c_str(),
                          FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h && !transient(::GetLastError())) break;
    if (!h) ::Sleep(20);
  }
  if (!h) throw Error("Cannot append to " + path + ": " + win32::errorText());
  BY_HANDLE_FILE_INFORMATION info{};
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, so the link shows the
  // reparse attribute here and is refused. GetFileType refuses pipes and character devices.
  if (!::GetFileInformationByHandle(h.get(), &info) || isLink(info.dwFileAttributes) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(h.get()) != FILE_TYPE_DISK)
    throw Error("Cannot append to " + path + ": not a regular file");
  // Unlike the POSIX side, the line is copied into one buffer so that it goes out as a single
  // write.
  std::string payload = line + "\n";
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > 0) {
    OVERLAPPED at{};
    // OVERLAPPED carries an explicit offset for this read: byte size - 1, split into low and high
    // halves. For a 5-byte file, that is byte 4 with OffsetHigh 0.
    at.Offset = static_cast<DWORD>(size - 1);
    at.OffsetHigh = static_cast<DWORD>((size - 1) >> 32);
    char last = '\n';
    DWORD n = 0;
    if (::ReadFile(h.get(), &last, 1, &n, &at) && n == 1 && last != '\n')
      payload.insert(payload.begin(), '\n');
  }
  if (!writeAll(h.get(), payload.data(), payload.size()))
    throw Error("Cannot append to " + path + ": " + win32::errorText());
}

RegularFileReader::RegularFileReader(const std::string& path, size_t maxBytes)
    : path_(path), maxBytes_(maxBytes) {
  // No flags follow a link. A missing file or folder returns with fd_ at -1, like the POSIX side.
  win32::Handle h(::CreateFileW(win32::widen(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    throw Error("Cannot read " + path + ": " + win32::errorText(error));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const char* problem = nullptr;
  if (!::GetFileInformationByHandle(h.get(), &info))
    problem = "cannot be examined";
  else if (isLink(info.dwFileAttributes))
    throw Error("Refusing to read " + path + ": it is a symbolic link");
  else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(h.get()) != FILE_TYPE_DISK)
    problem = "not a regular file";
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (!problem && size > maxBytes) problem = "larger than Vantle ever writes";
  // h still owns the handle, so throwing here closes it.
  if (problem) fail(problem);
  // The volume serial number and the 64-bit file index play the parts of device and inode.
  identity_ = {info.dwVolumeSerialNumber,
               (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, size};
  // The CRT descriptor takes over the handle, so h releases it only when the conversion succeeds.
  // Otherwise h closes the handle and fd_ stays at -1, the same state as a missing file.
  fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDONLY | _O_BINARY);
  if (fd_ >= 0) h.release();
}

RegularFileReader::~RegularFileReader() {
  if (fd_ >= 0) _close(fd_);
}

void RegularFileReader::fail(const char* problem) const {
  throw Error("Refusing to read " + path_ + ": " + problem);
}

void RegularFileReader::seek(uint64_t offset) {
  if (fd_ >= 0 && _lseeki64(fd_, static_cast<int64_t>(offset), SEEK_SET) >= 0) offset_ = offset;
}

size_t RegularFileReader::read(char* into, size_t size) {
  if (fd_ < 0) return 0;
  // _read takes an unsigned count and returns an int, so each call asks for at most 1 GiB.
  const int n = _read(fd_, into, static_cast<unsigned>(std::min<size_t>(size, 1 << 30)));
  if (n < 0) fail("unreadable");
  offset_ += static_cast<uint64_t>(n);
  if (offset_ > maxBytes_) fail("larger than Vantle ever writes");
  return static_cast<size_t>(n);
}

namespace {

// True when the owner of path is the user of this process's token (or a group the token holds, as
// the Administrators group owns what an elevated user creates); true when it cannot be told.
bool ownedByMe(const std::wstring& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The owner SID points into sd, so sd is freed only after the comparison. A failure to open the
  // token or read its user leaves mine at true.
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return true;
  bool mine = true;
  HANDLE token = nullptr;
  if (owner && ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    char buf[512];
    DWORD size = 0;
    if (::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size)) {
      BOOL member = FALSE;
      // CheckTokenMembership with a null token checks this thread's token, or the process's when
      // the thread has none.
      mine = ::EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, owner) ||
             (::CheckTokenMembership(nullptr, owner, &member) && member);
    }
    ::CloseHandle(token);
  }
  ::LocalFree(sd);
  return mine;
}

}  // namespace

std::optional<FileId> fileIdOf(const std::string& path) {
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder. No reparse flag is given, so links are
  // followed, as POSIX stat does.
  win32::Handle h(::CreateFileW(win32::widen(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h || !::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Windows answers for a folder's access list only when something is tried; a folder that exists
// is taken as usable, as the system's own file dialogs do.
bool usableFolder(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(win32::widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<uint64_t> freeBytes(const std::string& path) {
  ULARGE_INTEGER available{};
  // The first output is the space free to this caller, which accounts for disk quotas.
  if (!::GetDiskFreeSpaceExW(win32::widen(path).c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return available.QuadPart;
}

PathStatus statusOf(const std::string& path) {
  PathStatus status;
  const std::wstring wpath = win32::widen(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      status.error = win32::errorText(error);
    return status;
  }
  status.exists = true;
  // A link is reported as neither folder nor regular file. Anything that is neither a link nor a
  // folder counts as regular.
  status.link = isLink(data.dwFileAttributes);
  status.directory = !status.link && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  status.regular = !status.link && !status.directory;
  status.ownedByMe = ownedByMe(wpath);
  return status;
}

void ensureRealDir(const std::string& path) {
  const std::wstring wpath = win32::widen(path);
  // The same steps as the POSIX side: a missing path is created and then examined again, and a
  // reparse point or non-folder is refused.
  DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      throw Error("Cannot use folder " + path + ": " + win32::errorText(error));
    ensureDir(path);
    attrs = ::GetFileAttributesW(wpath.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES)
      throw Error("Cannot use folder " + path + ": " + win32::errorText());
  }
  if (isLink(attrs)) throw Error("Refusing to use " + path + ": it is a symbolic link");
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) throw Error("Refusing to use " + path + ": it is not a folder");
}

std::string executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    // When the name does not fit, GetModuleFileNameW returns the full buffer size, so only n <
    // size means the whole path. The buffer then doubles: 260, 520, 1040 and so on.
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return win32::narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string homeDir() {
  for (const wchar_t* name : {L"USERPROFILE", L"HOME"}) {
    wchar_t buf[32768];
    const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
    // n of 0 means the variable is unset or empty; n of 32768 or more is the size it would need,
    // so that value is skipped too. USERPROFILE is tried before HOME.
    if (n > 0 && n < 32768) return win32::narrow(std::wstring_view(buf, n));
  }
  return "C:\\";
}

namespace {

// OPEN_ALWAYS creates a missing file. A refused file is closed when h goes out of scope, and
// ERROR_INVALID_PARAMETER is set so the caller's errorText gives a reason.
win32::Handle openLockFile(const std::string& path, bool create) {
  win32::Handle h(::CreateFileW(win32::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr,
                                create ? OPEN_ALWAYS : OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return h;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info) || isLink(info.dwFileAttributes) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(h.get()) != FILE_TYPE_DISK) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return win32::Handle();
  }
  return h;
}

bool lockWhole(HANDLE h) {
  OVERLAPPED at{};
  // A length of MAXDWORD in both halves from offset 0 covers the whole 64-bit range.
  // LOCKFILE_FAIL_IMMEDIATELY means the call never waits.
  return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at);
}

}  // namespace

LockResult lockFile(const std::string& path, int& fd, std::string& error) {
  // fd is set to -1 first, so every path except Taken leaves it at -1. On Busy or Failed the
  // handle closes as h goes out of scope.
  fd = -1;
  win32::Handle h = openLockFile(path, true);
  if (!h) {
    error = win32::errorText();
    return LockResult::Failed;
  }
  if (!lockWhole(h.get())) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_SHARING_VIOLATION || code == ERROR_IO_PENDING)
      return LockResult::Busy;
    error = win32::errorText(code);
    return LockResult::Failed;
  }
  // The descriptor owns the handle from here on; closing it with closeLock closes the handle and
  // ends the lock.
  fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    error = "no descriptor left";
    return LockResult::Failed;
  }
  h.release();
  return LockResult::Taken;
}

void closeLock(int fd) noexcept {
  if (fd >= 0) _close(fd);
}

bool fileLocked(const std::string& path) {
  win32::Handle h = openLockFile(path, false);
  if (!h) return false;
  // Any failure to lock, whatever its cause, counts as locked.
  if (!lockWhole(h.get())) return true;
  OVERLAPPED at{};
  ::UnlockFileEx(h.get(), 0, MAXDWORD, MAXDWORD, &at);
  return false;
}

std::string makeTempFolder(const std::string& prefix) {
  const std::string base = fromPath(fs::temp_directory_path());
  // Up to 100 random names are tried; only a name already taken leads to another try, and any
  // other error stops at once.
  for (int i = 0; i < 100; ++i) {
    std::string candidate = fromPath(toPath(base) / toPath(prefix + randomHex(6)));
    if (::CreateDirectoryW(win32::widen(candidate).c_str(), nullptr)) return candidate;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw Error("Cannot create a temporary folder: " + win32::errorText());
}

}  // namespace vantle::files
