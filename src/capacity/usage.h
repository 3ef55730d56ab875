// Provider usage reading: the provider's live rate-limit windows, credits and spend control,
// normalised into a UsageSnapshot. Only Codex has live usage, read from its `app-server` (JSON-RPC
// over stdio) and, when that lacks the 5-hour window, from the ChatGPT web usage endpoint with the
// access token of the Codex CLI's own auth file. The token is read per reading, sent only in that
// request's header and never logged, printed, stored or put into an error text.
// Readings never throw: failures come back as a snapshot with `available` null and `error`.
// Nothing is cached; every reading starts a fresh app-server child, which always ends with it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace vantle::config {
struct Config;
}

namespace vantle::capacity {

// One rate-limit window. A window is measurable when `remainingPercent` is known.
// The reserve decision also uses this record for the spend-control entry: `slot` is empty, `label`
// is "Spend control" and only `label`, `remainingPercent` and `resetsAt` are shown.
struct UsageWindow {
  std::string slot;  // "primary" or "secondary"
  std::string label;
  std::optional<double> durationMinutes;
  std::optional<double> usedPercent;       // 0..100
  std::optional<double> remainingPercent;  // 100 - used, never below 0
  std::optional<std::string> resetsAt;     // ISO 8601
  std::optional<double> resetAfterSeconds;
};

struct UsageCredits {
  bool hasCredits = false;
  bool unlimited = false;
  std::optional<std::string> balance;
};

struct SpendControl {
  std::optional<double> remainingPercent;  // 0..100
  std::optional<std::string> resetAt;
  std::optional<std::string> limit;
  std::optional<std::string> used;
  std::optional<bool> reached;
};

struct UsageSnapshot {
  std::string provider = "codex";
  std::string source;
  std::string checkedAt;
  std::optional<bool> available;  // false: no work may start; true: allowed; null: unknown
  std::string planType = "unknown";
  // Outer optional: whether the member is present at all (absent on failure and unsupported
  // snapshots); inner: the three-valued reported value.
  std::optional<std::optional<bool>> ordinaryUsageAllowed;
  std::vector<UsageWindow> windows;
  std::optional<UsageWindow> limitingWindow;
  std::optional<UsageCredits> credits;
  std::optional<SpendControl> spendControl;
  std::optional<double> resetCredits;
  Json rateLimitReachedType = nullptr;  // passed through unchanged
  std::string rawLimitId = "codex";
  std::optional<std::string> accountId;
  std::optional<std::string> error;
  bool partialUsage = false;  // shown only when true
  std::vector<std::string> missingWindows;
  std::optional<std::string> fallbackError;
};

void to_json(Json& j, const UsageWindow& w);
void from_json(const Json& j, UsageWindow& w);
void to_json(Json& j, const UsageCredits& c);
void from_json(const Json& j, UsageCredits& c);
void to_json(Json& j, const SpendControl& s);
void from_json(const Json& j, SpendControl& s);
void to_json(Json& j, const UsageSnapshot& s);
void from_json(const Json& j, UsageSnapshot& s);

struct UsageReadOptions {
  // Overrides the time-out of each of the two Codex reads (defaults 5,000 ms app server, 3,500 ms web).
  std::optional<int64_t> timeoutMs;
  // The Codex auth file; empty: $CODEX_HOME/auth.json, else ~/.codex/auth.json.
  std::string authPath;
};

constexpr int64_t APP_SERVER_TIMEOUT_MS = 5000;
constexpr int64_t WEB_USAGE_TIMEOUT_MS = 3500;

// The snapshot for the configured provider; the unsupported snapshot for any provider but codex.
UsageSnapshot readProviderUsage(const config::Config& config, const UsageReadOptions& options = {});
// The same by provider id and executable ("codex" when empty).
UsageSnapshot readProviderUsage(const std::string& provider, const std::string& binary,
                                const UsageReadOptions& options = {});
// The Codex reading: app server, then the web reading when the 5-hour window is missing, merged.
UsageSnapshot readCodexUsage(const std::string& binary, const UsageReadOptions& options = {});
// The app-server conversation alone; failures are the failure snapshot.
UsageSnapshot readCodexAppServerUsage(const std::string& binary, int64_t timeoutMs);
// The web reading alone; throws vantle::Error on failure.
UsageSnapshot readCodexWebUsage(const UsageReadOptions& options = {});

UsageSnapshot normalizeCodexRateLimits(const Json& result);
UsageSnapshot normalizeCodexWebUsage(const Json& result);
UsageSnapshot mergeCodexUsage(const std::optional<UsageSnapshot>& primary,
                              const std::optional<UsageSnapshot>& secondary);
// The fixed snapshot of a provider without live usage.
UsageSnapshot unsupportedUsage(const std::string& provider);
// A failed Codex reading: `available` null, no windows, `error` the message.
UsageSnapshot codexUsageFailure(const std::string& message);

// "5-hour", "Weekly", "{n}-minute", "{h}-hour", "{d}-day" or "Usage window".
std::string windowLabel(std::optional<double> durationMinutes);
// The measurable window with the least remaining percentage (the first on a tie).
std::optional<UsageWindow> limitingWindowOf(const std::vector<UsageWindow>& windows);

struct UsageLimitMessage {
  std::string message;                 // the text cut to 1,600 UTF-16 code units
  std::optional<std::string> resetAt;  // ISO 8601
};
UsageLimitMessage parseUsageLimitMessage(const std::string& message);

}  // namespace vantle::capacity
