// Binding the functions of a shared library loaded at run time (dlopen), for libraries that only
// some commands need and that would otherwise be loaded at the start of every command. On Windows
// nothing is loaded this way (open gives null): the programs there are linked whole.
#pragma once

namespace vantle::library {

// The library, loaded now with all its symbols bound and kept to itself; null when it is missing.
void* open(const char* name);
// The library's symbol `name`, or null.
void* symbol(void* lib, const char* name);

// Sets `out` to the library's function `name`; false when the library lacks it.
template <typename T>
bool bind(void* lib, const char* name, T& out) {
  out = reinterpret_cast<T>(symbol(lib, name));
  return out != nullptr;
}

}  // namespace vantle::library
