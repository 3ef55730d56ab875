// Ledger readers at scale: on a realistic ledger of 100,000 entries (about 47 MB), against a Python
// script that does json.loads on every line of the same file, in interleaved rounds:
//   history        `vantle-ai history --limit 5`
//   calibration    the forecast's calibration read (readCalibrationSamples), in a child process
//   completion     the completion figures of one run (Ledger::readCurrent and completionFigures), in
//                  a child process
// Targets: each at most 0.25x the Python time (wall, median of the rounds), peak memory (ru_maxrss
// of the child) at most 64 MB. The history listing is also checked byte for byte against the
// listing built from the whole file read at once.
// Usage: bench_ledger [rounds] [path to vantle-ai] [entries]. Exits 1 when a target is missed.
// The ledger is made, and the whole-file listing built, by child processes of the benchmark (modes
// __generate and __whole-history), so that the benchmark itself stays small: a child forked from it
// would count its pages in the child's peak memory.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "bench_support.h"
#include "config/config.h"
#include "engine/completion.h"
#include "ledger_support.h"
#include "planning/calibration.h"
#include "planning/history.h"
#include "records/ledger.h"

using namespace vantle;
namespace fs = std::filesystem;

namespace {

constexpr double TARGET_RATIO = 0.25;
constexpr double TARGET_MB = 64;

const char* const PYTHON_READER =
    "import json, sys\n"
    "with open(sys.argv[1], 'rb') as f:\n"
    "    for line in f:\n"
    "        if line.strip():\n"
    "            json.loads(line)\n";

int calibrationChild(const std::string& cwd, const std::string& home) {
  const auto samples = planning::readCalibrationSamples(cwd, home, "codex");
  std::printf("%zu samples\n", samples.size());
  return samples.empty() ? 1 : 0;
}

engine::RunFigures figuresOf(const std::vector<Json>& entries, const config::Config& config) {
  return engine::completionFigures(entries, {"Stage 1", "Stage 2", "Stage 3"}, config);
}

int completionChild(const std::string& cwd, const std::string& runId) {
  const config::Config config = config::loadConfig();
  const auto entries = records::Ledger(records::ledgerPath(cwd), runId).readCurrent();
  const auto f = figuresOf(entries, config);
  std::printf("%zu turns, %.3f credits\n", f.turns, f.measuredCredits);
  return f.turns == 0 ? 1 : 0;
}

struct Reader {
  std::string label;
  std::vector<std::string> argv;
  std::vector<double> walls, cpus;
  double maxRssMb = 0;
};

// The history listing as the whole file read at once gives it.
int wholeFileHistoryChild(const std::string& cwd) {
  planning::HistorySummary h;
  h.path = records::ledgerPath(cwd);
  h.summaries = planning::summarizeEntries(records::parseLedgerText(*files::readFile(h.path)), 5);
  planning::printHistoryListing(std::cout, cwd, h);
  return 0;
}

int generateChild(const std::string& path, size_t entries) {
  const bench::LedgerInfo info = bench::writeRealisticLedger(path, entries);
  std::printf("%zu %zu %s\n", info.entries, info.bytes, info.lastCompleteRunId.c_str());
  return info.entries == 0 ? 1 : 0;
}

// Work that needs much memory runs in a child of its own: a child forked from a large parent would
// count the parent's pages in its peak memory.
std::string childOutput(const std::vector<std::string>& argv) {
  process::Options o;
  o.argv = argv;
  auto r = process::run(o);
  if (r.exitCode != 0) {
    std::fprintf(stderr, "%s %s failed: %s\n", argv[0].c_str(), argv[1].c_str(), r.err.c_str());
    std::exit(2);
  }
  return r.out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::strcmp(argv[1], "__calibration") == 0) return calibrationChild(argv[2], argv[3]);
  if (argc > 3 && std::strcmp(argv[1], "__completion") == 0) return completionChild(argv[2], argv[3]);
  if (argc > 3 && std::strcmp(argv[1], "__generate") == 0) return generateChild(argv[2], std::atol(argv[3]));
  if (argc > 2 && std::strcmp(argv[1], "__whole-history") == 0) return wholeFileHistoryChild(argv[2]);

  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string binary = argc > 2 ? argv[2] : VANTLE_BINARY;
  const size_t entries = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 100000;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string python = files::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

