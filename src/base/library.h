// Binding the functions of a shared library loaded at run time (dlopen), for libraries that only
// some commands need and that would otherwise be loaded at the start of every command.
#pragma once
#include <dlfcn.h>

namespace vantle::library {

// Sets `out` to the library's function `name`; false when the library lacks it.
template <typename T>
bool bind(void* lib, const char* name, T& out) {
  out = reinterpret_cast<T>(::dlsym(lib, name));
  return out != nullptr;
}

}  // namespace vantle::library
