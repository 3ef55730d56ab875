// Linux platform layer of the launcher: XDG folders, POSIX files and sockets, posix_spawn, and
// zenity / kdialog / notify-send for messages.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/socket_owner.h"
#include "platform.h"

extern char** environ;

namespace vantle::launcher::platform {

namespace fs = std::filesystem;

namespace {

// The C library's wording of an errno value, used after "what: " in every Failure and StartFailure
// text of this layer.
std::string reason(int err) {
  return std::strerror(err);
}

// Never returns, so a caller can end an error path with it and need no return value after it.
[[noreturn]] void fail(const std::string& what, int err) {
  throw Failure(what + ": " + reason(err));
}

// Splits PATH on ':' and keeps empty entries: "a::b" gives "a", "", "b", and an unset or empty
// PATH gives one empty entry. Callers drop empty and relative entries themselves.
std::vector<std::string> pathFolders() {
  std::vector<std::string> out;
  std::string path = env("PATH").value_or("");
  size_t start = 0;
  // The <= keeps a trailing empty entry: for "/bin:" the first round ends at 4, so start becomes
  // 5, which equals the size and yields "".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Starts argv with the given streams and session; returns the pid or throws Failure.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, char* const* envp, int in, int out,
            int err) {
  // The child gets in, out and err as its descriptors 0, 1 and 2, and every descriptor from 3 up
  // is closed in it, so nothing else the launcher holds, such as a lock or a socket, reaches the
  // child.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // An empty cwd leaves the child in the launcher's current folder.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked and every signal at its default action, whatever the
  // launcher masked or ignored. SETSID puts it in a session of its own, apart from the launcher's
  // terminal and process group.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  // The pointers borrow argv's strings, which outlive the call. args[0] is also the program path,
  // and posix_spawn does no PATH search, so argv[0] must already be a path to the file.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn reports failure through its return value, not errno. That number becomes the
  // StartFailure code, which isDamagedProgram can classify.
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw StartFailure(argv[0] + ": " + reason(rc), rc);
  return pid;
}

// O_CLOEXEC keeps the descriptor out of any program started later. spawn's dup2 still hands it to
// its child as 0, 1 or 2, because a copy made by dup2 does not carry the close-on-exec flag.
int openNull(int flags) {
  return ::open("/dev/null", flags | O_CLOEXEC);
}

// Starts a helper program with every stream on the null device; waits for it when asked.
void runHelper(const std::vector<std::string>& argv, bool wait) {
  // If the null device cannot be opened, the helper is silently not run.
  int nul = openNull(O_RDWR);
  if (nul < 0) return;
  try {
    // If the start fails, the error is dropped once the null device is closed: message and URL
    // helpers are best effort, and no helper program means no message.
    pid_t pid = spawn(argv, "", environ, nul, nul, nul);
    ::close(nul);
    // The child holds its own copies, so the launcher's copy is closed as soon as the start
    // succeeds.
    if (!wait) return;
    int status = 0;
    // Only EINTR restarts the wait. Any other waitpid error ends it, and the exit status is never
    // looked at.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } catch (const Failure&) {
    ::close(nul);
  }
}

// notify-send reads its body as markup.
std::string escapeMarkup(const std::string& text) {
  // Only &, < and > are replaced, which is all that text outside tags needs. For example, "a<b &
  // c" becomes "a&lt;b &amp; c".
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

}  // namespace

// The kernel's link to the running image gives an absolute path to the real file, even when the
// launcher was started through a symlink or a relative name.
std::string executablePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Failure("cannot read /proc/self/exe: " + ec.message());
  return exe.string();
}

std::string executableDir() {
  return fs::path(executablePath()).parent_path().string();
}

unsigned userId() {
  return ::getuid();
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset. This is why callers can use front() on a
  // present value without a check.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  // environ may be null in a process started with no environment, and the loop then yields
  // nothing. Each entry is copied as the "NAME=value" text it is.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string homeFolder() {
  // HOME counts only when it is absolute. Otherwise the password database entry for the real user
  // id is used, and an empty string means no home is known, which callers treat as "no folder".
  if (auto home = env("HOME"); home && home->front() == '/') return *home;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string dataBaseFolder() {
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG base directory rules say.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && xdg->front() == '/') return *xdg;
  // For example, with HOME=/home/u and no usable XDG_DATA_HOME, this gives "/home/u/.local/share".
  std::string home = homeFolder();
  if (home.empty()) return {};
  return home + "/.local/share";
}

bool isFile(const std::string& path) {
  struct stat st;
  // stat follows links, and anything that is not a folder counts, so devices, FIFOs and sockets
  // also count as files.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void removeTree(const std::string& path) {
  std::error_code ec;
  // remove_all removes symlinks inside the tree and does not follow them. A path that does not
  // exist removes nothing and is not an error.
  fs::remove_all(path, ec);
  if (ec) throw Failure("cannot remove " + path + ": " + ec.message());
}

void makeFolders(const std::string& path) {
  // Each missing folder is made with 0755 (less the umask); existing ones keep their permissions.
  // The first failure is the one that matters: every later folder fails only because of it.
  int firstError = 0;
  std::string firstFolder;
  // Tries each prefix that ends before a '/', then the whole path: for "/a/b" it tries "/a", then
  // "/a/b". Starting at 1 skips the empty prefix before a leading slash.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    std::string folder = path.substr(0, at);
    // mkdir is still tried for later prefixes after a failure, but only the first error is
    // recorded.
    if (::mkdir(folder.c_str(), 0755) == 0 || firstError) continue;
    int err = errno;
    if (err == EEXIST) {
      if (isFolder(folder)) continue;
      err = ENOTDIR;  // a file stands where the folder belongs
    }
    firstError = err;
    firstFolder = folder;
  }
  // Success is decided only by the result: the folder exists now. A failing step that did not stop
  // it, such as a race with another process that made the folder, does not count.
  if (isFolder(path)) return;
  // Reached when no step failed and still no folder exists, for example for an empty path, where
  // the loop makes nothing.
  if (!firstError) fail("cannot create folder " + path, ENOTDIR);
  fail("cannot create folder " + firstFolder, firstError);
}

