// What the program asks of the system's locale and Unicode services: case mapping, the order of
// names, the local date-time format, UTF-8 decoding and UTC calendar arithmetic. ICU on POSIX
// systems (locale_posix.cpp), the system's own functions on Windows (locale_windows.cpp).
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace vantle::locale {

// Lower case with the full Unicode mapping of the root locale, as JavaScript's toLowerCase.
std::string lowerCase(std::string_view text);
// Locale-aware order of names: letters compared without regard to case first, case only to break
// ties; <0, 0 or >0. Names the collation finds equal compare as 0 (the caller breaks the tie).
int compareNames(const std::string& a, const std::string& b);
// The date and time of ms (since the epoch) in the user's time zone and locale format; empty where
// the system has no such format.
std::string localDateTime(int64_t ms);
// The code point that starts at s[i], i moved past it; -1 for an ill-formed sequence, i moved past
// its longest valid start (at least one byte).
int32_t nextCodePoint(std::string_view s, size_t& i);
// Seconds since the epoch of a UTC calendar time (timegm).
int64_t utcSeconds(std::tm tm);

}  // namespace vantle::locale
