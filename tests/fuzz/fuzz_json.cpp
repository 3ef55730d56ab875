// The one JSON entry point and JSON Lines: whatever parses dumps (both formats) and reads back equal;
// nothing deeper than the limit gets through.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace {

size_t depthOf(const vantle::Json& value) {
  size_t deepest = 0;
  if (value.is_structured())
    for (const auto& child : value) deepest = std::max(deepest, depthOf(child));
  return value.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantle;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = json::tryParse(text)) {
    if (depthOf(*value) > json::MAX_DEPTH) std::abort();
    auto again = json::tryParse(json::dumpCompact(*value));
    if (!again || *again != *value) std::abort();
    if (json::tryParse(json::dumpFile(*value)) != again) std::abort();
  }
  try {
    for (const auto& line : json::parseLines(text)) (void)json::dumpCompact(line);
  } catch (const nlohmann::json::exception&) {
  } catch (const json::LineError&) {
  }
  return 0;
}
