// The one place that starts child processes: an argument list (never a shell), a working folder,
// an environment, stdin closed unless data or a live pipe is asked for, stdout and stderr read
// concurrently (no pipe deadlock), per-stream output caps, an optional time-out that kills the
// child's process group, an optional idle limit that stops a child silent for too long (with its
// children), and exit code 1 for a child ended by a signal.
// A child that cannot be started throws vantle::Error with the platform's reason.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::process {

struct Options {
  std::vector<std::string> argv;
  std::string cwd;  // empty: the current folder
  // Variables set (or replaced) on top of the inherited environment; `clearEnv` starts from nothing.
  std::map<std::string, std::string> env;
  std::vector<std::string> unsetEnv;
  bool clearEnv = false;
  std::optional<std::string> stdinData;  // nullopt: stdin is closed at once
  size_t outputCap = 0;                  // per stream; 0: unlimited. Output past the cap is read and dropped.
  size_t maxLineBytes = 0;  // runStreaming: a longer line is dropped whole, never buffered; 0: no limit
  int64_t timeoutMs = 0;    // 0: none
  // run/runStreaming: a child that prints nothing on either stream for this long is stopped with
  // every process it started (SIGTERM, then SIGKILL after STOP_GRACE_MS); 0: none.
  int64_t idleTimeoutMs = 0;
  // The signal the child gets when the thread that started it ends (this process dying included,
  // kill -9 too); 0: none. Detached starts never get one. A child whose parent is already gone when
  // it starts ends at once.
  int deathSignal = 15;  // SIGTERM
  // A child that a stop request must end even when it starts after the request (an agent turn):
  // started while a stop is under way, it is stopped at once.
  bool endsOnStop = false;
};

struct Result {
  int exitCode = 0;  // the child's exit code; 1 when a signal ended it
  int signal = 0;    // the signal that ended it, else 0
  bool timedOut = false;
  bool idledOut = false;  // stopped by the idle limit; exitCode is then 1
  bool stopped = false;   // ended by a stop request (see StopCatcher)
  int64_t silentMs = 0;   // idledOut: how long the child had printed nothing when it was stopped
  std::string out;
  std::string err;
  bool outTruncated = false;
  bool errTruncated = false;
};

// Runs the child to its end and returns everything it printed.
Result run(const Options& options);

// Runs the child to its end, handing each complete line (without its newline) to the callbacks as
// it arrives; the result still holds the captured output (within the caps).
using LineHandler = std::function<void(std::string_view line)>;
Result runStreaming(const Options& options, const LineHandler& onStdout, const LineHandler& onStderr);

// Stop signals. Once installed, SIGINT, SIGTERM and SIGHUP are taken by a watcher thread, never by
// whatever code is running: it ends every running child's process group (SIGTERM, then SIGKILL
// after STOP_GRACE_MS), removes the live temporary folders and ends this process with 128 + the
// signal (130, 143, 129). Nothing is saved on the way out. A waiting call that sees its child end
// during such a stop never returns, so no result of a killed turn is recorded.
//
// While a StopCatcher lives, the first stop signal is a stop request instead: the running children
// are ended the same way, but this process goes on. Waiting calls return (Result::stopped), children
// started with `endsOnStop` are ended as they start, stopRequested() names the signal and the
// catcher's callback runs (on the watcher thread), so the work in hand can end cleanly. A second
// stop signal, or a clean end that takes longer than STOP_FORCE_MS, ends the process as above.
constexpr int64_t STOP_GRACE_MS = 3000;
constexpr int64_t STOP_FORCE_MS = 30000;
void installStopHandlers();

class StopCatcher {
 public:
  explicit StopCatcher(std::function<void(int signal)> onStop = {});
  ~StopCatcher();
  StopCatcher(const StopCatcher&) = delete;
  StopCatcher& operator=(const StopCatcher&) = delete;
};
// The signal of the stop request under way, else 0.
int stopRequested();
// Handles a stop signal as the watcher does (tests and the dashboard's own stop use it).
void requestStop(int signal);

