// Child processes on Windows. Each child is started with CreateProcessW (an argument list quoted as
// the C runtime splits it back, never a shell) inside a job object of its own: ending the job ends
// the child with everything it started, and the job ends with this process (kill on close), as the
// parent's death signal does elsewhere. Only the child's three standard handles are inherited.
// The pipes are read by polling them (PeekNamedPipe), so one thread watches both streams, as poll()
// does elsewhere. Ctrl-C, Ctrl-Break and closing the console are the stop signals (2, 21 and 1).
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/process_output.h"
#include "base/process_stops.h"
#include "base/text.h"
#include "base/time.h"
#include "base/win32.h"

namespace vantle::process {

namespace {

constexpr int SIG_INT = 2, SIG_HUP = 1, SIG_TERM = 15, SIG_BREAK = 21;

// A live child: its process and its job, by process id.
struct Live {
  win32::Handle process;
  win32::Handle job;
};
std::mutex liveMutex;
std::map<pid_t, Live>& liveChildren() {
  static std::map<pid_t, Live> children;
  return children;
}
std::atomic<int> stopping{0};
using stops::requested;

std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The environment as name -> value, names compared without regard to letter case (as Windows
// does), the last setting of a name winning.
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const { return lowerAscii(a) < lowerAscii(b); }
};
using EnvMap = std::map<std::string, std::string, NoCase>;

EnvMap buildEnv(const Options& o) {
  EnvMap vars;
  if (!o.clearEnv) {
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* e = block; e && *e; e += wcslen(e) + 1) {
      std::string kv = win32::narrow(e);
      // Entries such as "=C:=C:\\" (the per-drive folders) start with '='.
      size_t eq = kv.find('=', 1);
      if (eq == std::string::npos) continue;
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    if (block) ::FreeEnvironmentStringsW(block);
  }
  for (const auto& name : o.unsetEnv) vars.erase(name);
  for (const auto& [k, v] : o.env) {
    vars.erase(k);
    vars[k] = v;
  }
  return vars;
}

std::wstring envBlock(const EnvMap& vars) {
  std::wstring block;
  for (const auto& [k, v] : vars) {
    block += win32::widen(k + "=" + v);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

std::string envValue(const EnvMap& vars, const std::string& name) {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

// One argument quoted so that the C runtime's splitting (and CommandLineToArgvW) gives it back
// unchanged: backslashes are literal except before a quotation mark.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
      line.push_back(L'"');
    } else {
      line.append(backslashes, L'\\');
      line.push_back(arg[i]);
    }
  }
  line.push_back(L'"');
}

bool hasExtension(const std::string& program) {
  const auto slash = program.find_last_of("/\\");
  const auto dot = program.rfind('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

bool regularFile(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(win32::widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::string extensionOf(const std::string& path) {
  return hasExtension(path) ? lowerAscii(path.substr(path.rfind('.'))) : std::string();
}

// npm's shims (codex.cmd and the like) are batch files that cmd.exe would parse again, mangling
// arguments; the program they stand for is started instead: the native executable or script they
// name, under node when it is a script. Returns the program and the arguments that come first.
std::vector<std::string> unshim(const std::string& shim, const EnvMap& env) {
  auto text = files::readFile(shim);
  const std::string folder = shim.substr(0, shim.find_last_of("/\\") + 1);
  if (text) {
    // The target follows "%dp0%\" (npm's cmd-shim) or "%~dp0\" and ends at the next quotation mark.
    for (const char* marker : {"%dp0%\\", "%~dp0\\"}) {
      for (size_t at = text->find(marker); at != std::string::npos; at = text->find(marker, at + 1)) {
        const size_t start = at + std::strlen(marker);
        const size_t end = text->find('"', start);
        if (end == std::string::npos) continue;
        const std::string target = folder + text->substr(start, end - start);
        const std::string ext = extensionOf(target);
        if (ext == ".exe" && regularFile(target)) return {target};
        if ((ext == ".js" || ext == ".mjs" || ext == ".cjs") && regularFile(target)) {
          std::string node = folder + "node.exe";
          if (!regularFile(node)) {
            auto found = which("node", envValue(env, "PATH"));
            if (!found) throw Error("spawn " + shim + " ENOENT (node not found for the script it starts)");
            node = *found;
          }
          return {node, target};
        }
      }
    }
  }
  throw Error("spawn " + shim +
              " EINVAL (batch files are not started: cmd.exe would parse the arguments again)");
}

// Starts the child with the given handles as its standard streams (each inheritable).
pid_t spawn(const Options& o, HANDLE in, HANDLE out, HANDLE err, bool detached = false) {
  if (o.argv.empty() || o.argv[0].empty()) throw Error("Cannot start a process without a program");
  EnvMap env = buildEnv(o);
  auto resolved = which(o.argv[0], envValue(env, "PATH"));
  if (!resolved) throw Error("spawn " + o.argv[0] + " ENOENT");
  std::vector<std::string> argv = o.argv;
  const std::string ext = extensionOf(*resolved);
  if (ext == ".cmd" || ext == ".bat") {
    auto head = unshim(*resolved, env);
    argv.erase(argv.begin());
    argv.insert(argv.begin(), head.begin(), head.end());
  } else {
    argv[0] = *resolved;
  }
  if (!o.cwd.empty() && !files::isDirectory(o.cwd))
    throw Error("spawn " + o.argv[0] + " ENOENT (working folder " + o.cwd + " not found)");

  std::wstring line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) line.push_back(L' ');
    appendQuoted(line, win32::widen(argv[i]));
  }
  std::wstring block = envBlock(env);
  std::wstring program = win32::widen(argv[0]);
  std::wstring cwd = win32::widen(o.cwd);

  HANDLE inherit[3] = {in, out, err};
  const DWORD count = out == err ? 2 : 3;
  if (count == 2) inherit[1] = out;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size))
    throw Error("spawn " + o.argv[0] + " " + win32::errorText());
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, count * sizeof(HANDLE),
                              nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  flags |= detached ? (DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB)
                    : (CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP);
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, block.data(),
                             cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  if (!ok && detached && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // Inside a job that allows no breakaway: started inside it then.
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, block.data(),
                          cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  }
  const DWORD error = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) {
    const char* code = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? " ENOENT"
                       : error == ERROR_ACCESS_DENIED                                 ? " EACCES"
                                                                                      : "";
    throw Error("spawn " + o.argv[0] + code + " (" + win32::errorText(error) + ")");
  }
  win32::Handle process(pi.hProcess), thread(pi.hThread);
  const pid_t pid = static_cast<pid_t>(pi.dwProcessId);
  if (detached) {
    ::ResumeThread(thread.get());
    return pid;
  }
  // The job is made before the child runs a single instruction, so nothing it starts escapes it.
  win32::Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (o.deathSignal) limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    if (!::AssignProcessToJobObject(job.get(), process.get())) job.reset();
  }
  ::ResumeThread(thread.get());
  std::lock_guard lock(liveMutex);
  Live& live = liveChildren()[pid];
  live.process = std::move(process);
  live.job = std::move(job);
  return pid;
}

