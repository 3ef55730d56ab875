/*
 * Parses and writes JSON held as nlohmann::json, and reads typed fields from it. parse and
 * tryParse first refuse nesting past maxDepth, then try nlohmann's parser. On failure they parse
 * once more after rewriting the text into what JavaScript's JSON.parse would accept: invalid UTF-8
 * repaired, lone surrogate escapes and numbers out of range replaced. Pretty writing keeps to a
 * size budget and falls back to compact text. parseLines reads one value per line under
 * TornLineRule, and the getters give nullopt or a fallback for a missing key or a value of another
 * type.
 */
#include "base/json.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/files.h"
#include "base/text.h"

namespace vantle::json {

namespace {

// The offset of the bracket that opens level maxDepth + 1, or npos. Only brackets outside strings
// count; for text that is not JSON the answer does not matter, as the parser rejects it anyway.
size_t tooDeepAt(std::string_view text, size_t maxDepth) {
  // Example: with maxDepth 2, "[[[1]]]" gives 2, the offset of the third opening bracket.
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0)
      --depth;
  }
  return std::string_view::npos;
}

// Value of the four hex digits at `at`, or -1 when fewer than four remain or one is not hex.
// Example: "00e9" gives 233.
int hexValue(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool isNumberChar(char c) {
  // 'e' and 'E' also occur in true and false; such a lone "e" token reads as 0 in strtod and is
  // left alone.
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The text with what JSON.parse accepts and nlohmann's parser refuses rewritten into its meaning:
// lone surrogate escapes become \ufffd and numbers beyond the double range the largest finite
// double of their sign. nullopt when there is nothing to rewrite. Expects valid UTF-8.
std::optional<std::string> rewriteForParser(std::string_view text) {
  std::string out;
  size_t copied = 0;
  // Copies the text between the last replacement and `from`, then the replacement; `copied` marks
  // how far the input has been consumed.
  auto replace = [&](size_t from, size_t length, std::string_view with) {
    out.append(text.substr(copied, from - copied));
    out.append(with);
    copied = from + length;
  };
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '"') inString = false;
      // A backslash at the very end is left for the parser to reject.
      if (c != '\\' || i + 1 >= text.size()) continue;
      if (text[i + 1] != 'u') {
        ++i;
        continue;
      }
      const int unit = hexValue(text, i + 2);
      if (unit < 0) continue;  // a broken escape: left for the parser to reject
      const bool high = unit >= 0xD800 && unit <= 0xDBFF;
      const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
      if (high && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
        const int next = hexValue(text, i + 8);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          i += 11;  // a proper pair
          continue;
        }
      }
      if (high || low) replace(i, 6, "\\ufffd");
      i += 5;
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (!isNumberChar(c)) continue;
    size_t end = i;
    while (end < text.size() && isNumberChar(text[end])) ++end;
    const std::string token(text.substr(i, end - i));
    const double value = std::strtod(token.c_str(), nullptr);
    // Example: "1e400" reads as infinity in strtod and is written as 1.7976931348623157e308;
    // "-1e400" gets the minus sign.
    if (std::isinf(value))
      replace(i, token.size(), value < 0 ? "-1.7976931348623157e308" : "1.7976931348623157e308");
    i = end - 1;
  }
  // `copied` moves only when something is replaced, so 0 means the text needs no rewriting.
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// The text as JSON.parse would read it, when that differs from what nlohmann's parser accepts.
std::optional<std::string> javascriptReading(std::string_view text) {
  std::string valid = text::sanitizeUtf8(text);
  auto rewritten = rewriteForParser(valid);
  if (rewritten) return rewritten;
  // When neither a rewrite nor the UTF-8 repair changed anything, nullopt makes the caller keep
  // the first parse error.
  if (valid.size() == text.size() && valid == text) return std::nullopt;
  return valid;
}

[[noreturn]] void throwTooDeep(size_t at, size_t maxDepth) {
  // The byte position nlohmann reports counts from 1, so the offset gets 1 added.
  throw nlohmann::json::parse_error::create(
      101, at + 1, "nesting deeper than " + std::to_string(maxDepth) + " levels", nullptr);
}

// Indented writing as nlohmann's dump(2) does it, down to PRETTY_DEPTH levels; deeper values are
// written compact. Stops (false) once the text passes `budget` bytes.
bool writePretty(std::string& out, const Json& value, size_t depth, size_t budget) {
  // Scalars, empty containers such as "[]", and anything PRETTY_DEPTH levels down are written
  // compact, in place.
  if (!value.is_structured() || value.empty() || depth >= PRETTY_DEPTH) {
    out += dumpCompact(value);
    return out.size() <= budget;
  }
  const bool object = value.is_object();
  out += object ? "{\n" : "[\n";
  const std::string indent(2 * (depth + 1), ' ');
  bool first = true;
  // Object keys go through dumpCompact so they are quoted and escaped just as in compact output.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ",\n";
    first = false;
    out += indent;
    if (object) {
      out += dumpCompact(Json(it.key()));
      out += ": ";
    }
    if (!writePretty(out, *it, depth + 1, budget)) return false;
  }
  out += '\n';
  out.append(2 * depth, ' ');
  out += object ? '}' : ']';
  return out.size() <= budget;
}

}  // namespace

std::string dumpFile(const Json& value) {
  return dumpPretty(value) + "\n";
}

