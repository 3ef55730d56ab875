/*
 * Loads no library: open and symbol return null for any input.
 */
#include "base/library.h"

namespace vantle::library {

void* open(const char*) {
  return nullptr;
}

void* symbol(void*, const char*) {
  return nullptr;
}

}  // namespace vantle::library
