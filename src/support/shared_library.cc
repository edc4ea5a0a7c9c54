#include "support/shared_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include "support/tracking_gate.h"

namespace quillbeam::support {

Result<void*> open_shared_library(const char* soname) {
  // The loader's own allocations are the profiler's, not the program's.
  NoTracking guard;
  // Local: the library's symbols must not start serving lookups of the program.
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return fail(fmt::format("cannot load {}: {}", soname, why != nullptr ? why : "unknown error"));
  }
  return library;
}

Result<void*> find_symbol(void* library, const char* soname, const char* name) {
  NoTracking guard;
  ::dlerror();
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    const char* why = ::dlerror();
    return fail(fmt::format("cannot find {} in {}: {}", name, soname, why != nullptr ? why : "null symbol"));
  }
  return symbol;
}

}  // namespace quillbeam::support
