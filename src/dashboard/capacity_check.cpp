/*
 * Builds the balanced configuration the routes read usage with, reads usage together with the
 * reserve status, and turns a blocked reading into a 409. readCapacityThen runs the blocking read
 * through the server's offLoop and hands the result to `done` back on the loop.
 */
#include "dashboard/capacity_check.h"

#include <memory>

#include "base/text.h"

namespace vantle::dashboard {

config::ConfigOverrides balancedOverrides(const std::optional<std::string>& provider) {
  config::ConfigOverrides overrides;
  if (provider) overrides.provider = *provider;
  overrides.mode = "balanced";
  return overrides;
}

config::Config balancedConfig(const std::optional<std::string>& provider) {
  return config::loadConfig(balancedOverrides(provider));
}

CapacityReading readCapacityNow(const config::Config& config, const UsageReader& reader) {
  CapacityReading reading;
  reading.usage = reader(config, USAGE_TIMEOUT_MS);
  reading.reserve = capacity::capacityReserveStatus(reading.usage, config.handoffReservePercent,
                                                    config.handoffWarningPercent);
  return reading;
}

void readCapacityThen(ServerContext& server, const std::string& provider,
                      std::function<void(std::exception_ptr, const CapacityReading&)> done) {
  // The worker fills the reading and the loop callback reads it later, so both share it; after an
  // error `done` gets a default-constructed reading.
  auto reading = std::make_shared<CapacityReading>();
  server.offLoop([reading, reader = server.usageReader,
                  provider] { *reading = readCapacityNow(balancedConfig(provider), reader); },
                 [reading, done = std::move(done)](std::exception_ptr error) { done(error, *reading); });
}

HttpError capacityRefusal(const CapacityReading& reading, const RefusalWording& wording, const Json& extra) {
  // Only the reserve state gets the text that carries the percent; every other state uses the
  // exhausted wording. Members of `extra` come last and replace usage or reserve on a name clash.
  const std::string message =
      reading.reserve.state == "reserve"
          ? wording.reserve + text::jsNumber(reading.reserve.reservePercent) + wording.reserveEnd
          : std::string(wording.exhausted);
  Json members = {{"usage", reading.usage}, {"reserve", reading.reserve}};
  for (const auto& [key, value] : extra.items()) members[key] = value;
  return HttpError(409, message, std::move(members));
}

}  // namespace vantle::dashboard
