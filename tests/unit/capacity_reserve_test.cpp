// The reserve decision and the capacity summary over hand-made snapshots.
#include <gtest/gtest.h>

#include <cmath>

#include "capacity/reserve.h"

using namespace vantle;
using namespace vantle::capacity;

namespace {

// Builds a snapshot from remaining percentages. The first window becomes the primary 5-hour slot
// and the rest become weekly secondaries, since i is incremented before the label check. Used is
// 100 minus remaining when known, each window gets a reset stamp built from its position, and
// spend control is added only when given. limitingWindow comes from limitingWindowOf, as in a real
// reading.
UsageSnapshot snapshot(std::vector<std::optional<double>> remaining,
                       std::optional<bool> available = std::nullopt,
                       std::optional<double> spendRemaining = std::nullopt) {
  UsageSnapshot s;
  s.source = "codex-app-server";
  s.available = available;
  int i = 0;
  for (auto r : remaining) {
    UsageWindow w;
    w.slot = i++ == 0 ? "primary" : "secondary";
    w.label = i == 1 ? "5-hour" : "Weekly";
    w.remainingPercent = r;
    if (r) w.usedPercent = 100 - *r;
    w.resetsAt = "2026-01-0" + std::to_string(i) + "T00:00:00.000Z";
    s.windows.push_back(w);
  }
  if (spendRemaining) {
    SpendControl spend;
    spend.remainingPercent = spendRemaining;
    spend.resetAt = "2026-02-01T00:00:00.000Z";
    s.spendControl = spend;
  }
  s.limitingWindow = limitingWindowOf(s.windows);
  return s;
}

}  // namespace

