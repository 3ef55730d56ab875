// The carried application: the zip archive linked into the launcher, the per-user folders it is
// unpacked into, and the unpacking itself.
//
// On-disk policy: the install root <base>/Vantle/App/<version> is complete when its marker, the
// carried `bin/vantle-ai`, exists and every file named in its list of files (written last, at
// unpacking: one "<size> <name>" line per file) is a regular file of that size. Anything less is a
// damaged install: the whole root is removed and unpacked afresh, once; if that fails too, the
// error names the folder for the user to delete. The root and the folders above it up to
// <base>/Vantle are used only when they belong to this user and nobody else may write to them.
// Every file is moved into place only once fully written, so an interrupted unpacking never leaves
// a list of files behind. Entry names are checked before anything is written for them: names that are
// absolute (in the POSIX or the Windows sense: "/x", "C:/x", "//server/share/x"), that clean to "." or that
// climb out with ".." are refused, whatever system the archive was made on.
#pragma once
#include <string>
#include <string_view>

namespace vantle::launcher {

// Relative path of the marker inside an install root, with "/" separators.
inline constexpr std::string_view MARKER = "bin/vantle-ai";
// The list of the carried files and their sizes inside an install root.
inline constexpr std::string_view MANIFEST = ".vantle-files";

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

// True when the marker and every file of the list of files are in place.
bool installIsComplete(const std::string& root);
// Removes `root` and unpacks the archive into it, the list of files last. Throws Failure.
std::string unpackArchive(const std::string& root, std::string_view archive);
// Makes sure that a complete copy of the archive is unpacked under `root` and returns `root`.
// Throws Failure with the reason (shown to the user) when it cannot.
std::string ensureBundledApp(const std::string& root, std::string_view archive);
// The advice that ends a message about an install that could not be repaired.
std::string deleteHint(const std::string& root);
// The same for the carried archive and the per-user install root.
std::string ensureBundledApp();

}  // namespace vantle::launcher
