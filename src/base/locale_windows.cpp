// Locale services on Windows through the system's National Language Support functions (wine and
// Windows have no ICU that a program may rely on): LCMapStringEx for case mapping, CompareStringEx
// for the order of names, GetDateFormatEx and GetTimeFormatEx for local date-times.
#include <ctime>

#include "base/locale.h"
#include "base/win32.h"

namespace vantle::locale {

std::string lowerCase(std::string_view text) {
  const std::wstring wide = win32::widen(text);
  if (wide.empty()) return {};
  const DWORD flags = LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING;
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, wide.data(), static_cast<int>(wide.size()),
                                nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return std::string(text);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                  nullptr, nullptr, 0);
  return win32::narrow(out);
}

int compareNames(const std::string& a, const std::string& b) {
  const std::wstring wa = win32::widen(a), wb = win32::widen(b);
  // Case is a lesser difference than letters by default, as the order wants.
  const int r = ::CompareStringEx(L"en-US", 0, wa.data(), static_cast<int>(wa.size()), wb.data(),
                                  static_cast<int>(wb.size()), nullptr, nullptr, 0);
  if (r == CSTR_LESS_THAN) return -1;
  if (r == CSTR_GREATER_THAN) return 1;
  return 0;
}

std::string localDateTime(int64_t ms) {
  // Milliseconds since 1970 to a FILETIME (100 ns since 1601), then to local calendar time.
  const uint64_t ticks = static_cast<uint64_t>(ms) * 10000ULL + 116444736000000000ULL;
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utcTime{}, local{};
  if (!::FileTimeToSystemTime(&utc, &utcTime) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utcTime, &local))
    return {};
  wchar_t date[128], time[128];
  if (!::GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, DATE_SHORTDATE, &local, nullptr, date, 128, nullptr) ||
      !::GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &local, nullptr, time, 128))
    return {};
  return win32::narrow(date) + ", " + win32::narrow(time);
}

// UTF-8 decoding by hand: Windows decodes whole strings only (MultiByteToWideChar), while the
// callers walk a text one code point at a time. Ill-formed input is handled as the Unicode standard
// recommends (each maximal valid start of a sequence is one error), which ICU does as well.
int32_t nextCodePoint(std::string_view s, size_t& i) {
  const auto byte = [&](size_t at) { return static_cast<uint8_t>(s[at]); };
  const uint8_t lead = byte(i++);
  if (lead < 0x80) return lead;
  int need = 0;
  int32_t c = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    c = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    c = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 0; k < need; ++k) {
    if (i >= s.size()) return -1;
    const uint8_t b = byte(i);
    if (k == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -1;
    c = (c << 6) | (b & 0x3F);
    ++i;
  }
  return c;
}

int64_t utcSeconds(std::tm tm) {
  return static_cast<int64_t>(_mkgmtime64(&tm));
}

}  // namespace vantle::locale
