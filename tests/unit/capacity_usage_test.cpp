// Normalisation of both usage replies, window labels, the merge and usage-limit messages.
#include <gtest/gtest.h>

#include "../support/json_keys.h"
#include "base/time.h"
#include "capacity/usage.h"

using namespace vantle;
using namespace vantle::capacity;

namespace {

using vantle::testing::keysOf;

// Lets each test write its reply as a raw string literal and hand the parsed Json straight to the
// normalisers.
Json parse(const char* text) {
  return json::parse(text);
}

// Builds a window by hand for the merge tests, using windowLabel for the label just as the
// normaliser does, with remaining set to 100 minus used; for example, window("primary", 10080, 40)
// gives the label "Weekly" and 60 remaining.
UsageWindow window(const std::string& slot, std::optional<double> minutes, std::optional<double> used) {
  UsageWindow w;
  w.slot = slot;
  w.durationMinutes = minutes;
  w.label = windowLabel(minutes);
  w.usedPercent = used;
  // A remaining percent exists only beside a known used percent; with used absent, both stay
  // unset.
  if (used) w.remainingPercent = 100 - *used;
  return w;
}

}  // namespace

// The table pins the label for each boundary. Absent, zero and negative durations give the generic
// label. 295 to 306 all read "5-hour" and 10065 to 10090 read "Weekly", but 10096 is already
// "7-day". 120 stays in minutes while 180 is "3-hour", 179.6 comes out as "180-minute", 2879
// already reads "48-hour" and days start at 2880.
TEST(CapacityUsage, WindowLabels) {
  struct Case {
    std::optional<double> minutes;
    const char* label;
  } cases[] = {
      {std::nullopt, "Usage window"},
      {0, "Usage window"},
      {-5, "Usage window"},
      {295, "5-hour"},
      {302, "5-hour"},
      {305, "5-hour"},
      {306, "5-hour"},
      {330, "6-hour"},
      {10090, "Weekly"},
      {10065, "Weekly"},
      {10096, "7-day"},
      {120, "120-minute"},
      {179.6, "180-minute"},
      {180, "3-hour"},
      {1440, "24-hour"},
      {2879, "48-hour"},
      {2880, "2-day"},
      {4320, "3-day"},
      {30, "30-minute"},
  };
  // The streamed value names the failing input, with -1 standing for the absent case.
  for (const auto& c : cases) EXPECT_EQ(windowLabel(c.minutes), c.label) << (c.minutes ? *c.minutes : -1);
}

TEST(CapacityUsage, AppServerReplyWithTwoWindows) {
  // Camel-case app-server reply: a 5-hour and a weekly window, with resetsAt given once in seconds
  // and once in milliseconds.
  auto s = normalizeCodexRateLimits(parse(R"({
    "rateLimits": {"primary": {"usedPercent": 97, "windowDurationMins": 300, "resetsAt": 1790000000},
                   "secondary": {"usedPercent": 40, "windowDurationMins": 10080, "resetsAt": 1790000000000},
                   "planType": "plus"}})"));
  EXPECT_EQ(s.provider, "codex");
  EXPECT_EQ(s.source, "codex-app-server");
  ASSERT_EQ(s.windows.size(), 2u);
  EXPECT_EQ(s.windows[0].slot, "primary");
  EXPECT_EQ(s.windows[0].label, "5-hour");
  // 97 used gives 100 - 97 = 3 remaining.
  EXPECT_EQ(*s.windows[0].remainingPercent, 3);
  EXPECT_EQ(s.windows[1].label, "Weekly");
  EXPECT_EQ(*s.windows[1].remainingPercent, 60);
  // Seconds and milliseconds give the same instant.
  EXPECT_EQ(*s.windows[0].resetsAt, timeutil::isoFromMillis(1790000000000));
  EXPECT_EQ(s.windows[0].resetsAt, s.windows[1].resetsAt);
  // The primary window, at 3% remaining against the secondary's 60%, is the expected limiting
  // window.
  ASSERT_TRUE(s.limitingWindow);
  EXPECT_EQ(s.limitingWindow->slot, "primary");
  EXPECT_FALSE(s.available.has_value()) << "healthy numbers never make usage available";
  // ordinaryUsageAllowed nests two optionals. For an app-server reading, the outer one is set even
  // when the reply lacks the key, and the inner one stays empty.
  ASSERT_TRUE(s.ordinaryUsageAllowed.has_value());
  EXPECT_FALSE(s.ordinaryUsageAllowed->has_value());
  EXPECT_EQ(s.planType, "plus");
  // Without a per-limit-id record, rawLimitId still reads "codex".
  EXPECT_EQ(s.rawLimitId, "codex");
  EXPECT_FALSE(s.error);
}

