#include "base/process.h"
#include "base/process_output.h"
#include "base/process_stops.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "base/time.h"

extern char** environ;

namespace vantle::process {

namespace {

// The head of a getdents64 record.
struct linux_dirent64_view {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

struct Pipe {
  int r = -1, w = -1;
  void open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw Error(std::string("Cannot create a pipe: ") + std::strerror(errno));
    r = fds[0];
    w = fds[1];
  }
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::vector<std::string> buildEnv(const Options& o) {
  std::map<std::string, std::string> vars;
  if (!o.clearEnv) {
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      size_t eq = kv.find('=');
      if (eq == std::string::npos) continue;
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& name : o.unsetEnv) vars.erase(name);
  for (const auto& [k, v] : o.env) vars[k] = v;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::string lookupPath(const std::vector<std::string>& env) {
  for (const auto& kv : env)
    if (text::startsWith(kv, "PATH=")) return kv.substr(5);
  return "/usr/local/bin:/usr/bin:/bin";
}

// A program that is there but cannot be run (no run bit, a folder): EACCES rather than ENOENT.
bool presentButNotExecutable(const std::string& program, const std::string& path) {
  auto present = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  };
  if (program.find('/') != std::string::npos) return present(program);
  for (const auto& dir : text::split(path, ':'))
    if (present((dir.empty() ? "." : dir) + "/" + program)) return true;
  return false;
}

// Everything the child needs between fork and exec, prepared before the fork: the child may only
// make system calls (another thread of this process may hold any lock at the moment of the fork).
struct SpawnPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int fds[3] = {-1, -1, -1};
  int deathSignal = 0;
  pid_t parent = -1;
};

// Marks every descriptor from 3 up close-on-exec: nothing this process has open (the dashboard's
// sockets, lock files, other children's pipes) may reach the program.
void closeInheritedOnExec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Older kernels: the open descriptors as /proc lists them, read with plain system calls.
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return;
  }
  alignas(8) char buf[4096];
  for (long n; (n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0;) {
    for (long at = 0; at < n;) {
      auto* entry = reinterpret_cast<struct linux_dirent64_view*>(buf + at);
      int fd = 0;
      bool digits = entry->name[0] != '\0';
      for (const char* c = entry->name; *c; ++c) {
        if (*c < '0' || *c > '9') digits = false;
        fd = fd * 10 + (*c - '0');
      }
      if (digits && fd >= 3 && fd != dir) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      at += entry->reclen;
    }
  }
  ::close(dir);
}

[[noreturn]] void failChild(int report, int error) {
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// The child's side of a start: own process group, the parent's death signal, default signal
// handling, the three streams, the working folder, no inherited descriptor, then the program.
[[noreturn]] void execChild(const SpawnPlan& plan, int report) {
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    // A stream that sits on 0, 1 or 2 already would be overwritten by another's dup2.
    fds[i] = plan.fds[i] < 3 ? ::fcntl(plan.fds[i], F_DUPFD_CLOEXEC, 3) : plan.fds[i];
    if (fds[i] < 0) failChild(report, errno);
  }
  for (int i = 0; i < 3; ++i)
    if (::dup2(fds[i], i) < 0) failChild(report, errno);
  ::setpgid(0, 0);
  if (plan.deathSignal) {
    ::prctl(PR_SET_PDEATHSIG, plan.deathSignal);
    // The parent may have died before the death signal was armed: then nobody would send it.
    if (::getppid() != plan.parent) ::_exit(128 + plan.deathSignal);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.cwd && ::chdir(plan.cwd) != 0) failChild(report, errno);
  closeInheritedOnExec();
  ::execve(plan.program, plan.argv, plan.envp);
  failChild(report, errno);
}

// Starts argv with the given fds as stdin/stdout/stderr, in a new process group.
pid_t spawn(const Options& o, int inFd, int outFd, int errFd, bool detached = false) {
  if (o.argv.empty() || o.argv[0].empty()) throw Error("Cannot start a process without a program");
  auto envStrings = buildEnv(o);
  auto resolved = which(o.argv[0], lookupPath(envStrings));
  if (!resolved)
    throw Error("spawn " + o.argv[0] +
                (presentButNotExecutable(o.argv[0], lookupPath(envStrings)) ? " EACCES" : " ENOENT"));
  if (!o.cwd.empty()) {
    struct stat st {};
    if (::stat(o.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw Error("spawn " + o.argv[0] + " ENOENT (working folder " + o.cwd + " not found)");
  }
  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& kv : envStrings) envp.push_back(kv.data());
  envp.push_back(nullptr);

  SpawnPlan plan;
  plan.program = resolved->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
  plan.fds[0] = inFd;
  plan.fds[1] = outFd;
  plan.fds[2] = errFd;
  plan.deathSignal = detached ? 0 : o.deathSignal;
  plan.parent = ::getpid();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    throw Error(std::string("Cannot create a pipe: ") + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid == 0) execChild(plan, report[1]);
  const int forkError = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    throw Error("spawn " + o.argv[0] + " " + std::strerror(forkError));
  }
  // The report pipe closes unread at a successful exec; otherwise it carries the child's errno.
  int childError = 0;
  ssize_t n;
  do n = ::read(report[0], &childError, sizeof childError);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw Error("spawn " + o.argv[0] + " " + std::strerror(childError));
  }
  return pid;
}

