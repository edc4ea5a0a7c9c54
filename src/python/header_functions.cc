// The functions compiled directly against the interpreter's headers: everything that
// depends on the 3.7 layouts of the interpreter state and code objects lives here.
#include "python/header_functions.h"

namespace quillbeam::python {

Py_ssize_t get_python_code_index() {
  // No free function: the slot holds a plain number, nothing to release.
  return _PyEval_RequestCodeExtraIndex(nullptr);
}

namespace {
// The interpreter's private layout of a code object's extra slots in 3.7.
struct CodeObjectExtra {
  Py_ssize_t ce_size;
  void* ce_extras[1];
};
}  // namespace

std::uintptr_t PyCode_GetExtraFast(PyObject* code, Py_ssize_t index) {
  // Every frame passes here: read the slot directly, as _PyCode_GetExtra does, without
  // a call through the interpreter (the caller only ever passes code objects).
  auto* extra = static_cast<CodeObjectExtra*>(reinterpret_cast<PyCodeObject*>(code)->co_extra);
  if (extra == nullptr || index < 0 || index >= extra->ce_size) return 0;
  return reinterpret_cast<std::uintptr_t>(extra->ce_extras[index]);
}

int c_code_check_python_version(int major, int minor) {
  return (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) ? 1 : 0;
}

void _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState* interp, _PyFrameEvalFunction eval_frame) {
  interp->eval_frame = eval_frame;
}

}  // namespace quillbeam::python