TEST(CapacityUsage, AppServerSnakeCaseAndLimitIdRecord) {
  // Snake-case reply whose "codex" record under rate_limits_by_limit_id supplies the windows in
  // place of the legacy rate_limits; the string "secondary" is dropped, which leaves one window.
  auto s = normalizeCodexRateLimits(parse(R"({
    "rate_limits": {"plan_type": "legacy-plan", "primary": {"used_percent": 10, "window_duration_mins": 60}},
    "rate_limits_by_limit_id": {"codex": {
        "limit_id": "codex-main",
        "primary": {"used_percent": 120, "limit_window_seconds": 18000, "reset_at": 1790000000,
                    "reset_after_seconds": 77},
        "secondary": "not a record",
        "individual_limit": {"remaining_percent": 150, "reset_at": 1790000000, "limit": 25, "used": "12.5"},
        "spend_control_reached": false,
        "credits": {"has_credits": true, "unlimited": false, "balance": 12.5},
        "rate_limit_reached_type": {"kind": "primary"}}},
    "ordinary_usage_allowed": true,
    "rate_limit_reset_credits": {"available_count": 2},
    "account_id": "acct-1"})"));
  ASSERT_EQ(s.windows.size(), 1u);
  const auto& w = s.windows[0];
  // 18000 seconds / 60 = 300 minutes, taken from the limit-id record and not from the legacy
  // window's 60.
  EXPECT_EQ(*w.durationMinutes, 300);
  // A used_percent of 120 is clamped to 100, so remaining comes out as 0.
  EXPECT_EQ(*w.usedPercent, 100);
  EXPECT_EQ(*w.remainingPercent, 0);
  EXPECT_EQ(*w.resetAfterSeconds, 77);
  EXPECT_EQ(s.available, false) << "a window at 0% remaining outweighs ordinaryUsageAllowed";
  EXPECT_EQ(**s.ordinaryUsageAllowed, true);
  ASSERT_TRUE(s.spendControl);
  // individual_limit becomes spendControl; its remaining_percent of 150 is clamped to 100.
  EXPECT_EQ(*s.spendControl->remainingPercent, 100);
  // The numeric limit 25 is stored as the text "25", and the used value already given as text
  // stays text.
  EXPECT_EQ(*s.spendControl->limit, "25");
  EXPECT_EQ(*s.spendControl->used, "12.5");
  EXPECT_EQ(s.spendControl->reached, false);
  ASSERT_TRUE(s.credits);
  EXPECT_TRUE(s.credits->hasCredits);
  // The numeric balance 12.5 is kept as the text "12.5".
  EXPECT_EQ(*s.credits->balance, "12.5");
  EXPECT_EQ(*s.resetCredits, 2);
  // The reached-type object is carried through as raw Json.
  EXPECT_EQ(s.rateLimitReachedType, parse(R"({"kind":"primary"})"));
  // rawLimitId comes from the record's limit_id, not from its key "codex".
  EXPECT_EQ(s.rawLimitId, "codex-main");
  EXPECT_EQ(*s.accountId, "acct-1");
  EXPECT_EQ(s.planType, "legacy-plan") << "plan type falls back to the legacy record";
}

TEST(CapacityUsage, AppServerAvailability) {
  struct Case {
    const char* reply;
    std::optional<bool> available;
  } cases[] = {
      {R"({"ordinaryUsageAllowed": false, "rateLimits": {"primary": {"usedPercent": 10, "windowDurationMins": 300}}})",
       false},
      {R"({"ordinaryUsageAllowed": true, "rateLimits": {"primary": {"usedPercent": 10}}})", true},
      {R"({"rateLimits": {"primary": {"usedPercent": 10}}})", std::nullopt},
      {R"({"ordinaryUsageAllowed": true, "spendControl": {"reached": true}})", false},
      {R"({"ordinaryUsageAllowed": "yes"})", std::nullopt},
      {R"({"ordinaryUsageAllowed": true, "rateLimits": {"primary": {"usedPercent": "100"}}})", true},
  };
  // Each failure is tagged with the reply text that produced it.
  for (const auto& c : cases)
    EXPECT_EQ(normalizeCodexRateLimits(parse(c.reply)).available, c.available) << c.reply;
}

