// The one place that talks HTTP out (libcurl): GET with headers and a total deadline that covers
// connecting, waiting and reading. Never throws: failures come back in `error`.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vantle::http {

struct Response {
  long status = 0;  // 0 when no response arrived
  std::string body;
  std::string error;  // empty on a completed exchange (any status)
  bool timedOut = false;
};

// Which addresses a request may reach: the first and every redirect hop must pass it.
using AddressPolicy = std::function<bool(const std::string& url)>;
// Bodies past this size (as delivered, after any decompression) end the request with an error.
constexpr size_t MAX_BODY_BYTES = size_t{4} << 20;

// Redirects (at most 5) are followed one hop at a time; a hop that `allowed` refuses ends the request
// with the error "redirect to {url} refused". Without a policy every http or https hop is followed.
Response get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
             int64_t timeoutMs, const AddressPolicy& allowed = nullptr, size_t maxBody = MAX_BODY_BYTES);
// POST of `body` to one address; a redirect is returned as it is, never followed.
Response post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
              const std::string& body, int64_t timeoutMs, size_t maxBody = MAX_BODY_BYTES);

}  // namespace vantle::http
