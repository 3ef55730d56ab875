// The one place that talks HTTP out (libcurl): GET with headers and a total deadline that covers
// connecting, waiting and reading. Never throws: failures come back in `error`.
#pragma once
#include <cstdint>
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

Response get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
             int64_t timeoutMs);

}  // namespace vantle::http