namespace {

bool ownedAndClosed(const struct stat& st) {
  // The file must belong to the real user id, and neither group nor others may write to it. Read
  // bits are not looked at here.
  return st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool isOwnFolder(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symlink is refused even when its target would qualify.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ownedAndClosed(st);
}

bool isOwnFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ownedAndClosed(st);
}

void requireOwnFolder(const std::string& path) {
  if (isOwnFolder(path)) return;
  throw Failure(path +
                " is not a folder of this user that only this user can change; Vantle will not use it");
}

std::optional<std::string> readOwnFile(const std::string& path, size_t limit, bool privateOnly) {
  // O_NOFOLLOW refuses a link as the last part of the path. O_NONBLOCK keeps the open from hanging
  // on a FIFO, which the checks then refuse. The checks run on the opened descriptor, so they
  // describe the very file that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ownedAndClosed(st) &&
      (!privateOnly || (st.st_mode & 077) == 0) && static_cast<uint64_t>(st.st_size) <= limit) {
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // If the file shrank after fstat, fewer bytes arrive and the result is nullopt. If it grew,
    // only the size seen by fstat is read.
    if (got == text.size()) out = std::move(text);
  }
  ::close(fd);
  return out;
}

std::optional<uint64_t> regularFileSize(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link gives nullopt rather than its target's size.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

FileLock::FileLock(const std::string& path) {
  // Creates the lock file with mode 0600 if it is missing. It refuses a link as the last part of
  // the path, a file that is not regular, and a file of another user.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) fail("cannot open " + path, errno);
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd_);
    throw Failure("cannot use " + path + ": not a file of this user");
  }
  // flock blocks until any other holder lets go, and EINTR retries. Each failure closes the
  // descriptor before it throws, because the destructor does not run when a constructor throws.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd_);
    fail("cannot lock " + path, err);
  }
}

