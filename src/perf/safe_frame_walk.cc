#include "perf/safe_frame_walk.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "python/frames.h"
#include "python/python_api.h"

namespace quillbeam::perf {
namespace {

// co_lnotab larger than this does not come from any real function: treat it as garbage.
constexpr Py_ssize_t kMaxLnotabBytes = 1 << 20;

// The 3.7 layout behind co_extra (Objects/codeobject.c keeps it private).
struct CodeExtraHeader {
  Py_ssize_t ce_size;
};

template <class T>
bool read_object(const void* address, T& out) {
  return safe_read(address, &out, sizeof out);
}

// What a walk needs from one code object. Recursion and loops meet the same code object
// many times in one stack; reading it once per walk saves most of the system calls.
struct CodeInfo {
  std::uint64_t function = 0;
  int first_line = 0;
  std::vector<unsigned char> lnotab;
};

std::optional<CodeInfo> read_code(const void* code_address, const FrameWalkTypes& types) {
  PyCodeObject code;
  if (!read_object(code_address, code)) return std::nullopt;
  if (static_cast<const void*>(Py_TYPE(&code)) != types.code_type) return std::nullopt;
  CodeInfo info;
  info.function = python::UNKNOWN_FUNCTION_ID;
  info.first_line = code.co_firstlineno;
  if (code.co_extra != nullptr && types.code_index >= 0) {
    CodeExtraHeader header;
    if (!read_object(code.co_extra, header)) return std::nullopt;
    if (types.code_index < header.ce_size) {
      std::uintptr_t stored = 0;
      const auto* slot = static_cast<const char*>(code.co_extra) + sizeof(Py_ssize_t) +
                         static_cast<std::size_t>(types.code_index) * sizeof(void*);
      if (!safe_read(slot, &stored, sizeof stored)) return std::nullopt;
      if (stored != 0) info.function = stored - 1;
    }
  }
  PyBytesObject bytes;
  if (!safe_read(code.co_lnotab, &bytes, offsetof(PyBytesObject, ob_sval))) return std::nullopt;
  if (static_cast<const void*>(Py_TYPE(&bytes)) != types.bytes_type) return std::nullopt;
  Py_ssize_t size = Py_SIZE(&bytes);
  if (size < 0 || size > kMaxLnotabBytes) return std::nullopt;
  info.lnotab.resize(static_cast<std::size_t>(size));
  const auto* data = reinterpret_cast<const char*>(code.co_lnotab) + offsetof(PyBytesObject, ob_sval);
  if (!safe_read(data, info.lnotab.data(), info.lnotab.size())) return std::nullopt;
  return info;
}

}  // namespace

bool safe_read(const void* address, void* out, std::size_t size) {
  if (size == 0) return true;
  if (address == nullptr) return false;
  iovec local{out, size};
  iovec remote{const_cast<void*>(address), size};
  ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  return got == static_cast<ssize_t>(size);
}

FrameWalkTypes python_frame_walk_types() {
  // Weak symbols: null without an interpreter.
  return FrameWalkTypes{&PyFrame_Type, &PyCode_Type, &PyBytes_Type,
                        python::PYCODE_INDEX.load(std::memory_order_relaxed)};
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

std::optional<memtrack::Callstack> safe_get_callstack(const void* frame_address, const FrameWalkTypes& types) {
  if (frame_address == nullptr) return memtrack::Callstack();
  if (types.frame_type == nullptr || types.code_type == nullptr || types.bytes_type == nullptr) return std::nullopt;
  std::vector<memtrack::CallSiteId> calls;
  boost::unordered_flat_map<const void*, CodeInfo> codes;
  std::size_t trailing_unknown = 0;
  const void* address = frame_address;
  while (address != nullptr) {
    if (calls.size() >= MAX_WALK_DEPTH) return std::nullopt;
    PyFrameObject frame;
    // Up to the block stack: the fixed fields every frame has.
    if (!safe_read(address, &frame, offsetof(PyFrameObject, f_blockstack))) return std::nullopt;
    if (static_cast<const void*>(Py_TYPE(&frame)) != types.frame_type) return std::nullopt;
    auto found = codes.find(frame.f_code);
    if (found == codes.end()) {
      auto info = read_code(frame.f_code, types);
      if (!info) return std::nullopt;
      found = codes.emplace(frame.f_code, std::move(*info)).first;
    }
    const CodeInfo& code = found->second;
    std::uint64_t function = code.function;
    // A traced frame keeps its line current itself.
    int line = frame.f_trace != nullptr
                   ? frame.f_lineno
                   : address_to_line(code.lnotab.data(), code.lnotab.size(), code.first_line, frame.f_lasti);

    calls.emplace_back(memtrack::FunctionId(function), static_cast<std::uint16_t>(line));
    trailing_unknown = function == python::UNKNOWN_FUNCTION_ID ? trailing_unknown + 1 : 0;
    address = frame.f_back;
  }
  // Frames that began before we were installed sit at the outermost end without ids.
  calls.resize(calls.size() - std::min(trailing_unknown, calls.size()));
  std::reverse(calls.begin(), calls.end());
  return memtrack::Callstack::from_vec(std::move(calls));
}

}  // namespace quillbeam::perf
