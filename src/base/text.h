// Text helpers with JavaScript semantics that files and messages rely on: lengths, cuts and tails
// count UTF-16 code units; fixed decimals round half up on the exact value (toFixed); numbers print
// as JavaScript prints them.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::text {

// Number of UTF-16 code units of a UTF-8 text (an invalid byte counts as one U+FFFD).
size_t utf16Length(std::string_view s);
// The first n UTF-16 code units (a surrogate pair cut in half is dropped).
std::string utf16Head(std::string_view s, size_t n);
// The last n UTF-16 code units (a surrogate pair cut in half is dropped).
std::string utf16Tail(std::string_view s, size_t n);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitizeUtf8(std::string_view s);

// JavaScript Number.prototype.toFixed: the exact value rounded half up (ties to the larger magnitude).
std::string toFixed(double value, int digits);
// JavaScript String(number): shortest round-trip digits, "NaN", "Infinity".
std::string jsNumber(double value);
// Math.round: floor(x + 0.5).
double roundHalfUp(double value);
// Round, then limit to 0..100.
int clampScore(double value);
// A number with at most `digits` decimals and no trailing zeros (1.50 -> "1.5", 2.00 -> "2").
std::string plainNumber(double value, int digits);
// Reads a decimal number the way JavaScript's Number() does; NaN when it does not read.
double parseNumber(std::string_view s);

// String.prototype.trim and trimEnd: ASCII and Unicode white space.
std::string trim(std::string_view s);
std::string trimEnd(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts);
std::vector<std::string> split(std::string_view s, char sep);
// Splits on \n, dropping a \r before it.
std::vector<std::string> splitLines(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string s, std::string_view from, std::string_view to);

// Text of outside origin (agent replies, CLI messages) made safe to print on a terminal and in the
// job output that the dashboard reads line by line: control characters other than tab and newline
// (C0, DEL and the C1 range) are dropped, and a line that would begin with the "__VANTLE_" prefix of
// the stdout markers is printed behind "> ", so that no agent can forge a marker line.
std::string printable(std::string_view s);
// A folder as one word of a POSIX shell command line: in double quotes when nothing in it is special
// inside them, else in single quotes (each ' written as '\''), so a pasted command never runs
// anything the folder's name holds.
std::string shellQuote(std::string_view s);

}  // namespace vantle::text
