#pragma once

#include <cstdint>

#include "python/python_api.h"

namespace quillbeam::python {

Py_ssize_t get_python_code_index();

// The interpreter's private layout of a code object's extra slots in 3.7.
struct CodeObjectExtra {
  Py_ssize_t ce_size;
  void* ce_extras[1];
};

// The slot's pointer-sized value; 0 when empty. Every frame passes here: the slot is read
// directly, as _PyCode_GetExtra does, without a call into the interpreter (the caller
// only ever passes code objects), and inline, so the frame-evaluation wrapper keeps its
// stack frame small.
inline std::uintptr_t PyCode_GetExtraFast(PyObject* code, Py_ssize_t index) {
  auto* extra = static_cast<CodeObjectExtra*>(reinterpret_cast<PyCodeObject*>(code)->co_extra);
  if (extra == nullptr || index < 0 || index >= extra->ce_size) return 0;
  return reinterpret_cast<std::uintptr_t>(extra->ce_extras[index]);
}
// Stores `value` in the code object's extra slot `index` (ours, which has no free
// function), widening its extra array only as far as that slot. 0 on success.
int set_code_extra(PyObject* code, Py_ssize_t index, void* value);
// 1 when (major, minor) is the version of the headers these functions were built with.
int c_code_check_python_version(int major, int minor);
// Runs `action` at interpreter exit, right after the functions registered with atexit
// (which need not keep ours). Caller holds the interpreter lock, after atexit's import.
bool run_after_exit_functions(void (*action)());
void _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState* interp, _PyFrameEvalFunction eval_frame);

}  // namespace quillbeam::python