FileLock::~FileLock() {
  ::close(fd_);  // releases the lock
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Data goes to "<path>.unpacking-<pid>" beside the target, so the rename in commit stays on one
// file system. The pid keeps launchers that run at the same time apart.
NewFile::NewFile(const std::string& path, bool executable)
    : path_(path), temp_(path + ".unpacking-" + std::to_string(::getpid())) {
  fd_ =
      ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0644);
  if (fd_ < 0) fail("cannot write " + path_, errno);
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
  // Unless commit finished, the partly written temp file is removed. After commit, fd_ is -1 and
  // temp_ is empty, so nothing happens.
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void NewFile::write(const char* data, size_t size) {
  while (size > 0) {
    // The loop continues after partial writes, advancing data by the n bytes actually written.
    ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write " + path_, errno);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void NewFile::commit() {
  int fd = fd_;
  // fd_ becomes -1 before any step that can throw, so the destructor never closes the descriptor a
  // second time. If a step fails, temp_ still names the temp file and the destructor removes it.
  fd_ = -1;
  // fsync runs before the rename, so the data is on disk before the target name points at it.
  // rename then replaces an existing target in one step.
  if (::fsync(fd) != 0 || ::close(fd) != 0) fail("cannot write " + path_, errno);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) fail("cannot write " + path_, errno);
  temp_.clear();
}

namespace {

// The log, opened for appending without following a link; -1 unless it is a regular file of this
// user that nobody else may change.
int openLog(const std::string& path) {
  // A new log is created with mode 0644. O_NONBLOCK here only keeps the open from hanging on a
  // FIFO.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ownedAndClosed(st)) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  return fd;
}

}  // namespace

void appendToFile(const std::string& path, std::string_view text) {
  // Best effort: an unusable log, a failed write or a short write are all ignored. O_APPEND puts
  // each write at the current end, even when other processes append too.
  int fd = openLog(path);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  // Follows links. access checks execute permission for the real user id.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> findOnPath(const std::string& name) {
  // The first match in PATH order wins.
  for (const auto& dir : pathFolders()) {
    // The current folder (an empty or relative entry) is never a source of programs.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// One name is enough on this platform, because whether a file can run depends on its mode bits,
// not on an extension.
std::vector<std::string> codexNames() {
  return {"codex"};
}

// Per-user folders where npm-style installers put command-line programs, most specific first.
std::vector<std::string> userCodexPaths() {
  // The entries are only candidate paths, and none is checked for existence here. Only an absolute
  // NPM_CONFIG_PREFIX counts.
  std::vector<std::string> out;
  if (auto prefix = env("NPM_CONFIG_PREFIX"); prefix && prefix->front() == '/')
    out.push_back(*prefix + "/bin/codex");
  std::string home = homeFolder();
  if (!home.empty())
    for (const char* sub : {"/.npm-global/bin", "/.local/bin", "/.volta/bin"})
      out.push_back(home + sub + "/codex");
  return out;
}

namespace {

// "Exec=" value of a desktop entry for a program path: quoted when it holds anything but plain
// characters, with the entry format's own escapes.
std::string desktopExec(const std::string& path) {
  // A path made only of letters, digits and / . _ - + is written as it is. For example, "/opt/my
  // app/x" holds a space, so it is quoted.
  bool plain = true;
  for (char c : path)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
          c == '.' || c == '_' || c == '-' || c == '+'))
      plain = false;
  if (plain) return path;
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      quoted += "\\\\";  // a quoting backslash, itself escaped
    if (c == '%') {
      // % starts a field code in Exec, so a literal percent sign is written as %%.
      quoted += "%%";
      continue;
    }
    quoted += c;
  }
  return quoted + "\"";
}

// Writes `content` to `path` unless it already holds exactly that.
void writeIfChanged(const std::string& path, const std::string& content) {
  // An existing file counts only if readOwnFile accepts it as this user's file, closed to other
  // writers, of at most 1 MiB. Any other file at that path is rewritten through NewFile, whose
  // rename replaces it.
  if (auto existing = readOwnFile(path, 1 << 20); existing && *existing == content) return;
  size_t cut = path.rfind(SEPARATOR);
  makeFolders(path.substr(0, cut));
  NewFile out(path, false);
  out.write(content.data(), content.size());
  out.commit();
}

}  // namespace

