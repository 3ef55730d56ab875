// The project ledger: <project>/.trelvo/ledger.jsonl, one compact JSON object per line, only ever
// appended, entries of all runs interleaved. Each entry begins with `at`, `runId` and `kind`.
// On-disk policy: an entry is one write() of one complete line with O_APPEND, so concurrent
// appenders never mix lines. A crash in the middle of an append can leave an unterminated last
// line; readers skip such a fragment when it does not parse, and the next append first ends it
// with a newline followed by an empty line. That empty line marks the fragment as torn, so later
// reads skip it too (a torn entry is lost, the ledger stays readable). Any other line that does not
// parse fails the read with an error naming the file and the line (damagedLedgerMessage).
#pragma once
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_lines.h"

namespace vantle::records {

using LedgerEntry = Json;

// <cwd>/.trelvo/ledger.jsonl
std::string ledgerPath(const std::string& cwd);

class Ledger {
 public:
  // Creates the file's folder (with parents) when missing.
  Ledger(std::string path, std::string runId);

  // Appends one line: `at` (now), `runId`, then the entry's fields with `kind` first.
  // Returns the entry as written.
  LedgerEntry add(Json entry);
  // Every entry of the file, all runs, in file order; empty when the file does not exist.
  std::vector<LedgerEntry> read() const;
  // The entries of the bound run, in file order. The first call reads the whole file; later calls
  // read on from where the last one stopped (the run's entries so far are kept), so a run's turns
  // cost the same whatever the length of the ledger. A file replaced or cut since is read afresh.
  std::vector<LedgerEntry> readCurrent() const;

  const std::string& path() const { return path_; }
  const std::string& runId() const { return runId_; }

 private:
  std::string path_;
  std::string runId_;
  // What readCurrent has read so far: the bound run's entries up to the cursor.
  mutable std::vector<LedgerEntry> current_;
  mutable json::LinesCursor cursor_;
};

// Appends complete lines (joined by "\n", without the final one) by the policy above, for every
// JSON Lines file that is only appended (the ledger, the calibration file).
void appendJsonLines(const std::string& path, std::string lines);
// The error of a damaged ledger line: "Damaged ledger line {n} in {path}: {parser's message}".
std::string damagedLedgerMessage(const std::string& path, uint64_t line, const std::string& parserMessage);

// Parses ledger text as read() does (json::parseLines; exposed for tests and other readers).
std::vector<LedgerEntry> parseLedgerText(const std::string& text);

}  // namespace vantle::records
