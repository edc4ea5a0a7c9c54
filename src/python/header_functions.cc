// The functions compiled directly against the interpreter's headers: everything that
// depends on the 3.7 layouts of the interpreter state and code objects lives here.
#include "python/header_functions.h"

namespace quillbeam::python {

Py_ssize_t get_python_code_index() {
  // No free function: the slot holds a plain number, nothing to release.
  return _PyEval_RequestCodeExtraIndex(nullptr);
}

std::uintptr_t PyCode_GetExtraFast(PyObject* code, Py_ssize_t index) {
  void* extra = nullptr;
  if (_PyCode_GetExtra(code, index, &extra) != 0) {
    PyErr_Clear();
    return 0;
  }
  return reinterpret_cast<std::uintptr_t>(extra);
}

int c_code_check_python_version(int major, int minor) {
  return (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) ? 1 : 0;
}

void _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState* interp, _PyFrameEvalFunction eval_frame) {
  interp->eval_frame = eval_frame;
}

}  // namespace quillbeam::python