// The menu entry and its icon, refreshed whenever the launcher has moved.
void installDesktopEntry(const std::string& appRoot) {
  std::string base = dataBaseFolder();
  if (base.empty()) return;
  std::string exe = executablePath();
  // A line break in the path would end the Exec line and start further keys, so such a path gets
  // no entry at all.
  if (exe.find('\n') != std::string::npos || exe.find('\r') != std::string::npos) return;
  // The entry holds the current executable path. When the launcher moves, the text changes and the
  // file is rewritten; otherwise the comparison leaves it untouched.
  writeIfChanged(base + "/applications/vantle.desktop",
                 "[Desktop Entry]\n"
                 "Type=Application\n"
                 "Name=Vantle\n"
                 "GenericName=Coding agent control\n"
                 "Comment=Forecast, approve and run coding-agent jobs from a local dashboard\n"
                 "Exec=" +
                     desktopExec(exe) +
                     "\n"
                     "Icon=vantle\n"
                     "Terminal=false\n"
                     "Categories=Development;\n"
                     "StartupNotify=false\n");
  // The icon is copied only if the application's SVG is this user's file of at most 1 MiB.
  if (auto icon = readOwnFile(appRoot + "/ui/vantle-icon.svg", 1 << 20))
    writeIfChanged(base + "/icons/hicolor/scalable/apps/vantle.svg", *icon);
}

bool processAlive(int pid) {
  // kill with signal 0 sends nothing, but fails for a missing process and also for one this user
  // may not signal (EPERM). Both give false.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold ')' or spaces, so the state letter is read two
  // characters after the last ')'. A zombie ('Z') counts as ended. An unreadable stat file leaves
  // the text empty and counts as alive.
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

int64_t nowMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // CLOCK_MONOTONIC does not jump when the wall clock is set. Only differences between these
  // values mean anything, and every deadline in this layer is built on them.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Waits until the socket is ready for the events or the deadline passes.
bool waitFor(int fd, short events, int64_t deadlineMs) {
  for (;;) {
    // The remaining time is worked out again each round, so retries after EINTR do not stretch the
    // deadline.
    int64_t left = deadlineMs - nowMillis();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    // True for any event, including POLLERR or POLLHUP: the next send, recv or SO_ERROR read then
    // shows the failure. A timeout or a poll error gives false.
    return rc > 0;
  }
}

}  // namespace

std::optional<Connection> Connection::open(int port, int64_t deadlineMs) {
  // The connection goes only to 127.0.0.1. Connection owns fd from the next line on, so every
  // early return closes the socket.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  Connection connection(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return connection;
  // A non-blocking connect usually returns EINPROGRESS. The socket becomes writable once the
  // attempt ends either way, and SO_ERROR then tells which: a refused port leaves ECONNREFUSED
  // there, which gives nullopt.
  if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadlineMs)) return std::nullopt;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  return connection;
}