// Children started by run() and Child, by process group, until they are reaped.
std::mutex liveMutex;
std::set<pid_t>& liveGroups() {
  static std::set<pid_t> groups;
  return groups;
}
std::atomic<int> stopping{0};  // a hard stop under way: this process is about to end
using stops::requested;

void track(pid_t pid) {
  std::lock_guard lock(liveMutex);
  liveGroups().insert(pid);
}

// A child that ended because a stop signal ended it: its result must not be used. The watcher
// thread ends the process.
void holdIfStopping() {
  while (stopping.load()) ::pause();
}

std::vector<pid_t> descendants(pid_t root);
bool hasEnded(pid_t pid);

// Ends process groups and everything their members started: SIGTERM to each group and every
// descendant, STOP_GRACE_MS for the leaders to end, then SIGKILL to all of them. Leaders are not
// reaped here (their waiting callers do that).
void stopGroups(const std::vector<pid_t>& groups) {
  std::vector<pid_t> seen;
  for (pid_t group : groups) {
    for (pid_t p : descendants(group)) seen.push_back(p);
    ::kill(-group, SIGTERM);
  }
  for (pid_t p : seen) ::kill(p, SIGTERM);
  const int64_t deadline = timeutil::nowMillis() + STOP_GRACE_MS;
  while (timeutil::nowMillis() < deadline) {
    bool anyLeft = false;
    for (pid_t group : groups)
      if (!hasEnded(group)) anyLeft = true;
    if (!anyLeft) break;
    ::usleep(20000);
  }
  for (pid_t group : groups) {
    for (pid_t p : descendants(group)) seen.push_back(p);
    ::kill(-group, SIGKILL);
  }
  for (pid_t p : seen) ::kill(p, SIGKILL);
}

std::vector<pid_t> liveGroupList() {
  std::lock_guard lock(liveMutex);
  return {liveGroups().begin(), liveGroups().end()};
}

[[noreturn]] void stopEverything(int sig) {
  stopping.store(sig);
  std::vector<pid_t> groups = liveGroupList();
  for (pid_t group : groups) ::kill(-group, SIGTERM);
  const int64_t deadline = timeutil::nowMillis() + STOP_GRACE_MS;
  while (timeutil::nowMillis() < deadline) {
    bool anyLeft = false;
    for (pid_t group : groups) {
      ::waitpid(group, nullptr, WNOHANG);  // a zombie leader would keep its group alive
      if (::kill(-group, 0) == 0) anyLeft = true;
    }
    if (!anyLeft) break;
    ::usleep(20000);
  }
  for (pid_t group : groups) ::kill(-group, SIGKILL);
  files::removeLiveTempDirs();
  // No flush: stdout is line-buffered, and a flush could wait forever on a pipe nobody reads.
  ::_exit(128 + sig);
}

// The first stop signal while a StopCatcher lives: end the children, let the process go on.
void beginStopRequest(int sig) {
  requested.store(sig);
  stopGroups(liveGroupList());
  stops::notifyCatchers(sig);
}

int waitExit(pid_t pid, int* signalOut) {
  int status = 0;
  bool reaped = true;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    reaped = false;
    break;
  }
  {
    std::lock_guard lock(liveMutex);
    liveGroups().erase(pid);
  }
  holdIfStopping();
  if (!reaped) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status) && signalOut) *signalOut = WTERMSIG(status);
  return 1;
}

