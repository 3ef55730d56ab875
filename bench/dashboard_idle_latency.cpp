// Idle-route latency of the dashboard under load: while one forecast waits on a slow scout turn (a
// fake Codex CLI that sleeps) and 100 clients hold connections open (half of them idle since
// connecting, half kept alive after a request), `GET /api/models` is timed against the same route
// on a second, idle dashboard, the two asked alternately in the same run.
//
// Target: the loaded server's p99 stays within 3x the idle server's p99. Exits 1 above it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/dashboard_server.h"
#include "base/files.h"
#include "base/json.h"
#include "bench_support.h"

using namespace vantle;

namespace {

// Even-numbered connections only connect and stay idle; odd-numbered ones send one keep-alive
// request first, so the loaded server holds 50 of each kind.
constexpr int HELD_CONNECTIONS = 100;
// The scout turn sleeps 90 s, far longer than the measurement, so the forecast is still waiting
// when the loaded server is stopped.
constexpr int SCOUT_SLEEP_MS = 90000;

// Nearest rank with rounding on a sorted copy: with 400 samples and p = 0.99, 0.99 * 399 + 0.5 =
// 395.51, so index 395 is returned.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(index, v.size() - 1)];
}

// Reads the `vantle-source-dir` file beside the built binary and strips trailing line ends; a
// missing file gives an empty string, so the fixture paths become relative to the filesystem root.
std::string sourceDir() {
  std::string dir = std::filesystem::path(VANTLE_BINARY).parent_path().string();
  std::string text = files::readFile(dir + "/vantle-source-dir").value_or("");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 400;
  files::TempDir root("vantle-bench-latency-");
  const std::string home = root.path() + "/home";
  const std::string project = root.path() + "/project";
  files::ensureDir(home);
  files::ensureDir(project);
  bench::writeFile(project + "/app.py", "print('hi')\n");
  bench::must({"git", "init", "-q", "-b", "main"}, project);
  bench::must({"git", "add", "-A"}, project);
  bench::must({"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit", "-q", "-m",
               "base"},
              project);

  const std::string fixtures = sourceDir() + "/tests/fixtures";
  const std::string codex = root.path() + "/codex";
  // The wrapper sends `codex app-server` to the fake app server and every other command to the
  // fake Codex CLI, both taken from the source tree's fixtures.
  bench::writeFile(codex, "#!/bin/sh\nif [ \"$1\" = app-server ]; then exec \"" + fixtures +
                              "/fake-app-server\" \"$@\"; fi\nexec \"" + fixtures + "/fake-codex\" \"$@\"\n");
  bench::must({"chmod", "+x", codex}, root.path());
  // The usage reading the fake app server replays, with one entry in its sequence and ordinary
  // usage allowed.
  Json limits = {{"primary", {{"usedPercent", 20}, {"windowDurationMins", 300}, {"resetsAt", 1790000000}}},
                 {"secondary", {{"usedPercent", 10}, {"windowDurationMins", 10080}}},
                 {"planType", "plus"}};
  bench::writeFile(
      root.path() + "/usage.json",
      json::dumpCompact(Json{{"sequence", {{{"rateLimits", limits}, {"ordinaryUsageAllowed", true}}}}}));
  // A single scripted turn that sleeps for the scout's whole wait.
  bench::writeFile(root.path() + "/scenario.json",
                   json::dumpCompact(Json{{"turns", {{{"threadId", "slow"}, {"sleepMs", SCOUT_SLEEP_MS}}}}}));

  testing::DashboardOptions options;
  options.binary = VANTLE_BINARY;
  options.cwd = project;
  options.env = {{"HOME", home},
                 {"TRELVO_HOME", home + "/.trelvo"},
                 {"TRELVO_DISABLE_CATALOG_NETWORK", "1"},
                 {"TRELVO_CODEX_BIN", codex},
                 {"CODEX_HOME", home + "/.codex"},
                 {"VANTLE_CODEX_USAGE_URL", "http://127.0.0.1:9/backend-api/codex/usage"},
                 {"FAKE_CODEX_SCENARIO", root.path() + "/scenario.json"},
                 {"FAKE_CODEX_LOG", root.path() + "/codex.log"},
                 {"FAKE_APP_SERVER_SCRIPT", root.path() + "/usage.json"},
                 {"GIT_CONFIG_GLOBAL", "/dev/null"},
                 {"GIT_CONFIG_NOSYSTEM", "1"}};
  // Both servers get identical options. The loaded one is held through a pointer so that it can be
  // destroyed before the forecast thread is joined.
  testing::DashboardServer idle(options);
  auto loadedServer = std::make_unique<testing::DashboardServer>(options);
  const testing::DashboardServer& loaded = *loadedServer;

  // The slow forecast: it waits on the sleeping scout turn for the whole measurement.
  std::thread forecast([&] {
    try {
      // The client timeout is 60 s beyond the scout's sleep, so the request ends only when the
      // server stops, which raises the exception caught below.
      loaded.post("/api/objective/forecast", json::dumpCompact(Json{{"task", "Tidy up"}, {"cwd", project}}),
                  {}, SCOUT_SLEEP_MS + 60000);
    } catch (const std::exception&) {
      // The server is stopped before the scout turn ends.
    }
  });
  // The fake's log appearing is taken as the scout turn having started; the benchmark gives up
  // with status 2 after 60 s.
  const double waitUntil = bench::nowMs() + 60000;
  while (!files::exists(root.path() + "/codex.log") && bench::nowMs() < waitUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!files::exists(root.path() + "/codex.log")) {
    std::fprintf(stderr, "the scout turn did not start\n");
    return 2;
  }
  std::vector<std::unique_ptr<testing::HttpConnection>> held;
  for (int i = 0; i < HELD_CONNECTIONS; ++i) {
    auto connection = std::make_unique<testing::HttpConnection>(loaded.port());
    if (i % 2) {
      // The request and its response finish before the next connection opens, so keep-alive
      // connections are already idle when timing starts.
      connection->sendRequest("GET", "/api/models", "", {}, true);
      connection->readResponse(30000);
    }
    held.push_back(std::move(connection));
  }

  std::vector<double> idleTimes, loadedTimes;
  // Each sample times a whole GET, including connecting and reading the body. Any status other
  // than 200 aborts the benchmark with status 2.
  auto timeModels = [](const testing::DashboardServer& server, std::vector<double>& into) {
    double start = bench::nowMs();
    auto response = server.get("/api/models");
    into.push_back(bench::nowMs() - start);
    if (response.status != 200) {
      std::fprintf(stderr, "models failed (%d): %s\n", response.status, response.body.c_str());
      std::exit(2);
    }
  };
  // Twenty discarded pairs, so that first-request costs fall into neither set of samples.
  for (int i = 0; i < 20; ++i) {  // warm up
    std::vector<double> ignored;
    timeModels(idle, ignored);
    timeModels(loaded, ignored);
  }
  // Idle and loaded requests alternate, so load changes on the machine weigh on both series alike.
  for (int i = 0; i < samples; ++i) {
    timeModels(idle, idleTimes);
    timeModels(loaded, loadedTimes);
  }
  const double idleP99 = percentile(idleTimes, 0.99), loadedP99 = percentile(loadedTimes, 0.99);
  const double ratio = loadedP99 / idleP99;
  std::printf("GET /api/models, %d samples each, alternating\n", samples);
  std::printf("idle server:   p50 %.2f ms, p99 %.2f ms\n", percentile(idleTimes, 0.5), idleP99);
  std::printf("loaded server: p50 %.2f ms, p99 %.2f ms (one scout turn waiting, %d connections held)\n",
              percentile(loadedTimes, 0.5), loadedP99, HELD_CONNECTIONS);
  std::printf("p99 ratio: %.3fx (target <= 3x)\n", ratio);
  // The held connections close first; destroying the loaded server then ends the forecast request,
  // so the join that follows returns.
  held.clear();
  loadedServer.reset();  // which ends the waiting forecast request
  forecast.join();
  return ratio <= 3 ? 0 : 1;
}
