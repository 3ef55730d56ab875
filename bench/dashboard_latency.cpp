// Event delivery delay: from the moment a job's child writes a line to the moment a connected
// event-stream client has it, median and p99, against the same script's lines read straight from
// a pipe in the same run (the reference: what the operating system and the script cost alone).
// The child stamps each line with the wall clock; 300 lines, one every 20 ms.
// Usage: bench_dashboard_latency [lines].
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/process.h"
#include "dashboard_support.h"

using namespace vantle;
using namespace vantle::testing;

namespace {

double nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// The delay of one stamped line ("stamp {ns}") received now, in milliseconds.
double delayOf(const std::string& line) {
  return (nowNs() - std::atof(line.c_str() + 6)) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 300;
  files::TempDir dir("vantle-bench-latency-");
  const std::string script = bench::writeScript(dir.path(), "stamps",
                                                "#!/usr/bin/env python3\n"
                                                "import sys, time\n"
                                                "time.sleep(0.5)\n"
                                                "for i in range(" +
                                                    std::to_string(lines) +
                                                    "):\n"
                                                    "    sys.stdout.write('stamp %d\\n' % time.time_ns())\n"
                                                    "    sys.stdout.flush()\n"
                                                    "    time.sleep(0.02)\n");

  // Reference: the script's own pipe, read line by line.
  std::vector<double> direct;
  process::Options o;
  o.argv = {script};
  process::runStreaming(
      o, [&](std::string_view line) { direct.push_back(delayOf(std::string(line))); },
      [](std::string_view) {});

  bench::ForkedServer server(dir.path(), script);
  auto started = post(server.port, "/api/run", {{"task", "Stamps"}, {"cwd", dir.path()}});
  if (started.status != 202) {
    std::fprintf(stderr, "the job did not start: %s\n", started.body.c_str());
    return 1;
  }
  EventStreamReader stream(server.port, "/api/run/" + started.json()["id"].get<std::string>() + "/events");
  std::vector<double> viaServer;
  while (auto e = stream.next(30000)) {
    if ((*e)["kind"] == "line" && (*e)["stream"] == "stdout") viaServer.push_back(delayOf((*e)["line"]));
  }
  std::printf("%zu lines through the dashboard, %zu read from a pipe\n", viaServer.size(), direct.size());
  std::printf("delivery delay via the dashboard: median %.3f ms, p99 %.3f ms\n",
              bench::percentile(viaServer, 0.5), bench::percentile(viaServer, 0.99));
  std::printf("reference (pipe read directly):   median %.3f ms, p99 %.3f ms\n",
              bench::percentile(direct, 0.5), bench::percentile(direct, 0.99));
  std::printf("added by the dashboard: median %.3f ms, p99 %.3f ms\n",
              bench::percentile(viaServer, 0.5) - bench::percentile(direct, 0.5),
              bench::percentile(viaServer, 0.99) - bench::percentile(direct, 0.99));
  return viaServer.size() == size_t(lines) ? 0 : 1;
}
