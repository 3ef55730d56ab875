// The launcher's platform layer: the few operating-system facilities that the portable start-up
// core (bundle, probe, startup) needs. One implementation per system (platform_linux.cpp and
// platform_windows.cpp); the core never includes a system header itself. Paths and texts cross this
// layer as UTF-8. Every operation that can fail throws Failure with the system's reason, worded for
// the message that the user sees.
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

#ifdef _WIN32
inline constexpr char SEPARATOR = '\\';
inline constexpr bool ENV_NAMES_CASE_SENSITIVE = false;
inline constexpr std::string_view EXE_SUFFIX = ".exe";
#else
// The separator that joins path elements on this system.
inline constexpr char SEPARATOR = '/';
// Whether environment variable names differ by letter case on this system.
inline constexpr bool ENV_NAMES_CASE_SENSITIVE = true;
// File name suffix of executables on this system.
inline constexpr std::string_view EXE_SUFFIX = "";
#endif

// Path of the running executable, symbolic links resolved, and its folder.
std::string executablePath();
std::string executableDir();
// The user this process runs as (0 on Windows, whose users have no number).
unsigned userId();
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
// Creates a folder and its parents (0755). A failure names the first folder that could not be
// made and why.
void makeFolders(const std::string& path);
// "Of this user" and "nobody else may write" are the owner and permission bits on Linux; on Windows
// the owner and the access list, the system and the administrators counting as this user, and a
// reparse point (a symbolic link or a junction) counting as a link.
// True when the path is a folder (not a link) of this user that nobody else may write to.
bool isOwnFolder(const std::string& path);
// True when the path is a regular file (not a link) of this user that nobody else may write to.
bool isOwnFile(const std::string& path);
// The same as a requirement: throws Failure naming the folder when it is not.
void requireOwnFolder(const std::string& path);
// A regular file's content, read without following a link, only when this user owns it, nobody
// else may write to it (nor read it, with `privateOnly`), and it holds at most `limit` bytes;
// nullopt otherwise.
std::optional<std::string> readOwnFile(const std::string& path, size_t limit, bool privateOnly = false);
// The size of a regular file (not a link), or nullopt.
std::optional<uint64_t> regularFileSize(const std::string& path);
// An exclusive lock on a file of this user (created 0600 when missing), held until destruction.
// Throws Failure when the file cannot be opened or locked.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  intptr_t fd_ = -1;  // a descriptor, or a handle on Windows
};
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
  intptr_t fd_ = -1;
};
// Appends text to a file of this user, creating it (0644), never through a link; failures are ignored.
void appendToFile(const std::string& path, std::string_view text);

// An executable program of that name found through PATH (relative PATH entries are never used),
// or nullopt. On Windows a name without an extension is tried with each of PATHEXT's, and a match
// in the current folder makes the search fail unless it is the very file found through PATH.
std::optional<std::string> findOnPath(const std::string& name);
// True when the path is a regular file that this user may run.
bool isExecutableFile(const std::string& path);
// The names under which the Codex CLI is sought through PATH, in order.
std::vector<std::string> codexNames();
// The Codex CLI's paths in the per-user folders where installers put it, most specific first.
std::vector<std::string> userCodexPaths();
// Lists the launcher in the desktop's application menu where the system has no installer to do it
// (a no-op on Windows). Throws Failure.
void installDesktopEntry(const std::string& appRoot);

// A TCP connection to 127.0.0.1, closed on destruction.
class Connection {
 public:
  // Connects within the deadline (milliseconds on the nowMillis() clock); nullopt on any failure.
  static std::optional<Connection> open(int port, int64_t deadlineMs);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();
  // True when the socket at the other end (the one that answers) belongs to this user.
  bool peerIsThisUser() const;
  bool sendAll(std::string_view data, int64_t deadlineMs);
  // Bytes received (0 at the end of the stream), or -1 on an error or when the deadline passes.
  long receive(char* buffer, size_t size, int64_t deadlineMs);

 private:
  explicit Connection(intptr_t fd) : fd_(fd) {}
  intptr_t fd_ = -1;  // a descriptor, or a socket on Windows
};
int64_t nowMillis();
// True while a process of that id exists (and is not a zombie).
bool processAlive(int pid);

// A child that outlives the launcher: its own session, stdin from the null device, stdout and
// stderr appended to `logPath` (the null device when empty or when it cannot be opened), no
// inherited descriptors; the log is opened without following a link and used only when it is a
// regular file of this user. Throws Failure when the program cannot be started (the system's error
// number in `error`). Never waits; returns the child's id.
struct DetachedStart {
  std::vector<std::string> argv;
  std::string cwd;                   // empty: the launcher's own working folder
  std::vector<std::string> envList;  // the child's complete environment
  std::string logPath;
};
struct StartFailure : Failure {
  StartFailure(const std::string& text, int error) : Failure(text), error(error) {}
  int error;
};
int startDetached(const DetachedStart& start);
// The exit code of a child started by startDetached once it has ended (128 + signal for a signal),
// else nullopt; never waits.
std::optional<int> exitStatus(int pid);
// True when the program refused to start because the system cannot run the file (a damaged
// executable) rather than because it is missing or forbidden.
bool isDamagedProgram(int error);
// True when the desktop has a way to open addresses.
bool canOpenUrls();
// Opens the address with the desktop's opener, without waiting; failures are ignored.
void openUrl(const std::string& url);
// Shows an error message to the desktop user (a dialog when the desktop offers a way) and waits
// until it is dismissed; failures are ignored.
void showError(const std::string& caption, const std::string& text);
// The same for a message that is not an error.
void showInfo(const std::string& caption, const std::string& text);

}  // namespace platform
}  // namespace vantle::launcher
