// The configuration the dashboard's routes read with and the capacity checks they make. Every
// route works in "balanced" mode (balancedOverrides); a usage read waits at most USAGE_TIMEOUT_MS;
// a request that capacity does not allow is refused 409 with the usage and the reserve status, in
// the wording of what was asked (FORECAST_REFUSAL, CONTINUE_REFUSAL side by side).
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "capacity/reserve.h"
#include "capacity/usage.h"
#include "config/config.h"
#include "dashboard/http.h"
#include "dashboard/request.h"

namespace vantle::dashboard {

inline constexpr int64_t USAGE_TIMEOUT_MS = 5000;

// Mode "balanced", and the provider when one is given (else the configured default).
config::ConfigOverrides balancedOverrides(const std::optional<std::string>& provider);
config::Config balancedConfig(const std::optional<std::string>& provider);

struct CapacityReading {
  capacity::UsageSnapshot usage;
  capacity::ReserveStatus reserve;
};

using UsageReader = std::function<capacity::UsageSnapshot(const config::Config&, int64_t timeoutMs)>;

// Reads usage (waiting at most USAGE_TIMEOUT_MS) and the reserve status under the configuration's
// reserve and warning levels. Blocks: call it off the loop.
CapacityReading readCapacityNow(const config::Config& config, const UsageReader& reader);
// readCapacityNow for a provider's balanced configuration, off the loop; `done` runs on the loop with
// the error, if any.
void readCapacityThen(ServerContext& server, const std::string& provider,
                      std::function<void(std::exception_ptr, const CapacityReading&)> done);

// How a refusal reads while the reserve holds ("{reserve}{percent}{reserveEnd}") and once capacity
// is used up.
struct RefusalWording {
  const char* reserve;
  const char* reserveEnd;
  const char* exhausted;
};
// An objective's forecast, refused before it spends capacity.
inline constexpr RefusalWording FORECAST_REFUSAL = {
    "Vantle is protecting the final ",
    "% of provider capacity. Forecast analysis is paused until capacity recovers.",
    "Provider capacity is currently exhausted. Vantle preserved your objective; analyse it after capacity "
    "resets."};
// A paused job's continue, refused while its pause still holds.
inline constexpr RefusalWording CONTINUE_REFUSAL = {"Vantle is still protecting the final ",
                                                    "% of provider capacity.",
                                                    "Provider capacity has not reset yet."};

// The 409 refusal: the wording's text for the reading's reserve state, with {usage, reserve} and
// then the members of `extra`.
HttpError capacityRefusal(const CapacityReading& reading, const RefusalWording& wording,
                          const Json& extra = Json::object());

}  // namespace vantle::dashboard
