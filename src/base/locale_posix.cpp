/*
 * ICU implementation of the locale interface. The collator and the date format are built lazily,
 * once per thread, and reused. When building one fails, compareNames answers 0 and localDateTime
 * gives an empty string. Text crosses into ICU as UTF-8.
 */
#include <unicode/coll.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

#include "base/locale.h"

namespace vantle::locale {

namespace {

// The default locale's date-and-time format, made once per thread (making one loads locale data; a
// format is not shared between threads); null where ICU has none.
icu::SimpleDateFormat* localFormat() {
  thread_local std::unique_ptr<icu::SimpleDateFormat> format = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::getDefault();
    std::unique_ptr<icu::DateTimePatternGenerator> gen(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status)) return std::unique_ptr<icu::SimpleDateFormat>();
    // The skeleton asks for year, month, day, the locale's preferred hour cycle (j), minutes and
    // seconds. A failure here leaves status set, so the constructor fails too and null is kept.
    icu::UnicodeString pattern = gen->getBestPattern(icu::UnicodeString("yMdjmmss"), status);
    auto made = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    return U_SUCCESS(status) ? std::move(made) : std::unique_ptr<icu::SimpleDateFormat>();
  }();
  return format.get();
}

}  // namespace

std::string lowerCase(std::string_view text) {
  std::string out;
  // The root locale applies no language-specific casing, so every user gets the same result.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

int compareNames(const std::string& a, const std::string& b) {
  thread_local std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale::getEnglish(), status));
    return U_FAILURE(status) ? nullptr : std::move(made);
  }();
  // With no collator, every pair is equal and the caller's tie-break decides the order.
  if (!collator) return 0;
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = collator->compareUTF8(a, b, status);
  if (U_FAILURE(status) || r == UCOL_EQUAL) return 0;
  return r == UCOL_LESS ? -1 : 1;
}

std::string localDateTime(int64_t ms) {
  icu::SimpleDateFormat* fmt = localFormat();
  if (!fmt) return {};
  icu::UnicodeString out;
  // UDate is milliseconds since the epoch as a double, so ms passes unchanged.
  fmt->format(static_cast<UDate>(ms), out);
  std::string result;
  out.toUTF8String(result);
  return result;
}

int32_t nextCodePoint(std::string_view s, size_t& i) {
  const auto* data = reinterpret_cast<const uint8_t*>(s.data());
  int32_t at = static_cast<int32_t>(i);
  UChar32 c;
  // U8_NEXT moves at past the sequence, or past its ill-formed start, and yields a negative value
  // in that case.
  U8_NEXT(data, at, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(at);
  return c;
}

int64_t utcSeconds(std::tm tm) {
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace vantle::locale
