// The page's own files: a request that no route takes is a file of the `ui` folder. Only regular
// files inside the folder are served (no "..", no links followed, at most STATIC_FILE_CAP bytes),
// each with its content type and "cache-control: no-store".
#pragma once
#include <cstddef>
#include <string>

#include "dashboard/http.h"

namespace vantle::dashboard {

inline constexpr size_t STATIC_FILE_CAP = 16 * 1024 * 1024;

// The static answer for a request path: the `ui` folder's file with its content type, 400
// "Invalid path" for a path holding "..", 404 plain "Not found" for anything else.
Response staticFile(const std::string& uiDir, const std::string& path);

}  // namespace vantle::dashboard
