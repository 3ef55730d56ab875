// Waiting for provider capacity to come back, for `resume --wait` and the dashboard's automatic
// continue: when to check next and when to give up. Pure; the callers read the clock and the usage.
//
// A wait is bounded by windows. A window ends when the check after a reset time it waited for still
// finds no capacity, or after five hours in which no awaited reset passed (so a weekly limit counts
// one window per five hours). A reset that a reading names which has already passed, but is newer
// than every reset counted so far, ends a window at once: the provider has reset and still refuses.
// A reset that was already past when the wait began ends nothing (a stale reading). Checks happen at
// the awaited reset plus a margin, else every poll interval, and never later than a window's end.
#pragma once
#include <cstdint>
#include <optional>

#include "capacity/reserve.h"
#include "capacity/usage.h"

namespace vantle::capacity {

inline constexpr int64_t WAIT_WINDOW_MS = 5LL * 60 * 60 * 1000;
inline constexpr int DEFAULT_WAIT_WINDOWS = 3;
inline constexpr int MIN_WAIT_WINDOWS = 1;
inline constexpr int MAX_WAIT_WINDOWS = 20;
inline constexpr int64_t WAIT_READ_TIMEOUT_MS = 3500;

struct WaitTiming {
  int64_t marginMs = 60'000;
  int64_t pollMs = 300'000;
};

// TRELVO_RESUME_WAIT_MARGIN_SECONDS (default 60, at least 0) and TRELVO_RESUME_POLL_SECONDS
// (default 300, above 0), fractions allowed; a value that does not read as such keeps the default.
WaitTiming waitTimingFromEnvironment();

struct CapacityWait {
  int maxWindows = DEFAULT_WAIT_WINDOWS;
  int windowsPassed = 0;
  int64_t windowStartMs = 0;
  std::optional<int64_t> awaitedResetMs;  // the future reset the next check follows
  std::optional<int64_t> countedResetMs;  // the newest reset already counted (or stale at the start)
  int64_t nextCheckMs = 0;
};

// A wait begun at `nowMs`; `resetMs` is the pause's reset time, else the one the reading names.
CapacityWait startWait(int maxWindows, int64_t nowMs, std::optional<int64_t> resetMs,
                       const WaitTiming& timing);
// After a check at `nowMs` that still found no capacity, with the reset its reading names: counts the
// windows that ended and sets the next check. False once `maxWindows` windows have passed.
bool continueWait(CapacityWait& wait, int64_t nowMs, std::optional<int64_t> resetMs,
                  const WaitTiming& timing);

// The reset a capacity reading names: the reserve's limiting window's, else the snapshot's limiting
// window's (as the capacity pause takes it).
std::optional<int64_t> readingResetMs(const UsageSnapshot& usage, const ReserveStatus& reserve);

}  // namespace vantle::capacity
