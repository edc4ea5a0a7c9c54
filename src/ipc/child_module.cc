// The extension module _quillbeam_child_ipc: its one function drains a child's command
// queue to the parent before the interpreter exits.
#include "ipc/child.h"
#include "python/python_api.h"
#include "support/failure.h"

#define QB_EXPORT extern "C" __attribute__((visibility("default")))

namespace quillbeam::ipc {
namespace {

PyObject* clear_child_ipc_queue(PyObject*, PyObject*) {
  // A Python-callable function is a containment boundary: nothing of ours escapes it.
  support::contain([] { py_clear_child_ipc_queue(); });
  Py_INCREF(Py_None);
  return Py_None;
}

PyMethodDef CHILD_IPC_METHODS[] = {
    {"clear_child_ipc_queue", &clear_child_ipc_queue, METH_NOARGS,
     "Sends the queued memory commands to the parent before exit."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef CHILD_IPC_MODULE = {PyModuleDef_HEAD_INIT, "_quillbeam_child_ipc", nullptr, -1, CHILD_IPC_METHODS,
                                nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace quillbeam::ipc

QB_EXPORT PyObject* PyInit__quillbeam_child_ipc() {
  return PyModule_Create(&quillbeam::ipc::CHILD_IPC_MODULE);
}
