#include "records/ledger.h"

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
  try {
    files::RegularFileReader file(path, SIZE_MAX);
    const uint64_t size = file.identity().size;
    if (!file.exists() || size == 0) return false;
    file.seek(size - 1);
    char last = '\n';
    return file.read(&last, 1) == 1 && last != '\n';
  } catch (const std::exception&) {
    return false;  // a link or no regular file: nothing of ours to mend
  }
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
  const fs::path p = files::toPath(path_);
  if (p.has_parent_path()) files::ensureRealDir(files::fromPath(p.parent_path()));
}

LedgerEntry Ledger::add(Json entry) {
  LedgerEntry record = Json::object();
  record["at"] = timeutil::nowIso();
  record["runId"] = runId_;
  if (entry.is_object()) {
    if (entry.contains("kind")) record["kind"] = entry.at("kind");
    // Moved, not copied: an entry can carry an agent's megabytes of text.
    for (auto& [key, value] : entry.items()) record[key] = std::move(value);
  }
  appendJsonLines(path_, json::dumpCompact(record));
  return record;
}

std::string damagedLedgerMessage(const std::string& path, uint64_t line, const std::string& parserMessage) {
  return "Damaged ledger line " + std::to_string(line) + " in " + path + ": " + parserMessage;
}

std::vector<LedgerEntry> parseLedgerText(const std::string& text) {
  try {
    return json::parseLines(text);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

std::vector<LedgerEntry> Ledger::read() const {
  std::vector<LedgerEntry> entries;
  try {
    json::scanJsonLines(path_, MAX_LEDGER_BYTES,
                        [&](const json::LineEntry& line) { entries.push_back(line.whole()); });
  } catch (const json::LineError& e) {
    throw Error(damagedLedgerMessage(path_, e.line, e.parserMessage));
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
  return entries;
}

std::vector<LedgerEntry> Ledger::readCurrent() const {
  json::JsonLinesReader reader(path_, MAX_LEDGER_BYTES);
  if (!reader.exists()) {
    current_.clear();
    cursor_ = {};
    return {};
  }
  // Nothing is kept from a read that fails, so the next read starts where this one did.
  std::vector<LedgerEntry> added, unterminated;
  const bool resumed = reader.resume(cursor_);
  json::LinesCursor cursor;
  try {
    cursor = reader.scan([&](const json::LineEntry& line) {
      if (line.hasText("runId", runId_)) (line.terminated() ? added : unterminated).push_back(line.whole());
    });
  } catch (const json::LineError& e) {
    throw Error(damagedLedgerMessage(path_, e.line, e.parserMessage));
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
  if (!resumed) current_.clear();
  for (auto& entry : added) current_.push_back(std::move(entry));
  cursor_ = cursor;
  std::vector<LedgerEntry> mine = current_;
  for (auto& entry : unterminated) mine.push_back(std::move(entry));
  return mine;
}

}  // namespace vantle::records
