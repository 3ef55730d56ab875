// The Codex CLI's JSON event stream, as a turn's standard output.
#include <cstdint>
#include <string_view>

#include "agent/codex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantle;
  auto stream = agent::parseCodexEvents(std::string_view(reinterpret_cast<const char*>(data), size));
  if (stream.failureMessage) (void)agent::classifyCodexFailure(*stream.failureMessage);
  for (const auto& event : stream.events) (void)json::dumpCompact(event);
  return 0;
}