TEST(CapacityUsage, AppServerSpendControlFromResultRecord) {
  // The spend control can also come from a top-level camel-case spendControl record; with no
  // rateLimits there are no windows and no limiting window.
  auto s = normalizeCodexRateLimits(parse(
      R"({"spendControl": {"individualLimit": {"remainingPercent": 3, "resetsAt": 1790000000}, "reached": false}})"));
  ASSERT_TRUE(s.spendControl);
  EXPECT_EQ(*s.spendControl->remainingPercent, 3);
  EXPECT_TRUE(s.spendControl->resetAt);
  EXPECT_EQ(s.spendControl->reached, false);
  EXPECT_TRUE(s.windows.empty());
  EXPECT_FALSE(s.limitingWindow);
}

TEST(CapacityUsage, WrongTypesCountAsAbsent) {
  // Fields of the wrong JSON type are dropped, not converted: text numbers, a text date, a null,
  // and a number for credits.
  auto s = normalizeCodexRateLimits(parse(R"({"rateLimits": {"primary": {
      "usedPercent": "50", "windowDurationMins": "300", "resetsAt": "2026-01-01T00:00:00Z",
      "resetAfterSeconds": null}, "credits": 5, "planType": 7}})"));
  ASSERT_EQ(s.windows.size(), 1u);
  EXPECT_FALSE(s.windows[0].usedPercent);
  EXPECT_FALSE(s.windows[0].remainingPercent);
  EXPECT_FALSE(s.windows[0].durationMinutes);
  // With no duration, the label falls back to the generic one.
  EXPECT_EQ(s.windows[0].label, "Usage window");
  EXPECT_FALSE(s.windows[0].resetsAt) << "text dates are not reset times";
  EXPECT_FALSE(s.credits);
  // planType is the one field that accepts a number, and it stores the number's text form.
  EXPECT_EQ(s.planType, "7");
  // A window without a used percent cannot be the limiting one.
  EXPECT_FALSE(s.limitingWindow);
  // An empty or non-object reply yields an empty reading, never a crash.
  EXPECT_TRUE(normalizeCodexRateLimits(Json::array()).windows.empty());
  EXPECT_TRUE(normalizeCodexRateLimits(Json::object()).windows.empty());
  // A reset time far outside the calendar is unknown rather than a crash.
  auto far = normalizeCodexRateLimits(
      parse(R"({"rateLimits": {"primary": {"usedPercent": 1, "resetsAt": 1e300}}})"));
  EXPECT_FALSE(far.windows[0].resetsAt);
}

TEST(CapacityUsage, WebReply) {
  // Web reply mixing spellings per record: primary_window uses snake case with seconds,
  // secondaryWindow uses camel case with window_minutes, and both are read.
  auto s = normalizeCodexWebUsage(parse(R"({
    "plan_type": "pro",
    "rate_limit": {"allowed": true, "limit_reached": false,
      "primary_window": {"used_percent": 25, "limit_window_seconds": 18000, "reset_at": 1790000000,
                         "reset_after_seconds": 100},
      "secondaryWindow": {"usedPercent": 50, "window_minutes": 10080}},
    "credits": {"has_credits": true, "unlimited": true, "balance": null},
    "rate_limit_reset_credits": {"available_count": 1}})"));
  EXPECT_EQ(s.source, "chatgpt-codex-usage");
  ASSERT_EQ(s.windows.size(), 2u);
  EXPECT_EQ(s.windows[0].label, "5-hour");
  // 25 used in an 18000-second window gives the label "5-hour" and 75 remaining.
  EXPECT_EQ(*s.windows[0].remainingPercent, 75);
  EXPECT_EQ(s.windows[1].label, "Weekly");
  // allowed true with limit_reached false yields availability true and an allowed ordinary usage.
  EXPECT_EQ(s.available, true);
  EXPECT_EQ(**s.ordinaryUsageAllowed, true);
  EXPECT_EQ(s.planType, "pro");
  EXPECT_TRUE(s.credits->unlimited);
  // A null balance stays unset even though unlimited is true.
  EXPECT_FALSE(s.credits->balance);
  EXPECT_EQ(*s.resetCredits, 1);
  EXPECT_FALSE(s.spendControl);
  // The web source has no reached type, so the raw Json stays null.
  EXPECT_TRUE(s.rateLimitReachedType.is_null());

  // A top-level limitReached of true overrides allowed true inside rateLimit.
  EXPECT_EQ(
      normalizeCodexWebUsage(parse(R"({"limitReached": true, "rateLimit": {"allowed": true}})")).available,
      false);
  EXPECT_EQ(normalizeCodexWebUsage(parse(R"({"allowed": false})")).available, false);
  // An empty rate_limit record says nothing, so availability stays unknown.
  EXPECT_EQ(normalizeCodexWebUsage(parse(R"({"rate_limit": {}})")).available, std::nullopt);
  auto camel =
      normalizeCodexWebUsage(parse(R"({"planType": "team", "rateLimitResetCredits": {"availableCount": 4},
      "rateLimit": {"credits": {"hasCredits": true, "balance": "3"}}})"));
  EXPECT_EQ(camel.planType, "team");
  EXPECT_EQ(*camel.resetCredits, 4);
  EXPECT_EQ(*camel.credits->balance, "3");
}