Connection::Connection(Connection&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::peerIsThisUser() const {
  // False when no owner can be found for the other end.
  auto owner = net::loopbackPeerUid(fd_);
  return owner && *owner == ::getuid();
}

bool Connection::sendAll(std::string_view data, int64_t deadlineMs) {
  while (!data.empty()) {
    // The deadline is absolute and shared by all rounds, so a slow peer cannot stretch the total
    // time.
    if (!waitFor(fd_, POLLOUT, deadlineMs)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, instead of a SIGPIPE that
    // would end the launcher. A send of zero bytes also counts as failure.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long Connection::receive(char* buffer, size_t size, int64_t deadlineMs) {
  for (;;) {
    // Returns the byte count, 0 when the peer closed the stream, and -1 on timeout or error.
    // EAGAIN after a wake-up waits again.
    if (!waitFor(fd_, POLLIN, deadlineMs)) return -1;
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n < 0 ? -1 : static_cast<long>(n);
  }
}

int startDetached(const DetachedStart& start) {
  // Standard input is always the null device.
  int in = openNull(O_RDONLY);
  if (in < 0) fail("/dev/null", errno);
  int out = -1;
  if (!start.logPath.empty()) out = openLog(start.logPath);
  // Standard output and error both go to the log, or to the null device when there is no log path
  // or openLog refuses the file.
  if (out < 0) out = openNull(O_WRONLY);
  std::vector<char*> envp;
  for (const auto& e : start.envList) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  try {
    // If even the null device for output failed, stdin's descriptor stands in for all three
    // streams. The envList strings are borrowed for the call only.
    pid = spawn(start.argv, start.cwd, envp.data(), in, out < 0 ? in : out, out < 0 ? in : out);
  } catch (...) {
    ::close(in);
    if (out >= 0) ::close(out);
    throw;
  }
  ::close(in);
  if (out >= 0) ::close(out);
  // The child runs in its own session. Its pid is what exitStatus expects later.
  return pid;
}

std::optional<int> exitStatus(int pid) {
  int status = 0;
  pid_t rc;
  // WNOHANG never blocks: rc is 0 while the child runs, and -1 for a pid that is not a child of
  // this process. Both give nullopt. Once reaped, the same pid also gives nullopt.
  while ((rc = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (rc != pid) return std::nullopt;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal maps to 128 plus the signal number, as shells report it: SIGKILL (9) gives
  // 137.
  return 128 + WTERMSIG(status);
}

bool isDamagedProgram(int error) {
  // spawn errors that mean the file is there but cannot run: it is not in an executable format, it
  // is busy being written, or it uses a damaged shared library.
  return error == ENOEXEC || error == ETXTBSY || error == ELIBBAD;
}

bool canOpenUrls() {
  // True only if xdg-open is an executable file in an absolute PATH folder.
  return findOnPath("xdg-open").has_value();
}

void openUrl(const std::string& url) {
  // Does not wait: the browser or handler program may run for a long time.
  if (auto opener = findOnPath("xdg-open")) runHelper({*opener, url}, false);
}

void showError(const std::string& caption, const std::string& text) {
  // The first helper found is used, and the call waits until the dialog closes. --no-markup keeps
  // zenity from reading the text as markup, while the body for notify-send needs escapeMarkup.
  if (auto zenity = findOnPath("zenity"))
    return runHelper({*zenity, "--error", "--no-markup", "--title=" + caption, "--text=" + text}, true);
  if (auto kdialog = findOnPath("kdialog"))
    return runHelper({*kdialog, "--title", caption, "--error", text}, true);
  if (auto notify = findOnPath("notify-send"))
    return runHelper({*notify, "--urgency=critical", caption, escapeMarkup(text)}, true);
}

void showInfo(const std::string& caption, const std::string& text) {
  if (auto zenity = findOnPath("zenity"))
    return runHelper({*zenity, "--info", "--no-markup", "--title=" + caption, "--text=" + text}, true);
  if (auto kdialog = findOnPath("kdialog"))
    return runHelper({*kdialog, "--title", caption, "--msgbox", text}, true);
  if (auto notify = findOnPath("notify-send")) return runHelper({*notify, caption, escapeMarkup(text)}, true);
}

}  // namespace vantle::launcher::platform
