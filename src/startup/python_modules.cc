// The child IPC extension module; its functions come with the child side of the IPC channel.
#include "python/python_api.h"

#define QB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
PyModuleDef CHILD_IPC_MODULE = {PyModuleDef_HEAD_INIT, "_quillbeam_child_ipc", nullptr, -1, nullptr, nullptr,
                                nullptr, nullptr, nullptr};
}  // namespace

QB_EXPORT PyObject* PyInit__quillbeam_child_ipc() { return PyModule_Create(&CHILD_IPC_MODULE); }
