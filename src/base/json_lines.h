// JSON Lines files read as a stream: one line in memory at a time, never the whole file, so a ledger
// of any length is read in bounded memory (the longest line aside).
//
// Promises: a file read here gives exactly what json::parseLines gives for its text: the same values,
// the same torn-append tolerance and the same error for a damaged line. Each line is validated in
// full by simdjson, and its members are read from simdjson's document without building the whole
// entry. Where simdjson's reading could differ from json::parse's (invalid UTF-8, lone surrogate
// escapes, numbers beyond the double or integer range, nesting beyond simdjson's depth), the line is
// read by json::parse instead; duplicate members read as json::parse reads them (the last value).
// Files are opened as files::RegularFileReader opens them (no links, regular files only, capped).
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vantle::json {

// One value of a JSON Lines file, valid only during the call that hands it out; or a value already
// parsed, so that one reader serves both.
class LineEntry {
 public:
  LineEntry() = default;
  explicit LineEntry(const Json& parsed) : parsed_(&parsed) {}
  // The line's text (without its newline).
  std::string_view text() const { return text_; }
  // False for an unterminated last line, which a later append may still follow with more text.
  bool terminated() const { return terminated_; }
  // json::getString(entry, key): the member when it is a string, else empty.
  std::string getString(std::string_view key) const;
  // Whether the member is the string `value`.
  bool hasText(std::string_view key, std::string_view value) const;
  // The member when it is a string (a view valid as long as the entry), else nullopt.
  std::optional<std::string_view> textView(std::string_view key) const;
  // json::optNumber(entry, key).
  std::optional<double> number(std::string_view key) const;
  // The object reduced to the named members (in the entry's order), as json::parse reads them; null
  // for a line that is not an object.
  Json pick(std::initializer_list<std::string_view> keys) const;
  // The whole value, as json::parse reads it.
  Json whole() const;
  // The member when it is an object, as an entry of its own (valid as long as this one); else nullopt.
  std::optional<LineEntry> object(std::string_view key) const;

 private:
  friend class JsonLinesReader;
  // simdjson's element of the value, held as bytes so that this header does not include simdjson.
  static constexpr size_t ELEMENT_BYTES = 16;
  const void* elementBytes() const { return hasElement_ ? element_ : nullptr; }
  void setElement(const void* element);

  // Looks the member up: through the reader's index of the line's members when there is one.
  bool find(std::string_view key, void* out) const;

  std::string_view text_;
  bool terminated_ = true;
  bool hasElement_ = false;
  struct MemberIndex* index_ = nullptr;                   // the reader's, built at the first lookup of a line
  alignas(8) unsigned char element_[ELEMENT_BYTES] = {};  // simdjson's element of the value, or
  const Json* parsed_ = nullptr;                          // json::parse's value where simdjson was not used
};

// Where an earlier read of a file stopped: the file's identity, the offset after its last complete
// line, and the first and last bytes read before it. A file deleted and written anew may get the same
// inode back; its bytes at those places tell it from the file that was read.
struct LinesCursor {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t offset = 0;
  uint64_t lines = 0;  // lines before `offset`, so a resumed read numbers a damaged line right
  std::string head;
  std::string tail;
};

class JsonLinesReader {
 public:
  // Opens path as files::RegularFileReader does (throws vantle::Error the same way).
  JsonLinesReader(const std::string& path, size_t maxBytes);
  ~JsonLinesReader();
  JsonLinesReader(const JsonLinesReader&) = delete;
  JsonLinesReader& operator=(const JsonLinesReader&) = delete;

  bool exists() const;
  // Continues after an earlier read that stopped at `cursor`. False when the file was replaced or cut
  // since then: reading starts over at its beginning.
  bool resume(const LinesCursor& cursor);
  // Reads to the end, handing every value to visit, and returns where the read stopped: after the
  // last complete line (an unterminated last line is read, but a later read reads it again). Throws
  // json::LineError (the parser's message and the line's number) for a damaged line, vantle::Error
  // for an unreadable file.
  LinesCursor scan(const std::function<void(const LineEntry&)>& visit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads the whole file as above; false when it does not exist.
bool scanJsonLines(const std::string& path, size_t maxBytes,
                   const std::function<void(const LineEntry&)>& visit);

}  // namespace vantle::json