// The process handle of a live child (not closed by the caller), or null.
HANDLE processOf(pid_t pid) {
  std::lock_guard lock(liveMutex);
  auto it = liveChildren().find(pid);
  return it == liveChildren().end() ? nullptr : it->second.process.get();
}

// Ends a child with everything it started. Windows has no polite request a windowless child could
// answer, so the tree ends at once (the grace of other systems is not needed for that).
void stopTree(pid_t pid) {
  std::lock_guard lock(liveMutex);
  auto it = liveChildren().find(pid);
  if (it == liveChildren().end()) return;
  if (it->second.job)
    ::TerminateJobObject(it->second.job.get(), 1);
  else
    ::TerminateProcess(it->second.process.get(), 1);
}

bool hasEnded(pid_t pid) {
  HANDLE h = processOf(pid);
  return !h || ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

// Waits for the child until the deadline (0: forever); its exit code, or nullopt when it still runs.
std::optional<int> waitFor(pid_t pid, int64_t deadlineMs) {
  HANDLE h = processOf(pid);
  if (!h) return 1;
  DWORD wait = INFINITE;
  if (deadlineMs) wait = static_cast<DWORD>(std::max<int64_t>(deadlineMs - timeutil::nowMillis(), 0));
  if (::WaitForSingleObject(h, wait) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 1;
  ::GetExitCodeProcess(h, &code);
  return static_cast<int>(code);
}

// Forgets a child that ended (its job is closed, which ends what it left behind).
void untrack(pid_t pid) {
  std::lock_guard lock(liveMutex);
  liveChildren().erase(pid);
}

void holdIfStopping() {
  while (stopping.load()) ::Sleep(INFINITE);
}

int waitExit(pid_t pid) {
  auto code = waitFor(pid, 0);
  untrack(pid);
  holdIfStopping();
  return code.value_or(1);
}

std::vector<pid_t> liveList() {
  std::lock_guard lock(liveMutex);
  std::vector<pid_t> out;
  for (const auto& [pid, live] : liveChildren()) out.push_back(pid);
  return out;
}

[[noreturn]] void stopEverything(int sig) {
  stopping.store(sig);
  for (pid_t pid : liveList()) stopTree(pid);
  files::removeLiveTempDirs();
  // As _exit elsewhere: no destructors or library shutdown while other threads may hold their locks
  // (standard output is unbuffered, so nothing printed is lost).
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(128 + sig));
  ::ExitProcess(static_cast<UINT>(128 + sig));
}

void beginStopRequest(int sig) {
  requested.store(sig);
  for (pid_t pid : liveList()) stopTree(pid);
  stops::notifyCatchers(sig);
}

std::atomic<int64_t> forceAt{0};

// The name of the event that asks process pid to stop (what SIGTERM is elsewhere): windowless
// children share no console with their parent, so no console event can reach them.
std::wstring stopEventName(DWORD pid) {
  return L"Local\\vantle-stop-" + std::to_wstring(pid);
}

// A stop signal: the first one while a StopCatcher lives is a stop request, any other ends the
// process. Closing the console always ends it (the system allows only a few seconds).
void handleStop(int sig) {
  if (forceAt.load() == 0 && stops::catching() && sig != SIG_HUP) {
    forceAt.store(timeutil::nowMillis() + STOP_FORCE_MS);
    beginStopRequest(sig);
    std::thread([] {
      while (timeutil::nowMillis() < forceAt.load()) ::Sleep(100);
      stopEverything(requested.load());
    }).detach();
    return;
  }
  stopEverything(forceAt.load() ? requested.load() : sig);
}

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  handleStop(event == CTRL_C_EVENT       ? SIG_INT
             : event == CTRL_BREAK_EVENT ? SIG_BREAK
             : event == CTRL_CLOSE_EVENT ? SIG_HUP
                                         : SIG_TERM);
  return TRUE;
}

