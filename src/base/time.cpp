/*
 * Reads the clock and converts between epoch milliseconds and ISO 8601 text. nowIso formats the
 * current instant through isoFromMillis. parseIso turns ISO text back into epoch milliseconds:
 * locale::utcSeconds handles UTC fields and mktime handles date-times that carry no zone.
 * localDateTime prefers the locale module's text and falls back to a fixed strftime layout.
 */
#include "base/time.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "base/locale.h"
#include "re2/re2.h"

namespace vantle::timeutil {

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string nowIso() {
  return isoFromMillis(nowMillis());
}

std::string isoFromMillis(int64_t ms) {
  int64_t secs = ms / 1000;
  int64_t rem = ms % 1000;
  // Integer division truncates toward zero, so a negative instant needs a borrow: -1 ms gives secs
  // 0 and rem -1, corrected to secs -1 and rem 999, which prints as 1969-12-31T23:59:59.999Z.
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  time_t t = static_cast<time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(rem));
  return buf;
}

std::optional<int64_t> parseIso(const std::string& text) {
  // The pattern takes a date, then an optional time with optional seconds and fraction, then an
  // optional Z or ±hh[:]mm; FullMatch makes any trailing text a failure.
  static const re2::RE2 re(
      R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?)?\s*(Z|[+-]\d{2}:?\d{2})?)");
  std::string y, mo, d, h, mi, s, frac, zone;
  if (!re2::RE2::FullMatch(text, re, &y, &mo, &d, &h, &mi, &s, &frac, &zone)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(y) - 1900;
  tm.tm_mon = std::stoi(mo) - 1;
  tm.tm_mday = std::stoi(d);
  tm.tm_hour = h.empty() ? 0 : std::stoi(h);
  tm.tm_min = mi.empty() ? 0 : std::stoi(mi);
  tm.tm_sec = s.empty() ? 0 : std::stoi(s);
  // Only coarse ranges are checked here, so a day of 31 in a 30-day month is not rejected at this
  // point.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 24 || tm.tm_min > 59 ||
      tm.tm_sec > 59)
    return std::nullopt;
  int64_t ms = locale::utcSeconds(tm) * 1000;
  if (!frac.empty()) {
    // Only the first three fraction digits are kept, padded with zeros: ".5" gives 500 and
    // ".123456" gives 123; later digits are dropped, not rounded.
    std::string f = (frac + "000").substr(0, 3);
    ms += std::stoi(f);
  }
  // An explicit offset shifts the UTC reading, and a zone-less date-time is reread as local time.
  // A date alone, with no time and no zone, stays UTC.
  if (!zone.empty() && zone != "Z") {
    int sign = zone[0] == '-' ? -1 : 1;
    std::string digits;
    for (char c : zone.substr(1))
      if (c != ':') digits.push_back(c);
    // With the colons removed, "+05:30" and "+0530" both give the digits "0530", an offset of 330
    // minutes; subtracting it turns the local wall time into UTC.
    int offset = std::stoi(digits.substr(0, 2)) * 60 + std::stoi(digits.substr(2, 2));
    ms -= sign * static_cast<int64_t>(offset) * 60000;
  } else if (zone.empty() && !h.empty()) {
    // A date-time without a zone is local time, as in JavaScript.
    std::tm local = tm;
    local.tm_isdst = -1;
    // mktime reads the fields as local time and decides daylight saving itself (tm_isdst -1); ms %
    // 1000 carries over the fraction added above.
    ms = static_cast<int64_t>(mktime(&local)) * 1000 + (ms % 1000);
  }
  return ms;
}

std::string localDateTime(int64_t ms) {
  // The locale module's text wins; an empty result falls back to the layout "YYYY-MM-DD HH:MM:SS"
  // in local time.
  if (std::string text = locale::localDateTime(ms); !text.empty()) return text;
  time_t t = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace vantle::timeutil
