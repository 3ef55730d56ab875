// Clock and time texts: ISO 8601 UTC with milliseconds and "Z"; local date-time in the user's
// locale and time zone (ICU).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace vantle::timeutil {

int64_t nowMillis();
std::string nowIso();
std::string isoFromMillis(int64_t ms);
// Parses ISO 8601 texts as JavaScript's Date.parse does for the common forms; nullopt otherwise.
std::optional<int64_t> parseIso(const std::string& text);
// A local date and time in the user's locale, e.g. "12/14/2026, 5:43:07 AM" for en-US.
std::string localDateTime(int64_t ms);

}  // namespace vantle::timeutil
