#include "python/callstacks.h"

#include "intercept/native_threads.h"
#include "python/frames.h"
#include "python/header_functions.h"
#include "state/function_ids.h"
#include "state/update_state.h"
#include "support/failure.h"
#include "support/text.h"

namespace quillbeam::python {
namespace {

std::string code_text(PyObject* object) {
  if (object == nullptr || !PyUnicode_Check(object)) return std::string();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    // Lone surrogates cannot be UTF-8: replace them as a lossy conversion would.
    PyErr_Clear();
    PyObject* bytes = PyUnicode_AsEncodedString(object, "utf-8", "replace");
    if (bytes == nullptr) {
      PyErr_Clear();
      return std::string();
    }
    std::string out(PyBytes_AsString(bytes), static_cast<size_t>(PyBytes_Size(bytes)));
    Py_DECREF(bytes);
    return out;
  }
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

memtrack::FunctionId set_code_object_function_id(const support::NoTracking& guard, PyCodeObject* code) {
  std::string filename = code_text(code->co_filename);
  std::string function = code_text(code->co_name);
  auto first_line = static_cast<std::uint32_t>(code->co_firstlineno);
  memtrack::FunctionId id = state::calculate_and_register_function_id(guard, std::move(filename),
                                                                      std::move(function), first_line);
  std::uint64_t stored = id.as_u64() == UINT64_MAX ? UINT64_MAX : id.as_u64() + 1;
  int rc = set_code_extra(reinterpret_cast<PyObject*>(code), PYCODE_INDEX.load(std::memory_order_relaxed),
                          reinterpret_cast<void*>(stored));
  QB_ASSERT(rc == 0, "assertion failed: `(left == right)`\n  left: `{}`,\n right: `0`", rc);
  return id;
}

std::optional<memtrack::FunctionId> get_code_object_function_id(PyCodeObject* code) {
  std::uintptr_t value =
      PyCode_GetExtraFast(reinterpret_cast<PyObject*>(code), PYCODE_INDEX.load(std::memory_order_relaxed));
  if (value == 0) return std::nullopt;
  return memtrack::FunctionId(value - 1);
}

state::CallstackFingerprint get_current_thread_callstack_fingerprint(const support::NoTracking& guard) {
  PyFrameObject* frame = get_current_frame();
  memtrack::Callstack callstack;
  if (frame == nullptr) {
    // Outside Python: the native library that started the thread, or nothing for ours.
    if (auto native = intercept::get_current_thread_callstack()) callstack = std::move(*native);
  } else {
    callstack = get_callstack(frame);
  }
  state::CallstackFingerprint fingerprint = state::callstack_fingerprint(callstack);
  if (state::LOCAL_PROCESS_FINGERPRINT_REGISTRY().maybe_register(fingerprint)) {
    state::UPDATE_STATE.register_callstack(guard, fingerprint, std::move(callstack));
  }
  return fingerprint;
}

}  // namespace quillbeam::python