std::string dumpPretty(const Json& value) {
  std::string compact = dumpCompact(value);
  std::string out;
  // The budget is PRETTY_GROWTH times the compact size plus PRETTY_SLACK; once the indented text
  // passes it, the compact text is returned instead.
  if (!writePretty(out, value, 0, PRETTY_GROWTH * compact.size() + PRETTY_SLACK)) return compact;
  return out;
}

std::string dumpCompact(const Json& value) {
  // The replace handler writes invalid UTF-8 in strings as U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Json parse(std::string_view text, size_t maxDepth) {
  // Depth is checked before nlohmann's recursive parser sees the text.
  if (size_t at = tooDeepAt(text, maxDepth); at != std::string_view::npos) throwTooDeep(at, maxDepth);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {  // a parse error, or a number out of range
    auto reading = javascriptReading(text);
    // With no different reading, the original exception propagates unchanged.
    if (!reading) throw;
    return Json::parse(*reading);
  }
}

std::optional<Json> tryParse(std::string_view text, size_t maxDepth) {
  if (tooDeepAt(text, maxDepth) != std::string_view::npos) return std::nullopt;
  // With exceptions off, nlohmann returns a discarded value on failure rather than throwing.
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!value.is_discarded()) return value;
  auto reading = javascriptReading(text);
  if (!reading) return std::nullopt;
  value = Json::parse(*reading, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool TornLineRule::admit(std::string_view line) {
  // lines_ counts every line offered, blank ones included.
  ++lines_;
  if (pending_) {
    // pending_ holds an error kept from an earlier line; a non-empty line after it throws that
    // error with its line.
    if (!line.empty()) throw LineError(pendingLine_, *std::exchange(pending_, std::nullopt));
    pending_.reset();  // the mark of a torn append
  }
  // True only for lines with something besides spaces, tabs and carriage returns.
  return line.find_first_not_of(" \t\r") != std::string_view::npos;
}

// An error still pending at the end of input is thrown.
void TornLineRule::finish() {
  if (pending_) throw LineError(pendingLine_, *std::exchange(pending_, std::nullopt));
}

std::vector<Json> parseLines(std::string_view text) {
  std::vector<Json> values;
  TornLineRule rule;
  for (std::string_view rest = text; !rest.empty();) {
    // Splits on '\n'; the last piece may lack one, and the second argument to accept says whether
    // a newline ended the line.
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    Json value;
    // The callback parses the line into value; the value is kept only when accept returns true.
    if (rule.accept(line, nl != std::string_view::npos, [&] { value = parse(line); }))
      values.push_back(std::move(value));
  }
  rule.finish();
  return values;
}

// nullopt both when files::readFile gives nothing and when the text is not JSON.
std::optional<Json> readFile(const std::string& path) {
  auto text = files::readFile(path);
  if (!text) return std::nullopt;
  return tryParse(*text);
}

std::optional<Json> readObjectFile(const std::string& path) {
  auto value = readFile(path);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// The pointer refers into obj, so it stays valid only while obj lives and is not changed.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// JavaScript's truthiness: null, false, 0, NaN and "" are false; arrays and objects are true, even
// when empty.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    double d = value.get<double>();
    // d == d is false only for NaN.
    return d == d && d != 0;
  }
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return true;
}

std::string getString(const Json& obj, const char* key, const std::string& fallback) {
  auto v = optString(obj, key);
  return v ? *v : fallback;
}

std::optional<std::string> optString(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> optNumber(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

double getNumber(const Json& obj, const char* key, double fallback) {
  auto v = optNumber(obj, key);
  return v ? *v : fallback;
}

std::optional<bool> optBool(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

bool getBool(const Json& obj, const char* key, bool fallback) {
  auto v = optBool(obj, key);
  return v ? *v : fallback;
}

int64_t toWhole(double value, int64_t fallback, int64_t lo, int64_t hi) {
  // NaN maps to the fallback. Other values are truncated toward zero and clamped as doubles before
  // conversion; example: -3.9 gives -3, and 1e30 gives hi.
  if (std::isnan(value)) return fallback;
  const double limited = std::clamp(std::trunc(value), static_cast<double>(lo), static_cast<double>(hi));
  return static_cast<int64_t>(limited);
}

int64_t getWhole(const Json& obj, const char* key, int64_t fallback, int64_t lo, int64_t hi) {
  auto v = optNumber(obj, key);
  return v ? toWhole(*v, fallback, lo, hi) : fallback;
}

std::optional<int64_t> optWhole(const Json& obj, const char* key, Rounding rounding, int64_t lo, int64_t hi) {
  auto v = optNumber(obj, key);
  if (!v) return std::nullopt;
  // Half-up rounding goes through text::roundHalfUp, otherwise the value is truncated; a NaN here
  // gives 0.
  return toWhole(rounding == Rounding::halfUp ? text::roundHalfUp(*v) : *v, 0, lo, hi);
}

Json number(double value) {
  if (!std::isfinite(value)) return nullptr;
  // Whole values below 2^53 in magnitude are stored as integers, so 3.0 is written as 3; 2.5 stays
  // a double, and infinities or NaN become null.
  if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

Json optional(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional(const std::optional<double>& value) {
  return value ? number(*value) : Json(nullptr);
}

Json optional(const std::optional<int>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional(const std::optional<int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace vantle::json