// A pipe whose read end this process keeps (not inheritable) and whose write end the child gets.
struct Pipe {
  HANDLE r = nullptr, w = nullptr;
  void open(bool childReads = false) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!::CreatePipe(&r, &w, &sa, 1 << 16)) throw Error("Cannot create a pipe: " + win32::errorText());
    ::SetHandleInformation(childReads ? w : r, HANDLE_FLAG_INHERIT, 0);
  }
  static void close(HANDLE& h) {
    if (h) ::CloseHandle(h);
    h = nullptr;
  }
};

HANDLE nullDevice(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw Error("Cannot open NUL: " + win32::errorText());
  return h;
}

// Bytes waiting in a pipe: >0 data, 0 none yet, -1 the writer has closed it.
long available(HANDLE pipe) {
  DWORD n = 0;
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &n, nullptr)) return -1;
  return static_cast<long>(n);
}

// Waits until one of the pipes has data or ended, or the deadline (0: none) passes, sleeping a
// little longer each round up to 10 ms. Returns the index of a ready pipe, or -1 on time-out.
int waitAny(const std::vector<HANDLE>& pipes, int64_t deadlineMs) {
  DWORD nap = 1;
  while (true) {
    for (size_t i = 0; i < pipes.size(); ++i)
      if (available(pipes[i]) != 0) return static_cast<int>(i);
    if (deadlineMs && timeutil::nowMillis() >= deadlineMs) return -1;
    ::Sleep(nap);
    nap = std::min<DWORD>(nap * 2, 10);
  }
}

// Reads what is waiting (at least one byte, or the end): >0 bytes read, 0 at the end.
size_t readSome(HANDLE pipe, char* buf, size_t size) {
  DWORD n = 0;
  if (!::ReadFile(pipe, buf, static_cast<DWORD>(size), &n, nullptr)) return 0;
  return n;
}

bool writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20)), &n, nullptr))
      return false;
    data.remove_prefix(n);
  }
  return true;
}

