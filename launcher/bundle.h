// The carried application: the zip archive linked into the launcher, the per-user folders it is
// unpacked into, and the unpacking itself.
//
// On-disk policy: the install root <base>/Vantle/App/<version> is complete when its marker, the
// carried `bin/vantle-ai`, exists; nothing else is ever checked or repaired. Without the marker the
// whole root is removed and unpacked afresh. The archive lists the marker last and every file is
// moved into place only once fully written, so an interrupted unpacking never leaves a marker
// behind. Entry names are checked before anything is written for them: names that are absolute
// (in the POSIX or the Windows sense: "/x", "C:/x", "//server/share/x"), that clean to "." or that
// climb out with ".." are refused, whatever system the archive was made on.
#pragma once
#include <string>
#include <string_view>

namespace vantle::launcher {

// Relative path of the marker inside an install root, with "/" separators.
inline constexpr std::string_view MARKER = "bin/vantle-ai";

// The archive bytes linked into this executable. Throws Failure when they are damaged.
std::string_view carriedArchive();

// <base>/Vantle: the folder of the install roots and the log. Empty when no base folder is known.
std::string vantleFolder();
// <base>/Vantle/App/<version>. Throws Failure when no base folder is known.
std::string installRoot();
// The marker's path under a root.
std::string markerPath(const std::string& root);
// <base>/Vantle/vantle.log, after creating its folder (a failure to do so is ignored). Empty when
// no base folder is known.
std::string logPath();

// Lexical cleaning of an archive entry name, "/" and "\" both separating: repeated separators
// collapse, "." elements go, ".." resolves against a preceding element; empty becomes ".". The
// result uses "/".
std::string cleanEntryName(std::string_view name);

// Makes sure that a complete copy of the archive is unpacked under `root` and returns `root`.
// Throws Failure with the reason (shown to the user) when it cannot.
std::string ensureBundledApp(const std::string& root, std::string_view archive);
// The same for the carried archive and the per-user install root.
std::string ensureBundledApp();

}  // namespace vantle::launcher
