// A model catalogue from a cache file or a download: validation, and the catalogue that a valid
// document becomes.
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "catalog/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantle;
  auto document = json::tryParse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document || !catalog::validateCatalog(*document)) return 0;
  auto parsed = catalog::parseCatalog(*document);
  (void)json::dumpCompact(Json(parsed));
  return 0;
}
