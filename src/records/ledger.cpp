#include "records/ledger.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "records/records_dir.h"

namespace fs = std::filesystem;

namespace vantle::records {

namespace {

// True when the file exists, is not empty and its last byte is not a newline: the trace of an
// append that a crash cut short.
bool endsTorn(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool torn = false;
  off_t size = ::lseek(fd, 0, SEEK_END);
  char last = '\n';
  if (size > 0 && ::pread(fd, &last, 1, size - 1) == 1) torn = last != '\n';
  ::close(fd);
  return torn;
}

}  // namespace

void appendJsonLines(const std::string& path, std::string lines) {
  // A torn last line is ended by appendLine; the extra empty line marks it as torn for readers.
  if (endsTorn(path)) lines.insert(lines.begin(), '\n');
  files::appendLine(path, lines);
}

std::string ledgerPath(const std::string& cwd) {
  return recordsPath(cwd, "ledger.jsonl");
}

Ledger::Ledger(std::string path, std::string runId) : path_(std::move(path)), runId_(std::move(runId)) {
  fs::path p(path_);
  if (p.has_parent_path()) files::ensureRealDir(p.parent_path().string());
}

LedgerEntry Ledger::add(const Json& entry) {
  LedgerEntry record = Json::object();
  record["at"] = timeutil::nowIso();
  record["runId"] = runId_;
  if (entry.is_object()) {
    if (entry.contains("kind")) record["kind"] = entry.at("kind");
    for (const auto& [key, value] : entry.items()) record[key] = value;
  }
  appendJsonLines(path_, json::dumpCompact(record));
  return record;
}

std::vector<LedgerEntry> parseLedgerText(const std::string& text) {
  try {
    return json::parseLines(text);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

std::vector<LedgerEntry> Ledger::read() const {
  auto text = files::readRegularFile(path_, MAX_LEDGER_BYTES);
  if (!text) return {};
  return parseLedgerText(*text);
}

std::vector<LedgerEntry> Ledger::readCurrent() const {
  std::vector<LedgerEntry> mine;
  for (auto& entry : read())
    if (json::optString(entry, "runId") == runId_) mine.push_back(std::move(entry));
  return mine;
}

}  // namespace vantle::records