// The longest single argument a child may be given: Linux takes at most 32 pages (128 KiB) in one
// (MAX_ARG_STRLEN; a longer one fails the start as "Argument list too long"). 0 on Windows, whose
// whole command line is capped at 32,767 characters: long texts always go through standard input.
size_t argumentLimit();

// Raises this process's limit of open descriptors towards `wanted` (within the hard limit) and gives
// the limit in force; nullopt when there is none (or it cannot be read).
std::optional<size_t> raiseOpenFileLimit(size_t wanted);

// This process's id, and whether a process of that id lives (one of another user counts as alive).
int currentPid();
bool pidAlive(long pid);
// True while a process of this user with that id runs (a zombie counts as gone).
bool ownProcessRuns(int pid);

// Identifies this process across pid reuse: "<pid>.<start time in clock ticks>".
std::string processTag();
// True while the process named by a tag lives (a zombie counts as gone).
bool tagAlive(const std::string& tag);
// Ends what processes that died without cleaning up left behind: agent CLIs (and what they
// started) carrying the tag of a dead owner in OWNER_ENV, and temporary folders "<prefix><tag>-*"
// of a dead owner under the system's temporary folder. Processes and folders of live owners, of
// other users, and everything else stay. Returns how many processes were stopped.
inline constexpr const char* OWNER_ENV = "TRELVO_AGENT_OWNER";
size_t sweepLeftovers(const std::string& tempPrefix = "trelvo-");

// Looks a program up on PATH (or checks a path with a slash); nullopt when not executable. The
// answer is an absolute path: a relative one is resolved against the current folder, and empty or
// relative PATH entries are skipped.
std::optional<std::string> which(const std::string& program, const std::string& pathEnv = "");

// Starts a child that outlives this call (browser opener, launcher's dashboard); its streams go to
// /dev/null or to `logPath` when given. Returns its pid.
pid_t startDetached(const Options& options, const std::string& logPath = "");

// A child started with stdin from /dev/null (or, with `stdinData`, from an unnamed file holding it)
// and its stdout and stderr as pipes that the caller reads
// (non-blocking, close-on-exec) and closes; the caller also reaps `pid`. For event loops that watch
// many children at once (the dashboard's jobs).
struct PipedChild {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};
PipedChild startPiped(const Options& options);
// For children of startPiped: asks one to stop as a stop signal does (SIGTERM; on Windows the stop
// event its stop handlers watch), ends one with everything it started (SIGKILL; on Windows its job),
// and waits for one to end (blocking), giving its exit code (1 when it was killed).
void askToStop(pid_t pid);
void killChild(pid_t pid);
int waitChild(pid_t pid);

// A running child spoken to line by line (JSON-RPC over stdio). The destructor kills and reaps it.
class Child {
 public:
  enum class Stream { Out, Err };
  enum class Status { Line, Eof, Timeout };

  explicit Child(const Options& options);  // stdin stays open as a pipe
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Writes to the child's stdin; false when the pipe is closed.
  bool write(std::string_view data);
  void closeStdin();
  // Waits until a complete line is available on either stream, both streams end, or the absolute
  // deadline (timeutil::nowMillis() clock) passes. A final unterminated line is returned at EOF.
  Status nextLine(int64_t deadlineMs, std::string& line, Stream& stream);
  // Ends the child's process group.
  void kill(int sig = 9);
  // Waits for the child to end; returns its exit code (1 for a signal). Idempotent.
  int wait();
  // Waits for the child to end until the absolute deadline; nullopt when it still runs then (a child
  // may close its streams and live on).
  std::optional<int> waitUntil(int64_t deadlineMs);

 private:
  bool fill(int64_t deadlineMs);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  bool outEof_ = false, errEof_ = false;
  bool reaped_ = false;
  int exitCode_ = 0;
};

}  // namespace vantle::process