struct StreamState {
  HANDLE pipe;
  std::string* captured;
  bool* truncated;
  const LineHandler* handler;
  output::LineAssembler lines;  // a line that outgrows the line limit is dropped up to its newline
};

Result runImpl(const Options& o, const LineHandler* onOut, const LineHandler* onErr) {
  Pipe in, out, err;
  in.open(true);
  out.open();
  err.open();
  pid_t pid;
  try {
    pid = spawn(o, in.r, out.w, err.w);
  } catch (...) {
    for (HANDLE* h : {&in.r, &in.w, &out.r, &out.w, &err.r, &err.w}) Pipe::close(*h);
    throw;
  }
  Pipe::close(in.r);
  Pipe::close(out.w);
  Pipe::close(err.w);
  if (o.endsOnStop && requested.load()) stopTree(pid);
  // The input is written by a helper thread: a child that does not read it must not block us.
  std::thread feeder;
  if (o.stdinData) {
    HANDLE w = in.w;
    in.w = nullptr;
    feeder = std::thread([w, data = *o.stdinData] {
      writeAll(w, data);
      ::CloseHandle(w);
    });
  } else {
    Pipe::close(in.w);
  }

  Result result;
  StreamState streams[2] = {{out.r, &result.out, &result.outTruncated, onOut, {}},
                            {err.r, &result.err, &result.errTruncated, onErr, {}}};
  const int64_t deadline = o.timeoutMs > 0 ? timeutil::nowMillis() + o.timeoutMs : 0;
  const int64_t idleLimit = std::max<int64_t>(o.idleTimeoutMs, 0);
  int64_t lastOutput = timeutil::nowMillis();
  auto stopIdle = [&] {
    result.idledOut = true;
    result.silentMs = timeutil::nowMillis() - lastOutput;
    stopTree(pid);
  };
  char buf[65536];
  while (streams[0].pipe || streams[1].pipe) {
    std::vector<HANDLE> pipes;
    std::vector<StreamState*> map;
    for (auto& s : streams)
      if (s.pipe) {
        pipes.push_back(s.pipe);
        map.push_back(&s);
      }
    const int64_t now = timeutil::nowMillis();
    if (deadline && now >= deadline) {
      result.timedOut = true;
      stopTree(pid);
      break;
    }
    if (idleLimit && now - lastOutput >= idleLimit) {
      if (hasEnded(pid))
        stopTree(pid);
      else
        stopIdle();
      break;
    }
    int64_t until = 0;
    if (deadline) until = deadline;
    if (idleLimit) until = until ? std::min(until, lastOutput + idleLimit) : lastOutput + idleLimit;
    const int ready = waitAny(pipes, until);
    if (ready < 0) continue;
    StreamState& s = *map[static_cast<size_t>(ready)];
    const size_t n = available(s.pipe) < 0 ? 0 : readSome(s.pipe, buf, sizeof buf);
    if (n == 0) {
      Pipe::close(s.pipe);
      continue;
    }
    lastOutput = timeutil::nowMillis();
    output::deliver(s, buf, n, o.outputCap, o.maxLineBytes);
  }
  for (auto& s : streams) {
    Pipe::close(s.pipe);
    output::finish(s);
  }
  auto finish = [&] {
    if (feeder.joinable()) feeder.join();
    holdIfStopping();
    result.stopped = requested.load() != 0;
    return result;
  };
  if (!result.timedOut && !result.idledOut && (deadline || idleLimit)) {
    int64_t limit = deadline ? deadline : lastOutput + idleLimit;
    if (deadline && idleLimit) limit = std::min(deadline, lastOutput + idleLimit);
    if (auto code = waitFor(pid, std::max<int64_t>(limit, 1))) {
      untrack(pid);
      result.exitCode = *code;
      return finish();
    }
    if (deadline && timeutil::nowMillis() >= deadline) {
      result.timedOut = true;
      stopTree(pid);
    } else {
      stopIdle();
    }
  }
  result.exitCode = waitExit(pid);
  if (result.timedOut || result.idledOut) result.exitCode = 1;
  return finish();
}

int crtFd(HANDLE h) {
  return _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
}

HANDLE osHandle(int fd) {
  return fd < 0 ? nullptr : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

FILETIME creationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  ::GetProcessTimes(process, &created, &exited, &kernel, &user);
  return created;
}