TEST(CapacityUsage, MergeAddsOnlyMissingWindowsInDurationOrder) {
  // The app server has only a 10080-minute window in slot "primary"; the web side offers 300,
  // 10083 and duration-less windows.
  UsageSnapshot primary;
  primary.source = "codex-app-server";
  primary.windows = {window("primary", 10080, 40)};
  primary.accountId = "from-app-server";
  // An outer value with an empty inner value, as an app-server reading would carry it.
  primary.ordinaryUsageAllowed = std::optional<bool>();
  UsageSnapshot web;
  web.source = "chatgpt-codex-usage";
  web.planType = "plus";
  web.available = true;
  web.windows = {window("primary", 300, 70), window("secondary", 10083, 99),
                 window("secondary", std::nullopt, 70)};
  web.credits = UsageCredits{true, false, "5"};

  // The web's 300-minute window is added even though it shares the slot name "primary", while its
  // 10083-minute window is not added beside the 10080 one; so the test shows that matching is not
  // by slot.
  auto m = mergeCodexUsage(primary, web);
  ASSERT_EQ(m.windows.size(), 3u);
  EXPECT_EQ(m.windows[0].label, "5-hour");
  EXPECT_EQ(*m.windows[1].usedPercent, 40) << "the app server's weekly window stays";
  EXPECT_FALSE(m.windows[2].durationMinutes) << "unknown durations sort last";
  // When the web side adds windows, the merged source joins both names, and the web part is
  // spelled "chatgpt-usage".
  EXPECT_EQ(m.source, "codex-app-server+chatgpt-usage");
  // planType, credits and availability come only from the web side, and the merge takes them;
  // accountId stays the app server's.
  EXPECT_EQ(m.available, true);
  EXPECT_EQ(m.planType, "plus");
  EXPECT_EQ(*m.credits->balance, "5");
  EXPECT_EQ(*m.accountId, "from-app-server");
  ASSERT_TRUE(m.limitingWindow);
  // Remaining: 5-hour 100-70 = 30, weekly 100-40 = 60, the duration-less window 100-70 = 30; the
  // 5-hour window wins the tie at 30.
  EXPECT_EQ(m.limitingWindow->label, "5-hour") << "ties go to the first window of the merged order";

  // Nothing new from the web: the source stays, a false from either side wins.
  UsageSnapshot webSame = web;
  // A 10078-minute window adds nothing beside the existing weekly one, so the source stays the app
  // server's alone.
  webSame.windows = {window("secondary", 10078, 10)};
  webSame.available = false;
  primary.available = true;
  auto same = mergeCodexUsage(primary, webSame);
  EXPECT_EQ(same.source, "codex-app-server");
  EXPECT_EQ(same.windows.size(), 1u);
  // A false on the web side beats true on the app-server side.
  EXPECT_EQ(same.available, false);

  // With one side absent, the other side's source stands unchanged.
  EXPECT_EQ(mergeCodexUsage(std::nullopt, web).source, "chatgpt-codex-usage");
  EXPECT_EQ(mergeCodexUsage(primary, std::nullopt).source, "codex-app-server");
}

TEST(CapacityUsage, MergeAfterFailedAppServerKeepsItsError) {
  // A failed app-server reading, built from an error message alone, is merged with a good web
  // reading.
  auto failed = codexUsageFailure("Codex usage read timed out after 50ms");
  auto web = normalizeCodexWebUsage(parse(
      R"({"plan_type": "plus", "rate_limit": {"primary_window": {"used_percent": 20, "limit_window_seconds": 18000}}})"));
  auto m = mergeCodexUsage(failed, web);
  EXPECT_EQ(m.windows.size(), 1u);
  // The source reads as joined even though the app-server side failed.
  EXPECT_EQ(m.source, "codex-app-server+chatgpt-usage");
  EXPECT_EQ(*m.error, "Codex usage read timed out after 50ms");
  EXPECT_EQ(m.planType, "plus");
}

