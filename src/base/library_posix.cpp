/*
 * Loads libraries by dlopen, binding all symbols at once and keeping them private.
 */
#include <dlfcn.h>

#include "base/library.h"

namespace vantle::library {

void* open(const char* name) {
  return ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void* symbol(void* lib, const char* name) {
  return ::dlsym(lib, name);
}

}  // namespace vantle::library