std::string startTimeOf(pid_t pid) {
  win32::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h) return {};
  DWORD code = 0;
  if (::GetExitCodeProcess(h.get(), &code) && code != STILL_ACTIVE) return {};
  const FILETIME t = creationTime(h.get());
  return std::to_string((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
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

}  // namespace

void installStopHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, stopEventName(::GetCurrentProcessId()).c_str());
    if (!event) return;
    std::thread([event] {
      while (::WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) handleStop(SIG_TERM);
    }).detach();
  });
}

void requestStop(int signal) {
  std::thread([signal] { handleStop(signal); }).detach();
}

size_t argumentLimit() {
  return 0;
}

// Sockets are not counted against a descriptor limit here.
std::optional<size_t> raiseOpenFileLimit(size_t) {
  return std::nullopt;
}

int currentPid() {
  return static_cast<int>(::GetCurrentProcessId());
}

bool pidAlive(long pid) {
  if (pid <= 0) return false;
  win32::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  return !::GetExitCodeProcess(h.get(), &code) || code == STILL_ACTIVE;
}

bool ownProcessRuns(int pid) {
  return pidAlive(pid);
}

std::string processTag() {
  static const std::string tag = std::to_string(::GetCurrentProcessId()) + "." +
                                 startTimeOf(static_cast<pid_t>(::GetCurrentProcessId()));
  return tag;
}

bool tagAlive(const std::string& tag) {
  pid_t pid = 0;
  std::string start;
  if (!parseTag(tag, pid, start)) return true;
  return startTimeOf(pid) == start;
}

// Agent processes cannot outlive their owner here (their job ends with it), so only the temporary
// folders of dead owners are left to clean.
size_t sweepLeftovers(const std::string& tempPrefix) {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) {
    const std::string name = files::fromPath(entry.path().filename());
    if (name.compare(0, tempPrefix.size(), tempPrefix) != 0) continue;
    const std::string rest = name.substr(tempPrefix.size());
    const size_t dash = rest.find('-');
    if (dash == std::string::npos) continue;
    pid_t pid = 0;
    std::string start;
    if (!parseTag(rest.substr(0, dash), pid, start) || startTimeOf(pid) == start) continue;
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    files::removeAll(files::fromPath(entry.path()));
  }
  return 0;
}

Result run(const Options& options) {
  return runImpl(options, nullptr, nullptr);
}

Result runStreaming(const Options& options, const LineHandler& onStdout, const LineHandler& onStderr) {
  return runImpl(options, &onStdout, &onStderr);
}

// PATH search as Windows does it for a program: a name with a folder is checked as it is (and with
// each PATHEXT extension when it has none); a bare name is looked up in the PATH folders only (the
// current folder is never searched), with the PATHEXT extensions when it has none.
std::optional<std::string> which(const std::string& program, const std::string& pathEnv) {
  if (program.empty()) return std::nullopt;
  std::vector<std::string> extensions;
  if (!hasExtension(program)) {
    const char* pathext = std::getenv("PATHEXT");
    for (const auto& e : text::split(pathext && *pathext ? pathext : ".COM;.EXE;.BAT;.CMD", ';'))
      if (!e.empty()) extensions.push_back(lowerAscii(e));
  } else {
    extensions.push_back("");
  }
  auto find = [&](const std::string& base) -> std::optional<std::string> {
    for (const auto& ext : extensions)
      if (regularFile(base + ext)) return base + ext;
    return std::nullopt;
  };
  if (program.find_first_of("/\\") != std::string::npos || (program.size() > 1 && program[1] == ':')) {
    auto found = find(program);
    if (!found) return std::nullopt;
    return files::absolutePath(*found);
  }
  std::string path = pathEnv;
  if (path.empty()) {
    const char* env = std::getenv("PATH");
    path = env ? env : "";
  }
  for (auto dir : text::split(path, ';')) {
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty() || std::filesystem::path(files::toPath(dir)).is_relative()) continue;
    if (auto found = find(dir + "\\" + program)) return found;
  }
  return std::nullopt;
}

