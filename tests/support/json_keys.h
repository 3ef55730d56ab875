// The member names of a JSON object in their order: what tests compare when a record's field order
// is part of its promise.
#pragma once
#include <string>
#include <vector>

#include "base/json.h"

namespace vantle::testing {

inline std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

}  // namespace vantle::testing
