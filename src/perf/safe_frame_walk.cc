#include "perf/safe_frame_walk.h"


#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "python/callstacks.h"
#include "python/frames.h"
#include "python/interpreter.h"
#include "python/python_api.h"

namespace quillbeam::perf {
namespace {

// A line table larger than this does not come from any real function: treat it as garbage.
constexpr std::int64_t kMaxLineTableBytes = 1 << 20;
// Larger than any frame or code object header we read.
constexpr std::size_t kMaxRecordBytes = 512;

template <class T>
T field(const unsigned char* record, std::ptrdiff_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

// What a walk needs from one code object. Recursion and loops meet the same code object
// many times in one stack; reading it once per walk saves most of the system calls.
struct CodeInfo {
  std::uint64_t function = 0;
  int first_line = 0;
  std::vector<unsigned char> line_table;
};

std::optional<CodeInfo> read_code(const void* code_address, const FrameWalkTypes& types) {
  const python::FrameLayout& layout = *types.layout;
  unsigned char code[kMaxRecordBytes];
  if (layout.code_size > sizeof code || !safe_read(code_address, code, layout.code_size)) return std::nullopt;
  if (field<const void*>(code, layout.code_type) != types.code_type) return std::nullopt;
  CodeInfo info;
  info.function = python::UNKNOWN_FUNCTION_ID;
  info.first_line = field<int>(code, layout.code_first_line);
  const auto* extra = field<const char*>(code, layout.code_extra);
  if (types.function_of_code != nullptr) {
    info.function = types.function_of_code(code_address);
  } else if (extra != nullptr && types.code_index >= 0) {
    std::int64_t slots = 0;
    if (!safe_read(extra + layout.extra_size, &slots, sizeof slots)) return std::nullopt;
    if (types.code_index < slots) {
      std::uintptr_t stored = 0;
      const char* slot = extra + layout.extra_slots + static_cast<std::size_t>(types.code_index) * sizeof(void*);
      if (!safe_read(slot, &stored, sizeof stored)) return std::nullopt;
      if (stored != 0) info.function = stored - 1;
    }
  }
  const auto* table = field<const char*>(code, layout.code_line_table);
  unsigned char header[kMaxRecordBytes];
  auto header_size = static_cast<std::size_t>(layout.bytes_data);
  if (header_size > sizeof header || !safe_read(table, header, header_size)) return std::nullopt;
  if (field<const void*>(header, layout.code_type) != types.bytes_type) return std::nullopt;
  auto size = field<std::int64_t>(header, layout.bytes_size);
  if (size < 0 || size > kMaxLineTableBytes) return std::nullopt;
  info.line_table.resize(static_cast<std::size_t>(size));
  if (!safe_read(table + layout.bytes_data, info.line_table.data(), info.line_table.size())) return std::nullopt;
  return info;
}

// 3.11+ location entries: variable-length integers in 6-bit pieces, bounded by the table.
struct LocationReader {
  const unsigned char* table;
  std::size_t size;
  std::size_t at;

  unsigned varint() {
    unsigned value = 0, shift = 0;
    while (at < size) {
      unsigned char b = table[at++];
      if (shift < 32) value |= static_cast<unsigned>(b & 63) << shift;
      shift += 6;
      if ((b & 64) == 0) break;
    }
    return value;
  }
  int signed_varint() {
    unsigned value = varint();
    return (value & 1) != 0 ? -static_cast<int>(value >> 1) : static_cast<int>(value >> 1);
  }
};

// 3.11+ frames sit side by side in the thread's data stack, each caller just below its
// callee: one read of the page up to a frame's end brings the next few dozen frames with
// it, instead of a system call per frame. The copy is as old as the read, which a walk
// of a running thread has to accept for every field anyway.
class FrameWindow {
 public:
  bool read(const void* address, unsigned char* out, std::size_t size) {
    auto start = reinterpret_cast<std::uintptr_t>(address);
    if (start >= base_ && start - base_ <= filled_ && filled_ - (start - base_) >= size) {
      std::memcpy(out, bytes_ + (start - base_), size);
      return true;
    }
    if (start > UINTPTR_MAX - size) return false;
    std::uintptr_t end = start + size;
    std::uintptr_t from = std::max(start & ~(kPage - 1), end > sizeof bytes_ ? end - sizeof bytes_ : 0);
    if (end - from < size || !safe_read(reinterpret_cast<const void*>(from), bytes_, end - from)) {
      filled_ = 0;
      return safe_read(address, out, size);
    }
    base_ = from;
    filled_ = end - from;
    std::memcpy(out, bytes_ + (start - base_), size);
    return true;
  }

 private:
  static constexpr std::uintptr_t kPage = 4096;
  std::uintptr_t base_ = 0;
  std::size_t filled_ = 0;
  unsigned char bytes_[kPage];
};

}  // namespace

bool safe_read(const void* address, void* out, std::size_t size) { return python::read_memory(address, out, size); }

FrameWalkTypes python_frame_walk_types() {
  // Weak symbols: null without an interpreter.
  const python::Interpreter* interpreter = python::running_interpreter();
  FrameWalkTypes types{&PyFrame_Type, &PyCode_Type, &PyBytes_Type,
                       python::PYCODE_INDEX.load(std::memory_order_relaxed),
                       interpreter != nullptr ? &interpreter->layout : nullptr};
  if (interpreter != nullptr && interpreter->frames_from_thread_states) {
    types.function_of_code = &python::function_id_of_code;
    types.began_before_profiling = &python::began_before_profiling;
  }
  return types;
}

int address_to_line(const unsigned char* lnotab, std::size_t lnotab_size, int first_line, int address) {
  // Pairs of (address increment, signed line increment), as the interpreter reads them.
  std::size_t pairs = lnotab_size / 2;
  int line = first_line;
  int addr = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    addr += lnotab[2 * i];
    if (addr > address) break;
    line += static_cast<signed char>(lnotab[2 * i + 1]);
  }
  return line;
}

int linetable_address_to_line(const unsigned char* table, std::size_t size, int first_line, int address) {
  if (address < 0) return first_line;
  // Pairs of (address range length, signed line increment); -128 marks a range without a
  // line, which leaves the running line alone.
  int line = first_line;
  int start = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    int end = start + table[i];
    auto delta = static_cast<signed char>(table[i + 1]);
    int range_line = -1;
    if (delta != -128) {
      line += delta;
      range_line = line;
    }
    if (start <= address && address < end) return range_line;
    start = end;
  }
  return -1;
}

