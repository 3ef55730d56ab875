// The dashboard's status route for a large project: `GET /api/status?cwd=<repo>` on a running
// `vantle-ai ui` against `inspectRepo` of the same repository, which the route must run, timed
// alternately in the same run (medians). The repository has 50,000 tracked files with staged,
// unstaged and untracked changes.
//
// Target: the route takes at most 1.2x the inspection. Exits 1 above it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/support/dashboard_server.h"
#include "base/files.h"
#include "bench_support.h"
#include "workspace/repo.h"

using namespace vantle;

int main(int argc, char** argv) {
  const int fileCount = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  files::TempDir root("vantle-bench-status-");
  const std::string repo = root.path() + "/repo";
  const std::string home = root.path() + "/home";
  files::ensureDir(home);
  std::printf("building a repository of %d files...\n", fileCount);
  std::fflush(stdout);
  bench::buildLargeRepo(repo, fileCount);

  // The benchmark's own inspections see the same Git configuration as the server's.
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  testing::DashboardOptions options;
  options.binary = VANTLE_BINARY;
  options.cwd = root.path();
  options.env = {{"HOME", home},
                 {"TRELVO_HOME", home + "/.trelvo"},
                 {"TRELVO_DISABLE_CATALOG_NETWORK", "1"},
                 {"GIT_CONFIG_GLOBAL", "/dev/null"},
                 {"GIT_CONFIG_NOSYSTEM", "1"}};
  testing::DashboardServer server(options);
  const std::string target = "/api/status?cwd=" + testing::percentEncode(repo);

  auto timeStatus = [&] {
    double start = bench::nowMs();
    auto response = server.get(target);
    double took = bench::nowMs() - start;
    if (response.status != 200 || response.json()["repo"]["trackedFiles"] != fileCount) {
      std::fprintf(stderr, "status failed (%d): %s\n", response.status, response.body.substr(0, 300).c_str());
      std::exit(2);
    }
    return took;
  };
  auto timeInspect = [&] {
    double start = bench::nowMs();
    workspace::inspectRepo(repo);
    return bench::nowMs() - start;
  };

  // Warm up: index stat data, the page cache and the exclude line.
  timeStatus();
  timeInspect();
  timeStatus();
  std::vector<double> statusTimes, inspectTimes;
  for (int i = 0; i < rounds; ++i) {
    statusTimes.push_back(timeStatus());
    inspectTimes.push_back(timeInspect());
  }
  const double statusMs = bench::median(statusTimes), inspectMs = bench::median(inspectTimes);
  const double ratio = statusMs / inspectMs;
  std::printf("repository: %d tracked files, 60 changed (20 staged), 30 untracked; %d rounds\n", fileCount,
              rounds);
  std::printf("GET /api/status?cwd=<repo>:  median %.1f ms\n", statusMs);
  std::printf("inspectRepo(<repo>):         median %.1f ms\n", inspectMs);
  std::printf("ratio: %.3fx (target <= 1.2x)\n", ratio);
  return ratio <= 1.2 ? 0 : 1;
}