// Reaps pid if it ends before the deadline (timeutil::nowMillis() clock); false when it still runs.
bool reapBefore(pid_t pid, int64_t deadlineMs, int* exitCode, int* signalOut) {
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      if (WIFSIGNALED(status) && signalOut) *signalOut = WTERMSIG(status);
      return true;
    }
    if (r < 0 && errno != EINTR) {
      *exitCode = 1;
      return true;
    }
    if (timeutil::nowMillis() >= deadlineMs) return false;
    ::usleep(5000);
  }
}

void untrack(pid_t pid) {
  std::lock_guard lock(liveMutex);
  liveGroups().erase(pid);
}

// Every living descendant of pid, found through /proc: a CLI's tool commands may sit in process
// groups of their own, out of reach of a signal to the CLI's group.
std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = files::readFile("/proc/" + name + "/stat");
    if (!stat) continue;
    // "pid (comm) state ppid ...": the command name may hold blanks and parentheses.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    auto fields = text::split(stat->substr(std::min(close + 2, stat->size())), ' ');
    if (fields.size() < 2) continue;
    children[static_cast<pid_t>(std::atol(fields[1].c_str()))].push_back(
        static_cast<pid_t>(std::atol(name.c_str())));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t next = todo.back();
    todo.pop_back();
    for (pid_t child : children[next]) {
      out.push_back(child);
      todo.push_back(child);
    }
  }
  return out;
}

// True once pid has ended (a zombie counts as ended; it is not reaped here).
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid == pid;
}

// Stops a child started in its own process group, and everything it started: SIGTERM to the group
// and to every descendant, STOP_GRACE_MS to end, then SIGKILL to the group and to every descendant
// seen on the way. The leader is left for the caller to reap.
void stopTree(pid_t pid) {
  auto seen = descendants(pid);
  ::kill(-pid, SIGTERM);
  for (pid_t p : seen) ::kill(p, SIGTERM);
  const int64_t deadline = timeutil::nowMillis() + STOP_GRACE_MS;
  while (!hasEnded(pid) && timeutil::nowMillis() < deadline) ::usleep(20000);
  // A leader that lives on may have started more children during the grace.
  for (pid_t p : descendants(pid)) seen.push_back(p);
  ::kill(-pid, SIGKILL);
  for (pid_t p : seen) ::kill(p, SIGKILL);
}

void ignoreSigpipe() {
  static bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

bool writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct StreamState {
  int fd;
  std::string* captured;
  bool* truncated;
  const LineHandler* handler;
  output::LineAssembler lines;  // a line that outgrows the line limit is dropped up to its newline
};

Result runImpl(const Options& o, const LineHandler* onOut, const LineHandler* onErr) {
  ignoreSigpipe();
  Pipe in, out, err;
  in.open();
  out.open();
  err.open();
  pid_t pid;
  try {
    pid = spawn(o, in.r, out.w, err.w);
  } catch (...) {
    for (int* fd : {&in.r, &in.w, &out.r, &out.w, &err.r, &err.w}) Pipe::closeFd(*fd);
    throw;
  }
  track(pid);
  Pipe::closeFd(in.r);
  Pipe::closeFd(out.w);
  Pipe::closeFd(err.w);
  // Started while a stop request was under way (after the watcher ended the children it saw).
  if (o.endsOnStop && requested.load()) stopTree(pid);
  if (o.stdinData) writeAllFd(in.w, *o.stdinData);
  Pipe::closeFd(in.w);

  Result result;
  StreamState streams[2] = {{out.r, &result.out, &result.outTruncated, onOut, {}},
                            {err.r, &result.err, &result.errTruncated, onErr, {}}};
  const int64_t deadline = o.timeoutMs > 0 ? timeutil::nowMillis() + o.timeoutMs : 0;
  const int64_t idleLimit = std::max<int64_t>(o.idleTimeoutMs, 0);
  int64_t lastOutput = timeutil::nowMillis();
  // Stops the child for silence (the caller then reaps it).
  auto stopIdle = [&] {
    result.idledOut = true;
    result.silentMs = timeutil::nowMillis() - lastOutput;
    stopTree(pid);
  };
  char buf[65536];
  int open = 2;
  while (open > 0) {
    pollfd fds[2];
    int nfds = 0;
    StreamState* map[2];
    for (auto& s : streams) {
      if (s.fd < 0) continue;
      fds[nfds] = {s.fd, POLLIN, 0};
      map[nfds++] = &s;
    }
    const int64_t now = timeutil::nowMillis();
    if (deadline && now >= deadline) {
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    if (idleLimit && now - lastOutput >= idleLimit) {
      // A child that has ended is not stopped: what keeps its streams open is what it left behind.
      if (hasEnded(pid))
        ::kill(-pid, SIGKILL);
      else
        stopIdle();
      break;
    }
    int64_t left = 1 << 30;
    if (deadline) left = std::min(left, deadline - now);
    if (idleLimit) left = std::min(left, lastOutput + idleLimit - now);
    int rc = ::poll(fds, static_cast<nfds_t>(nfds), deadline || idleLimit ? static_cast<int>(left) : -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < nfds; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Pipe::closeFd(map[i]->fd);
        --open;
        continue;
      }
      lastOutput = timeutil::nowMillis();
      output::deliver(*map[i], buf, static_cast<size_t>(n), o.outputCap, o.maxLineBytes);
    }
  }
  for (auto& s : streams) {
    Pipe::closeFd(s.fd);
    output::finish(s);
  }
  // The time-out and the idle limit hold whatever the child does: one that closed its streams and
  // lives on is ended at the deadline, or once it has been silent for the idle limit, too.
  if (!result.timedOut && !result.idledOut && (deadline || idleLimit)) {
    int64_t limit = deadline ? deadline : lastOutput + idleLimit;
    if (deadline && idleLimit) limit = std::min(deadline, lastOutput + idleLimit);
    if (reapBefore(pid, limit, &result.exitCode, &result.signal)) {
      untrack(pid);
      holdIfStopping();
      result.stopped = requested.load() != 0;
      return result;
    }
    if (deadline && timeutil::nowMillis() >= deadline) {
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
    } else {
      stopIdle();
    }
  }
  result.exitCode = waitExit(pid, &result.signal);
  if (result.timedOut || result.idledOut) result.exitCode = 1;
  result.stopped = requested.load() != 0;
  return result;
}

}  // namespace

void installStopHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    // Blocked here, before any other thread exists, so every later thread inherits the mask and
    // only the watcher receives them; children get a clean mask from spawn().
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The parent's death signal comes again each time the thread this process is attached to ends
    // (a dying multi-threaded parent hands its children from thread to thread): a repeat from the
    // parent is the same request, not a second one.
    const pid_t parent = ::getppid();
    std::thread([set, parent] {
      int64_t forceAt = 0;
      while (true) {
        int sig = 0;
        siginfo_t info{};
        if (forceAt) {
          const int64_t left = forceAt - timeutil::nowMillis();
          if (left <= 0) stopEverything(requested.load());
          timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
          sig = sigtimedwait(&set, &info, &wait);
          if (sig <= 0) continue;
          if (info.si_code == SI_USER && info.si_pid == parent) continue;
        } else if ((sig = sigwaitinfo(&set, &info)) <= 0) {
          continue;
        }
        if (forceAt == 0 && stops::catching()) {
          forceAt = timeutil::nowMillis() + STOP_FORCE_MS;
          beginStopRequest(sig);
          continue;
        }
        stopEverything(forceAt ? requested.load() : sig);
      }
    }).detach();
  });
}

namespace {

// "pid (comm) state ppid ...": the fields after the command name, which may hold blanks and
// parentheses; empty when the process is gone.
std::vector<std::string> statFields(pid_t pid) {
  auto stat = files::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return {};
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return {};
  return text::split(stat->substr(std::min(close + 2, stat->size())), ' ');
}

// The start time (field 22 of stat) of a live process; empty when it is gone or a zombie.
std::string startTime(pid_t pid) {
  auto fields = statFields(pid);
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return {};
  return fields[19];
}

bool parseTag(const std::string& tag, pid_t& pid, std::string& start) {
  const size_t dot = tag.find('.');
  if (dot == 0 || dot == std::string::npos || dot + 1 >= tag.size()) return false;
  const std::string pidText = tag.substr(0, dot);
  start = tag.substr(dot + 1);
  if (pidText.find_first_not_of("0123456789") != std::string::npos || pidText.size() > 9) return false;
  if (start.find_first_not_of("0123456789") != std::string::npos) return false;
  pid = static_cast<pid_t>(std::atol(pidText.c_str()));
  return pid > 0;
}

bool ownedByMe(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

// The owner tag an agent process was started with, else empty.
std::string ownerTagOf(pid_t pid) {
  auto environ = files::readFile("/proc/" + std::to_string(pid) + "/environ");
  if (!environ) return {};
  const std::string_view name = OWNER_ENV;
  for (const auto& variable : text::split(*environ, '\0'))
    if (variable.size() > name.size() && variable.compare(0, name.size(), name) == 0 &&
        variable[name.size()] == '=')
      return variable.substr(name.size() + 1);
  return {};
}

}  // namespace

size_t argumentLimit() {
  return 131072;
}

std::optional<size_t> raiseOpenFileLimit(size_t wanted) {
  const rlim_t want = static_cast<rlim_t>(wanted);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < want && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = std::min(want, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<size_t>(limit.rlim_cur);
}

int currentPid() {
  return static_cast<int>(::getpid());
}

bool pidAlive(long pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

bool ownProcessRuns(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const auto fields = statFields(pid);
  return fields.empty() || fields[0] != "Z";
}

void requestStop(int signal) {
  ::kill(::getpid(), signal);
}

std::string processTag() {
  static const std::string tag = std::to_string(::getpid()) + "." + startTime(::getpid());
  return tag;
}

bool tagAlive(const std::string& tag) {
  pid_t pid = 0;
  std::string start;
  if (!parseTag(tag, pid, start)) return true;  // not ours to judge: left alone
  return startTime(pid) == start;
}

size_t sweepLeftovers(const std::string& tempPrefix) {
  std::vector<pid_t> orphans;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (pid == self || !ownedByMe(entry.path().string())) continue;
    const std::string owner = ownerTagOf(pid);
    if (!owner.empty() && !tagAlive(owner)) orphans.push_back(pid);
  }
  for (pid_t pid : orphans) ::kill(pid, SIGTERM);
  const int64_t deadline = timeutil::nowMillis() + STOP_GRACE_MS;
  auto anyLeft = [&] {
    for (pid_t pid : orphans)
      if (!startTime(pid).empty()) return true;
    return false;
  };
  while (anyLeft() && timeutil::nowMillis() < deadline) ::usleep(20000);
  for (pid_t pid : orphans)
    if (!startTime(pid).empty()) ::kill(pid, SIGKILL);

  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return orphans.size();
  for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, tempPrefix.size(), tempPrefix) != 0) continue;
    const std::string rest = name.substr(tempPrefix.size());
    const size_t dash = rest.find('-');
    if (dash == std::string::npos) continue;
    pid_t pid = 0;
    std::string start;
    if (!parseTag(rest.substr(0, dash), pid, start) || startTime(pid) == start) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    files::removeAll(entry.path().string());
  }
  return orphans.size();
}