// Rules the table fixes: at or below the reserve pauses, and at or below the warning only warns.
// Spend control competes with the windows. An unavailable reading is exhausted and keeps its
// percentage, or 0 without one. The reserve is clamped to 0..100 and NaN becomes 0, a warning
// below the reserve is raised to it, and the label rounds half up, so 4.5 shows as 5%.
TEST(CapacityReserve, DecisionTable) {
  struct Case {
    const char* name;
    std::optional<UsageSnapshot> usage;
    double reserve, warning;
    const char* state;
    bool pause, warn;
    std::optional<double> remaining;
    const char* label;
  } cases[] = {
      {"4% is inside the reserve", snapshot({4, 60}), 5, 10, "reserve", true, true, 4,
       "Handoff reserve reached (4% remaining)"},
      {"exactly 5% is the reserve", snapshot({5, 60}), 5, 10, "reserve", true, true, 5,
       "Handoff reserve reached (5% remaining)"},
      {"8% warns", snapshot({60, 8}), 5, 10, "warning", false, true, 8,
       "Capacity running low (8% remaining)"},
      {"exactly 10% warns", snapshot({10}), 5, 10, "warning", false, true, 10,
       "Capacity running low (10% remaining)"},
      {"10.4% is fine", snapshot({10.4}), 5, 10, "ok", false, false, 10.4, "Capacity above handoff reserve"},
      {"rounding in the label", snapshot({4.5}), 5, 10, "reserve", true, true, 4.5,
       "Handoff reserve reached (5% remaining)"},
      {"spend control is a candidate", snapshot({50, 50}, std::nullopt, 3), 5, 10, "reserve", true, true, 3,
       "Handoff reserve reached (3% remaining)"},
      {"unavailable keeps its percentage", snapshot({40}, false), 5, 10, "exhausted", true, true, 40,
       "Provider capacity exhausted"},
      {"unavailable without numbers reads 0", snapshot({std::nullopt}, false), 5, 10, "exhausted", true, true,
       0, "Provider capacity exhausted"},
      {"0% left is exhausted", snapshot({0, 50}, true), 5, 10, "exhausted", true, true, 0,
       "Provider capacity exhausted"},
      {"no measurable window", snapshot({std::nullopt, std::nullopt}, true), 5, 10, "unknown", false, false,
       std::nullopt, "Capacity reserve unknown"},
      {"no snapshot", std::nullopt, 5, 10, "unknown", false, false, std::nullopt, "Capacity reserve unknown"},
      {"reserve and warning 0: 0.5% is ok", snapshot({0.5}), 0, 0, "ok", false, false, 0.5,
       "Capacity above handoff reserve"},
      {"reserve and warning 0: 0% is exhausted", snapshot({0}), 0, 0, "exhausted", true, true, 0,
       "Provider capacity exhausted"},
      {"reserve 150 becomes 100", snapshot({99}), 150, 10, "reserve", true, true, 99,
       "Handoff reserve reached (99% remaining)"},
      {"warning below reserve becomes reserve", snapshot({15}), 20, 10, "reserve", true, true, 15,
       "Handoff reserve reached (15% remaining)"},
      {"NaN reserve is 0", snapshot({3}), NAN, 10, "warning", false, true, 3,
       "Capacity running low (3% remaining)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = capacityReserveStatus(c.usage, c.reserve, c.warning);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.shouldPause, c.pause);
    EXPECT_EQ(s.shouldWarn, c.warn);
    EXPECT_EQ(s.remainingPercent, c.remaining);
    EXPECT_EQ(s.label, c.label);
  }
}

TEST(CapacityReserve, AppliedPercentagesAndLimitingEntry) {
  // Default percentages are 5 and 10. Spend control at 3% beats both 50% windows and brings its
  // own reset time into the limiting entry.
  auto s = capacityReserveStatus(snapshot({50, 50}, std::nullopt, 3));
  EXPECT_EQ(s.reservePercent, 5);
  EXPECT_EQ(s.warningPercent, 10);
  ASSERT_TRUE(s.limitingWindow);
  EXPECT_EQ(s.limitingWindow->label, "Spend control");
  EXPECT_EQ(*s.limitingWindow->resetsAt, "2026-02-01T00:00:00.000Z");
  Json j = s;
  EXPECT_EQ(j["limitingWindow"], json::parse(R"({"label":"Spend control","remainingPercent":3,
      "resetsAt":"2026-02-01T00:00:00.000Z"})"));
  // The applied reserve serializes as the integer 5, not 5.0.
  EXPECT_EQ(j["reservePercent"].dump(), "5");

  // Ties go to the first window; the reset time travels with it.
  auto tie = capacityReserveStatus(snapshot({7, 7}));
  EXPECT_EQ(tie.limitingWindow->slot, "primary");
  EXPECT_EQ(*tie.limitingWindow->resetsAt, "2026-01-01T00:00:00.000Z");

  auto applied = capacityReserveStatus(snapshot({50}), 0, 0);
  EXPECT_EQ(applied.reservePercent, 0);
  EXPECT_EQ(applied.warningPercent, 0);
  // Out-of-range inputs are clamped: -3 becomes 0 and 250 becomes 100.
  applied = capacityReserveStatus(snapshot({50}), -3, 250);
  EXPECT_EQ(applied.reservePercent, 0);
  EXPECT_EQ(applied.warningPercent, 100);
}

TEST(CapacityReserve, FallsBackToSnapshotLimitingWindow) {
  // A stored snapshot may carry only its limiting window (e.g. a trimmed pause record).
  UsageSnapshot s;
  UsageWindow w;
  w.slot = "primary";
  w.label = "5-hour";
  w.remainingPercent = 2;
  s.limitingWindow = w;
  // With no windows, the status falls back to the stored limitingWindow, and 2% is under the
  // default 5% reserve.
  auto status = capacityReserveStatus(s);
  EXPECT_EQ(status.state, "reserve");
  EXPECT_EQ(status.limitingWindow->label, "5-hour");
}

// A summary shows numbers only when availability is true. The score is the lowest remaining
// percentage rounded half up, but the state uses the unrounded value: 14.6 scores 15 yet is tight
// (below 15), and 34.9 scores 35 yet watches (below 35). Unavailable or zero remaining is
// exhausted with score 0.
TEST(CapacitySummary, Table) {
  struct Case {
    const char* name;
    std::optional<UsageSnapshot> usage;
    const char* state;
    std::optional<double> score, remaining;
    const char* label;
  } cases[] = {
      {"30 and 80 available", snapshot({30, 80}, true), "watch", 30, 30, "Limited"},
      {"unknown availability hides windows", snapshot({30, 80}), "unknown", std::nullopt, std::nullopt,
       "Usage unavailable"},
      {"no snapshot", std::nullopt, "unknown", std::nullopt, std::nullopt, "Usage unavailable"},
      {"unavailable", snapshot({40}, false), "exhausted", 0, 40, "No capacity available"},
      {"unavailable unmeasured", snapshot({}, false), "exhausted", 0, 0, "No capacity available"},
      {"zero left", snapshot({0, 90}, true), "exhausted", 0, 0, "No capacity available"},
      {"no numbers", snapshot({std::nullopt}, true), "available", std::nullopt, std::nullopt,
       "Capacity available"},
      {"14.6 is tight", snapshot({14.6}, true), "tight", 15, 14.6, "Very limited"},
      {"15 watches", snapshot({15}, true), "watch", 15, 15, "Limited"},
      {"34.9 watches", snapshot({34.9}, true), "watch", 35, 34.9, "Limited"},
      {"35 available", snapshot({35}, true), "available", 35, 35, "Capacity available"},
      {"spend control counts", snapshot({90}, true, 12), "tight", 12, 12, "Very limited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = capacitySummary(c.usage);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.score, c.score);
    EXPECT_EQ(s.remainingPercent, c.remaining);
    EXPECT_EQ(s.label, c.label);
  }
}
