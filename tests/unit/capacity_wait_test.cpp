// Waiting for capacity: when the next check falls and how windows are counted, over a clock the test
// moves by hand; the timing read from the environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "capacity/wait.h"

using namespace vantle::capacity;

namespace {

constexpr int64_t MIN = 60'000;
constexpr int64_t HOUR = 60 * MIN;
const WaitTiming TIMING{MIN, 5 * MIN};  // margin 1 min, poll 5 min

TEST(CapacityWait, TheFirstCheckFollowsTheResetElseThePoll) {
  struct Case {
    const char* name;
    std::optional<int64_t> reset;
    int64_t firstCheck;
  };
  const Case cases[] = {
      {"future reset: at the reset plus the margin", 2 * HOUR, 2 * HOUR + MIN},
      {"no reset: after one poll", std::nullopt, 5 * MIN},
      {"a reset already past (stale): after one poll", -HOUR, 5 * MIN},
      {"a weekly reset: no later than the window's end", 72 * HOUR, 5 * HOUR},
  };
  for (const auto& c : cases) {
    CapacityWait wait = startWait(3, 0, c.reset, TIMING);
    EXPECT_EQ(wait.nextCheckMs, c.firstCheck) << c.name;
    EXPECT_EQ(wait.windowsPassed, 0) << c.name;
  }
}

TEST(CapacityWait, EachResetThatPassesWithoutCapacityEndsOneWindow) {
  CapacityWait wait = startWait(2, 0, HOUR, TIMING);
  // At the reset plus the margin the provider still refuses and names the next reset.
  ASSERT_TRUE(continueWait(wait, HOUR + MIN, 6 * HOUR, TIMING));
  EXPECT_EQ(wait.windowsPassed, 1);
  EXPECT_EQ(wait.nextCheckMs, 6 * HOUR + MIN);
  // A reading that still names the reset just counted ends nothing more.
  CapacityWait again = wait;
  again.awaitedResetMs.reset();
  ASSERT_TRUE(continueWait(again, 2 * HOUR, HOUR, TIMING));
  EXPECT_EQ(again.windowsPassed, 1);
  EXPECT_EQ(again.nextCheckMs, 2 * HOUR + 5 * MIN);
  // The second reset passes too: two windows, the wait ends.
  EXPECT_FALSE(continueWait(wait, 6 * HOUR + MIN, 11 * HOUR, TIMING));
  EXPECT_EQ(wait.windowsPassed, 2);
}

TEST(CapacityWait, AResetAlreadyPastButNewerEndsAWindowAtOnce) {
  CapacityWait wait = startWait(3, 0, -HOUR, TIMING);  // stale at the start: nothing counted
  ASSERT_TRUE(continueWait(wait, 5 * MIN, -HOUR, TIMING));
  EXPECT_EQ(wait.windowsPassed, 0);
  ASSERT_TRUE(continueWait(wait, 10 * MIN, 8 * MIN, TIMING));  // the provider reset at 8 min, still short
  EXPECT_EQ(wait.windowsPassed, 1);
  EXPECT_EQ(wait.nextCheckMs, 15 * MIN);
}

TEST(CapacityWait, WithoutAResetFiveHoursOfPollingMakeOneWindow) {
  CapacityWait wait = startWait(2, 0, 72 * HOUR, TIMING);  // a weekly limit
  ASSERT_TRUE(continueWait(wait, 5 * HOUR, 72 * HOUR, TIMING));
  EXPECT_EQ(wait.windowsPassed, 1);
  EXPECT_EQ(wait.nextCheckMs, 10 * HOUR);  // the weekly reset is still awaited, within the next window
  EXPECT_FALSE(continueWait(wait, 10 * HOUR, 72 * HOUR, TIMING));

  CapacityWait polled = startWait(1, 0, std::nullopt, TIMING);
  for (int64_t t = 5 * MIN; t < 5 * HOUR; t += 5 * MIN)
    ASSERT_TRUE(continueWait(polled, t, std::nullopt, TIMING)) << t;
  EXPECT_FALSE(continueWait(polled, 5 * HOUR, std::nullopt, TIMING));
}

TEST(CapacityWait, WindowsAreLimitedToOneToTwenty) {
  EXPECT_EQ(startWait(0, 0, std::nullopt, TIMING).maxWindows, 1);
  EXPECT_EQ(startWait(99, 0, std::nullopt, TIMING).maxWindows, 20);
}

TEST(CapacityWait, TimingFromTheEnvironmentTakesFractions) {
  struct Case {
    const char* margin;
    const char* poll;
    int64_t marginMs;
    int64_t pollMs;
  };
  const Case cases[] = {
      {nullptr, nullptr, 60'000, 300'000},  // defaults
      {"0.05", "0.25", 50, 250},
      {"0", "0", 0, 300'000},  // a margin may be 0; a poll of 0 would spin: default
      {"soon", "-1", 60'000, 300'000},
  };
  for (const auto& c : cases) {
    auto set = [](const char* name, const char* value) {
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    };
    set("TRELVO_RESUME_WAIT_MARGIN_SECONDS", c.margin);
    set("TRELVO_RESUME_POLL_SECONDS", c.poll);
    WaitTiming timing = waitTimingFromEnvironment();
    EXPECT_EQ(timing.marginMs, c.marginMs) << (c.margin ? c.margin : "unset");
    EXPECT_EQ(timing.pollMs, c.pollMs) << (c.poll ? c.poll : "unset");
  }
  unsetenv("TRELVO_RESUME_WAIT_MARGIN_SECONDS");
  unsetenv("TRELVO_RESUME_POLL_SECONDS");
}

}  // namespace
