// Start-up cost of the command line against Node.js started in the same run:
//   help   < 1/20 of `node -e 0`
//   models < 1/10 of `node -e 0` (catalogue network disabled, fresh user folder)
// Each command runs several times; the median counts. Both the wall time and the CPU time of the
// child (user + system, from getrusage) are shown; the targets are judged on CPU time, which stays
// meaningful on a shared, loaded machine where wall time mostly measures the scheduler.
// Usage: bench_startup [runs] [path to vantle-ai]. Exits 1 when a target is missed.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"

using namespace vantle;

namespace {

struct Timing {
  double wallMs = 0;
  double cpuMs = 0;
};

double childCpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Command {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::vector<double> walls, cpus;
};

// Runs the commands in interleaved rounds, so that load that changes during the run weighs on
// all of them alike. The first round only warms the page cache.
std::vector<Timing> measure(std::vector<Command>& commands, int runs) {
  for (int round = 0; round < runs + 1; ++round) {
    for (auto& c : commands) {
      process::Options o;
      o.argv = c.argv;
      o.env = c.env;
      double cpuBefore = childCpuMs();
      auto start = std::chrono::steady_clock::now();
      auto r = process::run(o);
      double wall =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      double cpu = childCpuMs() - cpuBefore;
      if (r.exitCode != 0) {
        std::fprintf(stderr, "%s failed (%d): %s\n", c.argv[0].c_str(), r.exitCode, r.err.c_str());
        std::exit(2);
      }
      if (round == 0) continue;
      c.walls.push_back(wall);
      c.cpus.push_back(cpu);
    }
  }
  std::vector<Timing> out;
  for (const auto& c : commands) out.push_back({median(c.walls), median(c.cpus)});
  return out;
}

bool report(const char* label, const Timing& t, const Timing& node, double target, int targetDenominator) {
  double cpuRatio = t.cpuMs / node.cpuMs;
  double wallRatio = t.wallMs / node.wallMs;
  bool ok = cpuRatio < target;
  std::printf("%-17s cpu %7.2f ms (1/%5.1f of node)  wall %7.2f ms (1/%5.1f)  target < 1/%d  %s\n", label,
              t.cpuMs, 1 / cpuRatio, t.wallMs, 1 / wallRatio, targetDenominator, ok ? "ok" : "MISSED");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  std::string binary = argc > 2 ? argv[2] : VANTLE_BINARY;
  auto node = process::which("node");
  if (!node) {
    std::fprintf(stderr, "node is not on PATH; it is the reference this benchmark measures against\n");
    return 2;
  }
  files::TempDir home("vantle-bench-");
  std::map<std::string, std::string> env = {{"TRELVO_HOME", home.path()},
                                            {"TRELVO_DISABLE_CATALOG_NETWORK", "1"}};

  std::vector<Command> commands = {
      {{*node, "-e", "0"}, {}, {}, {}},
      {{binary, "help"}, env, {}, {}},
      {{binary, "models"}, env, {}, {}},
  };
  auto timings = measure(commands, runs);
  const Timing& nodeT = timings[0];
  const Timing& help = timings[1];
  const Timing& models = timings[2];

  std::printf("%s\nruns per command: %d (median)\n", binary.c_str(), runs);
  std::printf("%-17s cpu %7.2f ms                     wall %7.2f ms\n", "node -e 0", nodeT.cpuMs,
              nodeT.wallMs);
  bool ok = report("vantle-ai help", help, nodeT, 1.0 / 20, 20);
  ok = report("vantle-ai models", models, nodeT, 1.0 / 10, 10) && ok;
  return ok ? 0 : 1;
}
