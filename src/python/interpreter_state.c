/* 3.8 and 3.9 keep the interpreter state's layout in internal headers that only C reads
   (they include <stdatomic.h>). Compiled once for each; the names carry the version. */
#define Py_BUILD_CORE 1
#include <Python.h>
#if PY_VERSION_HEX >= 0x03090000
#include <internal/pycore_interp.h>
#else
#include <internal/pycore_pystate.h>
#endif

#define QB_CONCAT_(a, b) a##b
#define QB_CONCAT(a, b) QB_CONCAT_(a, b)
#define QB_VERSIONED(name) QB_CONCAT(name, PY_MINOR_VERSION)

#if PY_VERSION_HEX < 0x03090000
/* 3.9 has _PyInterpreterState_SetEvalFrameFunc. */
void QB_VERSIONED(quillbeam_set_eval_frame_3_)(PyInterpreterState* interp, _PyFrameEvalFunction eval_frame) {
  interp->eval_frame = eval_frame;
}
#endif

void (**QB_VERSIONED(quillbeam_exit_function_slot_3_)(PyInterpreterState* interp))(PyObject*) {
  return &interp->pyexitfunc;
}
