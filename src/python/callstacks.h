// Function ids on code objects and the calling thread's callstack fingerprint.
#pragma once

#include <cstdint>
#include <optional>

#include "memtrack/function_id.h"
#include "state/callstack_fingerprint.h"
#include "support/tracking_gate.h"

namespace quillbeam::python {

// Caller holds the interpreter lock and a guard.
memtrack::FunctionId set_code_object_function_id(const support::NoTracking& guard, void* code);
std::optional<memtrack::FunctionId> get_code_object_function_id(const void* code);

// 3.11+: the function id of a code object, by the object's address, from a cache checked
// against the object's file name, name and first line (an address can be reused by
// another function); computed from the object's own fields on a miss. Reads everything
// fault-tolerantly and never calls into the interpreter, so any thread may ask, with or
// without the interpreter lock. UNKNOWN_FUNCTION_ID when the object cannot be read.
std::uint64_t function_id_of_code(const void* code);
// The same for the code object of one of the calling thread's own frames, read directly.
std::uint64_t function_id_of_own_code(void* code);

// Fork safety: the sampler looks ids up without the interpreter lock, so the cache's
// lock is taken around fork.
void lock_function_id_cache_for_fork();
void unlock_function_id_cache_after_fork();

// The calling thread's current callstack fingerprint; the first time this process meets
// it, the callstack is registered with the state thread.
state::CallstackFingerprint get_current_thread_callstack_fingerprint(const support::NoTracking& guard);

}  // namespace quillbeam::python
