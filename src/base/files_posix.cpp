// The file layer's POSIX side: descriptors opened without following links, fsync and rename.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/digest.h"
#include "base/error.h"
#include "base/files.h"
#include "base/files_platform.h"

namespace fs = std::filesystem;

namespace vantle::files {

namespace {

// Reads errno when called, so callers that close a descriptor before reporting keep errno in a
// local first, as writeFileAtomic and appendLine do.
std::string errnoText() {
  return std::strerror(errno);
}

// Loops because write may take fewer bytes than asked; a write cut short by a signal (EINTR) is
// retried, and any other failure returns false with errno left for the caller. For example, 10
// bytes taken as 6 and then 4 advance data by 10 and end with size 0.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Every byte of the pieces, in order, through as few writes as the system takes.
bool writeAllPieces(int fd, std::vector<iovec> pieces) {
  size_t at = 0;
  while (at < pieces.size()) {
    // At most IOV_MAX pieces go to one writev, the most the call accepts; the rest go in later
    // rounds.
    ssize_t n =
        ::writev(fd, pieces.data() + at, static_cast<int>(std::min<size_t>(pieces.size() - at, IOV_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Uses up the n bytes written from the front pieces, advancing the first unfinished piece and
    // moving past any piece that reaches, or already has, zero length. For example, pieces of 1, 5
    // and 1 bytes with n = 4 finish the first piece, leave the second with 2 bytes starting 3
    // bytes in, and leave at on the second.
    for (auto left = static_cast<size_t>(n); left > 0 || (at < pieces.size() && pieces[at].iov_len == 0);) {
      const size_t step = std::min(left, pieces[at].iov_len);
      pieces[at].iov_base = static_cast<char*>(pieces[at].iov_base) + step;
      pieces[at].iov_len -= step;
      left -= step;
      if (pieces[at].iov_len == 0) ++at;
    }
  }
  return true;
}

}  // namespace

void writeFileAtomic(const std::string& path, const std::string& content) {
  fs::path target(path);
  if (target.has_parent_path()) ensureDir(target.parent_path().string());
  // The temp name is in the target's own folder, so rename stays within one file system. The pid
  // and random hex keep concurrent writers apart, and O_EXCL refuses a name that already exists
  // instead of writing into it.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + randomHex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw Error("Cannot write " + path + ": " + errnoText());
  // fsync comes before rename so the bytes are on disk before the name points at them; without it
  // a crash could leave the renamed file empty.
  bool ok = writeAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
  // Kept before close, which may change errno.
  int saved = errno;
  ::close(fd);
  // A write or fsync failure reports the saved errno; a rename failure reports rename's errno. In
  // both cases the temp file is removed and the old target stays as it was.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) saved = errno;
    ::unlink(tmp.c_str());
    throw Error("Cannot write " + path + ": " + std::strerror(saved));
  }
  // Syncing the parent folder makes the rename itself survive a crash. A folder that cannot be
  // opened or synced is ignored, because the new content is already in place.
  if (target.has_parent_path()) {
    int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
}

void appendLine(const std::string& path, const std::string& line) {
  fs::path target(path);
  if (target.has_parent_path()) ensureDir(target.parent_path().string());
  // No link is followed and only a regular file is appended to: a planted link or FIFO must not
  // carry lines into a file elsewhere or block the writer.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) throw Error("Cannot append to " + path + ": " + errnoText());
  // The check runs on the open descriptor, so the file examined is the file written to. O_NONBLOCK
  // lets an open of a FIFO return at once so that it can be refused here.
  if (struct stat kind{}; ::fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode)) {
    ::close(fd);
    throw Error("Cannot append to " + path + ": not a regular file");
  }
  // A crash mid-append can leave a last line without its newline; terminate it first so this
  // entry is never glued onto the fragment. The pieces go out in one write, the line not copied
  // (it can be megabytes).
  static const char NEWLINE = '\n';
  struct stat st {};
  bool glued = false;
  // pread takes its own offset and leaves the append position alone; the file is opened O_RDWR for
  // this read. If the read fails, no newline is put in front.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    glued = ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
  }
  std::vector<iovec> pieces;
  // For example, a file holding "a\nb" (3 bytes, last byte 'b') and line "c" give the pieces "\n",
  // "c" and "\n", which leave "a\nb\nc\n". writev only reads the pieces, so casting away const is
  // harmless, and NEWLINE is static so its address stays valid.
  if (glued) pieces.push_back({const_cast<char*>(&NEWLINE), 1});
  pieces.push_back({const_cast<char*>(line.data()), line.size()});
  pieces.push_back({const_cast<char*>(&NEWLINE), 1});
  // The pieces are passed by value because writeAllPieces advances them as it goes.
  bool ok = writeAllPieces(fd, pieces);
  int saved = errno;
  ::close(fd);
  if (!ok) throw Error("Cannot append to " + path + ": " + std::strerror(saved));
}

// A missing file leaves fd_ at -1, so exists() is false and read() returns 0. O_NOFOLLOW makes a
// link fail with ELOOP, O_NONBLOCK keeps a FIFO from waiting for a writer, and O_NOCTTY keeps a
// terminal from becoming the controlling one.
RegularFileReader::RegularFileReader(const std::string& path, size_t maxBytes)
    : path_(path), maxBytes_(maxBytes) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) {
    if (errno == ENOENT) return;
    if (errno == ELOOP) throw Error("Refusing to read " + path + ": it is a symbolic link");
    throw Error("Cannot read " + path + ": " + errnoText());
  }
  struct stat st {};
  const char* problem = nullptr;
  if (::fstat(fd_, &st) != 0)
    problem = "cannot be examined";
  else if (!S_ISREG(st.st_mode))
    problem = "not a regular file";
  else if (static_cast<uint64_t>(st.st_size) > maxBytes)
    problem = "larger than Vantle ever writes";
  // The descriptor is closed and reset before fail throws, so a refused file leaves nothing open.
  if (problem) {
    ::close(fd_);
    fd_ = -1;
    fail(problem);
  }
  // The size at open goes into identity, so a caller can compare it with an earlier reader to
  // notice a file that was replaced or cut short.
  identity_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
               static_cast<uint64_t>(st.st_size)};
}

