// Usage replies: the Codex app-server's rate limits, the web usage body, a snapshot read back from a
// saved state, and the reset time in a usage-limit message.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "capacity/usage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantle;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)capacity::parseUsageLimitMessage(text);
  auto value = json::tryParse(text);
  if (!value) return 0;
  auto app = capacity::normalizeCodexRateLimits(*value);
  auto web = capacity::normalizeCodexWebUsage(*value);
  auto merged = capacity::mergeCodexUsage(app, web);
  (void)json::dumpCompact(Json(merged));
  try {
    (void)value->get<capacity::UsageSnapshot>();
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
