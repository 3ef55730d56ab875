// How routes read a request and how failures become answers (guarded). Every route that reads a body goes
// through readJsonBody, which is where the JSON-only rule for bodies lives: a cross-site form can
// send text/plain without a preflight, but never application/json.
#pragma once
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "dashboard/http.h"

namespace vantle::dashboard {

// Bodies longer than this many characters (UTF-16 code units) are refused with "request too large".
constexpr size_t MAX_BODY_CHARS = 1000000;

// A failure answered with its own status (400, 404, 409, 415) instead of 500.
class HttpError : public Error {
 public:
  HttpError(int status, const std::string& message, Json extra = Json::object())
      : Error(message), status(status), extra(std::move(extra)) {}
  int status;
  Json extra;
};

// The body as a JSON object; an empty body is an empty object. Throws HttpError 415 unless the
// content type is application/json, HttpError 400 for JSON that is not an object, and the
// parser's error (answered 500 with its message) for text that is not JSON.
Json readJsonBody(const Request& request);

// A member that must be text when present: nullopt when absent or null, HttpError 400
// "{member} must be a string" for any other type.
std::optional<std::string> textMember(const Json& body, const char* member);

// The body's `task`, trimmed: HttpError 400 "Objective is required" when there is none, and 400
// "Objective must not contain a NUL character" for one that holds a NUL.
std::string objectiveOf(const Json& body);

// The decoded query value, or nullopt when the name is absent.
std::optional<std::string> queryValue(const Request& request, const std::string& name);

// The required folder: the value, or `fallback` when it is absent or empty; made absolute against
// the process's working folder. Throws "Project directory not found: {absolute path}".
std::string requiredFolder(const std::optional<std::string>& value, const std::string& fallback);
// No folder when the value is absent or only white space; otherwise the required-folder check.
std::optional<std::string> optionalFolder(const std::optional<std::string>& value,
                                          const std::string& fallback);

// The one place where a failure becomes an answer: runs one step of answering a request (a route,
// or its continuation back on the loop after a wait) and answers whatever it throws: HttpError
// with its own status, anything else 500 with the error's message. An answer already sent stays.
void guarded(const std::shared_ptr<Exchange>& exchange, const std::function<void()>& step);
// Runs `work` on a worker thread, then `then` back on the loop, both guarded: an error of either
// is the answer (and `then` does not run after an error of `work`).
void offLoopThen(ServerContext& context, std::shared_ptr<Exchange> exchange, std::function<void()> work,
                 std::function<void()> then);
// Runs `work` off the loop and replies with its answer; for waits that must not hold the loop.
void answerOffLoop(ServerContext& context, std::shared_ptr<Exchange> exchange,
                   std::function<Response()> work);

// One row of a route table: a named handler over the state its routes share.
template <class State>
struct RouteEntry {
  const char* method;
  const char* pattern;
  void (*handler)(State& state, const Request& request, const std::shared_ptr<Exchange>& exchange);
};

// Adds the routes of a table; the router keeps their state alive. What a handler throws is
// answered by the server (guarded).
template <class State>
void addRouteTable(Router& router, const std::shared_ptr<State>& state,
                   std::initializer_list<RouteEntry<State>> table) {
  for (const RouteEntry<State>& route : table) {
    router.add(route.method, route.pattern,
               [state, handler = route.handler](const Request& request, std::shared_ptr<Exchange> exchange) {
                 handler(*state, request, exchange);
               });
  }
}

}  // namespace vantle::dashboard
