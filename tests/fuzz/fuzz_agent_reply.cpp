// An agent's final message: the JSON reply found in it, normalised as a scout and as a stage reply,
// and written the way a run state keeps it.
#include <cstdint>
#include <string_view>

#include "agent/protocol.h"
#include "base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantle;
  Json reply;
  try {
    reply = agent::parseJson(std::string_view(reinterpret_cast<const char*>(data), size), "Fuzz");
  } catch (const Error&) {
    return 0;
  }
  Json scout = reply;
  try {
    agent::validateScout(scout, 8);
    (void)agent::scoutStages(scout);
  } catch (const Error&) {
  }
  Json stage = reply;
  try {
    agent::validateStage(stage);
    (void)agent::adversarialChecks(stage);
    (void)agent::residualRisks(stage);
    (void)agent::stringList(stage, "tests");
  } catch (const Error&) {
  }
  (void)json::dumpFile(Json{{"scout", scout}, {"stage", stage}});
  return 0;
}
