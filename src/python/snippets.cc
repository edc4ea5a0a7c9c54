/*
 * Runs Python source through the C API and turns a raised exception into an error result. The lock
 * hooks work as a pair: the token one returns holds what the other needs to undo it.
 */
#include "python/snippets.h"

#include "state/update_state.h"

namespace quillbeam::python {

std::string take_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // A fetched value may still be null or a bare argument; normalizing makes it an instance of the
  // type.
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = "unknown Python exception";
  PyObject* shown = value != nullptr ? value : type;
  if (shown != nullptr) {
    PyObject* name = type != nullptr ? PyObject_GetAttrString(type, "__name__") : nullptr;
    PyObject* str = PyObject_Str(shown);
    const char* name_text = name != nullptr ? PyUnicode_AsUTF8(name) : nullptr;
    const char* str_text = str != nullptr ? PyUnicode_AsUTF8(str) : nullptr;
    if (name_text != nullptr && str_text != nullptr) {
      // ValueError("boom") gives "ValueError: boom", while ValueError() has an empty str and gives
      // just "ValueError".
      text = *str_text != 0 ? std::string(name_text) + ": " + str_text : std::string(name_text);
    } else if (str_text != nullptr) {
      text = str_text;
    }
    Py_XDECREF(name);
    Py_XDECREF(str);
  }
  // The attribute lookup, str() or UTF-8 conversion above may have raised an exception of its own.
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

Result<void> run_snippet(const std::string& source, PyObject* locals) {
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  if (main == nullptr) return support::fail(take_exception_text());
  PyObject* globals = PyModule_GetDict(main);  // borrowed
  PyObject* result = PyRun_StringFlags(source.c_str(), Py_file_input, globals, locals ? locals : globals, nullptr);
  if (result == nullptr) return support::fail(take_exception_text());
  Py_DECREF(result);
  return {};
}

namespace {
struct Released {
  PyGILState_STATE gil;
  PyThreadState* thread;
};

void* release_lock() {
  // Ensure first, so that SaveThread has a held lock to release whether or not this thread held it
  // before.
  auto* r = new Released{PyGILState_Ensure(), nullptr};
  r->thread = PyEval_SaveThread();
  return r;
}

void reacquire_lock(void* token) {
  auto* r = static_cast<Released*>(token);
  // Undoes release_lock in reverse, on the same thread: PyGILState_Release needs the lock held.
  PyEval_RestoreThread(r->thread);
  PyGILState_Release(r->gil);
  delete r;
}
}  // namespace

void install_interpreter_lock_release() {
  state::set_interpreter_lock_release(state::InterpreterLockRelease{&release_lock, &reacquire_lock});
}

const std::string& PYTHON_VERSION() {
  // The string is never freed, so the reference stays valid during static destruction. It stays
  // empty if the lookup fails.
  static const std::string& version = *[] {
    Gil gil;
    auto* text = new std::string();
    PyObject* sys = PyImport_ImportModule("sys");
    if (sys != nullptr) {
      PyObject* v = PyObject_GetAttrString(sys, "version");
      if (v != nullptr && PyUnicode_AsUTF8(v) != nullptr) *text = PyUnicode_AsUTF8(v);
      Py_XDECREF(v);
      Py_DECREF(sys);
    }
    PyErr_Clear();
    return text;
  }();
  return version;
}

}  // namespace quillbeam::python
