/*
 * Measures and cuts UTF-8 text in UTF-16 code units, formats and parses numbers the way
 * JavaScript's toFixed, Number-to-string and Number() do, trims JavaScript white space and
 * provides small string helpers. codePoints splits text with locale::nextCodePoint into byte spans
 * that carry their UTF-16 width. utf16Head and utf16Tail pick whole spans, and appendSanitized
 * writes an invalid span as U+FFFD. toFixed tries an exact 128-bit integer rounding first and
 * otherwise rounds a long printed decimal by hand, while plainNumber trims its zeros. printable
 * drops control characters and prefixes lines that open with the marker prefix.
 */
#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/locale.h"

namespace vantle::text {

namespace {

// A byte span [begin, end) of the source, with its UTF-16 width: 2 (a surrogate pair) for code
// points at or above 0x10000, else 1.
struct CodePoint {
  size_t begin;
  size_t end;
  int units;  // UTF-16 code units
};

// The loop ends only because nextCodePoint moves i forward. An invalid sequence still gets a span,
// and its negative result gives it a width of 1.
std::vector<CodePoint> codePoints(std::string_view s) {
  std::vector<CodePoint> out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    const int32_t c = locale::nextCodePoint(s, i);
    out.push_back({start, i, c >= 0x10000 ? 2 : 1});
  }
  return out;
}

// Decodes the span again to check it. An invalid span is replaced as a whole by one U+FFFD,
// written as its three UTF-8 bytes.
void appendSanitized(std::string& out, std::string_view s, const CodePoint& cp) {
  size_t i = cp.begin;
  if (locale::nextCodePoint(s, i) < 0) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(s.substr(cp.begin, cp.end - cp.begin));
}

}  // namespace

// An invalid span counts as 1 unit, the same as the single U+FFFD it becomes when cut.
size_t utf16Length(std::string_view s) {
  size_t n = 0;
  for (const auto& cp : codePoints(s)) n += cp.units;
  return n;
}

// Stops at the first code point that would pass n, so a surrogate pair is never split. For "a😀b"
// with n=2: 'a' brings the count to 1, then the emoji needs 1+2 > 2, so the result is "a".
std::string utf16Head(std::string_view s, size_t n) {
  std::string out;
  size_t used = 0;
  for (const auto& cp : codePoints(s)) {
    if (used + cp.units > n) break;
    used += cp.units;
    appendSanitized(out, s, cp);
  }
  return out;
}

std::string utf16Tail(std::string_view s, size_t n) {
  auto cps = codePoints(s);
  size_t used = 0;
  size_t first = cps.size();
  // Walks back from the end under the same rule. For "a😀b" with n=3: 'b' makes 1, the emoji makes
  // 3, and 'a' would make 4 > 3, so the result is "😀b".
  while (first > 0 && used + cps[first - 1].units <= n) {
    used += cps[first - 1].units;
    --first;
  }
  std::string out;
  for (size_t i = first; i < cps.size(); ++i) appendSanitized(out, s, cps[i]);
  return out;
}

