// Libraries that only the end of a job needs (HTTP for the upload, archive reading for
// the local report) are opened then, not when the profiler is preloaded: a library
// linked at load time makes every profiled process, spawned children included, map and
// relocate it and its whole dependency tree (dozens of libraries for HTTP and archives)
// before the program's first line.
#pragma once

#include <mutex>
#include <optional>

#include "support/error.h"

namespace quillbeam::support {

// Opens the library `soname` (never closed), or says why it could not.
Result<void*> open_shared_library(const char* soname);
// The address of `name` in an opened library.
Result<void*> find_symbol(void* library, const char* soname, const char* name);

// A table of function pointers filled from one library on first use. `Table` lists its
// entries once, in a static `bind(Binder&)` that calls `binder(field, "symbol")` per entry.
template <class Table>
class LazyFunctions {
 public:
  explicit constexpr LazyFunctions(const char* soname) : soname_(soname) {}

  // The filled table, or the error of the first attempt (which is not repeated).
  Result<const Table*> get() {
    std::call_once(once_, [this] { load(); });
    if (error_) return fail(*error_);
    return &table_;
  }

  class Binder {
   public:
    template <class F>
    void operator()(F*& slot, const char* name) {
      if (error_) return;
      auto found = find_symbol(library_, soname_, name);
      if (!found) {
        error_ = std::move(found.error());
        return;
      }
      slot = reinterpret_cast<F*>(*found);
    }

   private:
    friend class LazyFunctions;
    Binder(void* library, const char* soname) : library_(library), soname_(soname) {}
    void* library_;
    const char* soname_;
    std::optional<Error> error_;
  };

 private:
  void load() {
    auto library = open_shared_library(soname_);
    if (!library) {
      error_ = std::move(library.error());
      return;
    }
    Binder binder(*library, soname_);
    Table::bind(table_, binder);
    error_ = std::move(binder.error_);
  }

  const char* soname_;
  std::once_flag once_;
  Table table_{};
  std::optional<Error> error_;
};

}  // namespace quillbeam::support
