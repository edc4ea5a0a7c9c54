// The two extension modules this library also is. They are created here; their
// functions are added by the subsystems that own them.
#include "python/python_api.h"

#define QB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
PyModuleDef JOBS_MODULE = {PyModuleDef_HEAD_INIT, "_quillbeam_jobs", nullptr, -1, nullptr, nullptr, nullptr,
                           nullptr, nullptr};
PyModuleDef CHILD_IPC_MODULE = {PyModuleDef_HEAD_INIT, "_quillbeam_child_ipc", nullptr, -1, nullptr, nullptr,
                                nullptr, nullptr, nullptr};
}  // namespace

QB_EXPORT PyObject* PyInit__quillbeam_jobs() { return PyModule_Create(&JOBS_MODULE); }
QB_EXPORT PyObject* PyInit__quillbeam_child_ipc() { return PyModule_Create(&CHILD_IPC_MODULE); }
