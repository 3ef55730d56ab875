// JSON helpers. Documents stay ordered (files' field order matters). Dumps never throw on invalid
// UTF-8: agent and Git output may hold any bytes, which are replaced with U+FFFD.
// Every document from outside (files, CLI events, agent replies, HTTP bodies) is parsed here, and
// only here: a document nested deeper than MAX_DEPTH is unparsable, since copying and dumping recurse
// once per level. Otherwise the parser accepts what JavaScript's JSON.parse accepts of UTF-8 text:
// invalid UTF-8 and lone surrogate escapes read as U+FFFD, and a number beyond the double range
// reads as the largest finite double of its sign (JSON.parse gives an infinity, which no JSON
// writer can keep).
#pragma once
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantle {

using Json = nlohmann::ordered_json;

namespace json {

// Two-space indented document with a final newline: the format of every whole-file JSON record.
std::string dumpFile(const Json& value);
// Two-space indented without the final newline (printed records). Indenting grows a deeply nested
// document (outside values saved inside a record: agent replies, a downloaded catalogue) by the
// depth on every line, so only the first PRETTY_DEPTH levels are indented and deeper values are
// written compact; a document that would still grow beyond PRETTY_GROWTH times its compact text
// (plus PRETTY_SLACK bytes) is written compact as a whole.
std::string dumpPretty(const Json& value);
constexpr size_t PRETTY_DEPTH = 8;
constexpr size_t PRETTY_GROWTH = 4;
constexpr size_t PRETTY_SLACK = 64 * 1024;
// One compact line without a newline (ledger entries, stdout markers, fingerprints).
std::string dumpCompact(const Json& value);

// Far above any real document; see above.
constexpr size_t MAX_DEPTH = 512;

// Parses text; throws nlohmann::json::parse_error on bad or too deeply nested input.
Json parse(std::string_view text, size_t maxDepth = MAX_DEPTH);
// Parses text; nullopt on any parse failure.
std::optional<Json> tryParse(std::string_view text, size_t maxDepth = MAX_DEPTH);
// JSON Lines as records::appendJsonLines writes them: blank lines are skipped, and a line that does not
// parse is a torn append, skipped, when it is the unterminated last line or an empty line follows it
// (the mark that the next append leaves). Any other line that does not parse throws its error.
std::vector<Json> parseLines(std::string_view text);
// The torn-append rule of parseLines for lines met one at a time (in file order): accept() parses a
// line through `parse` and says whether it holds a value; a line that does not parse is skipped when
// it is the unterminated last line, or held until the next line shows whether it was torn (an empty
// line follows) or damaged (thrown then, or by finish() at the end, as a LineError naming the line).
class LineError : public Error {
 public:
  LineError(uint64_t line, std::string parserMessage)
      : Error("line " + std::to_string(line) + ": " + parserMessage),
        line(line),
        parserMessage(std::move(parserMessage)) {}
  uint64_t line;  // counted from 1
  std::string parserMessage;
};
class TornLineRule {
 public:
  // `linesBefore`: how many lines of the file come before the first line given.
  explicit TornLineRule(uint64_t linesBefore = 0) : lines_(linesBefore) {}
  template <class Parse>
  bool accept(std::string_view line, bool terminated, Parse&& parse) {
    if (!admit(line)) return false;
    try {
      parse();
      return true;
    } catch (const nlohmann::json::exception& e) {
      if (terminated) {
        pending_ = e.what();
        pendingLine_ = lines_;
      }
      return false;
    }
  }
  void finish();

 private:
  // Settles a line held back by the one that follows it; false for a blank line.
  bool admit(std::string_view line);
  std::optional<std::string> pending_;
  uint64_t pendingLine_ = 0;
  uint64_t lines_ = 0;
};
// Reads and parses a file; nullopt when it is missing or does not parse.
std::optional<Json> readFile(const std::string& path);
// Like readFile but only returns objects (a list, string or number counts as absent).
std::optional<Json> readObjectFile(const std::string& path);

// The member `key` of an object, or nullptr when `obj` is no object or lacks it.
const Json* member(const Json& obj, const char* key);
// JavaScript truthiness: null, false, 0, NaN and "" are false; everything else (lists and objects,
// even empty ones) is true.
bool truthy(const Json& value);

// Typed accessors that tolerate missing members and wrong types.
std::string getString(const Json& obj, const char* key, const std::string& fallback = "");
std::optional<std::string> optString(const Json& obj, const char* key);
std::optional<double> optNumber(const Json& obj, const char* key);
double getNumber(const Json& obj, const char* key, double fallback = 0);
bool getBool(const Json& obj, const char* key, bool fallback = false);
std::optional<bool> optBool(const Json& obj, const char* key);
// A number as a whole number: truncated toward zero and limited to [lo, hi] while still a double, so
// no cast of an out-of-range value is undefined; NaN gives `fallback`. getWhole reads a member the
// same way (missing or not a number: `fallback`).
constexpr int64_t MAX_SAFE_WHOLE = 9007199254740991;  // 2^53 - 1
int64_t toWhole(double value, int64_t fallback = 0, int64_t lo = -MAX_SAFE_WHOLE,
                int64_t hi = MAX_SAFE_WHOLE);
int64_t getWhole(const Json& obj, const char* key, int64_t fallback = 0, int64_t lo = -MAX_SAFE_WHOLE,
                 int64_t hi = MAX_SAFE_WHOLE);
// How a member read as a whole number is rounded. The rule is toward zero (counters, indexes and
// sizes kept in records); half up, floor(x + 0.5), is for scores, which agents may give with fractions.
enum class Rounding { towardZero, halfUp };
// A member as a whole number, rounded as asked and limited to [lo, hi]; nullopt when it is missing or
// not a number.
std::optional<int64_t> optWhole(const Json& obj, const char* key, Rounding rounding = Rounding::towardZero,
                                int64_t lo = -MAX_SAFE_WHOLE, int64_t hi = MAX_SAFE_WHOLE);
// Finite numbers become JSON numbers; NaN and infinities become null (as JSON.stringify does).
Json number(double value);
// An optional member's value: the value, or null when absent (a double as number() writes it).
Json optional(const std::optional<std::string>& value);
Json optional(const std::optional<double>& value);
Json optional(const std::optional<int>& value);
Json optional(const std::optional<int64_t>& value);

}  // namespace json
}  // namespace vantle
