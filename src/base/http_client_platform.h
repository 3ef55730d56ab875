// What the HTTP client asks of each system (http_client_posix.cpp, http_client_windows.cpp); the
// public get and post of http_client.cpp are the same everywhere.
#pragma once
#include <string>

#include "base/http_client.h"

namespace vantle::http {

// One exchange: GET when `postBody` is null (redirects followed as `allowed` permits), else a POST of
// it whose redirect is returned as it is.
Response platformRequest(const std::string& url,
                         const std::vector<std::pair<std::string, std::string>>& headers, int64_t timeoutMs,
                         const AddressPolicy& allowed, size_t maxBody, const std::string* postBody);

}  // namespace vantle::http
