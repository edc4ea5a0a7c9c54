// Exported functions that Python code (and tests) call directly.
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "python/callstacks.h"
#include "python/frames.h"
#include "python/interpreter.h"
#include "python/python_api.h"
#include "support/log.h"
#include "support/tracking_gate.h"
#include "support/wording.h"

#define QB_EXPORT extern "C" __attribute__((visibility("default")))

QB_EXPORT std::uint64_t quillbeam_get_callstack_fingerprint() {
  quillbeam::support::NoTracking guard;
  auto fingerprint = quillbeam::python::get_current_thread_callstack_fingerprint(guard);
  return fingerprint.hash1 ^ fingerprint.hash2;
}

QB_EXPORT void quillbeam_assert_frame_correct() {
  // Callers through ctypes.CDLL release the interpreter lock; take it back to ask.
  PyGILState_STATE gil = PyGILState_Ensure();
  const void* ours = quillbeam::python::current_python_frame();
  const void* theirs = PyEval_GetFrame();
  // From 3.11 on our frames are the interpreter's own records, and PyEval_GetFrame
  // hands out the frame object made for them.
  if (ours != nullptr) ours = quillbeam::python::running_interpreter()->frame_object(ours);
  PyGILState_Release(gil);
  if (ours != theirs) {
    quillbeam::support::write_fd(
        2, fmt::format(quillbeam::support::wording::VALUES_DIFFER, static_cast<const void*>(ours),
                          static_cast<const void*>(theirs)) +
               "\n");
    std::abort();
  }
}