Result run(const Options& options) {
  return runImpl(options, nullptr, nullptr);
}

Result runStreaming(const Options& options, const LineHandler& onStdout, const LineHandler& onStderr) {
  return runImpl(options, &onStdout, &onStderr);
}

std::optional<std::string> which(const std::string& program, const std::string& pathEnv) {
  if (program.empty()) return std::nullopt;
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  // The child starts in its own working folder: a relative path is made absolute here, against
  // this process's folder, where it was looked up.
  if (program.find('/') != std::string::npos) {
    if (!executable(program)) return std::nullopt;
    if (program.front() == '/') return program;
    char* here = ::getcwd(nullptr, 0);
    if (!here) return std::nullopt;
    std::string absolute = (std::filesystem::path(here) / program).lexically_normal().string();
    std::free(here);
    return absolute;
  }
  std::string path = pathEnv;
  if (path.empty()) {
    const char* env = std::getenv("PATH");
    path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  }
  // Empty and relative entries would name a folder of whatever project the child starts in.
  for (const auto& dir : text::split(path, ':')) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/" + program;
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

pid_t startDetached(const Options& options, const std::string& logPath) {
  ignoreSigpipe();
  int nullIn = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int outFd = logPath.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                              : ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (nullIn < 0 || outFd < 0) {
    if (nullIn >= 0) ::close(nullIn);
    if (outFd >= 0) ::close(outFd);
    throw Error("Cannot open the output of " + (options.argv.empty() ? std::string() : options.argv[0]));
  }
  pid_t pid;
  try {
    pid = spawn(options, nullIn, outFd, outFd, true);
  } catch (...) {
    ::close(nullIn);
    ::close(outFd);
    throw;
  }
  ::close(nullIn);
  ::close(outFd);
  return pid;
}

namespace {

// A file that exists only as this descriptor, holding `data` and read from its start: a child's
// standard input that never blocks the writer however much it holds.
int anonymousFileWith(const std::string& data) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  int fd = ::open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd < 0) {  // a file system without unnamed files: a named one, unlinked at once
    std::string name = dir + "/vantle-input-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) throw Error("Cannot create a temporary file in " + dir + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      throw Error(std::string("Cannot write a temporary file: ") + std::strerror(saved));
    }
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

PipedChild startPiped(const Options& options) {
  ignoreSigpipe();
  int nullIn =
      options.stdinData ? anonymousFileWith(*options.stdinData) : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullIn < 0) throw Error(std::string("Cannot open /dev/null: ") + std::strerror(errno));
  Pipe out, err;
  try {
    out.open();
    err.open();
  } catch (...) {
    ::close(nullIn);
    for (int* fd : {&out.r, &out.w, &err.r, &err.w}) Pipe::closeFd(*fd);
    throw;
  }
  PipedChild child;
  try {
    child.pid = spawn(options, nullIn, out.w, err.w);
  } catch (...) {
    ::close(nullIn);
    for (int* fd : {&out.r, &out.w, &err.r, &err.w}) Pipe::closeFd(*fd);
    throw;
  }
  ::close(nullIn);
  Pipe::closeFd(out.w);
  Pipe::closeFd(err.w);
  for (int fd : {out.r, err.r}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  child.out = out.r;
  child.err = err.r;
  return child;
}

void askToStop(pid_t pid) {
  ::kill(pid, SIGTERM);
}

void killChild(pid_t pid) {
  ::kill(pid, SIGKILL);
}

int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

Child::Child(const Options& options) {
  ignoreSigpipe();
  Pipe in, out, err;
  in.open();
  out.open();
  err.open();
  try {
    pid_ = spawn(options, in.r, out.w, err.w);
  } catch (...) {
    for (int* fd : {&in.r, &in.w, &out.r, &out.w, &err.r, &err.w}) Pipe::closeFd(*fd);
    throw;
  }
  track(pid_);
  Pipe::closeFd(in.r);
  Pipe::closeFd(out.w);
  Pipe::closeFd(err.w);
  in_ = in.w;
  out_ = out.r;
  err_ = err.r;
}

Child::~Child() {
  if (!reaped_) {
    kill();
    wait();
  }
  Pipe::closeFd(in_);
  Pipe::closeFd(out_);
  Pipe::closeFd(err_);
}

bool Child::write(std::string_view data) {
  return in_ >= 0 && writeAllFd(in_, data);
}

void Child::closeStdin() {
  Pipe::closeFd(in_);
}

bool Child::fill(int64_t deadlineMs) {
  pollfd fds[2];
  int nfds = 0;
  int* which[2];
  std::string* bufs[2];
  bool* eofs[2];
  if (out_ >= 0) {
    fds[nfds] = {out_, POLLIN, 0};
    which[nfds] = &out_;
    bufs[nfds] = &outBuf_;
    eofs[nfds++] = &outEof_;
  }
  if (err_ >= 0) {
    fds[nfds] = {err_, POLLIN, 0};
    which[nfds] = &err_;
    bufs[nfds] = &errBuf_;
    eofs[nfds++] = &errEof_;
  }
  if (nfds == 0) return false;
  int64_t left = deadlineMs - timeutil::nowMillis();
  if (left <= 0) return false;
  int rc = ::poll(fds, static_cast<nfds_t>(nfds), static_cast<int>(std::min<int64_t>(left, 1 << 30)));
  if (rc <= 0) return rc < 0 && errno == EINTR;
  char buf[65536];
  for (int i = 0; i < nfds; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Pipe::closeFd(*which[i]);
      *eofs[i] = true;
      continue;
    }
    bufs[i]->append(buf, static_cast<size_t>(n));
  }
  return true;
}

void Child::kill(int sig) {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, sig);
    ::kill(pid_, sig);
  }
}

std::optional<int> Child::waitUntil(int64_t deadlineMs) {
  if (reaped_) return exitCode_;
  Pipe::closeFd(in_);
  if (!reapBefore(pid_, deadlineMs, &exitCode_, nullptr)) return std::nullopt;
  reaped_ = true;
  return exitCode_;
}

int Child::wait() {
  if (reaped_) return exitCode_;
  Pipe::closeFd(in_);
  exitCode_ = waitExit(pid_, nullptr);
  reaped_ = true;
  return exitCode_;
}

}  // namespace vantle::process
