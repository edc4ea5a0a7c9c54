#pragma once

#include <cstdint>

#include "python/python_api.h"

namespace quillbeam::python {

Py_ssize_t get_python_code_index();
// The slot's pointer-sized value; 0 when empty.
std::uintptr_t PyCode_GetExtraFast(PyObject* code, Py_ssize_t index);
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
