// Usage records, the two normalisations, the merge, window labels and usage-limit messages.
// Everything here is pure; the readings that talk to the outside are in usage_read.cpp.
#include "capacity/usage.h"

#include <re2/re2.h>

#include <cmath>
#include <ctime>
#include <initializer_list>

#include "base/locale.h"
#include "base/text.h"
#include "base/time.h"

namespace vantle::capacity {

namespace {

// ---- JSON output helpers ----------------------------------------------------------------

Json optNum(const std::optional<double>& v) {
  return json::optional(v);
}
Json optStr(const std::optional<std::string>& v) {
  return json::optional(v);
}
Json optBool(const std::optional<bool>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Non-finite numbers read back as absent, so a restored record never feeds NaN or infinity into
// later comparisons.
std::optional<double> readNum(const Json& j, const char* key) {
  auto v = json::optNumber(j, key);
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

// ---- Reply lookup: the first name present (not null) wins; a wrong type then counts as absent ----

const Json& nullJson() {
  // One shared null that failed lookups return by reference, so pick never hands back a reference
  // to a temporary.
  static const Json n = nullptr;
  return n;
}

// A name whose value is null is skipped: for {"a": null, "b": 1} with names a then b, the result
// is 1. A non-object input always yields null.
const Json& pick(const Json& obj, std::initializer_list<const char*> names) {
  if (!obj.is_object()) return nullJson();
  for (const char* name : names) {
    auto it = obj.find(name);
    if (it != obj.end() && !it->is_null()) return *it;
  }
  return nullJson();
}

std::optional<double> asNumber(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<bool> asBool(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

// A value shown as text: texts as they are, numbers and booleans as JavaScript prints them.
std::optional<std::string> asText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Numbers print as JavaScript prints them, so 3.0 becomes "3" and 0.5 becomes "0.5".
  if (v.is_number()) return text::jsNumber(v.get<double>());
  return std::nullopt;
}

// Clamped to 0..100: 130 reads as 100 and -5 as 0; a non-number is absent.
std::optional<double> percent(const Json& v) {
  auto n = asNumber(v);
  if (!n) return std::nullopt;
  return std::min(100.0, std::max(0.0, *n));
}

// Seconds since the epoch, or milliseconds when above 10^10; out-of-range instants are unknown.
std::optional<std::string> resetTime(const Json& v) {
  auto n = asNumber(v);
  if (!n) return std::nullopt;
  // Values above 10^10 are taken as milliseconds already: 1700000000 is seconds and is multiplied
  // by 1000, while 1700000000000 stays as it is. The 8.64e15 ms bound is the JavaScript Date range
  // of 100 million days either side of the epoch.
  double ms = *n > 10'000'000'000.0 ? *n : *n * 1000.0;
  if (std::fabs(ms) > 8.64e15) return std::nullopt;
  return timeutil::isoFromMillis(static_cast<int64_t>(std::floor(ms)));
}

UsageWindow makeWindow(const std::string& slot, const Json& used, std::optional<double> duration,
                       const Json& resets, const Json& after) {
  UsageWindow w;
  w.slot = slot;
  w.durationMinutes = duration;
  w.label = windowLabel(duration);
  w.usedPercent = percent(used);
  // Remaining is derived only from used, as 100 minus used; a remaining field in the reply is not
  // read by this path.
  if (w.usedPercent) w.remainingPercent = std::max(0.0, 100.0 - *w.usedPercent);
  w.resetsAt = resetTime(resets);
  w.resetAfterSeconds = asNumber(after);
  return w;
}

// A present minutes field decides even when it is not a number, in which case the duration is
// absent. Only a missing or null minutes field falls back to seconds / 60, so 18000 s gives 300.
std::optional<double> durationFrom(const Json& minutes, const Json& seconds) {
  if (!minutes.is_null()) return asNumber(minutes);
  auto s = asNumber(seconds);
  if (!s) return std::nullopt;
  return *s / 60.0;
}

// Camel-case names are tried before snake-case ones; for the seconds fallback only the snake-case
// name is accepted.
UsageWindow appServerWindow(const std::string& slot, const Json& w) {
  const Json& minutes = pick(w, {"windowDurationMins", "window_duration_mins"});
  return makeWindow(slot, pick(w, {"usedPercent", "used_percent"}),
                    durationFrom(minutes, pick(w, {"limit_window_seconds"})),
                    pick(w, {"resetsAt", "reset_at"}), pick(w, {"resetAfterSeconds", "reset_after_seconds"}));
}

// Web replies try snake-case names first and prefer seconds: limit_window_seconds 604800 becomes
// 10080 minutes, which windowLabel calls "Weekly". A seconds field that is present but not a
// number leaves the duration absent without trying minutes.
UsageWindow webWindow(const std::string& slot, const Json& w) {
  const Json& seconds = pick(w, {"limit_window_seconds", "limitWindowSeconds"});
  std::optional<double> duration;
  if (!seconds.is_null()) {
    if (auto s = asNumber(seconds)) duration = *s / 60.0;
  } else {
    duration = asNumber(pick(w, {"window_minutes", "windowDurationMins"}));
  }
  return makeWindow(slot, pick(w, {"used_percent", "usedPercent"}), duration,
                    pick(w, {"reset_at", "resetsAt"}), pick(w, {"reset_after_seconds", "resetAfterSeconds"}));
}

// A credits value that is not an object gives no credits. Inside an object, missing flags read as
// false, and a numeric balance is kept as its JavaScript text.
std::optional<UsageCredits> creditsFrom(const Json& c) {
  if (!c.is_object()) return std::nullopt;
  UsageCredits credits;
  credits.hasCredits = asBool(pick(c, {"hasCredits", "has_credits"})).value_or(false);
  credits.unlimited = asBool(pick(c, {"unlimited"})).value_or(false);
  credits.balance = asText(pick(c, {"balance"}));
  return credits;
}

// Any window at or below 0% remaining makes the whole snapshot unavailable in both normalisations.
bool anyExhausted(const std::vector<UsageWindow>& windows) {
  for (const auto& w : windows)
    if (w.remainingPercent && *w.remainingPercent <= 0) return true;
  return false;
}

// ---- Usage-limit messages ----------------------------------------------------------------

const char* const MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",
                              "jul", "aug", "sep", "oct", "nov", "dec"};

// Compares the first three letters without regard to case, so "September", "Sept" and "sep" all
// give 8; any other name gives -1.
int monthIndex(const std::string& name) {
  std::string lower = text::toLower(name.substr(0, 3));
  for (int i = 0; i < 12; ++i)
    if (lower == MONTHS[i]) return i;
  return -1;
}

std::optional<int64_t> instantFrom(int year, int month, int day, int hour, int minute, int second,
                                   const std::string& zone) {
  // February allows 29 in this table, and the leap rule below rejects it in other years:
  // 2025-02-29 fails and 2024-02-29 passes.
  static const int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 0 || month > 11 || day < 1 || day > DAYS[month] || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 1 && day == 29 && !leap) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::string z = text::toUpper(zone);
  // Without a zone the fields are local time and mktime resolves daylight saving; a conversion
  // that fails gives absent.
  if (z.empty()) {
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) return std::nullopt;
    return static_cast<int64_t>(t) * 1000;
  }
  int64_t base = locale::utcSeconds(tm) * 1000;
  if (z == "Z" || z == "UTC" || z == "GMT") return base;
  // A numeric offset such as +02:00, +0200 or GMT+2.
  static const re2::RE2 offsetRe(R"((?:UTC|GMT)?([+-])(\d{1,2}):?(\d{2})?)");
  std::string sign, hh, mm;
  if (!re2::RE2::FullMatch(z, offsetRe, &sign, &hh, &mm)) return std::nullopt;
  // Hours may be one or two digits and the minutes are optional: "GMT+2" gives 120 minutes and
  // "+0530" gives 330. A positive offset is subtracted to reach UTC.
  int offset = std::stoi(hh) * 60 + (mm.empty() ? 0 : std::stoi(mm));
  return base - (sign == "-" ? -1 : 1) * static_cast<int64_t>(offset) * 60000;
}

// Without a meridiem the hour is used as it is. With one, only 1..12 is accepted, and 99 makes
// instantFrom reject the time. 12 AM gives 0, 12 PM gives 12 and 8 PM gives 20.
int hour12(int hour, const std::string& meridiem) {
  if (meridiem.empty()) return hour;
  if (hour < 1 || hour > 12) return 99;
  bool pm = text::toLower(meridiem) == "pm";
  return hour % 12 + (pm ? 12 : 0);
}

// Full dates with times: ISO 8601 forms and the written forms "Sep 18th, 2025 8:05 PM",
// "18 September 2025 20:05 UTC" (an optional weekday in front and "at" before the time).
// A time without a date is not a date and time.
std::optional<int64_t> parseDateTime(const std::string& raw) {
  std::string s = text::trim(raw);
  if (s.empty()) return std::nullopt;
  // An ISO reading is accepted only when the text has a time (digit, T or space, digit). A bare
  // date falls through to the written forms, which all need a time, so it ends absent.
  if (auto iso = timeutil::parseIso(s)) {
    static const re2::RE2 hasTime(R"(\d[T ]\d)");
    if (re2::RE2::PartialMatch(s, hasTime)) return iso;
  }
  static const std::string time = R"((\d{1,2}):(\d{2})(?::(\d{2}))?\s*([AaPp][Mm])?)";
  static const std::string zone =
      R"((?:\s*\(?(Z|UTC|GMT|[A-Za-z]{3}[+-]\d{1,2}(?::?\d{2})?|[+-]\d{2}:?\d{2})\)?)?)";
  static const std::string weekday = R"((?:[A-Za-z]+,?\s+)?)";
  static const re2::RE2 monthFirst(
      "(?i)" + weekday + R"(([A-Za-z]{3,9})\.?\s+(\d{1,2})(?:st|nd|rd|th)?,?\s+(\d{4}),?\s+(?:at\s+)?)" +
      time + zone);
  static const re2::RE2 dayFirst(
      "(?i)" + weekday + R"((\d{1,2})(?:st|nd|rd|th)?\s+([A-Za-z]{3,9})\.?,?\s+(\d{4}),?\s+(?:at\s+)?)" +
      time + zone);
  // A numeric date with a zone name or a 12-hour time, which the ISO form does not allow:
  // "2030-09-18 20:05 UTC".
  static const re2::RE2 numeric(
      "(?i)"
      R"((\d{4})-(\d{1,2})-(\d{1,2})(?:T|\s+))" +
      time + zone);
  std::string mon, day, year, hh, mm, ss, mer, z;
  int month = -1;
  // The forms are tried month-first, then day-first, then numeric. "Sep 18th, 2025 8:05 PM"
  // matches the first with mon Sep, day 18, year 2025, hh 8, mm 05 and mer PM.
  if (re2::RE2::FullMatch(s, monthFirst, &mon, &day, &year, &hh, &mm, &ss, &mer, &z)) {
    month = monthIndex(mon);
  } else if (re2::RE2::FullMatch(s, dayFirst, &day, &mon, &year, &hh, &mm, &ss, &mer, &z)) {
    month = monthIndex(mon);
  } else if (re2::RE2::FullMatch(s, numeric, &year, &mon, &day, &hh, &mm, &ss, &mer, &z)) {
    // The numeric month is not range-checked here; instantFrom rejects anything outside 0..11.
    month = std::stoi(mon) - 1;
  } else {
    return std::nullopt;
  }
  // An unknown month name gives -1 and ends the parse.
  if (month < 0) return std::nullopt;
  return instantFrom(std::stoi(year), month, std::stoi(day), hour12(std::stoi(hh), mer), std::stoi(mm),
                     ss.empty() ? 0 : std::stoi(ss), z);
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------------

void to_json(Json& j, const UsageWindow& w) {
  // A window without a slot, such as the spend-control entry from the reserve code, is written in
  // a short form with only label, remainingPercent and resetsAt.
  if (w.slot.empty()) {
    j = Json{{"label", w.label},
             {"remainingPercent", optNum(w.remainingPercent)},
             {"resetsAt", optStr(w.resetsAt)}};
    return;
  }
  j = Json{{"slot", w.slot},
           {"label", w.label},
           {"durationMinutes", optNum(w.durationMinutes)},
           {"usedPercent", optNum(w.usedPercent)},
           {"remainingPercent", optNum(w.remainingPercent)},
           {"resetsAt", optStr(w.resetsAt)},
           {"resetAfterSeconds", optNum(w.resetAfterSeconds)}};
}

void from_json(const Json& j, UsageWindow& w) {
  // Resetting first means keys absent from j leave the defaults rather than earlier values.
  w = UsageWindow{};
  w.slot = json::getString(j, "slot");
  w.label = json::getString(j, "label");
  w.durationMinutes = readNum(j, "durationMinutes");
  w.usedPercent = readNum(j, "usedPercent");
  w.remainingPercent = readNum(j, "remainingPercent");
  w.resetsAt = json::optString(j, "resetsAt");
  w.resetAfterSeconds = readNum(j, "resetAfterSeconds");
}

void to_json(Json& j, const UsageCredits& c) {
  j = Json{{"hasCredits", c.hasCredits}, {"unlimited", c.unlimited}, {"balance", optStr(c.balance)}};
}

void from_json(const Json& j, UsageCredits& c) {
  c.hasCredits = json::getBool(j, "hasCredits");
  c.unlimited = json::getBool(j, "unlimited");
  c.balance = json::optString(j, "balance");
}

void to_json(Json& j, const SpendControl& s) {
  j = Json{{"remainingPercent", optNum(s.remainingPercent)},
           {"resetAt", optStr(s.resetAt)},
           {"limit", optStr(s.limit)},
           {"used", optStr(s.used)},
           {"reached", optBool(s.reached)}};
}

void from_json(const Json& j, SpendControl& s) {
  s.remainingPercent = readNum(j, "remainingPercent");
  s.resetAt = json::optString(j, "resetAt");
  s.limit = json::optString(j, "limit");
  s.used = json::optString(j, "used");
  s.reached = json::optBool(j, "reached");
}

void to_json(Json& j, const UsageSnapshot& s) {
  j = Json::object();
  j["provider"] = s.provider;
  j["source"] = s.source;
  j["checkedAt"] = s.checkedAt;
  j["available"] = optBool(s.available);
  j["planType"] = s.planType;
  // The field has three states: unset (key left out), set but unknown (null) and a boolean;
  // from_json restores all three by checking whether the key is present.
  if (s.ordinaryUsageAllowed) j["ordinaryUsageAllowed"] = optBool(*s.ordinaryUsageAllowed);
  j["windows"] = s.windows;
  j["limitingWindow"] = s.limitingWindow ? Json(*s.limitingWindow) : Json(nullptr);
  j["credits"] = s.credits ? Json(*s.credits) : Json(nullptr);
  j["spendControl"] = s.spendControl ? Json(*s.spendControl) : Json(nullptr);
  j["resetCredits"] = optNum(s.resetCredits);
  j["rateLimitReachedType"] = s.rateLimitReachedType;
  j["rawLimitId"] = s.rawLimitId;
  j["accountId"] = optStr(s.accountId);
  if (s.error) j["error"] = *s.error;
  // The partial-usage keys are written only for a partial reading; a missing fallbackError is
  // written as an empty string.
  if (s.partialUsage) {
    j["partialUsage"] = true;
    j["missingWindows"] = s.missingWindows;
    j["fallbackError"] = s.fallbackError.value_or("");
  }
}

void from_json(const Json& j, UsageSnapshot& s) {
  s = UsageSnapshot{};
  if (!j.is_object()) return;
  // A missing provider and a missing rawLimitId default to the provider name that the
  // normalisations set, and planType defaults to "unknown".
  s.provider = json::getString(j, "provider", "codex");
  s.source = json::getString(j, "source");
  s.checkedAt = json::getString(j, "checkedAt");
  s.available = json::optBool(j, "available");
  s.planType = json::getString(j, "planType", "unknown");
  if (j.contains("ordinaryUsageAllowed")) s.ordinaryUsageAllowed = json::optBool(j, "ordinaryUsageAllowed");
  if (auto it = j.find("windows"); it != j.end() && it->is_array())
    for (const auto& w : *it)
      if (w.is_object()) s.windows.push_back(w.get<UsageWindow>());
  if (auto it = j.find("limitingWindow"); it != j.end() && it->is_object())
    s.limitingWindow = it->get<UsageWindow>();
  if (auto it = j.find("credits"); it != j.end() && it->is_object()) s.credits = it->get<UsageCredits>();
  if (auto it = j.find("spendControl"); it != j.end() && it->is_object())
    s.spendControl = it->get<SpendControl>();
  s.resetCredits = readNum(j, "resetCredits");
  // rateLimitReachedType is kept as raw JSON of whatever type the record holds.
  if (auto it = j.find("rateLimitReachedType"); it != j.end()) s.rateLimitReachedType = *it;
  s.rawLimitId = json::getString(j, "rawLimitId", "codex");
  s.accountId = json::optString(j, "accountId");
  s.error = json::optString(j, "error");
  s.partialUsage = json::getBool(j, "partialUsage");
  if (auto it = j.find("missingWindows"); it != j.end() && it->is_array())
    for (const auto& m : *it)
      if (m.is_string()) s.missingWindows.push_back(m.get<std::string>());
  s.fallbackError = json::optString(j, "fallbackError");
}

// ---- Labels and the limiting window ------------------------------------------------------------

std::string windowLabel(std::optional<double> n) {
  // A duration within 5 of 300 minutes reads "5-hour", and one within 15 of 10080 reads "Weekly".
  // Otherwise, under 3 hours prints minutes, under 2 days prints hours, and longer prints days: 90
  // gives "90-minute", 720 gives "12-hour" and 4320 gives "3-day".
  if (!n || !std::isfinite(*n) || *n <= 0) return "Usage window";
  if (std::fabs(*n - 300) <= 5) return "5-hour";
  if (std::fabs(*n - 10080) <= 15) return "Weekly";
  if (*n < 180) return text::jsNumber(text::roundHalfUp(*n)) + "-minute";
  if (*n < 2880) return text::jsNumber(text::roundHalfUp(*n / 60)) + "-hour";
  return text::jsNumber(text::roundHalfUp(*n / 1440)) + "-day";
}

// Windows without a remaining percentage are skipped; on a tie the earlier window wins because the
// comparison is strict.
std::optional<UsageWindow> limitingWindowOf(const std::vector<UsageWindow>& windows) {
  const UsageWindow* best = nullptr;
  for (const auto& w : windows) {
    if (!w.remainingPercent) continue;
    if (!best || *w.remainingPercent < *best->remainingPercent) best = &w;
  }
  if (!best) return std::nullopt;
  return *best;
}

// ---- Normalisation -----------------------------------------------------------------------------

UsageSnapshot normalizeCodexRateLimits(const Json& result) {
  // The per-limit map's entry wins when it is an object, and the flat rate-limits record is used
  // otherwise. With neither, every lookup below sees an empty object and finds nothing.
  const Json& byId = pick(result, {"rateLimitsByLimitId", "rate_limits_by_limit_id"});
  const Json& legacy = pick(result, {"rateLimits", "rate_limits", "rateLimit"});
  static const Json empty = Json::object();
  const Json* limits = &empty;
  if (byId.is_object() && byId.contains("codex") && byId["codex"].is_object()) {
    limits = &byId["codex"];
  } else if (legacy.is_object()) {
    limits = &legacy;
  }
  const Json& L = *limits;

  UsageSnapshot s;
  s.provider = "codex";
  s.source = "codex-app-server";
  s.checkedAt = timeutil::nowIso();
  // Only the two fixed slots are read, in this order; a slot that is not an object is left out.
  for (const char* slot : {"primary", "secondary"}) {
    const Json& w = pick(L, {slot});
    if (w.is_object()) s.windows.push_back(appServerWindow(slot, w));
  }

  const Json& spendRecord = pick(result, {"spendControl"});
  const Json& spendRecordSnake = pick(result, {"spend_control"});
  // The individual limit and the reached flag are each looked for first in the chosen limits
  // record, then in the camel-case spend record, then in the snake-case one.
  const Json* individual = &pick(L, {"individualLimit", "individual_limit"});
  if (individual->is_null()) individual = &pick(spendRecord, {"individualLimit"});
  if (individual->is_null()) individual = &pick(spendRecordSnake, {"individual_limit"});
  Json reachedValue = pick(L, {"spendControlReached", "spend_control_reached"});
  if (reachedValue.is_null()) reachedValue = pick(spendRecord, {"reached"});
  if (reachedValue.is_null()) reachedValue = pick(spendRecordSnake, {"reached"});
  std::optional<bool> reached = asBool(reachedValue);
  // A spend control is recorded when an individual-limit object or a boolean reached flag exists;
  // with only the flag, its percentage and texts stay empty.
  if (individual->is_object() || reached) {
    SpendControl spend;
    if (individual->is_object()) {
      spend.remainingPercent = percent(pick(*individual, {"remainingPercent", "remaining_percent"}));
      spend.resetAt = resetTime(pick(*individual, {"resetsAt", "reset_at"}));
      spend.limit = asText(pick(*individual, {"limit"}));
      spend.used = asText(pick(*individual, {"used"}));
    }
    spend.reached = reached;
    s.spendControl = spend;
  }

  std::optional<bool> ordinary = asBool(pick(result, {"ordinaryUsageAllowed", "ordinary_usage_allowed"}));
  s.ordinaryUsageAllowed = ordinary;
  s.resetCredits = asNumber(pick(pick(result, {"rateLimitResetCredits", "rate_limit_reset_credits"}),
                                 {"availableCount", "available_count"}));
  s.credits = creditsFrom(pick(L, {"credits"}));

  // Any explicit denial, exhausted window or reached spend limit makes availability false, and
  // only an explicit allowance makes it true. Otherwise it stays unknown, which capacitySummary
  // reports as "unknown".
  if (ordinary == false || anyExhausted(s.windows) || reached == true) {
    s.available = false;
  } else if (ordinary == true) {
    s.available = true;
  }

  auto plan = asText(pick(L, {"planType", "plan_type"}));
  // The plan type falls back to the flat record even when the per-limit entry supplied the
  // windows.
  if (!plan) plan = asText(pick(legacy, {"planType", "plan_type"}));
  s.planType = plan.value_or("unknown");
  s.rateLimitReachedType = pick(L, {"rateLimitReachedType", "rate_limit_reached_type"});
  if (s.rateLimitReachedType.is_null())
    s.rateLimitReachedType = pick(result, {"rateLimitReachedType", "rate_limit_reached_type"});
  s.rawLimitId = asText(pick(L, {"limitId", "limit_id"})).value_or("codex");
  s.accountId = asText(pick(result, {"accountId", "account_id"}));
  // This is computed from the slot windows only; the spend control is not among them.
  s.limitingWindow = limitingWindowOf(s.windows);
  return s;
}

UsageSnapshot normalizeCodexWebUsage(const Json& result) {
  static const Json empty = Json::object();
  const Json& rate = pick(result, {"rate_limit", "rateLimit"});
  const Json& R = rate.is_object() ? rate : empty;

  UsageSnapshot s;
  s.provider = "codex";
  s.source = "chatgpt-codex-usage";
  s.checkedAt = timeutil::nowIso();
  const Json& primary = pick(R, {"primary_window", "primaryWindow"});
  if (primary.is_object()) s.windows.push_back(webWindow("primary", primary));
  const Json& secondary = pick(R, {"secondary_window", "secondaryWindow"});
  if (secondary.is_object()) s.windows.push_back(webWindow("secondary", secondary));

  // A true limit_reached at either level, or an exhausted window, marks the snapshot unavailable.
  // Otherwise the allowed flag decides, read from the rate-limit record first and then the top
  // level; it stays unknown when neither is a boolean.
  bool limitReached = asBool(pick(R, {"limit_reached", "limitReached"})) == true ||
                      asBool(pick(result, {"limit_reached", "limitReached"})) == true;
  if (limitReached || anyExhausted(s.windows)) {
    s.available = false;
  } else {
    auto allowed = asBool(pick(R, {"allowed"}));
    if (!allowed) allowed = asBool(pick(result, {"allowed"}));
    s.available = allowed;
  }
  // This is always set here, even to an unknown value, so to_json always writes the
  // ordinaryUsageAllowed key for web readings.
  s.ordinaryUsageAllowed = s.available;

  s.credits = creditsFrom(pick(result, {"credits"}));
  if (!s.credits) s.credits = creditsFrom(pick(R, {"credits"}));
  s.planType = asText(pick(result, {"plan_type", "planType"})).value_or("unknown");
  // The snake-case names are tried as a pair before the camel-case pair; a mixed pair of names is
  // not read.
  s.resetCredits = asNumber(pick(pick(result, {"rate_limit_reset_credits"}), {"available_count"}));
  if (!s.resetCredits)
    s.resetCredits = asNumber(pick(pick(result, {"rateLimitResetCredits"}), {"availableCount"}));
  s.rawLimitId = "codex";
  s.limitingWindow = limitingWindowOf(s.windows);
  return s;
}

UsageSnapshot unsupportedUsage(const std::string& provider) {
  UsageSnapshot s;
  s.provider = provider.empty() ? "unknown" : provider;
  s.source = "unsupported";
  s.checkedAt = timeutil::nowIso();
  s.error = "Live remaining-usage telemetry is not available for this provider yet.";
  return s;
}

UsageSnapshot codexUsageFailure(const std::string& message) {
  UsageSnapshot s;
  s.provider = "codex";
  s.source = "codex-app-server";
  s.checkedAt = timeutil::nowIso();
  s.error = message;
  return s;
}

// ---- Merge -------------------------------------------------------------------------------------

UsageSnapshot mergeCodexUsage(const std::optional<UsageSnapshot>& primary,
                              const std::optional<UsageSnapshot>& secondary) {
  // With one reading missing the other is returned untouched; with both missing the result is a
  // failure snapshot carrying an error.
  if (!primary && !secondary) return codexUsageFailure("Codex usage read failed");
  if (!primary) return *secondary;
  if (!secondary) return *primary;

  UsageSnapshot merged = *primary;
  // Two windows count as the same when both durations are known and within 5 minutes of each
  // other; a window with no duration never matches, so it is always appended.
  auto matches = [](const std::vector<UsageWindow>& list, const UsageWindow& w) {
    if (!w.durationMinutes) return false;
    for (const auto& existing : list)
      if (existing.durationMinutes && std::fabs(*existing.durationMinutes - *w.durationMinutes) <= 5)
        return true;
    return false;
  };
  // added tracks windows missing from the primary reading, so the source is renamed only when the
  // secondary reading contributed something new. Matching against merged also drops secondary
  // windows that duplicate each other.
  bool added = false;
  for (const auto& w : secondary->windows) {
    if (!matches(primary->windows, w)) added = true;
    if (!matches(merged.windows, w)) merged.windows.push_back(w);
  }
  // Orders the windows by shortest duration first, with windows lacking a duration last;
  // stable_sort keeps the earlier order among ties. Durations 10080, none and 300 become 300,
  // 10080 and none.
  std::stable_sort(merged.windows.begin(), merged.windows.end(),
                   [](const UsageWindow& a, const UsageWindow& b) {
                     if (!a.durationMinutes || !b.durationMinutes)
                       return a.durationMinutes.has_value() && !b.durationMinutes;
                     return *a.durationMinutes < *b.durationMinutes;
                   });
  merged.limitingWindow = limitingWindowOf(merged.windows);

  // A false from either reading wins; otherwise the primary's known value is used, else the
  // secondary's, which may itself be unknown.
  if (primary->available == false || secondary->available == false) {
    merged.available = false;
  } else {
    merged.available = primary->available ? primary->available : secondary->available;
  }
  if (added) merged.source = primary->source + "+chatgpt-usage";
  // Plan, credits and reset credits come from the secondary reading only when the primary lacks
  // them.
  if (primary->planType.empty() || primary->planType == "unknown") merged.planType = secondary->planType;
  if (!merged.credits) merged.credits = secondary->credits;
  if (!merged.resetCredits) merged.resetCredits = secondary->resetCredits;
  return merged;
}

// ---- Usage-limit messages ----------------------------------------------------------------------

UsageLimitMessage parseUsageLimitMessage(const std::string& message) {
  UsageLimitMessage out;
  // The stored message is cut to 1600 UTF-16 code units, but the patterns below search the full
  // text.
  out.message = text::utf16Head(message, 1600);
  static const re2::RE2 tryAgain(R"((?i)try again at\s+([^\n.]*))");
  static const re2::RE2 resetAt(R"((?i)resets? at\s+([^\n.]*))");
  static const re2::RE2 reset(R"((?i)resets?\s+([^\n.]*))");
  // The patterns go from most to least specific, and the first whose captured run (up to a newline
  // or period) parses as a date-time wins. "Try again at Sep 18th, 2025 8:05 PM." captures "Sep
  // 18th, 2025 8:05 PM".
  for (const re2::RE2* re : {&tryAgain, &resetAt, &reset}) {
    std::string run;
    if (!re2::RE2::PartialMatch(message, *re, &run)) continue;
    if (auto ms = parseDateTime(run)) {
      out.resetAt = timeutil::isoFromMillis(*ms);
      return out;
    }
  }
  // With no parsable reset time, resetAt stays empty and the cut message is still returned.
  return out;
}

}  // namespace vantle::capacity
