/*
 * Builds JSON answers and matches requests to routes by method and by slash-separated segments,
 * filling in named parameters.
 */
#include "dashboard/http.h"

namespace vantle::dashboard {

namespace {

// Skips one leading slash and splits on every other slash, keeping empty segments. Example:
// "/api/run/" gives ["api","run",""], and "/" gives [""].
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> segments;
  size_t start = 1;
  if (path.empty() || path[0] != '/') start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return segments;
}

// Needs at least one character between the braces, so "{}" is matched as a literal segment.
bool isParameter(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

Response jsonResponse(int status, const Json& body) {
  Response response;
  response.status = status;
  response.contentType = "application/json; charset=utf-8";
  response.body = json::dumpCompact(body);
  return response;
}

// Members of `extra` are added after "error", so an extra member named error replaces the message.
Response errorResponse(int status, const std::string& message, const Json& extra) {
  Json body = Json::object();
  body["error"] = message;
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) body[key] = value;
  }
  return jsonResponse(status, body);
}

void Router::add(std::string method, std::string pattern, Handler handler) {
  routes_.push_back(Route{std::move(method), splitPath(pattern), std::move(handler)});
}

// Routes are tried in the order they were added and the first match wins. A trailing slash adds an
// empty segment, so "/a/" does not match "/a", and an empty segment never fills a parameter.
// params is set only when a route matches.
const Handler* Router::match(Request& request) const {
  if (request.path.empty() || request.path[0] != '/') return nullptr;
  const std::vector<std::string> segments = splitPath(request.path);
  for (const Route& route : routes_) {
    if (route.method != request.method || route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> params;
    bool matched = true;
    for (size_t i = 0; i < segments.size() && matched; ++i) {
      const std::string& want = route.segments[i];
      if (isParameter(want)) {
        if (segments[i].empty())
          matched = false;
        else
          params[want.substr(1, want.size() - 2)] = segments[i];
      } else {
        matched = want == segments[i];
      }
    }
    if (!matched) continue;
    request.params = std::move(params);
    return &route.handler;
  }
  return nullptr;
}

}  // namespace vantle::dashboard
