#include "dashboard/same_site.h"

#include "base/text.h"

namespace vantle::dashboard {

void SameSitePolicy::allow(int port) {
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    std::string host = std::string(name) + ":" + std::to_string(port);
    hosts_.insert(host);
    origins_.insert("http://" + host);
    if (port == 80) {
      hosts_.insert(name);
      origins_.insert(std::string("http://") + name);
    }
  }
}

std::optional<std::string> SameSitePolicy::refusal(const SiteHeaders& headers) const {
  if (!headers.host || !hosts_.count(text::toLower(*headers.host)))
    return "Request refused: the Host header does not name this dashboard";
  const std::string foreign = "Request refused: requests from other sites are not allowed";
  if (headers.origin && !origins_.count(text::toLower(*headers.origin))) return foreign;
  // Browsers mark every request (images, scripts and navigations too, which carry no Origin) with
  // the site that caused it; an API request caused by another site is refused like a foreign
  // Origin. Requests without the header (scripts, the launcher's probe) pass.
  if (headers.fetchSite && headers.target.starts_with("/api/")) {
    const std::string value = text::toLower(*headers.fetchSite);
    if (value == "cross-site" || value == "same-site") return foreign;
  }
  return std::nullopt;
}

}  // namespace vantle::dashboard
