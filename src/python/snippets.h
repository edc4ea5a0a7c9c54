// Running short Python snippets with __main__'s namespace as globals, and the
// interpreter lock around it.
#pragma once

#include <string>

#include "python/python_api.h"
#include "support/error.h"

namespace quillbeam::python {

// Holds the interpreter lock for its lifetime (from any thread).
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {}
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Runs `source` with __main__'s globals and `locals` (or the same globals when null).
// The caller holds the interpreter lock. A Python exception becomes an error carrying
// its text (and is cleared).
Result<void> run_snippet(const std::string& source, PyObject* locals = nullptr);

// The current exception's text ("ValueError: boom"), clearing it.
std::string take_exception_text();

// Hooks for the state handle: release the interpreter lock around a blocking wait.
void install_interpreter_lock_release();

// sys.version, computed once at start-up under the interpreter lock.
const std::string& PYTHON_VERSION();

}  // namespace quillbeam::python
