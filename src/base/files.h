// The one place that touches files. Whole-file writes are atomic: a temp file in the same folder,
// fsync, rename; a crash leaves the old file or the new one, never a torn or empty one.
// Appends write one complete line per write() with O_APPEND, so concurrent appenders never
// interleave, and first terminate a torn last line left by a crash.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantle::files {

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
// Makes sure path is a real folder: created when missing (with parents), refused with vantle::Error
// when it is a symbolic link or not a folder.
void ensureRealDir(const std::string& path);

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
