// The launcher's platform layer: the few operating-system facilities that the portable start-up
// core (bundle, probe, startup) needs. One implementation per system (platform_linux.cpp now); the
// core never includes a system header itself. Every operation that can fail throws Failure with the
// system's reason, worded for the message that the user sees.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::launcher {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace platform {

// The separator that joins path elements on this system.
inline constexpr char SEPARATOR = '/';
// Whether environment variable names differ by letter case on this system.
inline constexpr bool ENV_NAMES_CASE_SENSITIVE = true;
// File name suffix of executables on this system.
inline constexpr std::string_view EXE_SUFFIX = "";

// Folder of the running executable, symbolic links resolved.
std::string executableDir();
// The value of an environment variable, or nullopt when it is unset or empty.
std::optional<std::string> env(const char* name);
// The whole environment as "NAME=value" entries, in the process's order.
std::vector<std::string> environment();
// The user's home folder; empty when it cannot be determined.
std::string homeFolder();
// The per-user base folder for application data and logs; empty when it cannot be determined.
std::string dataBaseFolder();

// True when the path names an existing entry that is not a folder; any error counts as false.
bool isFile(const std::string& path);
// True when the path names an existing folder.
bool isFolder(const std::string& path);
// Removes a path with everything below it; a missing path is not an error.
void removeTree(const std::string& path);
// Creates a folder and its parents (0755).
void makeFolders(const std::string& path);
// A file written under a temporary name in its final folder and moved into place by commit(), so
// that an interrupted write never leaves a torn file under the final name. Unless committed, the
// temporary file is removed on destruction.
class NewFile {
 public:
  NewFile(const std::string& path, bool executable);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  void write(const char* data, size_t size);
  void commit();

 private:
  std::string path_, temp_;
  int fd_ = -1;
};
// Appends text to a file, creating it (0644); failures are ignored.
void appendToFile(const std::string& path, std::string_view text);

// An executable program of that name found through PATH (relative PATH entries are never used),
// or nullopt.
std::optional<std::string> findOnPath(const std::string& name);
// True when the path is a regular file that this user may run.
bool isExecutableFile(const std::string& path);
// Per-user folders where npm-style installers put command-line programs, most specific first.
std::vector<std::string> userProgramFolders();

// A TCP connection to 127.0.0.1, closed on destruction.
class Connection {
 public:
  // Connects within the deadline (milliseconds on the nowMillis() clock); nullopt on any failure.
  static std::optional<Connection> open(int port, int64_t deadlineMs);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();
  bool sendAll(std::string_view data, int64_t deadlineMs);
  // Bytes received (0 at the end of the stream), or -1 on an error or when the deadline passes.
  long receive(char* buffer, size_t size, int64_t deadlineMs);

 private:
  explicit Connection(int fd) : fd_(fd) {}
  int fd_ = -1;
};
int64_t nowMillis();

// A child that outlives the launcher: its own session, stdin from the null device, stdout and
// stderr appended to `logPath` (the null device when empty or when it cannot be opened), no
// inherited descriptors. Throws Failure when the program cannot be started. Never waits.
struct DetachedStart {
  std::vector<std::string> argv;
  std::string cwd;                   // empty: the launcher's own working folder
  std::vector<std::string> envList;  // the child's complete environment
  std::string logPath;
};
void startDetached(const DetachedStart& start);
// Opens the address with the desktop's opener, without waiting; failures are ignored.
void openUrl(const std::string& url);
// Shows an error message to the desktop user (a dialog when the desktop offers a way) and waits
// until it is dismissed; failures are ignored.
void showError(const std::string& caption, const std::string& text);

}  // namespace platform
}  // namespace vantle::launcher