int locations_address_to_line(const unsigned char* table, std::size_t size, int first_line, int address) {
  if (address < 0) return first_line;
  // Each entry starts with a byte with its top bit set: four bits of kind, three of
  // length (in code units, less one). The kind says where the line delta is.
  int line = first_line;
  int start = 0;
  LocationReader reader{table, size, 0};
  while (reader.at < size) {
    unsigned char first = table[reader.at++];
    if ((first & 128) == 0) return -1;  // not an entry's start: the table is not one
    int kind = (first >> 3) & 15;
    int delta = 0;
    if (kind == 13 || kind == 14) {
      delta = reader.signed_varint();
    } else if (kind >= 10 && kind <= 12) {
      delta = kind - 10;
    }
    line += delta;
    int end = start + ((first & 7) + 1) * 2;
    if (start <= address && address < end) return kind == 15 ? -1 : line;
    start = end;
    while (reader.at < size && (table[reader.at] & 128) == 0) ++reader.at;
  }
  return -1;
}

int table_address_to_line(python::LineTableFormat format, const unsigned char* table, std::size_t size,
                          int first_line, int address) {
  switch (format) {
    case python::LineTableFormat::lnotab: return address_to_line(table, size, first_line, address);
    case python::LineTableFormat::linetable: return linetable_address_to_line(table, size, first_line, address);
    case python::LineTableFormat::locations: return locations_address_to_line(table, size, first_line, address);
  }
  return -1;
}

