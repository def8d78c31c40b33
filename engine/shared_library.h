// Loading a shared library at run time, for libraries a program needs on some paths
// only (the device library, libcurl): a program that never takes those paths never
// pays for loading them and what they bring with them.
#pragma once

#include <dlfcn.h>

#include <initializer_list>

namespace nimbret {

// The first of names that dlopen loads (resolving every symbol now, keeping them to
// itself), or null. The library stays loaded for the life of the process.
inline void* open_library(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return handle;
  }
  return nullptr;
}

// Sets fn to the library's function called name; false when it has none.
template <class F>
bool bind_function(void* handle, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  return fn != nullptr;
}

}  // namespace nimbret
