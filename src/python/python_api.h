// The only way this library includes the interpreter's headers: the 3.7 ones everywhere
// but in src/python/adapter.cc, which each supported version compiles with its own. The Python interface is
// resolved from the host process, never linked; every symbol we reference is weak, so a
// program that is not Python and inherits the preload by accident (even with
// LD_BIND_NOW set) loads the library and runs unaffected.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

// Functions.
#pragma weak PyModule_Create2
#pragma weak PyModule_AddObject
#pragma weak PyCFunction_NewEx
#pragma weak Py_AddPendingCall
#pragma weak Py_CompileStringExFlags
#pragma weak PyEval_EvalCode
#pragma weak PyModule_AddIntConstant
#pragma weak PyGILState_Ensure
#pragma weak PyGILState_Release
#pragma weak PyGILState_Check
#pragma weak PyGILState_GetThisThreadState
#pragma weak PyObject_GetArenaAllocator
#pragma weak PyEval_SaveThread
#pragma weak PyEval_RestoreThread
#pragma weak PyEval_GetFrame
#pragma weak PyInterpreterState_Main
#pragma weak PyInterpreterState_Head
#pragma weak PyInterpreterState_ThreadHead
#pragma weak PyThreadState_Get
#pragma weak PyThreadState_Next
#pragma weak _PyThreadState_UncheckedGet
#pragma weak _PyEval_EvalFrameDefault
#if PY_VERSION_HEX < 0x030C0000
// 3.12 renamed them (PyUnstable_*) and keeps the old names as inline functions.
#pragma weak _PyEval_RequestCodeExtraIndex
#pragma weak _PyCode_GetExtra
#pragma weak _PyCode_SetExtra
#endif
#pragma weak PyMem_Realloc
#pragma weak PyRun_StringFlags
#pragma weak PyImport_AddModule
#pragma weak PyImport_ImportModule
#pragma weak PyModule_GetDict
#pragma weak PyDict_New
#pragma weak PyList_New
#pragma weak PyList_Append
#pragma weak PyDict_SetItemString
#pragma weak PyDict_GetItemString
#pragma weak PyObject_GetAttrString
#pragma weak PyObject_CallObject
#pragma weak PyObject_CallFunction
#pragma weak PyObject_Str
#pragma weak PyLong_FromLong
#pragma weak PyLong_FromUnsignedLongLong
#pragma weak PyLong_FromLongLong
#pragma weak PyLong_AsLong
#pragma weak PyFloat_FromDouble
#pragma weak PyBool_FromLong
#pragma weak PyUnicode_FromString
#pragma weak PyUnicode_FromStringAndSize
#pragma weak PyUnicode_AsUTF8
#pragma weak PyUnicode_AsUTF8AndSize
#pragma weak PyUnicode_DecodeUTF8
#pragma weak PyTuple_GetItem
#pragma weak PyTuple_Size
#pragma weak PyArg_ParseTuple
#pragma weak PyArg_ParseTupleAndKeywords
#pragma weak PyErr_SetString
#pragma weak PyErr_Occurred
#pragma weak PyErr_Fetch
#pragma weak PyErr_Restore
#pragma weak PyErr_Clear
#pragma weak PyErr_Print
#pragma weak PyErr_NormalizeException
#pragma weak PyFrame_GetLineNumber
#pragma weak PyCode_Addr2Line
#pragma weak Py_GetVersion
#pragma weak PyCode_NewEmpty
#pragma weak PyUnicode_AsEncodedString
#pragma weak PyBytes_AsString
#pragma weak PyBytes_Size
#pragma weak PyType_IsSubtype
#pragma weak Py_IsInitialized
#pragma weak _Py_Dealloc

// Data.
#pragma weak _Py_NoneStruct
#pragma weak _Py_TrueStruct
#pragma weak _Py_FalseStruct
#pragma weak PyExc_RuntimeError
#pragma weak PyExc_TypeError
#pragma weak PyExc_ValueError
#pragma weak PyCode_Type
#pragma weak PyFrame_Type
#pragma weak PyUnicode_Type
#pragma weak PyBytes_Type
#pragma weak PyDict_Type
#pragma weak _PyRuntime
#pragma weak PyObject_HasAttrString
#pragma weak PyOS_FSPath
#pragma weak _PyArg_ParseTupleAndKeywords_SizeT
#pragma weak _PyArg_ParseTuple_SizeT
#pragma weak _PyArg_BuildValue_SizeT
#pragma weak _Py_BuildValue_SizeT
#pragma weak PyObject_CallFunctionObjArgs
#pragma weak PyObject_RichCompareBool
#pragma weak PyDict_Copy
