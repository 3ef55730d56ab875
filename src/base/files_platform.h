// What the file layer asks of each system (files_posix.cpp, files_windows.cpp); the rest of
// files.cpp is the same everywhere.
#pragma once
#include <string>

namespace vantle::files {

// A fresh private folder under the system's temporary folder, its name starting with prefix.
std::string makeTempFolder(const std::string& prefix);

}  // namespace vantle::files
