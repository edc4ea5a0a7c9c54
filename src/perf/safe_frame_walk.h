// Reading another thread's Python callstack without the interpreter lock. That thread
// keeps running while we read: its frames may return, be freed and be reused under us.
// Every field is therefore read with process_vm_readv on our own process, which reports
// unmapped memory as an error instead of faulting; every object's type is checked, the
// depth is bounded, and a walk that does not hold together is dropped as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "memtrack/callstack.h"
#include "python/interpreter.h"

namespace quillbeam::perf {

// What a valid object looks like: the addresses of the interpreter's type objects, the
// code-object extra slot that holds function ids (id + 1; 0 = none) and the running
// version's layouts. A null type address or layout matches nothing, so without an
// interpreter every non-empty walk is dropped.
struct FrameWalkTypes {
  const void* frame_type = nullptr;  // unused where frames are no objects (3.11+)
  const void* code_type = nullptr;
  const void* bytes_type = nullptr;
  std::ptrdiff_t code_index = -1;
  const python::FrameLayout* layout = nullptr;
  // 3.11+: function ids by code object (python::function_id_of_code) instead of the
  // extra slot, and the frames that began before profiling, left out at the outer end.
  std::uint64_t (*function_of_code)(const void* code) = nullptr;
  bool (*began_before_profiling)(const void* frame, const void* code) = nullptr;
};

// The running interpreter's types, layouts and our slot index.
FrameWalkTypes python_frame_walk_types();

inline constexpr std::size_t MAX_WALK_DEPTH = 1024;

// Copies `size` bytes at `address` of this process into `out`; false when any of them
// cannot be read.
bool safe_read(const void* address, void* out, std::size_t size);

// The callstack ending in `frame` (outermost first), like python::get_callstack: frames
// without a function id at the outermost end are left out. Null gives an empty callstack;
// nothing when the frames do not hold together (unreadable, wrong type, too deep).
std::optional<memtrack::Callstack> safe_get_callstack(const void* frame, const FrameWalkTypes& types);

// The interpreter's line-number lookup (PyCode_Addr2Line) over a copy of a code object's
// line table; `address` in bytes from the first instruction. -1 where the table gives
// no line, as the interpreter's does.
// 3.7-3.9: co_lnotab.
int address_to_line(const unsigned char* lnotab, std::size_t lnotab_size, int first_line, int address);
// 3.10: co_linetable.
int linetable_address_to_line(const unsigned char* table, std::size_t size, int first_line, int address);
// 3.11+: the location table in co_linetable.
int locations_address_to_line(const unsigned char* table, std::size_t size, int first_line, int address);
// Any of them.
int table_address_to_line(python::LineTableFormat format, const unsigned char* table, std::size_t size,
                          int first_line, int address);

}  // namespace quillbeam::perf