  files::TempDir root("vantle-bench-ledger-");
  const std::string project = root.path() + "/project", home = root.path() + "/home";
  files::ensureDir(project + "/.trelvo");
  files::ensureDir(home);
  const std::string ledger = project + "/.trelvo/ledger.jsonl";
  bench::LedgerInfo info;
  {
    std::istringstream made(childOutput({self, "__generate", ledger, std::to_string(entries)}));
    made >> info.entries >> info.bytes >> info.lastCompleteRunId;
  }
  std::printf("ledger: %zu entries, %.1f MB\n", info.entries, static_cast<double>(info.bytes) / 1e6);
  const std::string expectedHistory = childOutput({self, "__whole-history", project});

  const std::map<std::string, std::string> env = {{"HOME", home},
                                                  {"TRELVO_HOME", home + "/.trelvo"},
                                                  {"TRELVO_DISABLE_CATALOG_NETWORK", "1"},
                                                  {"PATH", std::getenv("PATH") ? std::getenv("PATH") : ""},
                                                  {"TZ", "UTC"}};
  std::vector<Reader> readers = {
      {"python json.loads per line", {python, "-c", PYTHON_READER, ledger}, {}, {}, 0},
      {"history --limit 5", {binary, "history", "--cwd", project, "--limit", "5"}, {}, {}, 0},
      {"calibration read", {self, "__calibration", project, home}, {}, {}, 0},
      {"completion figures", {self, "__completion", project, info.lastCompleteRunId}, {}, {}, 0},
  };
  const std::string outPath = root.path() + "/out.txt";
  for (int round = 0; round <= rounds; ++round) {  // round 0 warms the page cache
    for (auto& r : readers) {
      const bench::Timed t = bench::timedRun(r.argv, env, project, outPath);
      if (!WIFEXITED(t.status) || WEXITSTATUS(t.status) != 0) {
        std::fprintf(stderr, "%s failed:\n%s\n", r.label.c_str(),
                     files::readFile(outPath).value_or("").c_str());
        return 2;
      }
      if (r.label.rfind("history", 0) == 0 && round == 0 &&
          files::readFile(outPath).value_or("") != expectedHistory) {
        std::fprintf(stderr, "history listing differs from the whole-file reading\n");
        return 2;
      }
      if (round == 0) continue;
      r.walls.push_back(t.ms);
      r.cpus.push_back(t.cpuMs);
      r.maxRssMb = std::max(r.maxRssMb, t.maxRssMb);
    }
  }

  const double pyWall = bench::median(readers[0].walls), pyCpu = bench::median(readers[0].cpus);
  std::printf("%d interleaved rounds, medians; ratios against Python (target <= %.2f wall, <= %.0f MB)\n",
              rounds, TARGET_RATIO, TARGET_MB);
  bool ok = true;
  for (const auto& r : readers) {
    const double wall = bench::median(r.walls), cpu = bench::median(r.cpus);
    const bool reference = &r == &readers[0];
    const bool pass = reference || (wall / pyWall <= TARGET_RATIO && r.maxRssMb <= TARGET_MB);
    ok = ok && pass;
    std::printf("  %-28s wall %8.1f ms (%.3fx)  cpu %8.1f ms (%.3fx)  peak %6.1f MB  %s\n", r.label.c_str(),
                wall, wall / pyWall, cpu, cpu / pyCpu, r.maxRssMb,
                reference ? ""
                : pass    ? "ok"
                          : "MISSED");
  }
  return ok ? 0 : 1;
}
