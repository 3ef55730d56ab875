// The launcher's two probes of the dashboard port on 127.0.0.1: is a dashboard of this version
// answering there, and does anything at all accept connections there.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vantle::launcher {

inline constexpr int64_t STATUS_TIMEOUT_MS = 700;
inline constexpr int64_t PORT_TIMEOUT_MS = 300;
inline constexpr size_t STATUS_BODY_LIMIT = 1 << 20;

// A parsed HTTP/1.1 response as far as it has arrived.
struct HttpResponse {
  enum class State { Incomplete, Complete, Bad };
  State state = State::Incomplete;
  int status = 0;
  std::string body;
};
// Parses raw response bytes (Content-Length, chunked or closed-connection framing). `ended` says
// that the peer closed the connection. A body beyond `bodyLimit` bytes makes the response Bad.
HttpResponse parseHttpResponse(std::string_view raw, bool ended, size_t bodyLimit);

// True when the status answer is a dashboard of `version`: status 200 and a JSON object whose
// `version` is exactly that string and that has a `providers` member (any value, null included).
bool isOwnDashboard(int status, std::string_view body, std::string_view version);

// GET /api/status within STATUS_TIMEOUT_MS (connection, headers and body together) and the rule
// above, from a server whose answering socket belongs to this user (another user's program on the
// port is never taken for this user's dashboard). Every failure counts as no dashboard.
bool vantleServerAlive(int port);
// True when a TCP connection to 127.0.0.1:port succeeds within PORT_TIMEOUT_MS.
bool portInUse(int port);

}  // namespace vantle::launcher
