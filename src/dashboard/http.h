// The dashboard's HTTP boundary as the routes see it: requests, answers, deferred replies and event
// streams. No HTTP library header appears here, so route and job-runner files compile without one;
// the server's connections (session.cpp, stream_client.cpp) adapt to these interfaces.
//
// Threading: every call below happens on the server's one event loop. A route that must wait (usage
// reads, scout turns, the folder picker) runs the wait elsewhere through `ServerContext::offLoop` and
// replies when the result is posted back.
#pragma once
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "capacity/usage.h"
#include "config/config.h"

namespace vantle::dashboard {

struct Request {
  std::map<std::string, std::string> params;  // named path segments of the matched route ("id")
  std::string method;                         // "GET", "POST", ...
  std::string path;                           // the target's path, not percent-decoded
  std::map<std::string, std::string> query;   // decoded query values (the first of a repeated name wins)
  std::string contentType;                    // the content-type header as sent ("" when absent)
  std::string body;                           // raw body text (already capped by the server)
};

struct Response {
  int status = 200;
  std::string contentType;  // empty: no content-type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  // Runs on the loop once the answer has been sent (or could not be); for a server that ends.
  std::function<void()> afterSent;
};

// 200 (or `status`) with compact JSON, "application/json; charset=utf-8".
Response jsonResponse(int status, const Json& body);
// An error answer: {"error": message, ...extra members in order}.
Response errorResponse(int status, const std::string& message, const Json& extra = Json::object());

// One live event-stream connection. `send` queues one already-framed chunk ("data: {...}\n\n");
// a client that stops reading is dropped by the server (closed) instead of buffered without bound.
class EventClient {
 public:
  virtual ~EventClient() = default;
  virtual void send(std::string frame) = 0;
  virtual void end() = 0;  // finish the stream and close the connection
  virtual bool isOpen() const = 0;
  // Called once, on the loop, when the connection closes for any reason (peer gone, dropped, ended);
  // always on a later turn of the loop, never from inside send() or end().
  virtual void onClose(std::function<void()> callback) = 0;
};

// The pending answer of one request. Exactly one of reply() or startEventStream() is called, once.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual void reply(Response response) = 0;
  // Answers 200 with the event-stream headers and hands the connection to the caller.
  virtual std::shared_ptr<EventClient> startEventStream() = 0;
};

using Handler = std::function<void(const Request&, std::shared_ptr<Exchange>)>;

// Routes match the method and the exact path; a "{name}" segment in a pattern matches one non-empty
// path segment and lands in Request::params. A request that matches no route is a static file.
class Router {
 public:
  void add(std::string method, std::string pattern, Handler handler);
  // Fills request.params and returns the handler, or null when nothing matches.
  const Handler* match(Request& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// What every route may use: the server's folder, its usage reader and a way to wait off the loop.
struct ServerContext {
  std::string cwd;  // the server's own folder (absolute)
  std::function<capacity::UsageSnapshot(const config::Config&, int64_t timeoutMs)> usageReader;
  // Runs `work` on a worker thread, then `done` back on the loop. Exceptions thrown by `work` are
  // caught and handed to `done` (null on success).
  std::function<void(std::function<void()> work, std::function<void(std::exception_ptr)> done)> offLoop;
  // Asks every job child to stop the way Ctrl-C stops the command line (each run is saved paused
  // with a hand-off) and calls `done` on the loop once all have ended. Set by the job routes.
  std::function<void(std::function<void()> done)> stopJobs;
  // The deliberate end of the dashboard: stopJobs first, then the server stops serving and run()
  // returns. Callable from any thread. Set by createUiServer (UiServer::shutdown).
  std::function<void()> shutdown;
  // How many jobs have a child running now (set by the job routes).
  std::function<size_t()> liveJobs;
};

}  // namespace vantle::dashboard
