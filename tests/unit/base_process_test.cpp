// The process runner: real children, concurrent streams, caps, time-outs, signals, spawn errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "../support/support.h"
#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/time.h"

namespace vantle::process {
namespace {

// argv is always replaced by the shell call; all other options pass through.
Result sh(const std::string& script, Options o = {}) {
  o.argv = {"/bin/sh", "-c", script};
  return run(o);
}

TEST(BaseProcess, ReadsLargeStdoutAndStderrConcurrently) {
  // Both streams far beyond a pipe buffer: a runner that drains one at a time deadlocks here.
  Options o;
  o.timeoutMs = 60000;
  // 3 MB to stdout, 3 MB to stderr, then 1 MB to stdout: each exceeds a pipe buffer, giving 4 MB
  // out and 3 MB err.
  auto r =
      sh("head -c 3000000 /dev/zero | tr '\\0' o; head -c 3000000 /dev/zero | tr '\\0' e >&2; "
         "head -c 1000000 /dev/zero | tr '\\0' o",
         o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out.size(), 4000000u);
  EXPECT_EQ(r.err.size(), 3000000u);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
}

TEST(BaseProcess, OutputCapKeepsTheHeadAndDrainsTheRest) {
  Options o;
  o.outputCap = 1000;
  // The first 1000 bytes are kept and the rest read and discarded, so the child exits 0 and stderr
  // is unaffected.
  auto r = sh("head -c 500000 /dev/zero | tr '\\0' x; echo done >&2", o);
  EXPECT_EQ(r.exitCode, 0) << "the child is not blocked by a full pipe";
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.outTruncated);
  EXPECT_EQ(r.err, "done\n");
  EXPECT_FALSE(r.errTruncated);
}

TEST(BaseProcess, TimeoutKillsTheChildAndItsGroup) {
  Options o;
  o.timeoutMs = 300;
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the pipe open; the group kill must end it too.
  auto r = sh("sleep 30 & sleep 30; echo never", o);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(BaseProcess, TimeoutHoldsForAChildThatClosesItsStreamsAndLivesOn) {
  Options o;
  o.timeoutMs = 500;
  auto start = std::chrono::steady_clock::now();
  // The child closes both streams and lives on, yet the run still ends at the time-out with the
  // output it gave before.
  auto r = sh("echo early; exec >&- 2>&-; sleep 30", o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "early\n");

  Options spoken;
  spoken.argv = {"/bin/sh", "-c", "exec >&- 2>&-; sleep 30"};
  Child child(spoken);
  std::string line;
  Child::Stream stream;
  const int64_t deadline = timeutil::nowMillis() + 500;
  // nextLine reports Eof once both streams close, while waitUntil gives nullopt because the
  // process is still alive at the deadline. After kill, it exits with 1.
  EXPECT_EQ(child.nextLine(deadline, line, stream), Child::Status::Eof);
  EXPECT_EQ(child.waitUntil(deadline), std::nullopt);
  child.kill();
  EXPECT_EQ(child.waitUntil(timeutil::nowMillis() + 10000), 1);
}

// A child silent for the idle limit is stopped with what it started, also a grandchild in a session
// of its own and also when it closed its streams; every output resets the limit.
TEST(BaseProcess, IdleLimitStopsASilentChildAndEverythingItStarted) {
  files::TempDir tmp("vantle-idle-");
  const std::string pidFile = tmp.path() + "/pid";
  // The child either stays silent with its streams open or closes them. setsid puts the grandchild
  // in a session of its own, and its pid is written to a file.
  for (const std::string& rest : {std::string("sleep 300"), std::string("exec >&- 2>&-; sleep 300")}) {
    SCOPED_TRACE(rest);
    Options o;
    o.idleTimeoutMs = 500;
    o.timeoutMs = 120000;
    auto r = sh("echo started; setsid sleep 300 & echo $! > " + pidFile + "; " + rest, o);
    EXPECT_TRUE(r.idledOut);
    EXPECT_FALSE(r.timedOut);
    // silentMs is how long the child was silent, at least the 500 ms limit.
    EXPECT_GE(r.silentMs, 500);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "started\n");
    const pid_t grandchild = std::stoi(files::readFile(pidFile).value_or("0"));
    ASSERT_GT(grandchild, 0);
    const int64_t deadline = timeutil::nowMillis() + 30000;
    while (vantle::testing::processAlive(grandchild) && timeutil::nowMillis() < deadline) ::usleep(20000);
    EXPECT_FALSE(vantle::testing::processAlive(grandchild));
  }

  // The child itself ended: its exit code stands, and the silent process it left holding its streams
  // is ended.
  Options left;
  left.idleTimeoutMs = 500;
  // The child exits 7 while a background sleep holds its streams: the code stands and the run is
  // not marked idle.
  auto ended = sh("sleep 300 & exit 7", left);
  EXPECT_FALSE(ended.idledOut);
  EXPECT_EQ(ended.exitCode, 7);

  Options o;
  o.idleTimeoutMs = 2000;
  // A stderr line every 200 ms for about 3 s is more than the 2000 ms limit in all, but each gap
  // is far shorter. Output on either stream resets the clock.
  auto r = sh("for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do echo $i >&2; sleep 0.2; done; echo done", o);
  EXPECT_FALSE(r.idledOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "done\n");
}

TEST(BaseProcess, ExitCodesAndSignals) {
  EXPECT_EQ(sh("exit 7").exitCode, 7);
  // Death by SIGTERM gives exitCode 1 with signal 15, and is not a time-out.
  auto r = sh("kill -TERM $$");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.signal, 15);
  EXPECT_FALSE(r.timedOut);
}

