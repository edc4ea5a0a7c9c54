// Function ids on code objects and the calling thread's callstack fingerprint.
#pragma once

#include <optional>

#include "memtrack/function_id.h"
#include "python/python_api.h"
#include "state/callstack_fingerprint.h"
#include "support/tracking_gate.h"

namespace quillbeam::python {

// Caller holds the interpreter lock and a guard.
memtrack::FunctionId set_code_object_function_id(const support::NoTracking& guard, PyCodeObject* code);
std::optional<memtrack::FunctionId> get_code_object_function_id(PyCodeObject* code);

// The calling thread's current callstack fingerprint; the first time this process meets
// it, the callstack is registered with the state thread.
state::CallstackFingerprint get_current_thread_callstack_fingerprint(const support::NoTracking& guard);

}  // namespace quillbeam::python
