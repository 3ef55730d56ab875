// Who the dashboard answers, decided from a request's headers alone (no HTTP library, no I/O): its
// Host must name this server (127.0.0.1, localhost or [::1] with the listening port) and an Origin,
// when sent, must be this server's own; an API request that a browser marks as caused by another
// site is refused too. Anything else is answered 403, which keeps other web pages and DNS-rebinding
// pages out. Every answer also forbids being shown in another origin's frame (FRAME_HEADERS).
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantle::dashboard {

// Sent with every answer: no page of another origin may show this one in a frame.
inline const std::vector<std::pair<std::string, std::string>> FRAME_HEADERS = {
    {"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "frame-ancestors 'none'"}};

// The headers the policy looks at, as sent (nullopt: absent).
struct SiteHeaders {
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> fetchSite;  // Sec-Fetch-Site
  std::string_view target;                    // the request target ("/api/...")
};

class SameSitePolicy {
 public:
  // Accepts the three loopback names with this port (and without it for port 80).
  void allow(int port);
  // The 403 message for a request from outside this dashboard, or nullopt.
  std::optional<std::string> refusal(const SiteHeaders& headers) const;

 private:
  std::set<std::string> hosts_;    // accepted Host values, lower case
  std::set<std::string> origins_;  // accepted Origin values, lower case
};

}  // namespace vantle::dashboard