TEST(BaseProcess, SpawnFailureThrows) {
  Options o;
  // A missing program, a missing working folder and an empty argv all throw.
  o.argv = {"/nonexistent/vantle-no-such-program"};
  EXPECT_THROW(run(o), Error);
  o.argv = {"/bin/true"};
  o.cwd = "/nonexistent/vantle-no-such-folder";
  EXPECT_THROW(run(o), Error);
  o.argv = {};
  o.cwd.clear();
  EXPECT_THROW(run(o), Error);
}

// A program without its run bit is there but cannot be run: EACCES, not "missing".
TEST(BaseProcess, SpawnFailuresNameTheirCause) {
  files::TempDir dir;
  files::writeFileAtomic(dir.path() + "/tool", "#!/bin/sh\n");
  struct Case {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{dir.path() + "/tool"}, {}, "spawn " + dir.path() + "/tool EACCES"},
      {{"tool"}, {{"PATH", dir.path()}}, "spawn tool EACCES"},
      {{dir.path() + "/missing"}, {}, "spawn " + dir.path() + "/missing ENOENT"},
      {{"vantle-no-such-tool"}, {{"PATH", dir.path()}}, "spawn vantle-no-such-tool ENOENT"},
  };
  for (const auto& c : cases) {
    Options o;
    o.argv = c.argv;
    o.env = c.env;
    try {
      run(o);
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(BaseProcess, WorkingFolderEnvironmentAndStdin) {
  files::TempDir dir;
  Options o;
  o.cwd = dir.path();
  // The value with spaces, ';' and $( ) reaches the child literally, unsetEnv removes HOME, and
  // stdinData is fed to stdin.
  o.env = {{"VANTLE_TEST_VALUE", "a b;$(c)"}};
  o.unsetEnv = {"HOME"};
  o.stdinData = "from stdin\n";
  auto r = sh("pwd -P; printf '%s\\n' \"$VANTLE_TEST_VALUE\"; echo \"home=${HOME-unset}\"; cat", o);
  EXPECT_EQ(r.exitCode, 0);
  // pwd -P prints the resolved path, so the expectation uses the canonical form of the folder.
  std::string realDir = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(r.out, realDir + "\na b;$(c)\nhome=unset\nfrom stdin\n");

  // Without stdin data the child's stdin is closed, so a reader ends at once.
  Options closed;
  closed.timeoutMs = 5000;
  auto c = sh("cat; echo end", closed);
  EXPECT_FALSE(c.timedOut);
  EXPECT_EQ(c.out, "end\n");

  Options clean;
  // clearEnv starts from an empty environment plus env. The check only finds ONLY's value after
  // the count line.
  clean.clearEnv = true;
  clean.env = {{"ONLY", "1"}};
  auto e = sh("env | grep -c . ; echo $ONLY", clean);
  EXPECT_NE(e.out.find("\n1\n"), std::string::npos) << e.out;
}

TEST(BaseProcess, StreamingDeliversLinesAsTheyArrive) {
  Options o;
  // The last line has no newline and is still delivered when the stream ends; stderr lines go to
  // their own callback.
  o.argv = {"/bin/sh", "-c", "echo one; echo err >&2; printf 'two\\nthree'"};
  std::vector<std::string> out, err;
  auto r = runStreaming(
      o, [&](std::string_view l) { out.emplace_back(l); }, [&](std::string_view l) { err.emplace_back(l); });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(out, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(err, std::vector<std::string>{"err"});
}

TEST(BaseProcess, StreamingDropsALineLongerThanTheLimitWhole) {
  Options o;
  o.argv = {"/bin/sh", "-c", "echo first; head -c 3000000 /dev/zero | tr '\\0' x; echo; echo last"};
  // The 3 MB line exceeds maxLineBytes and is dropped whole, not cut or split. The 10-byte
  // outputCap does not stop the other lines.
  o.maxLineBytes = 100000;
  o.outputCap = 10;
  std::vector<std::string> lines;
  auto r = runStreaming(
      o, [&](std::string_view line) { lines.emplace_back(line); }, [](std::string_view) {});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "last"}));
}

