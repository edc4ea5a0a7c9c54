// The functions compiled directly against the interpreter's headers: everything that
// depends on the 3.7 layouts of the interpreter state and code objects lives here.
#include "python/header_functions.h"

#include <cstddef>

namespace quillbeam::python {

Py_ssize_t get_python_code_index() {
  // No free function: the slot holds a plain number, nothing to release.
  return _PyEval_RequestCodeExtraIndex(nullptr);
}

int set_code_extra(PyObject* code, Py_ssize_t index, void* value) {
  // The interpreter's own setter widens the array to every slot requested so far, and
  // when a code object dies it calls each covered slot's free function, empty or not: a
  // program's slot requested after ours would see calls for code objects it never
  // touched (at exit too, when its callback is gone). Cover our slot and no more.
  if (index < 0) return -1;
  auto* object = reinterpret_cast<PyCodeObject*>(code);
  auto* extra = static_cast<CodeObjectExtra*>(object->co_extra);
  if (extra == nullptr || extra->ce_size <= index) {
    Py_ssize_t first_new = extra == nullptr ? 0 : extra->ce_size;
    auto* grown = static_cast<CodeObjectExtra*>(
        PyMem_Realloc(extra, sizeof(CodeObjectExtra) + static_cast<std::size_t>(index) * sizeof(void*)));
    if (grown == nullptr) return -1;
    for (Py_ssize_t i = first_new; i <= index; ++i) grown->ce_extras[i] = nullptr;
    grown->ce_size = index + 1;
    object->co_extra = grown;
    extra = grown;
  }
  // Our slot has no free function: a value it replaces needs no release.
  extra->ce_extras[index] = value;
  return 0;
}

int c_code_check_python_version(int major, int minor) {
  return (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) ? 1 : 0;
}

namespace {
constexpr int kMaxExitActions = 4;
void (*PREVIOUS_EXIT_FUNCTION)(PyObject*) = nullptr;
void (*EXIT_ACTIONS[kMaxExitActions])() = {};
int EXIT_ACTION_COUNT = 0;

void run_exit_functions_then_ours(PyObject* atexit_module) {
  if (PREVIOUS_EXIT_FUNCTION != nullptr) PREVIOUS_EXIT_FUNCTION(atexit_module);
  // The atexit module leaves the last handler's exception pending: our actions run
  // Python code of their own, and the interpreter clears what is pending afterwards.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  for (int i = 0; i < EXIT_ACTION_COUNT; ++i) EXIT_ACTIONS[i]();
  PyErr_Restore(type, value, traceback);
}
}  // namespace

bool run_after_exit_functions(void (*action)()) {
  // The interpreter calls one exit function of the main interpreter (the atexit
  // module's) once its threads have ended and while everything is still intact. Ours
  // takes its place and calls it first, so the program's exit handlers run as they
  // would, and our actions run after them whatever the program did to the registry.
  PyInterpreterState* interp = PyInterpreterState_Main();
  if (interp == nullptr || EXIT_ACTION_COUNT == kMaxExitActions) return false;
  if (interp->pyexitfunc != &run_exit_functions_then_ours) {
    PREVIOUS_EXIT_FUNCTION = interp->pyexitfunc;
    interp->pyexitfunc = &run_exit_functions_then_ours;
  }
  EXIT_ACTIONS[EXIT_ACTION_COUNT++] = action;
  return true;
}

void _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState* interp, _PyFrameEvalFunction eval_frame) {
  interp->eval_frame = eval_frame;
}

}  // namespace quillbeam::python
