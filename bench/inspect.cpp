// How fast `plan` reads a large repository. Builds one of 50,000 tracked files with staged, unstaged
// and untracked changes, then times `vantle-ai plan --cwd <repo> "x"` against the same Git
// commands run back to back from a shell, interleaved in the same run (medians). Also times the
// walk of a 2,500-file plain folder. Prints the figures and the ratio; exits 1 above 1.15x.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "bench_support.h"
#include "workspace/repo.h"

using namespace vantle;

namespace {

double timeRun(const process::Options& o) {
  double start = bench::nowMs();
  auto r = process::run(o);
  double took = bench::nowMs() - start;
  if (r.exitCode != 0) {
    std::fprintf(stderr, "%s failed (%d): %s\n", o.argv[0].c_str(), r.exitCode, r.err.c_str());
    std::exit(2);
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  files::TempDir root("vantle-bench-inspect-");
  const std::string repo = root.path() + "/repo";
  const std::string home = root.path() + "/home";
  files::ensureDir(home);

  std::printf("building a repository of %d files...\n", files);
  std::fflush(stdout);
  bench::buildLargeRepo(repo, files);

  std::map<std::string, std::string> env = {{"HOME", home},
                                            {"TRELVO_HOME", home + "/.trelvo"},
                                            {"TRELVO_DISABLE_CATALOG_NETWORK", "1"},
                                            {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                            {"GIT_CONFIG_NOSYSTEM", "1"}};
  process::Options plan;
  plan.argv = {VANTLE_BINARY, "plan", "--cwd", repo, "x"};
  plan.env = env;
  // The commands inspection runs for a repository, back to back, outputs discarded.
  const std::string script =
      "cd \"$1\" && git rev-parse --is-inside-work-tree && git rev-parse --git-path info/exclude && "
      "git status --porcelain && git ls-files && git rev-parse HEAD && git diff --binary HEAD && "
      "git ls-files --others --exclude-standard";
  process::Options shell;
  shell.argv = {"/bin/sh", "-c", script + " >/dev/null 2>&1", "sh", repo};
  shell.env = env;

  // Warm up: index stat data, page cache, the exclude line and the catalogue cache.
  timeRun(plan);
  timeRun(shell);
  timeRun(plan);

  std::vector<double> planTimes, gitTimes;
  for (int i = 0; i < rounds; ++i) {
    planTimes.push_back(timeRun(plan));
    gitTimes.push_back(timeRun(shell));
  }
  double planMs = bench::median(planTimes), gitMs = bench::median(gitTimes);
  double ratio = planMs / gitMs;

  // The walk of a plain folder of 2,500 files (and more, which the walk never reads).
  const std::string plain = root.path() + "/plain";
  const char* exts[] = {".ts", ".py", ".go", ".md", ".json"};
  for (int i = 0; i < 3000; ++i) {
    std::string dir = plain + "/d" + std::to_string(i / 50);
    if (i % 50 == 0) files::ensureDir(dir);
    bench::writeFile(dir + "/f" + std::to_string(i) + exts[i % 5], "x");
  }
  std::vector<double> walkTimes, plainPlanTimes;
  process::Options plainPlan = plan;
  plainPlan.argv = {VANTLE_BINARY, "plan", "--cwd", plain, "x"};
  for (int i = 0; i < rounds; ++i) {
    double start = bench::nowMs();
    auto summary = workspace::inspectRepo(plain);
    walkTimes.push_back(bench::nowMs() - start);
    if (summary.trackedFiles != 2500) {
      std::fprintf(stderr, "walk found %lld files\n", static_cast<long long>(summary.trackedFiles));
      return 2;
    }
    plainPlanTimes.push_back(timeRun(plainPlan));
  }

  std::printf("repository: %d tracked files, 60 changed (20 staged), 30 untracked; %d rounds\n", files,
              rounds);
  std::printf("vantle-ai plan --cwd <repo> \"x\": median %.1f ms\n", planMs);
  std::printf("same Git commands from a shell:   median %.1f ms\n", gitMs);
  std::printf("ratio: %.3fx (target <= 1.15x)\n", ratio);
  std::printf("inspectRepo of a 2,500-file plain folder (walk): median %.1f ms\n", bench::median(walkTimes));
  std::printf("vantle-ai plan --cwd <plain folder> \"x\": median %.1f ms\n", bench::median(plainPlanTimes));
  return ratio <= 1.15 ? 0 : 1;
}