RegularFileReader::~RegularFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

void RegularFileReader::fail(const char* problem) const {
  throw Error("Refusing to read " + path_ + ": " + problem);
}

void RegularFileReader::seek(uint64_t offset) {
  // With no file, or when lseek fails, offset_ stays as it was; offset_ is what read checks
  // against the cap.
  if (fd_ >= 0 && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0) offset_ = offset;
}

// The cap counts from the seek offset. For example, with maxBytes 100, seek(90) and a read
// returning 20, offset_ becomes 110 and the read throws, although the bytes were already copied
// into `into`.
size_t RegularFileReader::read(char* into, size_t size) {
  if (fd_ < 0) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, into, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("unreadable");
    offset_ += static_cast<uint64_t>(n);
    // The file may grow while it is read: the cap holds whatever the size said.
    if (offset_ > maxBytes_) fail("larger than Vantle ever writes");
    return static_cast<size_t>(n);
  }
}

std::optional<FileId> fileIdOf(const std::string& path) {
  struct stat st {};
  // stat follows links, unlike statusOf, so a link and its target give the same FileId.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool usableFolder(const std::string& path) {
  // access checks against the real user and group IDs. Listing needs read permission; creating
  // entries needs write and search.
  return ::access(path.c_str(), R_OK | W_OK | X_OK) == 0;
}

std::optional<uint64_t> freeBytes(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize; for example, 1000
  // blocks of 4096 bytes give 4096000.
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

PathStatus statusOf(const std::string& path) {
  PathStatus status;
  struct stat st {};
  // lstat does not follow links, so a link to a folder reports link true and directory false. A
  // missing path gives exists false and an empty error; any other failure fills in error and
  // leaves ownedByMe at true.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) status.error = errnoText();
    return status;
  }
  status.exists = true;
  status.link = S_ISLNK(st.st_mode);
  status.directory = S_ISDIR(st.st_mode);
  status.regular = S_ISREG(st.st_mode);
  status.ownedByMe = st.st_uid == ::geteuid();
  return status;
}

void ensureRealDir(const std::string& path) {
  struct stat st {};
  // lstat, so a link to a folder is refused. After ensureDir the path is examined again, so
  // whatever now stands there is checked as well.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) throw Error("Cannot use folder " + path + ": " + errnoText());
    ensureDir(path);
    if (::lstat(path.c_str(), &st) != 0) throw Error("Cannot use folder " + path + ": " + errnoText());
  }
  if (S_ISLNK(st.st_mode)) throw Error("Refusing to use " + path + ": it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) throw Error("Refusing to use " + path + ": it is not a folder");
}

std::string executablePath() {
  std::error_code ec;
  // Linux's /proc entry for the running process; an empty string is returned when it cannot be
  // read.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p.string();
}

std::string homeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME falls through to the password database, and "/" is the last resort.
  if (home && *home) return home;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

namespace {

// An open-file-description lock of the whole file: like flock it belongs to the open file and dies
// with the process, and unlike flock it can be tested without being taken.
const struct flock WHOLE_FILE = {F_WRLCK, SEEK_SET, 0, 0, 0};

int openLockFile(const std::string& path, bool create) {
  // The same refusals appendLine makes. Without create, a missing file fails. Anything that is not
  // a regular file sets errno to EINVAL, so callers' errnoText gives a reason.
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace

// F_OFD_SETLK never waits. Contention gives EAGAIN or EACCES, reported as Busy with the descriptor
// closed and fd set to -1. On Taken the caller owns fd until closeLock, and closing it drops the
// lock.
LockResult lockFile(const std::string& path, int& fd, std::string& error) {
  fd = openLockFile(path, true);
  if (fd < 0) {
    error = errnoText();
    return LockResult::Failed;
  }
  struct flock want = WHOLE_FILE;
  while (::fcntl(fd, F_OFD_SETLK, &want) != 0) {
    if (errno == EINTR) continue;
    const int saved = errno;
    ::close(fd);
    fd = -1;
    if (saved == EAGAIN || saved == EACCES) return LockResult::Busy;
    error = std::strerror(saved);
    return LockResult::Failed;
  }
  return LockResult::Taken;
}

void closeLock(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

bool fileLocked(const std::string& path) {
  // Opened without create, so a missing or non-regular lock file reads as unlocked.
  int fd = openLockFile(path, false);
  if (fd < 0) return false;
  // Asking does not take the lock, so it never makes a driver that starts at this moment fail.
  struct flock probe = WHOLE_FILE;
  while (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
    if (errno != EINTR) break;
  }
  // F_OFD_GETLK overwrites probe with a conflicting lock, or sets l_type to F_UNLCK when the lock
  // could be taken.
  const bool locked = probe.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}

std::string makeTempFolder(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp overwrites the trailing XXXXXX in the buffer and creates the folder with mode 0700;
  // the buffer is writable through data() since C++17.
  if (!::mkdtemp(tmpl.data())) throw Error("Cannot create a temporary folder: " + errnoText());
  return tmpl;
}

}  // namespace vantle::files
