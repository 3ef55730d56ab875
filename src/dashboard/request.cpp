/*
 * Implements how dashboard routes read their inputs and how any failure becomes an HTTP answer.
 * The readers and checks throw HttpError with a status of its own, or a plain Error. guarded
 * catches whatever a step throws and replies with errorAnswer, which picks a status and message
 * from the exception's type. offLoopThen and answerOffLoop hand work to the server context's
 * worker, then run the continuation back on the loop under the same guard, so a failure on either
 * side is the answer.
 */
#include "dashboard/request.h"

#include <filesystem>

#include "base/files.h"
#include "base/text.h"

namespace vantle::dashboard {

namespace {

// Only the media type before any ';' counts, lowercased, with spaces and tabs cut from both ends:
// "Application/JSON ; charset=utf-8" becomes "application/json" and passes. An empty or blank type
// leaves empty text, which fails.
bool isJsonContentType(const std::string& contentType) {
  std::string media = text::toLower(contentType.substr(0, contentType.find(';')));
  media.erase(0, media.find_first_not_of(" \t"));
  media.erase(media.find_last_not_of(" \t") + 1);
  return media == "application/json";
}

// A JSON library message without the library's own tag ("[json.exception.parse_error.101] "): the
// page needs where the text went wrong, not which exception class said so.
std::string withoutLibraryTag(const std::string& message) {
  // rfind at position 0 is a prefix test; a tagged message with no "] " is kept whole.
  if (message.rfind("[json.exception.", 0) != 0) return message;
  const size_t end = message.find("] ");
  return end == std::string::npos ? message : message.substr(end + 2);
}

// Empty text counts as blank too.
bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// HttpError is caught first so it keeps its own status and extra members; the JSON and file system
// handlers come before std::exception so they can reword their messages.
Response errorAnswer(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    return errorResponse(e.status, e.what(), e.extra);
  } catch (const nlohmann::json::exception& e) {
    return errorResponse(500, withoutLibraryTag(e.what()));
  } catch (const std::filesystem::filesystem_error& e) {
    // The library's text repeats every path involved; the reason is what the page can act on.
    return errorResponse(500, "File system error: " + e.code().message());
  } catch (const std::exception& e) {
    return errorResponse(500, e.what());
  } catch (...) {
    return errorResponse(500, "Unknown error");
  }
}

}  // namespace

// The content type is checked before emptiness, so an empty body sent as text/plain still gets
// 415.
Json readJsonBody(const Request& request) {
  if (!isJsonContentType(request.contentType)) {
    throw HttpError(415, "Request body must be sent as application/json");
  }
  if (request.body.empty()) return Json::object();
  Json body = json::parse(request.body);
  if (!body.is_object()) throw HttpError(400, "Request body must be a JSON object");
  return body;
}

// An explicit JSON null counts as absent, so a page may send null for an unset field.
std::optional<std::string> textMember(const Json& body, const char* member) {
  auto it = body.find(member);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw HttpError(400, std::string(member) + " must be a string");
  return it->get<std::string>();
}

// An absent, null or all-blank task all end as "Objective is required"; a non-string task fails
// earlier in textMember with its own 400.
std::string objectiveOf(const Json& body) {
  std::string task = text::trim(textMember(body, "task").value_or(""));
  if (task.empty()) throw HttpError(400, "Objective is required");
  // A command line argument ends at a NUL: the objective would be cut silently.
  if (task.find('\0') != std::string::npos)
    throw HttpError(400, "Objective must not contain a NUL character");
  return task;
}

// A name given with an empty value returns an empty string, not nullopt; callers decide what empty
// means.
std::optional<std::string> queryValue(const Request& request, const std::string& name) {
  auto it = request.query.find(name);
  if (it == request.query.end()) return std::nullopt;
  return it->second;
}

// Only absent or empty falls back: "  " is kept and made absolute. The failure is a plain Error,
// so guarded answers it 500, not 400.
std::string requiredFolder(const std::optional<std::string>& value, const std::string& fallback) {
  const std::string given = value && !value->empty() ? *value : fallback;
  const std::string path = files::absolutePath(given);
  if (given.find('\0') != std::string::npos || !files::isDirectory(path)) {
    throw Error("Project directory not found: " + path);
  }
  return path;
}

// Since a blank value returns early, requiredFolder never reaches `fallback` from here; the
// fallback only matters to callers of requiredFolder itself.
std::optional<std::string> optionalFolder(const std::optional<std::string>& value,
                                          const std::string& fallback) {
  if (!value || blank(*value)) return std::nullopt;
  return requiredFolder(value, fallback);
}

void guarded(const std::shared_ptr<Exchange>& exchange, const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    exchange->reply(errorAnswer(std::current_exception()));
  }
}

// The exchange is captured by the completion so it outlives the request handler; a failure of
// `work` arrives as `error` and is rethrown inside guarded, so `then` is skipped and the failure
// becomes the reply.
void offLoopThen(ServerContext& context, std::shared_ptr<Exchange> exchange, std::function<void()> work,
                 std::function<void()> then) {
  context.offLoop(std::move(work),
                  [exchange = std::move(exchange), then = std::move(then)](std::exception_ptr error) {
                    guarded(exchange, [&] {
                      if (error) std::rethrow_exception(error);
                      then();
                    });
                  });
}

void answerOffLoop(ServerContext& context, std::shared_ptr<Exchange> exchange,
                   std::function<Response()> work) {
  // The Response is shared through a pointer because the worker closure fills it and the loop
  // closure moves it into the reply; when `work` throws, it is never sent.
  auto result = std::make_shared<Response>();
  offLoopThen(
      context, exchange, [result, work = std::move(work)] { *result = work(); },
      [result, exchange] { exchange->reply(std::move(*result)); });
}

}  // namespace vantle::dashboard
