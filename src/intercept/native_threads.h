// Threads that never run Python code are attributed to the shared library whose code
// they run: our pthread_create looks up the object that holds the start routine and
// gives the thread a "non-python-thread" function named after that library.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <optional>
#include <string>

#include "memtrack/callstack.h"
#include "memtrack/function_id.h"
#include "support/keyed_hash.h"
#include "support/thread.h"

namespace quillbeam::intercept {

using support::GlobalThreadId;

// The path of the loaded object containing `address` (invalid UTF-8 replaced).
std::optional<std::string> get_dll_name(const void* address);

// This thread's native function id: UNKNOWN for threads not started through our wrapper,
// absent for the library's own threads.
std::optional<memtrack::FunctionId> get_current_thread_function_id();
// The one-entry callstack (native id, line 0), or nothing for the library's own threads.
std::optional<memtrack::Callstack> get_current_thread_callstack();

// A copy of the thread-id-to-library map, taken for one sample.
class NativeThreadsIdentifier {
 public:
  NativeThreadsIdentifier();
  // UNKNOWN for threads never seen, the recorded id, or nothing for our own threads.
  std::optional<memtrack::FunctionId> get_function_id(GlobalThreadId tid) const;

 private:
  support::HashMap<GlobalThreadId, std::optional<memtrack::FunctionId>> map_;
};

// Records the calling thread as one of the library's own (no native function id).
void register_library_thread();

// Start-up: resolve the real pthread_create so a missing one is reported at once.
void native_thread_startup_environment_check();

void lock_thread_registry_for_fork();
void unlock_thread_registry_after_fork();


}  // namespace quillbeam::intercept