TEST(BaseProcess, ChildSpeaksLineByLine) {
  Options o;
  // The child answers each line written to its stdin, so the test drives it one exchange at a
  // time.
  o.argv = {"/bin/sh", "-c", "while read -r line; do echo \"got $line\"; done"};
  Child child(o);
  ASSERT_TRUE(child.write("ping\n"));
  std::string line;
  Child::Stream stream;
  ASSERT_EQ(child.nextLine(timeutil::nowMillis() + 5000, line, stream), Child::Status::Line);
  EXPECT_EQ(line, "got ping");
  EXPECT_EQ(stream, Child::Stream::Out);
  // No output before the 100 ms deadline gives Timeout, not Eof.
  EXPECT_EQ(child.nextLine(timeutil::nowMillis() + 100, line, stream), Child::Status::Timeout);
  // Closing stdin ends the read loop, so the streams reach Eof and the child exits 0.
  child.closeStdin();
  EXPECT_EQ(child.nextLine(timeutil::nowMillis() + 5000, line, stream), Child::Status::Eof);
  EXPECT_EQ(child.wait(), 0);
}

TEST(BaseProcess, Which) {
  EXPECT_TRUE(which("sh").has_value());
  EXPECT_FALSE(which("vantle-no-such-program-xyz").has_value());
  // A path with a slash is returned as given instead of being searched in PATH.
  EXPECT_EQ(which("/bin/sh").value_or(""), "/bin/sh");
}

// A child starts in its own working folder: a program named relative to this process's folder must
// run from there, and an empty or relative PATH entry must never find a program of the child's folder.
TEST(BaseProcess, RelativeProgramsResolveHereAndRelativePathEntriesAreSkipped) {
  files::TempDir here("vantle-which-here-");
  files::TempDir there("vantle-which-there-");
  for (const auto& dir : {here.path(), there.path()}) {
    // Each folder gets a runnable tool that prints its own folder.
    files::writeFileAtomic(dir + "/tool", "#!/bin/sh\necho " + dir + "\n");
    std::filesystem::permissions(dir + "/tool", std::filesystem::perms::owner_all);
  }
  // The process's working folder is changed and restored before the final check, so later tests
  // see the old one.
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(here.path());
  Options o;
  o.argv = {"./tool"};
  o.cwd = there.path();
  auto r = run(o);
  // "./tool" is resolved against this process's folder, and the output below shows the child ran
  // that copy despite its cwd.
  EXPECT_EQ(which("./tool").value_or(""), here.path() + "/tool");
  // The second argument is a PATH list whose empty, "." and relative entries are all skipped, so
  // nothing is found.
  EXPECT_FALSE(which("tool", ":.:relative").has_value());
  std::filesystem::current_path(saved);
  EXPECT_EQ(r.out, here.path() + "\n");
}

}  // namespace
}  // namespace vantle::process
