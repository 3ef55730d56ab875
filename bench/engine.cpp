// Engine overhead: `vantle-ai run` on a 12-step plan in a real Git repository against an instant fake
// Codex CLI, with every child process that the run starts (the Git commands, the provider turns and
// the usage reading) timed on its own in the same run.
//
// Target: the whole run takes at most 1.3x the summed wall time of its child processes. The report
// gives the engine's own time per turn, the child processes by kind and how often Git was asked for
// what (each repository inspection is a fixed set of Git commands; a run inspects once at start-up
// and once before and once after every verify turn). The same run is then timed, in interleaved
// rounds, in a project whose ledger already holds 100,000 entries of earlier runs: the engine's own
// time per turn must not grow with the ledger (a credit budget is set, so the budget check reads the
// run's entries after every turn).
//
// Parts:
//   bench_engine [runs] [vantle-ai]   the benchmark
//   bench_engine __fake-codex ...     the instant fake Codex CLI (turn counter in $BENCH_STATE_DIR)
//   git / codex                       symbolic links in a private bin folder to a tiny timer program
//                                     (below) that runs real Git or the fake and logs its wall time
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "bench_support.h"
#include "ledger_support.h"

using namespace vantle;
namespace fs = std::filesystem;

namespace {

constexpr int STEPS = 12;
constexpr size_t LONG_LEDGER_ENTRIES = 100000;

double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---- timing wrapper ---------------------------------------------------------------------------------
// A tiny C program, compiled when the benchmark starts, so that its own start-up (a fraction of a
// millisecond) hardly counts against the engine: it starts the real program, waits for it and logs
// {"name", "arg" (the first argument), "start", "ms"} with the same monotonic clock as the benchmark.

const char* const TIMER_SOURCE = R"C(
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}
int main(int argc, char** argv) {
  const char* name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
  int git = strcmp(name, "git") == 0;
  const char* target = getenv(git ? "BENCH_REAL_GIT" : "BENCH_FAKE_BIN");
  char** args = calloc(argc + 2, sizeof(char*));
  int n = 0;
  args[n++] = (char*)target;
  if (!git) args[n++] = "__fake-codex";
  for (int i = 1; i < argc; ++i) args[n++] = argv[i];
  /* The parent's (vantle-ai's) own CPU time so far, from /proc (clock ticks). */
  double parentCpu = -1;
  char path[64], stat[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)getppid());
  int sfd = open(path, O_RDONLY);
  if (sfd >= 0) {
    ssize_t got = read(sfd, stat, sizeof stat - 1);
    close(sfd);
    if (got > 0) {
      stat[got] = 0;
      char* p = strrchr(stat, ')');
      unsigned long utime = 0, stime = 0;
      if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
        parentCpu = (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
    }
  }
  double start = now();
  pid_t pid = fork();
  if (pid == 0) {
    execv(target, args);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  wait4(pid, &status, 0, &ru);
  double ms = now() - start;
  double cpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
               (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
  char line[512];
  int len = snprintf(line, sizeof line,
                     "{\"name\":\"%s\",\"arg\":\"%s\",\"start\":%.3f,\"ms\":%.3f,\"cpu\":%.3f,"
                     "\"parentCpu\":%.1f}\n",
                     name,
                     argc > 1 && !strpbrk(argv[1], "\"\\") ? argv[1] : "", start, ms, cpu, parentCpu);
  int fd = open(getenv("BENCH_CHILD_LOG"), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    if (write(fd, line, len) < 0) {}
    close(fd);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
)C";

// Compiles the timer into dir; returns its path.
std::string buildTimer(const std::string& dir) {
  auto cc = process::which("cc");
  if (!cc) cc = process::which("gcc");
  if (!cc) {
    std::fprintf(stderr, "a C compiler (cc) is needed for the child-process timer\n");
    std::exit(2);
  }
  files::writeFileAtomic(dir + "/timer.c", TIMER_SOURCE);
  for (const char* flags : {"-static", ""}) {
    process::Options o;
    o.argv = {*cc, "-O2", "-o", dir + "/timer", dir + "/timer.c"};
    if (*flags) o.argv.push_back(flags);
    if (process::run(o).exitCode == 0) return dir + "/timer";
  }
  std::fprintf(stderr, "could not compile the child-process timer\n");
  std::exit(2);
}

// ---- instant fake Codex CLI -------------------------------------------------------------------------

Json usageTotal(int turn) {
  return {{"input_tokens", 4000 * (turn + 1)},
          {"cached_input_tokens", 1000 * turn},
          {"output_tokens", 300 * (turn + 1)}};
}

Json scoutReply() {
  Json stages = Json::array();
  for (int i = 1; i <= STEPS; ++i) {
    bool verify = i % 3 == 0;
    stages.push_back({{"name", "Step " + std::to_string(i)},
                      {"goal", "Do part " + std::to_string(i)},
                      {"action", verify ? "verify" : "edit"},
                      {"complexity", 20},
                      {"reasoning", 10},
                      {"risk", 5},
                      {"ambiguity", 5},
                      {"scope", 5},
                      {"mechanical", 80},
                      {"verificationDifficulty", 5}});
  }
  return {{"summary", "Twelve steps"},
          {"complexity", 20},
          {"risk", 5},
          {"ambiguity", 5},
          {"scope", 5},
          {"requiresDeepReasoning", false},
          {"stages", stages},
          {"successCriteria", Json::array()}};
}

Json stageReply(int step, bool verify) {
  Json checks = Json::array();
  Json tests = Json::array();
  if (verify) {
    tests.push_back("make test");
    checks.push_back({{"id", "c" + std::to_string(step)},
                      {"description", "boundary"},
                      {"command", "./check.sh"},
                      {"outcome", "passed"},
                      {"observation", "ok"},
                      {"coverage", "edge"},
                      {"evidenceMarker", "TRELVO_CHECK:c" + std::to_string(step) + ":PASS"}});
  }
  return {{"status", "completed"},
          {"summary", "Finished step " + std::to_string(step)},
          {"changedFiles", Json::array()},
          {"tests", tests},
          {"failureKind", "none"},
          {"failureReason", ""},
          {"nextComplexity", 30},
          {"adversarialChecks", checks},
          {"counterexamplesFound", Json::array()},
          {"repairsApplied", Json::array()},
          {"regressionTestsAdded", Json::array()},
          {"residualRisks", Json::array()},
          {"deliverable", step == STEPS ? "All done." : ""},
          {"artifacts", Json::array()}};
}

int fakeCodex(int argc, char** argv) {
  std::vector<std::string> args(argv + 2, argv + argc);
  if (args.empty() || args[0] != "exec") return 1;  // app-server and the rest: not signed in
  std::string lastMessage, resume;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--output-last-message") lastMessage = args[i + 1];
    if (args[i] == "resume") resume = args[i + 1];
  }
  std::string counter = env("BENCH_STATE_DIR") + "/turns";
  int turn = 0;
  if (auto text = files::readFile(counter)) turn = std::atoi(text->c_str());
  files::writeFileAtomic(counter, std::to_string(turn + 1));

  std::string out;
  Json message;
  if (resume.empty()) {
    out += json::dumpCompact({{"type", "thread.started"}, {"thread_id", "bench-thread"}}) + "\n";
    message = scoutReply();
  } else {
    bool verify = turn % 3 == 0;
    if (verify) {
      for (const auto& [command, output] : std::vector<std::pair<std::string, std::string>>{
               {"bash -lc 'make test'", "ok"},
               {"bash -lc './check.sh'", "TRELVO_CHECK:c" + std::to_string(turn) + ":PASS"}})
        out += json::dumpCompact({{"type", "item.completed"},
                                  {"item",
                                   {{"type", "command_execution"},
                                    {"command", command},
                                    {"aggregated_output", output},
                                    {"exit_code", 0},
                                    {"status", "completed"}}}}) +
               "\n";
    }
    message = stageReply(turn, verify);
  }
  out += json::dumpCompact({{"type", "turn.completed"}, {"usage", usageTotal(turn)}}) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::string body = json::dumpCompact(message);
  int fd = ::open(lastMessage.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, body.data(), body.size());
    ::close(fd);
  }
  return 0;
}

// ---- the benchmark ----------------------------------------------------------------------------------

void mustRun(const std::vector<std::string>& argv, const std::string& cwd) {
  process::Options o;
  o.argv = argv;
  o.cwd = cwd;
  auto r = process::run(o);
  if (r.exitCode != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
    std::exit(2);
  }
}

// The timer's log: one JSON object per child process it timed.
std::vector<Json> childLog(const std::string& path) {
  std::vector<Json> out;
  for (const auto& line : text::splitLines(files::readFile(path).value_or("")))
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

struct Sample {
  double totalMs = 0;
  double childMs = 0;      // summed wall time of the children
  double coveredMs = 0;    // wall time during which at least one child ran (repository inspection
                           // runs some Git commands side by side)
  double totalCpuMs = 0;   // CPU time of the run and every process below it
  double childCpuMs = 0;   // CPU time of the timed children (and anything they started)
  double engineCpuMs = 0;  // vantle-ai's own CPU time when it started its last child
  std::map<std::string, std::pair<int, double>> byKind;  // kind -> count, ms
  int turns = 0;
};

using bench::Timed;
using bench::timedRun;

// One run; `seedLedger`, when given, is copied into the project's ledger first (a project with a long
// history).
Sample runOnce(const std::string& binary, const std::string& realGit, const std::string& self,
               const std::string& timer, const std::string& seedLedger = "") {
  files::TempDir root("vantle-bench-engine-");
  std::string bin = root.path() + "/bin", repo = root.path() + "/repo", home = root.path() + "/home",
              state = root.path() + "/state", log = root.path() + "/children.jsonl";
  for (const auto& d : {bin, repo, home, state}) files::ensureDir(d);
  fs::create_symlink(timer, bin + "/git");
  fs::create_symlink(timer, bin + "/codex");
  mustRun({realGit, "init", "-q", "-b", "main"}, repo);
  files::writeFileAtomic(repo + "/app.py", "def greet(name):\n    return 'hi ' + name\n");
  files::writeFileAtomic(repo + "/tests/test_app.py", "from app import greet\n");
  files::writeFileAtomic(repo + "/check.sh", "#!/bin/sh\necho ok\n");
  mustRun({realGit, "add", "-A"}, repo);
  mustRun({realGit, "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit", "-q", "-m",
           "init"},
          repo);

  if (!seedLedger.empty()) {
    files::ensureDir(repo + "/.trelvo");
    fs::copy_file(seedLedger, repo + "/.trelvo/ledger.jsonl");
  }
  std::map<std::string, std::string> runEnv = {{"PATH", bin + ":" + env("PATH")},
                                               {"HOME", home},
                                               {"TRELVO_HOME", home + "/.trelvo"},
                                               {"CODEX_HOME", home + "/.codex"},
                                               {"TRELVO_CODEX_BIN", bin + "/codex"},
                                               {"TRELVO_DISABLE_CATALOG_NETWORK", "1"},
                                               {"VANTLE_HANDOFF_RESERVE", "0"},
                                               // far above the run's spend: the budget check after
                                               // every turn reads the run's ledger entries
                                               {"VANTLE_BUDGET_CREDITS", "1000000"},
                                               {"VANTLE_CODEX_USAGE_URL", "http://127.0.0.1:9/"},
                                               {"BENCH_REAL_GIT", realGit},
                                               {"BENCH_FAKE_BIN", self},
                                               {"BENCH_CHILD_LOG", log},
                                               {"BENCH_STATE_DIR", state}};
  std::string outPath = root.path() + "/out.txt";
  Timed run = timedRun({binary, "run", "--cwd", repo, "Refine the greeting in twelve small steps"}, runEnv,
                       repo, outPath);
  Sample s;
  s.totalMs = run.ms;
  s.totalCpuMs = run.cpuMs;
  std::string out = files::readFile(outPath).value_or("");
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0 ||
      out.find("Complete · ") == std::string::npos) {
    std::fprintf(stderr, "vantle-ai run failed (%d):\n%s\n", run.status, out.c_str());
    std::exit(2);
  }
  std::vector<std::pair<double, double>> intervals;
  for (const Json& child : childLog(log)) {
    std::string kind = child["name"].get<std::string>() + " " + child["arg"].get<std::string>();
    if (kind == "codex exec") s.turns++;
    double ms = child["ms"].get<double>();
    intervals.emplace_back(child["start"].get<double>(), child["start"].get<double>() + ms);
    s.childMs += ms;
    s.childCpuMs += child["cpu"].get<double>();
    s.engineCpuMs = std::max(s.engineCpuMs, child["parentCpu"].get<double>());
    s.byKind[kind].first++;
    s.byKind[kind].second += ms;
  }
  std::sort(intervals.begin(), intervals.end());
  double coveredEnd = -1e300;
  for (const auto& [from, to] : intervals) {
    if (to <= coveredEnd) continue;
    s.coveredMs += to - std::max(from, coveredEnd);
    coveredEnd = to;
  }
  return s;
}

// The timer's own cost per wrapped child (wall and CPU), measured by wrapping /bin/true.
struct TimerCost {
  double ms = 0;
  double cpuMs = 0;
};
TimerCost timerCost(const std::string& timer) {
  files::TempDir dir("vantle-bench-timercost-");
  fs::create_symlink(timer, dir.path() + "/git");
  std::string log = dir.path() + "/log.jsonl";
  auto truePath = process::which("true").value_or("/bin/true");
  std::map<std::string, std::string> e = {{"BENCH_REAL_GIT", truePath}, {"BENCH_CHILD_LOG", log}};
  const int n = 30;
  TimerCost total;
  for (int i = 0; i < n; ++i) {
    Timed t = timedRun({dir.path() + "/git"}, e, dir.path(), dir.path() + "/out");
    total.ms += t.ms;
    total.cpuMs += t.cpuMs;
  }
  for (const Json& child : childLog(log)) {
    total.ms -= child["ms"].get<double>();
    total.cpuMs -= child["cpu"].get<double>();
  }
  return {std::max(0.0, total.ms / n), std::max(0.0, total.cpuMs / n)};
}

double startupMs(const std::string& binary) {
  std::vector<double> times;
  for (int i = 0; i < 7; ++i) {
    process::Options o;
    o.argv = {binary, "help"};
    double start = nowMs();
    process::run(o);
    times.push_back(nowMs() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = fs::path(argv[0]).filename().string();
  if (argc > 1 && std::strcmp(argv[1], "__fake-codex") == 0) return fakeCodex(argc, argv);

  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string binary = argc > 2 ? argv[2] : VANTLE_BINARY;
  auto realGit = process::which("git");
  if (!realGit) {
    std::fprintf(stderr, "git is not on PATH\n");
    return 2;
  }
  std::string self = fs::read_symlink("/proc/self/exe").string();

  files::TempDir tools("vantle-bench-timer-");
  std::string timer = buildTimer(tools.path());
  const std::string seed = tools.path() + "/ledger.jsonl";
  const bench::LedgerInfo seeded = bench::writeRealisticLedger(seed, LONG_LEDGER_ENTRIES);
  runOnce(binary, *realGit, self, timer);  // warms the page cache
  runOnce(binary, *realGit, self, timer, seed);
  std::vector<Sample> samples, longSamples;
  for (int i = 0; i < runs; ++i) {  // interleaved, so that changing load weighs on both alike
    samples.push_back(runOnce(binary, *realGit, self, timer));
    longSamples.push_back(runOnce(binary, *realGit, self, timer, seed));
  }
  auto byRatio = [](const Sample& a, const Sample& b) {
    return a.totalMs / a.childMs < b.totalMs / b.childMs;
  };
  std::sort(samples.begin(), samples.end(), byRatio);
  std::sort(longSamples.begin(), longSamples.end(), byRatio);
  const Sample& m = samples[samples.size() / 2];
  const Sample& l = longSamples[longSamples.size() / 2];
  const TimerCost cost = timerCost(timer);
  int children = 0;
  for (const auto& [kind, v] : m.byKind) children += v.first;
  const double ratio = m.totalMs / m.childMs;
  const double coveredRatio = m.totalMs / m.coveredMs;
  const double startup = startupMs(binary);
  // What the engine itself spends: wall time with no child running, and the CPU time of its own
  // process. On a busy machine the wall figure mostly measures waiting for a processor; the CPU
  // figure does not.
  const double engineMs = m.totalMs - m.coveredMs;
  const int turns = std::max(1, m.turns);

  std::printf("vantle-ai run, %d-step plan, instant fake Codex CLI (median of %d runs by ratio)\n", STEPS,
              runs);
  std::printf("  whole run                %8.1f ms\n", m.totalMs);
  std::printf("  child processes          %8.1f ms summed, %.1f ms while any ran (%d children)\n", m.childMs,
              m.coveredMs, children);
  for (const auto& [kind, v] : m.byKind)
    std::printf("    %-22s %3d x  %8.1f ms  (%.2f ms each)\n", kind.c_str(), v.first, v.second,
                v.second / v.first);
  std::printf(
      "  engine's own wall time   %8.1f ms  (%.2f ms per provider turn, %d turns: no child running; "
      "includes starting the %d children, through the timer about %.2f ms each here)\n",
      engineMs, engineMs / turns, m.turns, children, cost.ms);
  std::printf("    of it process start-up %8.1f ms  (`vantle-ai help`)\n", startup);
  std::printf(
      "  engine's own CPU         %8.1f ms  (%.2f ms per provider turn: vantle-ai's process alone, up "
      "to its last child; the children used %.1f ms)\n",
      m.engineCpuMs, m.engineCpuMs / turns, m.childCpuMs);
  std::printf("  ratio whole / summed children      %.3f  (target <= 1.30)\n", ratio);
  std::printf("  ratio whole / time any child ran   %.3f\n", coveredRatio);
  // The same run in a project whose ledger already holds a long history: the engine reads the
  // ledger once and then only what was appended, so its own time per turn stays the same.
  const double longEngineMs = l.totalMs - l.coveredMs;
  const int longTurns = std::max(1, l.turns);
  std::printf("\nthe same run in a project with a %zu-entry ledger (%.1f MB), side by side (medians)\n",
              seeded.entries, static_cast<double>(seeded.bytes) / 1e6);
  std::printf("  %-34s %12s %12s\n", "", "new ledger", "long ledger");
  std::printf("  %-34s %9.1f ms %9.1f ms\n", "whole run", m.totalMs, l.totalMs);
  std::printf("  %-34s %9.1f ms %9.1f ms\n", "engine's own wall time", engineMs, longEngineMs);
  std::printf("  %-34s %9.2f ms %9.2f ms\n", "  per provider turn", engineMs / turns,
              longEngineMs / longTurns);
  std::printf("  %-34s %9.1f ms %9.1f ms\n", "engine's own CPU", m.engineCpuMs, l.engineCpuMs);
  std::printf("  %-34s %9.2f ms %9.2f ms\n", "  per provider turn", m.engineCpuMs / turns,
              l.engineCpuMs / longTurns);
  return ratio <= 1.3 ? 0 : 1;
}
