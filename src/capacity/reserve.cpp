/*
 * Turns a usage snapshot into two verdicts and carries both through JSON. capacityReserveStatus
 * finds the entry with the least remaining percentage, with the spend control counted as one more
 * entry. It compares that entry against the clamped reserve and warning thresholds to decide
 * whether to warn or pause. capacitySummary uses the same candidate list to grade capacity into
 * coarse states with a 0..100 score. The from_json readers reset the record first, so absent keys
 * take the struct defaults or the default thresholds.
 */
#include "capacity/reserve.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace vantle::capacity {

namespace {

// Only a present, finite value counts; NaN and infinities are treated as no reading.
bool finite(const std::optional<double>& v) {
  return v && std::isfinite(*v);
}

// Every window with a known remaining percentage, then the spend control as an entry of its own.
std::vector<UsageWindow> candidates(const UsageSnapshot& usage) {
  std::vector<UsageWindow> out;
  for (const auto& w : usage.windows)
    if (finite(w.remainingPercent)) out.push_back(w);
  if (usage.spendControl && finite(usage.spendControl->remainingPercent)) {
    // The spend entry has no slot or duration, so to_json for UsageWindow writes it in the short
    // three-field form.
    UsageWindow spend;
    spend.label = "Spend control";
    spend.remainingPercent = usage.spendControl->remainingPercent;
    spend.resetsAt = usage.spendControl->resetAt;
    out.push_back(spend);
  }
  return out;
}

std::string rounded(double value) {
  return text::jsNumber(text::roundHalfUp(value));
}

}  // namespace

void to_json(Json& j, const ReserveStatus& s) {
  j = Json{{"state", s.state},
           {"shouldPause", s.shouldPause},
           {"shouldWarn", s.shouldWarn},
           {"remainingPercent", json::optional(s.remainingPercent)},
           {"reservePercent", json::number(s.reservePercent)},
           {"warningPercent", json::number(s.warningPercent)},
           {"limitingWindow", s.limitingWindow ? Json(*s.limitingWindow) : Json(nullptr)},
           {"label", s.label}};
}

void from_json(const Json& j, ReserveStatus& s) {
  s = ReserveStatus{};
  s.state = json::getString(j, "state");
  s.shouldPause = json::getBool(j, "shouldPause");
  s.shouldWarn = json::getBool(j, "shouldWarn");
  s.remainingPercent = json::optNumber(j, "remainingPercent");
  s.reservePercent = json::getNumber(j, "reservePercent", DEFAULT_RESERVE_PERCENT);
  s.warningPercent = json::getNumber(j, "warningPercent", DEFAULT_WARNING_PERCENT);
  // A limitingWindow that is missing, null or not an object leaves the optional empty.
  if (j.is_object())
    if (auto it = j.find("limitingWindow"); it != j.end() && it->is_object())
      s.limitingWindow = it->get<UsageWindow>();
  s.label = json::getString(j, "label");
}

void to_json(Json& j, const CapacitySummary& s) {
  j = Json{{"state", s.state},
           {"score", json::optional(s.score)},
           {"remainingPercent", json::optional(s.remainingPercent)},
           {"label", s.label}};
}

void from_json(const Json& j, CapacitySummary& s) {
  s = CapacitySummary{};
  s.state = json::getString(j, "state");
  s.score = json::optNumber(j, "score");
  s.remainingPercent = json::optNumber(j, "remainingPercent");
  s.label = json::getString(j, "label");
}

ReserveStatus capacityReserveStatus(const std::optional<UsageSnapshot>& usage, double reservePercent,
                                    double warningPercent) {
  ReserveStatus status;
  // A NaN reserve becomes 0 and any other reserve is held to 0..100. A warning that is NaN or 0
  // falls back to the reserve, and the warning never sits below the reserve: reserve 20 with
  // warning 10 gives warning 20.
  double reserve = std::isnan(reservePercent) ? 0 : std::clamp(reservePercent, 0.0, 100.0);
  double warning =
      std::isnan(warningPercent) || warningPercent == 0 ? reserve : std::min(warningPercent, 100.0);
  warning = std::max(warning, reserve);
  status.reservePercent = reserve;
  status.warningPercent = warning;

  std::optional<double> remaining;
  if (usage) {
    auto list = candidates(*usage);
    // When no entry has a finite percentage, the snapshot's own limitingWindow is kept; that
    // window may itself lack a reading and so leave remaining empty.
    status.limitingWindow = list.empty() ? usage->limitingWindow : limitingWindowOf(list);
    if (status.limitingWindow && finite(status.limitingWindow->remainingPercent))
      remaining = status.limitingWindow->remainingPercent;
  }

  // An explicit available == false wins over any percentage, while an unknown availability does
  // not. An empty optional never equals 0.0, so exhaustion by percentage needs a real zero
  // reading.
  if ((usage && usage->available == false) || remaining == 0.0) {
    status.state = "exhausted";
    status.shouldPause = status.shouldWarn = true;
    status.remainingPercent = remaining.value_or(0);
    status.label = "Provider capacity exhausted";
  } else if (!remaining) {
    status.state = "unknown";
    status.label = "Capacity reserve unknown";
  } else if (*remaining <= reserve) {
    status.state = "reserve";
    status.shouldPause = status.shouldWarn = true;
    status.remainingPercent = remaining;
    status.label = "Handoff reserve reached (" + rounded(*remaining) + "% remaining)";
  } else if (*remaining <= warning) {
    status.state = "warning";
    status.shouldWarn = true;
    status.remainingPercent = remaining;
    status.label = "Capacity running low (" + rounded(*remaining) + "% remaining)";
  } else {
    status.state = "ok";
    status.remainingPercent = remaining;
    status.label = "Capacity above handoff reserve";
  }
  return status;
}

CapacitySummary capacitySummary(const std::optional<UsageSnapshot>& usage) {
  CapacitySummary summary;
  // A snapshot whose availability was never determined counts as unknown here, even when its
  // windows carry percentages.
  if (!usage || !usage->available.has_value()) {
    summary.state = "unknown";
    summary.label = "Usage unavailable";
    return summary;
  }
  std::optional<double> remaining;
  // Finds the smallest finite remaining percentage across the windows and the spend control; the
  // strict comparison keeps the first of equal values.
  for (const auto& c : candidates(*usage))
    if (!remaining || *c.remainingPercent < *remaining) remaining = c.remainingPercent;

  if (usage->available == false || remaining == 0.0) {
    summary.state = "exhausted";
    summary.score = 0;
    summary.remainingPercent = remaining.value_or(0);
    summary.label = "No capacity available";
    return summary;
  }
  if (!remaining) {
    summary.state = "available";
    summary.label = "Capacity available";
    return summary;
  }
  summary.remainingPercent = remaining;
  // The score is remaining rounded half up, but the thresholds use the unrounded value: 14.9 is
  // "tight" with score 15, and 34.99 is "watch" with score 35.
  summary.score = text::roundHalfUp(*remaining);
  if (*remaining < 15) {
    summary.state = "tight";
    summary.label = "Very limited";
  } else if (*remaining < 35) {
    summary.state = "watch";
    summary.label = "Limited";
  } else {
    summary.state = "available";
    summary.label = "Capacity available";
  }
  return summary;
}

}  // namespace vantle::capacity
