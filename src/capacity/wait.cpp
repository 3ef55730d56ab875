/*
 * Tracks a wait for provider capacity as a count of windows. startWait clamps the window limit,
 * records the reading's reset time as either awaited (still ahead) or counted (already past), and
 * schedules the first check. Each later reading's reset time goes to continueWait. It ends a
 * window when the awaited reset passes, when WAIT_WINDOW_MS elapses, or when a newer reset is
 * already past, and it returns false once windowsPassed reaches maxWindows. WaitTiming's margin
 * and poll come from environment seconds.
 */
#include "capacity/wait.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "base/time.h"
#include "settings/settings.h"

namespace vantle::capacity {

namespace {

// An unset variable, a non-finite value, a negative value, a value above 1e9, or zero when it is
// not allowed all give nullopt. Seconds are rounded to milliseconds, so "1.5" becomes 1500.
std::optional<int64_t> secondsFromEnvironment(const char* name, bool zeroAllowed) {
  auto value = config::envValue(name);
  if (!value) return std::nullopt;
  const double seconds = text::parseNumber(*value);
  if (!std::isfinite(seconds) || seconds < 0 || (seconds == 0 && !zeroAllowed) || seconds > 1e9)
    return std::nullopt;
  return static_cast<int64_t>(std::llround(seconds * 1000));
}

void schedule(CapacityWait& wait, int64_t nowMs, const WaitTiming& timing) {
  // With an awaited reset of 10,000 and a margin of 2,000, the next check is 12,000. It is capped
  // at the window's end and never falls before now.
  const int64_t next = wait.awaitedResetMs ? *wait.awaitedResetMs + timing.marginMs : nowMs + timing.pollMs;
  wait.nextCheckMs = std::max(nowMs, std::min(next, wait.windowStartMs + WAIT_WINDOW_MS));
}

void endWindow(CapacityWait& wait, int64_t nowMs) {
  ++wait.windowsPassed;
  wait.windowStartMs = nowMs;
}

std::optional<int64_t> resetOf(const std::optional<UsageWindow>& window) {
  if (!window || !window->resetsAt) return std::nullopt;
  return timeutil::parseIso(*window->resetsAt);
}

}  // namespace

WaitTiming waitTimingFromEnvironment() {
  WaitTiming timing;
  if (auto margin = secondsFromEnvironment("TRELVO_RESUME_WAIT_MARGIN_SECONDS", true))
    timing.marginMs = *margin;
  // A poll rounded to 0 ms would spin: keep at least one millisecond.
  if (auto poll = secondsFromEnvironment("TRELVO_RESUME_POLL_SECONDS", false))
    timing.pollMs = std::max<int64_t>(1, *poll);
  return timing;
}

CapacityWait startWait(int maxWindows, int64_t nowMs, std::optional<int64_t> resetMs,
                       const WaitTiming& timing) {
  CapacityWait wait;
  wait.maxWindows = std::clamp(maxWindows, MIN_WAIT_WINDOWS, MAX_WAIT_WINDOWS);
  wait.windowStartMs = nowMs;
  if (resetMs && *resetMs > nowMs)
    wait.awaitedResetMs = resetMs;
  else if (resetMs)
    wait.countedResetMs = resetMs;
  schedule(wait, nowMs, timing);
  return wait;
}

bool continueWait(CapacityWait& wait, int64_t nowMs, std::optional<int64_t> resetMs,
                  const WaitTiming& timing) {
  if (wait.awaitedResetMs && nowMs >= *wait.awaitedResetMs) {
    // Taking the maximum keeps countedResetMs from moving backwards when an older reset passes.
    wait.countedResetMs = std::max(wait.countedResetMs.value_or(*wait.awaitedResetMs), *wait.awaitedResetMs);
    wait.awaitedResetMs.reset();
    endWindow(wait, nowMs);
  } else if (nowMs - wait.windowStartMs >= WAIT_WINDOW_MS) {
    endWindow(wait, nowMs);
  }
  // Only a reset later than the counted one is news. A future reset becomes the awaited one, and a
  // past one counts as a window already passed.
  if (resetMs && (!wait.countedResetMs || *resetMs > *wait.countedResetMs)) {
    if (*resetMs > nowMs) {
      wait.awaitedResetMs = resetMs;
    } else {
      wait.countedResetMs = resetMs;
      wait.awaitedResetMs.reset();
      endWindow(wait, nowMs);
    }
  }
  if (wait.windowsPassed >= wait.maxWindows) return false;
  schedule(wait, nowMs, timing);
  return true;
}

std::optional<int64_t> readingResetMs(const UsageSnapshot& usage, const ReserveStatus& reserve) {
  // The reserve's limiting window wins, and the usage's own limiting window is the fallback.
  if (auto reset = resetOf(reserve.limitingWindow)) return reset;
  return resetOf(usage.limitingWindow);
}

}  // namespace vantle::capacity
