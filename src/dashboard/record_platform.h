// What the dashboard record asks of each system (record_posix.cpp, record_windows.cpp): where the
// data folder is and how the record's file is kept private. The record itself, its fields and its
// checks are the same everywhere (record.cpp).
#pragma once
#include <optional>
#include <string>

namespace vantle::dashboard::platform {

// The path separator of the data folder's paths.
extern const char SEPARATOR;
// Vantle's per-user data folder; empty when none can be worked out.
std::string dataFolder();
// The error when there is no data folder: "cannot find the per-user data folder ({why})".
extern const char* const NO_FOLDER_REASON;
// The login name (else the user id as text), and whether a record's user id is this user's.
std::string userName();
unsigned userId();
bool isThisUser(unsigned uid);
// Creates the data folder when missing and throws vantle::Error unless it is this user's own.
void makeDataFolder(const std::string& folder);
// Replaces the file with `text`, private to this user from its first byte. Throws vantle::Error.
void writePrivateFile(const std::string& path, const std::string& text);
// The file's text when the folder and the file are this user's own and private (a regular file, no
// link) and no larger than `limit`; nullopt otherwise.
std::optional<std::string> readPrivateFile(const std::string& path, size_t limit);
// Removes the file; never throws.
void removeFile(const std::string& path) noexcept;

}  // namespace vantle::dashboard::platform