TEST(CapacityUsage, SnapshotJsonShape) {
  auto s = codexUsageFailure("boom");
  // Converting a failure snapshot fixes both the key order and the key set; ordinaryUsageAllowed
  // and the partial-usage fields are left out when they are unset.
  Json j = s;
  EXPECT_EQ(keysOf(j),
            (std::vector<std::string>{"provider", "source", "checkedAt", "available", "planType", "windows",
                                      "limitingWindow", "credits", "spendControl", "resetCredits",
                                      "rateLimitReachedType", "rawLimitId", "accountId", "error"}));
  auto full = normalizeCodexRateLimits(parse(R"({"ordinaryUsageAllowed": null,
      "rateLimits": {"primary": {"usedPercent": 12.5, "windowDurationMins": 300}}})"));
  // Setting these fields makes them appear in the JSON, and the round trip below must keep them.
  full.partialUsage = true;
  full.missingWindows = {"5-hour"};
  full.fallbackError = "Codex ChatGPT auth unavailable";
  Json fj = full;
  // A null in the reply sets the outer optional with an empty inner one, which is written back as
  // null.
  EXPECT_TRUE(fj["ordinaryUsageAllowed"].is_null());
  // 100 - 12.5 = 87.5 remaining.
  EXPECT_EQ(fj["windows"][0]["remainingPercent"], 87.5);
  // The duration is written as the integer 300, with no fraction.
  EXPECT_EQ(fj["windows"][0]["durationMinutes"].dump(), "300");
  EXPECT_EQ(fj["fallbackError"], "Codex ChatGPT auth unavailable");
  // Round trip keeps everything the record holds.
  EXPECT_EQ(Json(fj.get<UsageSnapshot>()), fj);
}

TEST(CapacityUsage, UnsupportedProvider) {
  // Only codex has telemetry; any other provider gets an "unsupported" snapshot.
  auto s = readProviderUsage("claude", "claude");
  EXPECT_EQ(s.provider, "claude");
  EXPECT_EQ(s.source, "unsupported");
  // The check looks at the optional itself, so availability is left unset, not false.
  EXPECT_FALSE(s.available);
  EXPECT_TRUE(s.windows.empty());
  EXPECT_EQ(*s.error, "Live remaining-usage telemetry is not available for this provider yet.");
  // The outer ordinaryUsageAllowed is unset, so the key is left out entirely.
  EXPECT_FALSE(Json(s).contains("ordinaryUsageAllowed"));
  // An empty provider name is reported as "unknown".
  EXPECT_EQ(unsupportedUsage("").provider, "unknown");
}

TEST(CapacityUsage, UsageLimitMessages) {
  // Builds the expected ISO time for a local wall-clock time, so the case without a zone holds in
  // any time zone.
  auto expectLocal = [](int y, int mo, int d, int h, int mi) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    // -1 lets mktime decide whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    return timeutil::isoFromMillis(static_cast<int64_t>(mktime(&tm)) * 1000);
  };
  struct Case {
    std::string message;
    std::optional<std::string> resetAt;
  } cases[] = {
      {"You've hit your usage limit. Try again at 7:05 PM.", std::nullopt},
      {"You've hit your usage limit. Try again at Sep 18th, 2025 8:05 PM.", expectLocal(2025, 9, 18, 20, 5)},
      {"Limit reached; resets at 2026-03-01T10:00:00Z\nmore", "2026-03-01T10:00:00.000Z"},
      {"Quota exceeded, it RESETS 18 September 2025 20:05 UTC. Upgrade to Pro", "2025-09-18T20:05:00.000Z"},
      {"Try again at tomorrow. Resets at Jan 2, 2026 at 09:30 GMT+2.", "2026-01-02T07:30:00.000Z"},
      {"You've hit your usage limit; resets at 2030-09-18 20:05 UTC", "2030-09-18T20:05:00.000Z"},
      {"Usage limit: resets at 2030-09-18 08:05 pm +02:00", "2030-09-18T18:05:00.000Z"},
      {"Usage limit; will reset soon", std::nullopt},
      {"Try again at Feb 30, 2026 10:00 AM.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parseUsageLimitMessage(c.message);
    EXPECT_EQ(r.resetAt, c.resetAt) << c.message;
    // For every one of these inputs the message comes back unchanged.
    EXPECT_EQ(r.message, c.message);
  }
  std::string longText(2000, 'x');
  // A 2000-character message is cut to 1600 characters.
  EXPECT_EQ(parseUsageLimitMessage(longText).message.size(), 1600u);
}
