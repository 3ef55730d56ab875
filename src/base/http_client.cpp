/*
 * Public GET and POST: both pass to the system's platformRequest, a GET with a null body pointer
 * and an optional address policy, a POST with its body and no policy.
 */
#include "base/http_client.h"

#include "base/http_client_platform.h"

namespace vantle::http {

Response get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
             int64_t timeoutMs, const AddressPolicy& allowed, size_t maxBody) {
  return platformRequest(url, headers, timeoutMs, allowed, maxBody, nullptr);
}

Response post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
              const std::string& body, int64_t timeoutMs, size_t maxBody) {
  return platformRequest(url, headers, timeoutMs, nullptr, maxBody, &body);
}

}  // namespace vantle::http
