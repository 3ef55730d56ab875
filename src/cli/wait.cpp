// `resume --wait`: after the capacity gate answered "waiting", the command stays and checks the
// provider's usage at the pause's reset time plus a margin, else every poll interval, and continues
// the run exactly as `resume` does once the reserve clears. It writes nothing while it waits, so
// Ctrl-C (or any end) leaves the run as it was; a run that another process continued meanwhile
// ends the wait. Printed: one start line and one end line; on a terminal also a progress line at
// most once a minute.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "base/console.h"
#include "base/process.h"
#include "base/time.h"
#include "capacity/reserve.h"
#include "capacity/wait.h"
#include "cli/commands.h"
#include "engine/approval.h"
#include "engine/context.h"
#include "engine/control.h"
#include "records/run_state.h"

namespace vantle::cli::commands {

namespace {

constexpr int64_t PROGRESS_EVERY_MS = 60'000;

std::string inAbout(int64_t ms) {
  const int64_t minutes = (std::max<int64_t>(ms, 0) + 59'999) / 60'000;
  if (minutes < 60) return std::to_string(minutes) + " min";
  return std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m";
}

std::string windowsText(int n) {
  return std::to_string(n) + " five-hour window(s)";
}

// The configuration the usage of the saved run's provider is read with (as the resume gate does).
config::Config readingConfig(const records::RunState& state, const config::Config& config,
                             const engine::EntryOptions& entry) {
  const std::string provider = records::provider(state);
  if (provider.empty() || provider == config.provider) return config;
  config::Config other = entry.configForProvider ? entry.configForProvider(provider) : config;
  other.provider = provider;
  return other;
}

std::optional<int64_t> pauseResetMs(const records::RunState& state) {
  auto pause = records::pause(state);
  if (!pause || !pause->resetAt) return std::nullopt;
  return timeutil::parseIso(*pause->resetAt);
}

class Progress {
 public:
  Progress() : terminal_(console::stdoutIsTerminal()) {}
  // Always printed.
  void line(const std::string& text) {
    std::cout << text << std::endl;
    lastMs_ = timeutil::nowMillis();
  }
  // Printed on a terminal only, and at most once a minute.
  void progress(const std::string& text) {
    if (terminal_ && timeutil::nowMillis() - lastMs_ >= PROGRESS_EVERY_MS) line(text);
  }
  // Sleeps until `untilMs`, with a countdown line on a terminal when one is due on the way.
  void sleepUntil(int64_t untilMs) {
    for (int64_t now = timeutil::nowMillis(); now < untilMs; now = timeutil::nowMillis()) {
      int64_t wake = untilMs;
      if (terminal_) wake = std::min(wake, lastMs_ + PROGRESS_EVERY_MS);
      if (wake > now) std::this_thread::sleep_for(std::chrono::milliseconds(wake - now));
      progress("⏳ Next capacity check in " + inAbout(untilMs - timeutil::nowMillis()));
    }
  }

 private:
  bool terminal_;
  int64_t lastMs_ = 0;
};

}  // namespace

engine::RunOutcome waitForCapacity(const ParsedCommand& p, engine::RunOutcome waiting,
                                   const config::Config& config, const engine::EntryOptions& entry) {
  const std::string runId = waiting.runId;
  const capacity::WaitTiming timing = capacity::waitTimingFromEnvironment();
  const engine::UsageReader reader = entry.usageReader ? entry.usageReader : engine::defaultUsageReader();
  const config::Config reading = readingConfig(waiting.state, config, entry);

  std::optional<int64_t> reset = pauseResetMs(waiting.state);
  const int64_t startMs = timeutil::nowMillis();
  if ((!reset || *reset <= startMs) && waiting.usage && waiting.reserve)
    reset = capacity::readingResetMs(*waiting.usage, *waiting.reserve);
  capacity::CapacityWait wait = capacity::startWait(static_cast<int>(p.maxWindows), startMs, reset, timing);

  Progress out;
  out.line("⏳ Waiting for capacity · next check " + timeutil::localDateTime(wait.nextCheckMs) +
           " · gives up after " + windowsText(wait.maxWindows));
  for (;;) {
    out.sleepUntil(wait.nextCheckMs);
    const records::RunState saved = records::loadRunState(p.cwd, runId);
    if (records::status(saved) != records::RunStatus::PAUSED) {
      out.line("The run is " + records::status(saved) + " now (continued elsewhere); no longer waiting.");
      waiting.kind = engine::RunOutcome::Kind::Completed;  // nothing more to print
      return waiting;
    }
    const capacity::UsageSnapshot usage = reader(reading, capacity::WAIT_READ_TIMEOUT_MS);
    const capacity::ReserveStatus reserve =
        capacity::capacityReserveStatus(usage, reading.handoffReservePercent, reading.handoffWarningPercent);
    std::optional<int64_t> named = capacity::readingResetMs(usage, reserve);
    if (!reserve.shouldPause) {
      out.line("✓ Capacity is back · continuing the paused job");
      engine::RunOutcome next = [&] {
        process::StopCatcher stop;  // from here a stop signal pauses the run cleanly, as in resume
        return engine::resumeTrelvo(p.cwd, runId, config, entry);
      }();
      if (next.kind != engine::RunOutcome::Kind::WaitingCapacity) return next;
      // Short again by the time the run's own gate read it: keep waiting on that reading.
      if (next.usage && next.reserve) named = capacity::readingResetMs(*next.usage, *next.reserve);
      waiting = std::move(next);
    }
    if (!capacity::continueWait(wait, timeutil::nowMillis(), named, timing)) {
      out.line("⏸ Capacity did not return within " + windowsText(wait.maxWindows) +
               " · the run stays paused");
      out.line(engine::continueLine(p.cwd, runId));
      return waiting;
    }
    out.progress("⏳ Still no capacity · " + std::to_string(wait.windowsPassed) + " of " +
                 windowsText(wait.maxWindows) + " passed · next check " +
                 timeutil::localDateTime(wait.nextCheckMs));
  }
}

}  // namespace vantle::cli::commands
