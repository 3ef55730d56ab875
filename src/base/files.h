// The one place that touches files. Whole-file writes are atomic: a temp file in the same folder,
// fsync, rename; a crash leaves the old file or the new one, never a torn or empty one.
// Appends write one complete line per write() with O_APPEND, so concurrent appenders never
// interleave, and first terminate a torn last line left by a crash.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantle::files {

// Paths cross every interface as UTF-8 text; these make std::filesystem paths of them and back
// without the system's narrow code page (which on Windows is not UTF-8).
std::filesystem::path toPath(std::string_view utf8);
std::string fromPath(const std::filesystem::path& path);

std::optional<std::string> readFile(const std::string& path);
// Atomically replaces path with content, creating parent folders. Throws vantle::Error on failure.
void writeFileAtomic(const std::string& path, const std::string& content);
// Appends line (a trailing newline is added) as one write. The file itself is never a symbolic
// link or anything but a regular file (those are refused). Throws vantle::Error on failure.
void appendLine(const std::string& path, const std::string& line);
void ensureDir(const std::string& path);
bool exists(const std::string& path);
bool isDirectory(const std::string& path);
bool isFile(const std::string& path);
void removeAll(const std::string& path) noexcept;

// For folders whose content anyone may have supplied (a cloned project's records): the file is
// opened without following a symbolic link, only a regular file is read (never a FIFO or a device),
// and at most maxBytes. nullopt when it does not exist; vantle::Error when it is a link, not a
// regular file, larger than maxBytes or unreadable.
std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes);

// The same checks for a file read piece by piece (a ledger is never held whole in memory). The
// constructor opens and checks the file; read() returns 0 at its end and throws when the file grows
// beyond maxBytes or cannot be read.
class RegularFileReader {
 public:
  // Device, inode and size when opened: a file replaced or cut since an earlier read differs.
  struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
  };
  RegularFileReader(const std::string& path, size_t maxBytes);
  ~RegularFileReader();
  RegularFileReader(const RegularFileReader&) = delete;
  RegularFileReader& operator=(const RegularFileReader&) = delete;

  bool exists() const { return fd_ >= 0; }
  const Identity& identity() const { return identity_; }
  // Continues reading at offset (a later read of a file that only grows).
  void seek(uint64_t offset);
  size_t read(char* into, size_t size);

 private:
  [[noreturn]] void fail(const char* problem) const;
  std::string path_;
  size_t maxBytes_;
  int fd_ = -1;
  uint64_t offset_ = 0;
  Identity identity_;
};
// What lies at a path, a link not followed.
struct PathStatus {
  bool exists = false;
  bool link = false;  // a symbolic link (on Windows any reparse point: links and junctions)
  bool directory = false;
  bool regular = false;
  bool ownedByMe = true;  // owned by the user running this process
  std::string error;      // why it could not be examined (a missing path is no error)
};
PathStatus statusOf(const std::string& path);

// Identity of a file or folder (links followed): equal for two paths of one file.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> fileIdOf(const std::string& path);

// True when this user may list, create and change entries in the folder at path.
bool usableFolder(const std::string& path);

// Bytes free for this user on the file system holding path; nullopt when it cannot be told.
std::optional<uint64_t> freeBytes(const std::string& path);

// Makes sure path is a real folder: created when missing (with parents), refused with vantle::Error
// when it is a symbolic link or not a folder.
void ensureRealDir(const std::string& path);

// Exclusive locks of a whole file that belong to the open file and end with the process (an
// open-file-description lock on Linux, LockFileEx on Windows). The lock file is opened without
// following a link, and only a regular file is used. The descriptor returned is the lock: closing
// it (closeLock) releases it.
enum class LockResult { Taken, Busy, Failed };
// Opens (created when missing) and locks path; on Failed, `error` says why.
LockResult lockFile(const std::string& path, int& fd, std::string& error);
void closeLock(int fd) noexcept;
// True when another open file holds the lock of path; asking does not take it where the system
// allows that (on Windows it is taken and given back at once).
bool fileLocked(const std::string& path);

// Absolute path of the running executable (symbolic links resolved).
std::string executablePath();
// The user's home folder: $HOME, else the password database.
std::string homeDir();
// Makes path absolute against base (or the current folder) and normalises it lexically.
std::string absolutePath(const std::string& path, const std::string& base = "");

// A fresh private folder under the system temp folder; removed by ~TempDir, or by
// removeLiveTempDirs when a stop signal ends the process first.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vantle-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Removes the folder of every live TempDir (the process is about to end without unwinding).
void removeLiveTempDirs() noexcept;

}  // namespace vantle::files