std::optional<memtrack::Callstack> safe_get_callstack(const void* frame_address, const FrameWalkTypes& types) {
  if (frame_address == nullptr) return memtrack::Callstack();
  if (types.layout == nullptr || types.code_type == nullptr || types.bytes_type == nullptr) return std::nullopt;
  const python::FrameLayout& layout = *types.layout;
  if (layout.frame_objects && types.frame_type == nullptr) return std::nullopt;
  if (layout.frame_size > kMaxRecordBytes) return std::nullopt;
  std::vector<memtrack::CallSiteId> calls;
  boost::unordered_flat_map<const void*, CodeInfo> codes;
  std::size_t trailing_unknown = 0;
  std::size_t visited = 0;
  FrameWindow window;
  const void* address = frame_address;
  while (address != nullptr) {
    // Shim frames count too: a cycle of them must end as surely as one of calls.
    if (++visited > MAX_WALK_DEPTH) return std::nullopt;
    unsigned char frame[kMaxRecordBytes];
    bool read = layout.frame_objects ? safe_read(address, frame, layout.frame_size)
                                     : window.read(address, frame, layout.frame_size);
    if (!read) return std::nullopt;
    if (layout.frame_objects && field<const void*>(frame, layout.frame_type) != types.frame_type) return std::nullopt;
    const void* back = field<const void*>(frame, layout.frame_back);
    if (layout.frame_owner >= 0 && layout.cstack_owner >= 0 &&
        static_cast<int>(field<char>(frame, layout.frame_owner)) == layout.cstack_owner) {
      address = back;  // the evaluation loop's own entry record, no call
      continue;
    }
    const void* code_address = field<const void*>(frame, layout.frame_code);
    auto found = codes.find(code_address);
    if (found == codes.end()) {
      auto info = read_code(code_address, types);
      if (!info) return std::nullopt;
      found = codes.emplace(code_address, std::move(*info)).first;
    }
    const CodeInfo& code = found->second;
    std::uint64_t function = code.function;
    if (types.began_before_profiling != nullptr && types.began_before_profiling(address, code_address)) {
      function = python::UNKNOWN_FUNCTION_ID;
    }
    int address_in_code = 0;
    if (layout.lasti_pointer) {
      auto current = field<std::intptr_t>(frame, layout.frame_lasti);
      auto first = reinterpret_cast<std::intptr_t>(code_address) + layout.code_units;
      std::intptr_t units = (current - first) / layout.lasti_unit;
      if (units < -1 || units > (std::intptr_t{1} << 28)) return std::nullopt;
      address_in_code = static_cast<int>(units) * layout.lasti_unit;
    } else {
      address_in_code = field<int>(frame, layout.frame_lasti) * layout.lasti_unit;
    }
    int line = 0;
    int kept_line = layout.frame_lineno >= 0 ? field<int>(frame, layout.frame_lineno) : 0;
    if (layout.lineno_when_nonzero && kept_line != 0) {
      line = kept_line;
    } else if (!layout.lineno_when_nonzero && layout.frame_trace >= 0 &&
               field<const void*>(frame, layout.frame_trace) != nullptr) {
      // A traced frame keeps its line current itself.
      line = kept_line;
    } else {
      line = table_address_to_line(layout.line_table, code.line_table.data(), code.line_table.size(),
                                   code.first_line, address_in_code);
    }
    calls.emplace_back(memtrack::FunctionId(function), static_cast<std::uint16_t>(std::max(line, 0)));
    trailing_unknown = function == python::UNKNOWN_FUNCTION_ID ? trailing_unknown + 1 : 0;
    address = back;
  }
  // Frames that began before we were installed sit at the outermost end without ids.
  calls.resize(calls.size() - std::min(trailing_unknown, calls.size()));
  std::reverse(calls.begin(), calls.end());
  return memtrack::Callstack::from_vec(std::move(calls));
}

}  // namespace quillbeam::perf
