#include "dashboard/static_files.h"

#include <filesystem>
#include <map>
#include <optional>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"

namespace vantle::dashboard {

Response staticFile(const std::string& uiDir, const std::string& path) {
  std::string relative = path == "/" ? "index.html" : path.substr(!path.empty() && path[0] == '/' ? 1 : 0);
  if (relative.find("..") != std::string::npos) return errorResponse(400, "Invalid path");
  Response notFound;
  notFound.status = 404;
  notFound.body = "Not found";
  if (relative.empty() || relative.find('\0') != std::string::npos) return notFound;
  // Joined as text: a relative path that begins with "/" must not replace the folder. Nothing inside
  // the folder is followed as a link: its sub-folders must be real folders and the file a regular one.
  std::string full = uiDir;
  const auto parts = text::split(relative, '/');
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    full += "/" + parts[i];
    const files::PathStatus st = files::statusOf(full);
    if (!st.directory || st.link) return notFound;
  }
  full += "/" + parts.back();
  std::optional<std::string> content;
  try {
    content = files::readRegularFile(full, STATIC_FILE_CAP);
  } catch (const Error&) {
  }
  if (!content) return notFound;
  static const std::map<std::string, std::string> TYPES = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
  };
  const std::string extension = files::fromPath(files::toPath(relative).extension());
  auto type = TYPES.find(extension);
  Response response;
  response.contentType = type == TYPES.end() ? "application/octet-stream" : type->second;
  response.headers.emplace_back("cache-control", "no-store");
  response.body = std::move(*content);
  return response;
}

}  // namespace vantle::dashboard
