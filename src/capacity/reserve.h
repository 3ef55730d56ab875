// Capacity reserve and summary: pure decisions over a UsageSnapshot. The reserve keeps the last part
// of the allowance for continuity: warn at `warningPercent` or less remaining, pause before another
// model turn at `reservePercent` or less (both inclusive). An unknown reading never pauses.
#pragma once
#include <optional>
#include <string>

#include "capacity/usage.h"

namespace vantle::capacity {

struct ReserveStatus {
  std::string state;  // "exhausted", "unknown", "reserve", "warning", "ok"
  bool shouldPause = false;
  bool shouldWarn = false;
  std::optional<double> remainingPercent;
  double reservePercent = 5;
  double warningPercent = 10;
  std::optional<UsageWindow> limitingWindow;  // a window or the "Spend control" entry
  std::string label;
};

struct CapacitySummary {
  std::string state;  // "unknown", "exhausted", "available", "watch", "tight"
  std::optional<double> score;
  std::optional<double> remainingPercent;
  std::string label;
};

void to_json(Json& j, const ReserveStatus& s);
void from_json(const Json& j, ReserveStatus& s);
void to_json(Json& j, const CapacitySummary& s);
void from_json(const Json& j, CapacitySummary& s);

constexpr double DEFAULT_RESERVE_PERCENT = 5;
constexpr double DEFAULT_WARNING_PERCENT = 10;

ReserveStatus capacityReserveStatus(const std::optional<UsageSnapshot>& usage,
                                    double reservePercent = DEFAULT_RESERVE_PERCENT,
                                    double warningPercent = DEFAULT_WARNING_PERCENT);
CapacitySummary capacitySummary(const std::optional<UsageSnapshot>& usage);

}  // namespace vantle::capacity