std::string sanitizeUtf8(std::string_view s) {
  // Streams over the text (no per-code-point table): Git output can be megabytes long.
  std::string out;
  out.reserve(s.size());
  const auto* data = reinterpret_cast<const uint8_t*>(s.data());
  const size_t len = s.size();
  size_t i = 0;
  while (i < len) {
    // Runs of ASCII are copied in one append, and only bytes of 0x80 or above are decoded.
    if (data[i] < 0x80) {
      size_t start = i;
      while (i < len && data[i] < 0x80) ++i;
      out.append(s.substr(start, i - start));
      continue;
    }
    size_t start = i;
    if (locale::nextCodePoint(s, i) < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

namespace {

// The magnitude (finite, below 1e21) with `digits` decimals, rounded half up on its exact binary value,
// in integer arithmetic: mag = m * 2^e exactly, so mag * 10^digits = m * 10^digits * 2^e, which fits
// 128 bits for up to 17 digits. nullopt for more digits (the caller prints the long decimal form).
std::optional<std::string> exactFixed(double mag, int digits) {
  // More than 17 digits could overflow 128 bits. nullopt sends toFixed to the printed fallback.
  if (digits < 0 || digits > 17) return std::nullopt;
  int exponent = 0;
  const double fraction = std::frexp(mag, &exponent);  // mag = fraction * 2^exponent, fraction in [0.5, 1)
  using Wide = unsigned __int128;
  // m is the 53-bit integer significand. For mag 0, frexp gives fraction 0, so m and n are 0 and
  // the text is all zeros.
  const Wide m = static_cast<Wide>(static_cast<uint64_t>(std::ldexp(fraction, 53)));
  const int e = exponent - 53;
  Wide scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  Wide n;
  if (e >= 0) {
    n = (m << e) * scale;  // below 1e21 * 1e17 < 2^127
  } else if (-e > 120) {
    n = 0;  // m * 10^digits < 2^117: below half of the last digit
  } else {
    // product < 2^53 * 10^17 < 2^110. The shift keeps the floor, and the bit just below it is the
    // half bit. For 0.125 with 2 digits: m=2^52 and e=-55, so n = 100/8 = 12, and the half bit
    // (100/4 = 25, odd) raises n to 13, giving "0.13".
    const Wide product = m * scale;
    const int shift = -e;
    n = product >> shift;
    if ((product >> (shift - 1)) & 1) ++n;  // the remainder is at least half
  }
  std::string text;
  // Emits at least digits+1 characters, so a zero comes before the point. With n=13 and 2 digits
  // this gives "013", then "0.13".
  for (Wide rest = n; rest > 0 || text.size() <= static_cast<size_t>(digits); rest /= 10)
    text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
  if (digits > 0) text.insert(text.end() - digits, '.');
  return text;
}

}  // namespace

std::string toFixed(double value, int digits) {
  if (std::isnan(value)) return "NaN";
  // At 1e21 and above, jsNumber's exponent form is used, as JavaScript's toFixed does.
  if (std::fabs(value) >= 1e21 || std::isinf(value)) return jsNumber(value);
  // As in JavaScript, a negative value keeps its sign even when it rounds to zero (-0.0001 -> "-0.000");
  // negative zero does not.
  const bool negative = value < 0;
  double mag = std::fabs(value);
  if (auto fixed = exactFixed(mag, digits)) return negative ? "-" + *fixed : *fixed;
  // glibc prints the exact binary value with enough digits; round that decimal text by hand so a
  // tie goes up, as JavaScript does.
  char buf[1600];
  // mag < 1e21 gives at most 21 integer digits plus 1100 decimals, which fits in buf. 1100
  // decimals hold every double exactly, since the smallest subnormal needs 1074.
  std::snprintf(buf, sizeof buf, "%.1100f", mag);
  std::string s(buf);
  size_t dot = s.find('.');
  std::string intPart = s.substr(0, dot);
  std::string frac = s.substr(dot + 1);
  std::string kept = intPart + frac.substr(0, static_cast<size_t>(digits));
  // The printed text is exact, so a first dropped digit of '5' or above means at least half.
  bool roundUp = frac[static_cast<size_t>(digits)] >= '5';
  if (roundUp) {
    // The carry runs left through nines. For "9.996" with 2 digits, kept "999" becomes "000", then
    // a '1' is prepended, giving "10.00".
    int i = static_cast<int>(kept.size()) - 1;
    for (; i >= 0; --i) {
      if (kept[i] == '9') {
        kept[i] = '0';
        continue;
      }
      ++kept[i];
      break;
    }
    if (i < 0) kept.insert(kept.begin(), '1');
  }
  std::string whole = kept.substr(0, kept.size() - static_cast<size_t>(digits));
  std::string out = whole;
  if (digits > 0) out += "." + kept.substr(kept.size() - static_cast<size_t>(digits));
  if (negative) out.insert(out.begin(), '-');
  return out;
}

// to_chars with no precision gives the shortest digits that round-trip. n, the decimal point's
// place, picks the form. For 123.45: digits "12345", n=3, so "123.45". For 1e21: n=22, so "1e+21".
// For 1e-7: n=-6, so "1e-7". For 0.000001: n=-5, so "0.000001".
std::string jsNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Also catches -0, which prints as "0".
  if (value == 0) return "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string digitsOnly;
  for (char c : mant)
    if (c != '.') digitsOnly.push_back(c);
  int k = static_cast<int>(digitsOnly.size());
  int n = exp + 1;  // position of the decimal point relative to the digits
  std::string out;
  if (k <= n && n <= 21) {
    out = digitsOnly + std::string(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out = digitsOnly.substr(0, static_cast<size_t>(n)) + "." + digitsOnly.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out = "0." + std::string(static_cast<size_t>(-n), '0') + digitsOnly;
  } else {
    std::string m = digitsOnly.substr(0, 1);
    if (k > 1) m += "." + digitsOnly.substr(1);
    out = m + "e" + (n - 1 >= 0 ? "+" : "-") + std::to_string(std::abs(n - 1));
  }
  return value < 0 ? "-" + out : out;
}

double roundHalfUp(double value) {
  // floor(value + 0.5) goes wrong where the sum itself rounds: just below one half, and for the odd
  // integers from 2^52 on, which are whole already.
  if (!std::isfinite(value) || std::fabs(value) >= 0x1p52) return value;
  // For -2.5: floor gives -3 and the difference is 0.5, so the result is -2.
  const double whole = std::floor(value);
  return value - whole >= 0.5 ? whole + 1 : whole;
}

// NaN gives 0. The clamp runs before the int cast, so infinities and huge values become 0 or 100.
// For example 99.5 gives 100.
int clampScore(double value) {
  if (std::isnan(value)) return 0;
  double r = roundHalfUp(value);
  return static_cast<int>(std::clamp(r, 0.0, 100.0));
}

// Zeros are trimmed only after a point, so "100" stays as it is. "-0.000" becomes "-0." then "-0",
// which is turned into "0".
std::string plainNumber(double value, int digits) {
  std::string s = toFixed(value, digits);
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

double parseNumber(std::string_view input) {
  std::string s = trim(input);
  if (s.empty()) return 0;  // Number("") is 0
  if (s == "Infinity" || s == "+Infinity") return INFINITY;
  if (s == "-Infinity") return -INFINITY;
  // Only an unsigned "0x" form is read as hex. A value that overflows unsigned long long makes
  // from_chars fail, which gives NaN.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    unsigned long long v = 0;
    auto r = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return NAN;
    return static_cast<double>(v);
  }
  const char* begin = s.data();
  if (*begin == '+') ++begin;
  // from_chars would also read words such as "inf" or "nan". This filter allows only digits,
  // points, signs and exponent letters. The '+' is skipped first because from_chars does not
  // accept it.
  for (const char* p = begin; p < s.data() + s.size(); ++p) {
    if (!(std::isdigit(static_cast<unsigned char>(*p)) || *p == '.' || *p == 'e' || *p == 'E' || *p == '-' ||
          *p == '+'))
      return NAN;
  }
  double v = 0;
  auto r = std::from_chars(begin, s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return NAN;
  return v;
}

namespace {

// String.prototype.trim's white space: ASCII white space plus the Unicode space separators, line
// and paragraph separators and the byte-order mark. Returns the length of the one at i, else 0.
size_t jsSpaceAt(std::string_view s, size_t i) {
  // UTF-8 encodings, compared byte by byte with the text at i. '\t' to '\r' covers tab, LF, VT, FF
  // and CR.
  static const std::string_view wide[] = {
      "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
      "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\ufeff"};
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  for (auto w : wide)
    if (s.substr(i, w.size()) == w) return w.size();
  return 0;
}

// The length of the white space that ends at `end`, else 0.
size_t jsSpaceBefore(std::string_view s, size_t end) {
  // The longest listed space is 3 bytes. A length counts only if the space starting there is
  // exactly that long, so the tail of a longer character does not match.
  for (size_t n = 1; n <= 3 && n <= end; ++n)
    if (jsSpaceAt(s, end - n) == n) return n;
  return 0;
}

size_t trimmedEnd(std::string_view s, size_t begin) {
  size_t e = s.size();
  // Stops at begin, so leading space that trim has already skipped is not counted again. Text that
  // is all space trims to empty.
  for (size_t len; e > begin && (len = jsSpaceBefore(s, e)) > 0;) e -= len;
  return e;
}

}  // namespace

std::string trim(std::string_view s) {
  size_t b = 0;
  for (size_t len; b < s.size() && (len = jsSpaceAt(s, b)) > 0;) b += len;
  return std::string(s.substr(b, trimmedEnd(s, b) - b));
}

std::string trimEnd(std::string_view s) {
  return std::string(s.substr(0, trimmedEnd(s, 0)));
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts)
    if (contains(s, part)) return true;
  return false;
}

// n separators give n+1 parts: "" gives [""] and "a," gives ["a", ""].
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// A trailing "\n" leaves a final empty line.
std::vector<std::string> splitLines(std::string_view s) {
  auto lines = split(s, '\n');
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  return lines;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// pos moves past the inserted text, so a `to` that contains `from` is not replaced again. An empty
// `from` would match everywhere, so the text is returned as it is.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Drops C0 controls except tab and newline, drops DEL and the two-byte C1 encodings. Then it puts
// "> " before each line whose first non-blank text starts with MARKER_PREFIX, so no output line
// starts that way.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) continue;
    if (c == 0xc2 && i + 1 < s.size()) {
      const unsigned char next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {  // U+0080..U+009F, the C1 controls
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  static constexpr std::string_view MARKER_PREFIX = "__VANTLE_";
  std::string guarded;
  guarded.reserve(out.size());
  size_t start = 0;
  // `<=` lets the final line after a trailing newline be handled. Empty input gives "".
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos &&
        line.substr(first).substr(0, MARKER_PREFIX.size()) == MARKER_PREFIX)
      guarded += "> ";
    guarded += line;
    if (end == out.size()) break;
    guarded += '\n';
    start = end + 1;
  }
  return guarded;
}

std::string shellQuote(std::string_view s) {
  if (s.find_first_of("$`\"\\!\n") == std::string_view::npos) return "\"" + std::string(s) + "\"";
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

}  // namespace vantle::text
