// The dashboard server: an HTTP/1.1 server on the loopback address, run by one event loop that owns
// all of its state (the job table, child pipes, event-stream clients, timers), so nothing needs a
// lock. Long waits run on a bounded set of worker threads (workers.h) through
// ServerContext::offLoop and post back.
//
// Every request first passes the same-site checks (same_site.h): its Host must name this server
// and an Origin, when sent, must be this server's own; anything else is answered 403. Then the
// routes; a request no route takes is a static file from the `ui` folder (static_files.h). The
// connections themselves are session.h and stream_client.h; this file listens, assembles the routes
// and prints the start-up lines.
//
// Ending the dashboard from outside its process: POST /api/shutdown with the JSON body
// {"secret": ..., "stopJobs": bool}. The secret is the one in the dashboard's private record file
// (record.h); the page, which this server itself serves, reads it from GET /api/session, an answer
// that other sites' pages cannot read (no CORS grant, Host and Origin checks). A wrong or missing
// secret is answered 403. While a job's child runs, the request is answered 409 with `running`
// unless `stopJobs` is true, so the caller can ask the user first. A granted request is answered
// 200 and then ends the server the deliberate way (UiServerOptions::onStop).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capacity/usage.h"
#include "config/config.h"
#include "dashboard/http.h"
#include "dashboard/static_files.h"

namespace boost::asio {
class io_context;
}

namespace vantle::dashboard {

struct UiServerOptions {
  std::string cwd;  // empty: the process's working folder
  int port = 4783;  // 0: the system chooses
  std::string host = "127.0.0.1";
  bool open = true;  // open the address in the user's browser once listening
  // Reads usage for a configuration with a time-out; empty: the provider usage reader.
  std::function<capacity::UsageSnapshot(const config::Config&, int64_t)> usageReader;
  std::string uiDir;  // empty: <shipped data>/ui
  // More routes, added after the dashboard's own (an embedding program's or a test's).
  std::function<void(Router&, ServerContext&, boost::asio::io_context&)> extraRoutes;
  std::string jobProgram;  // the command line that runs jobs; empty: this executable
  // The secret that POST /api/shutdown asks for; empty: a fresh random one. The page gets it from
  // GET /api/session.
  std::string stopSecret;
  // What a granted stop request does once its answer is sent; empty: stop() this server.
  std::function<void()> onStop;
};

class UiServer {
 public:
  ~UiServer();
  UiServer(const UiServer&) = delete;
  UiServer& operator=(const UiServer&) = delete;

  int port() const;
  const std::string& url() const;
  const std::string& stopSecret() const;
  boost::asio::io_context& loop();
  // Serves until stop() or shutdown() is called (from any thread).
  void run();
  void stop();
  // The deliberate end of the dashboard (a stop signal, a quit request): every job child is asked
  // to stop the way Ctrl-C stops the command line, so its run is saved paused with a hand-off; once
  // all have ended (or were killed after STOP_KILL_MS) the server stops and run() returns.
  void shutdown();

 private:
  friend std::unique_ptr<UiServer> createUiServer(UiServerOptions options);
  struct Impl;
  explicit UiServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Listens, prints the three start-up lines and opens the browser when asked. Throws "Port {port}
// is already in use. ..." when the address is taken, and any other listening error as it is.
std::unique_ptr<UiServer> createUiServer(UiServerOptions options);

// The browser opener's program and arguments for an address on this system.
std::vector<std::string> browserCommand(const std::string& url);

}  // namespace vantle::dashboard
