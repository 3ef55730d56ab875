// The per-project records folder <project>/.trelvo (run states, lock files, ledger, hand-off,
// project and objective records). A project may come from anywhere (a clone, a download), so the
// folder is never trusted for what it is: before anything in it is read or written, it must be a
// real folder (not a symbolic link) that belongs to this user and that Git does not track (a
// repository that ships its own `.trelvo` would choose Vantle's records). Files inside are opened
// without following links, only as regular files, and read up to the caps below.
#pragma once
#include <cstddef>
#include <string>

namespace vantle::records {

// Far above anything Vantle writes; a larger file is refused rather than read into memory.
constexpr size_t MAX_RECORD_BYTES = size_t{64} << 20;  // one whole-file JSON record
constexpr size_t MAX_LEDGER_BYTES = size_t{1} << 30;   // the ledger, which only grows

// <cwd>/.trelvo after the checks above (the Git check runs once per folder and process); the folder
// is created when `create` is set and it is missing. Throws vantle::Error naming what is wrong.
std::string recordsDir(const std::string& cwd, bool create = false);
// <cwd>/.trelvo/<name> inside the checked folder.
std::string recordsPath(const std::string& cwd, const std::string& name);
// A sub-folder of the records folder, refused when it is a symbolic link or not a folder; created
// when `create` is set and it is missing.
std::string recordsSubdir(const std::string& cwd, const std::string& name, bool create = false);

}  // namespace vantle::records