pid_t startDetached(const Options& options, const std::string& logPath) {
  win32::Handle in(nullDevice(false));
  win32::Handle out;
  if (logPath.empty()) {
    out.reset(nullDevice(true));
  } else {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    out.reset(::CreateFileW(win32::widen(logPath).c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
  }
  if (!out)
    throw Error("Cannot open the output of " + (options.argv.empty() ? std::string() : options.argv[0]));
  return spawn(options, in.get(), out.get(), out.get(), true);
}

PipedChild startPiped(const Options& options) {
  win32::Handle in;
  if (options.stdinData) {
    // A pipe holds the data: a helper thread writes it, so a child that reads slowly never blocks us.
    Pipe p;
    p.open(true);
    in.reset(p.r);
    std::thread([w = p.w, data = *options.stdinData] {
      writeAll(w, data);
      ::CloseHandle(w);
    }).detach();
  } else {
    in.reset(nullDevice(false));
  }
  Pipe out, err;
  out.open();
  err.open();
  PipedChild child;
  try {
    child.pid = spawn(options, in.get(), out.w, err.w);
  } catch (...) {
    for (HANDLE* h : {&out.r, &out.w, &err.r, &err.w}) Pipe::close(*h);
    throw;
  }
  Pipe::close(out.w);
  Pipe::close(err.w);
  child.out = crtFd(out.r);
  child.err = crtFd(err.r);
  return child;
}

void askToStop(pid_t pid) {
  win32::Handle event(
      ::OpenEventW(EVENT_MODIFY_STATE, FALSE, stopEventName(static_cast<DWORD>(pid)).c_str()));
  if (event)
    ::SetEvent(event.get());
  else
    stopTree(pid);  // a child that takes no request (it has no stop handlers)
}

void killChild(pid_t pid) {
  stopTree(pid);
}

int waitChild(pid_t pid) {
  return waitExit(pid);
}

Child::Child(const Options& options) {
  Pipe in, out, err;
  in.open(true);
  out.open();
  err.open();
  try {
    pid_ = spawn(options, in.r, out.w, err.w);
  } catch (...) {
    for (HANDLE* h : {&in.r, &in.w, &out.r, &out.w, &err.r, &err.w}) Pipe::close(*h);
    throw;
  }
  Pipe::close(in.r);
  Pipe::close(out.w);
  Pipe::close(err.w);
  in_ = _open_osfhandle(reinterpret_cast<intptr_t>(in.w), _O_WRONLY | _O_BINARY);
  out_ = crtFd(out.r);
  err_ = crtFd(err.r);
}

Child::~Child() {
  if (!reaped_) {
    kill();
    wait();
  }
  for (int* fd : {&in_, &out_, &err_})
    if (*fd >= 0) {
      _close(*fd);
      *fd = -1;
    }
}

bool Child::write(std::string_view data) {
  return in_ >= 0 && writeAll(osHandle(in_), data);
}

void Child::closeStdin() {
  if (in_ >= 0) _close(in_);
  in_ = -1;
}

bool Child::fill(int64_t deadlineMs) {
  std::vector<HANDLE> pipes;
  std::vector<int*> fds;
  std::vector<std::string*> bufs;
  std::vector<bool*> eofs;
  if (out_ >= 0) {
    pipes.push_back(osHandle(out_));
    fds.push_back(&out_);
    bufs.push_back(&outBuf_);
    eofs.push_back(&outEof_);
  }
  if (err_ >= 0) {
    pipes.push_back(osHandle(err_));
    fds.push_back(&err_);
    bufs.push_back(&errBuf_);
    eofs.push_back(&errEof_);
  }
  if (pipes.empty()) return false;
  const int ready = waitAny(pipes, deadlineMs);
  if (ready < 0) return false;
  const size_t i = static_cast<size_t>(ready);
  char buf[65536];
  const size_t n = available(pipes[i]) < 0 ? 0 : readSome(pipes[i], buf, sizeof buf);
  if (n == 0) {
    _close(*fds[i]);
    *fds[i] = -1;
    *eofs[i] = true;
    return true;
  }
  bufs[i]->append(buf, n);
  return true;
}

void Child::kill(int) {
  if (pid_ > 0 && !reaped_) stopTree(pid_);
}

std::optional<int> Child::waitUntil(int64_t deadlineMs) {
  if (reaped_) return exitCode_;
  closeStdin();
  auto code = waitFor(pid_, std::max<int64_t>(deadlineMs, 1));
  if (!code) return std::nullopt;
  untrack(pid_);
  exitCode_ = *code;
  reaped_ = true;
  return exitCode_;
}

int Child::wait() {
  if (reaped_) return exitCode_;
  closeStdin();
  exitCode_ = waitExit(pid_);
  reaped_ = true;
  return exitCode_;
}

}  // namespace vantle::process
