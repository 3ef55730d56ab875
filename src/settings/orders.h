// The intelligence orders shared by routing and execution, and the application's version. Kept in
// a header of their own so that the catalogue can use them without pulling in the configuration.
#pragma once
#include <array>
#include <string_view>

namespace vantle::config {

inline constexpr std::string_view VERSION = "0.8.0";

// Lowest to highest intelligence.
inline constexpr std::array<std::string_view, 4> TIER_ORDER = {"cheap", "routine", "strong", "max"};
// Lowest to highest reasoning effort.
inline constexpr std::array<std::string_view, 4> EFFORT_ORDER = {"low", "medium", "high", "xhigh"};

// Position of a tier / effort in its order; -1 when it is not a member.
constexpr int tierIndex(std::string_view tier) {
  for (size_t i = 0; i < TIER_ORDER.size(); ++i)
    if (TIER_ORDER[i] == tier) return static_cast<int>(i);
  return -1;
}
constexpr int effortIndex(std::string_view effort) {
  for (size_t i = 0; i < EFFORT_ORDER.size(); ++i)
    if (EFFORT_ORDER[i] == effort) return static_cast<int>(i);
  return -1;
}

}  // namespace vantle::config
