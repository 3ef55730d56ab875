// Event storm: 100 clients follow one job whose child prints 2,000 lines a second for 10 s.
// Targets:
//   every client receives every event, in order, none lost, and the final "state" event;
//   the server's memory stays flat during the storm (bounded by the replay buffer, not by lines);
//   GET /api/status p99 during the storm <= 3x its idle p99, measured in the same run.
// The server runs in a forked process with a scripted stand-in as the jobs' command line; the
// benchmark's own event readers run at a lower priority than the server and the status prober.
// Usage: bench_dashboard_storm [clients] [seconds]. Exits 1 when a target is missed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sys/resource.h>

#include "dashboard_support.h"

using namespace vantle;
using namespace vantle::testing;

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 100;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int rate = 2000;
  const int total = rate * seconds;
  files::TempDir dir("vantle-bench-storm-");
  // Waits 3 s (every client connects meanwhile), then prints 20 lines every 10 ms.
  const std::string script = bench::writeScript(
      dir.path(), "flood",
      "#!/usr/bin/env python3\n"
      "import sys, time\n"
      "time.sleep(3)\n"
      "pad = 'x' * 60\n"
      "start = time.monotonic()\n"
      "for batch in range(" +
          std::to_string(total / 20) +
          "):\n"
          "    delay = start + batch * 0.01 - time.monotonic()\n"
          "    if delay > 0: time.sleep(delay)\n"
          "    sys.stdout.write(''.join('line %d %s\\n' % (batch * 20 + i, pad) for i in range(20)))\n"
          "    sys.stdout.flush()\n");
  bench::ForkedServer server(dir.path(), script);
  const int port = server.port;

  auto statusOnce = [&] {
    auto start = std::chrono::steady_clock::now();
    auto r = get(port, "/api/status");
    if (r.status != 200) std::fprintf(stderr, "status answered %d\n", r.status);
    return bench::msSince(start);
  };
  for (int i = 0; i < 10; ++i) statusOnce();  // warm-up
  // For comparison only: back to back, with caches warm and no core asleep between requests.
  std::vector<double> burst;
  for (int i = 0; i < 200; ++i) burst.push_back(statusOnce());
  // Idle probes at the same pace as during the storm, half before it and half after it.
  std::vector<double> idle;
  auto probeIdle = [&] {
    for (int i = 0; i < 250; ++i) {
      idle.push_back(statusOnce());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  probeIdle();
  const long rssIdle = server.rssKiB();

  auto started = post(port, "/api/run", {{"task", "Flood"}, {"cwd", dir.path()}});
  if (started.status != 202) {
    std::fprintf(stderr, "the job did not start: %s\n", started.body.c_str());
    return 1;
  }
  const std::string id = started.json()["id"];

  std::atomic<int> connected{0}, good{0};
  std::vector<std::string> problems(static_cast<size_t>(clients));
  std::vector<std::thread> readers;
  for (int c = 0; c < clients; ++c) {
    readers.emplace_back([&, c] {
      // The load generator shares the machine with the server and the prober: its readers run at a
      // lower priority so that what is measured is the server's answer, not the prober waiting for a
      // core behind a hundred readers of its own process.
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
      try {
        EventStreamReader stream(port, "/api/run/" + id + "/events");
        ++connected;
        long expected = 0;
        bool sawState = false;
        // Frames are checked without a full JSON parse, so that the readers keep up with the server.
        while (auto data = stream.nextData(60000)) {
          if (data->find("\"kind\":\"state\"") != std::string::npos) {
            sawState = true;
            continue;
          }
          size_t at = data->find("\"line\":\"line ");
          if (at == std::string::npos) continue;
          long n = std::atol(data->c_str() + at + 13);
          if (n != expected) {
            problems[size_t(c)] = "expected line " + std::to_string(expected) + ", got " + std::to_string(n);
            return;
          }
          ++expected;
        }
        if (expected != total || !sawState)
          problems[size_t(c)] =
              "received " + std::to_string(expected) + " lines" + (sawState ? "" : ", no state");
        else
          ++good;
      } catch (const std::exception& e) {
        problems[size_t(c)] = e.what();
      }
    });
  }
  while (connected < clients) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const long rssConnected = server.rssKiB();

  // The storm: status probes and memory samples until every reader is done.
  std::vector<double> storm;
  std::vector<long> rss;
  auto stormStart = std::chrono::steady_clock::now();
  const double serverCpuBefore = server.cpuSeconds();
  rusage selfBefore{};
  ::getrusage(RUSAGE_SELF, &selfBefore);
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      rss.push_back(server.rssKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  std::thread prober([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));  // the flood begins 3 s after the start
    while (!done && bench::msSince(stormStart) < 3000 + seconds * 1000.0) {
      storm.push_back(statusOnce());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (auto& t : readers) t.join();
  const double stormMs = bench::msSince(stormStart);
  const double serverCpu = server.cpuSeconds() - serverCpuBefore;
  rusage selfAfter{};
  ::getrusage(RUSAGE_SELF, &selfAfter);
  auto secondsOf = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  const double clientCpu = secondsOf(selfAfter.ru_utime) + secondsOf(selfAfter.ru_stime) -
                           secondsOf(selfBefore.ru_utime) - secondsOf(selfBefore.ru_stime);
  done = true;
  sampler.join();
  prober.join();

  probeIdle();
  const double idleP99 = bench::percentile(idle, 0.99), stormP99 = bench::percentile(storm, 0.99);
  const double ratio = stormP99 / idleP99;
  // Flat: growth from the first second of the flood to its end.
  const size_t firstSecond = std::min(rss.size() - 1, size_t(16));
  long peak = 0;
  for (long r : rss) peak = std::max(peak, r);
  const long growth = rss.back() - rss[firstSecond];
  const double linesMiB = double(total) * 72 / (1024.0 * 1024.0);

  std::printf("clients %d, %d lines at %d/s, storm %.1f s\n", clients, total, rate, stormMs / 1000);
  std::printf("delivery: %d/%d clients received all %d lines in order and the final state\n", good.load(),
              clients, total);
  for (int c = 0, shown = 0; c < clients && shown < 5; ++c)
    if (!problems[size_t(c)].empty())
      std::printf("  client %d: %s\n", c, problems[size_t(c)].c_str()), ++shown;
  std::printf(
      "memory (RSS): idle %ld KiB, clients connected %ld KiB, 1 s into the flood %ld KiB, peak %ld KiB, "
      "end %ld KiB; growth %+ld KiB (output %.1f MiB per client, %.0f MiB for all)\n",
      rssIdle, rssConnected, rss[firstSecond], peak, rss.back(), growth, linesMiB, linesMiB * clients);
  std::printf(
      "/api/status p99: idle %.2f ms (%zu requests), storm %.2f ms (%zu requests); ratio %.2f (target <= "
      "3)\n",
      idleP99, idle.size(), stormP99, storm.size(), ratio);
  std::printf(
      "CPU during the storm: server %.2f s, the benchmark's clients %.2f s (of %.1f s on %ld cores)\n",
      serverCpu, clientCpu, stormMs / 1000, ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("/api/status p99 of requests sent back to back while idle: %.2f ms (storm / that: %.2f)\n",
              bench::percentile(burst, 0.99), stormP99 / bench::percentile(burst, 0.99));
  std::printf("/api/status median: idle %.2f ms, storm %.2f ms\n", bench::percentile(idle, 0.5),
              bench::percentile(storm, 0.5));
  // Flat memory: the growth stays well under what holding every line for every client would take.
  const bool flat = growth < 32 * 1024;
  const bool ok = good == clients && ratio <= 3 && flat;
  std::printf("%s\n", ok ? "PASS" : "MISS");
  return ok ? 0 : 1;
}
