// How routes read a request and turn failures into answers. Every route that reads a body goes
// through readJsonBody, which is where the JSON-only rule for bodies lives: a cross-site form can
// send text/plain without a preflight, but never application/json.
#pragma once
#include <exception>
#include <functional>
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

// The answer to a failure: HttpError's own status, anything else 500 with the error's message.
Response errorAnswer(std::exception_ptr error);

// Runs `work` now, on the loop, and replies with its answer or with the error's answer.
void answer(const std::shared_ptr<Exchange>& exchange, const std::function<Response()>& work);
// Runs `work` on a worker thread and replies on the loop; for waits that must not hold the loop.
void answerOffLoop(ServerContext& context, std::shared_ptr<Exchange> exchange,
                   std::function<Response()> work);

}  // namespace vantle::dashboard
