/*
 * Wraps pthread_create so that a new thread starts in a shim that knows which library its code
 * belongs to. The creating thread works out the function id and passes it in a heap record; the
 * shim, on the new thread, publishes it in thread-locals for that thread's own lookups and in a
 * mutex-guarded map for lookups by thread id, then runs the caller's routine. In both places an
 * absent id marks the library's own threads, and UNKNOWN_FUNCTION_ID stands for threads that were
 * never registered.
 */
#include "intercept/native_threads.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "state/function_ids.h"
#include "state/update_state.h"
#include "support/failure.h"
#include "support/profiling_broken.h"
#include "support/thread.h"
#include "support/tracking_gate.h"
#include "support/text.h"

#define QB_EXPORT extern "C" __attribute__((visibility("default")))

namespace quillbeam::intercept {
namespace {

struct PthreadMainData {
  void* (*start_routine)(void*);
  void* argument;
  std::optional<memtrack::FunctionId> function_id;
  bool never_track;
};

// Plain data in the initial-exec block: read while allocating.
constinit thread_local std::uint64_t THREAD_LOCAL_DLL [[gnu::tls_model("initial-exec")]] = memtrack::UNKNOWN_FUNCTION_ID;
constinit thread_local bool THREAD_LOCAL_DLL_PRESENT [[gnu::tls_model("initial-exec")]] = true;

struct TidToDll {
  std::mutex mutex;
  support::HashMap<GlobalThreadId, std::optional<memtrack::FunctionId>> map{
      support::new_random_hashmap<GlobalThreadId, std::optional<memtrack::FunctionId>>()};
};

// Never destroyed, so threads still running while the process exits can use it.
TidToDll& TID_TO_DLL() {
  static TidToDll& t = *new TidToDll();
  return t;
}

extern "C" void* pthread_main_shim(void* raw) {
  auto* record = static_cast<PthreadMainData*>(raw);
  if (state::UPDATE_STATE.is_tracking()) support::enable_tracking_on_thread_start();
  THREAD_LOCAL_DLL_PRESENT = record->function_id.has_value();
  THREAD_LOCAL_DLL = record->function_id ? record->function_id->as_u64() : 0;
  {
    support::NoTracking guard;
    TidToDll& t = TID_TO_DLL();
    std::lock_guard lock(t.mutex);
    t.map.insert_or_assign(support::current_thread_id(), record->function_id);
  }
  // Follows the map entry, so a thread that is never tracked can still be looked up by its id.
  if (record->never_track) support::stop_tracking_forever();
  // Copied out because the record is deleted before start runs, and start may never return here,
  // for instance through pthread_exit.
  void* (*start)(void*) = record->start_routine;
  void* argument = record->argument;
  {
    support::NoTracking guard;
    delete record;
  }
  return start(argument);
}

}  // namespace

std::optional<std::string> get_dll_name(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
  return support::lossy_utf8(info.dli_fname);
}

std::optional<memtrack::FunctionId> get_current_thread_function_id() {
  if (!THREAD_LOCAL_DLL_PRESENT) return std::nullopt;
  return memtrack::FunctionId(THREAD_LOCAL_DLL);
}

std::optional<memtrack::Callstack> get_current_thread_callstack() {
  auto id = get_current_thread_function_id();
  if (!id) return std::nullopt;
  return memtrack::Callstack::from_vec({memtrack::CallSiteId(*id, 0)});
}

// Holds the lock only for the copy; later lookups need no lock and do not see threads that start
// afterwards.
NativeThreadsIdentifier::NativeThreadsIdentifier() {
  TidToDll& t = TID_TO_DLL();
  std::lock_guard lock(t.mutex);
  map_ = t.map;
}

std::optional<memtrack::FunctionId> NativeThreadsIdentifier::get_function_id(GlobalThreadId tid) const {
  auto it = map_.find(tid);
  if (it == map_.end()) return memtrack::FunctionId(memtrack::UNKNOWN_FUNCTION_ID);
  return it->second;
}

void register_library_thread() {
  support::NoTracking guard;
  THREAD_LOCAL_DLL_PRESENT = false;
  TidToDll& t = TID_TO_DLL();
  std::lock_guard lock(t.mutex);
  t.map.insert_or_assign(support::current_thread_id(), std::nullopt);
}

void native_thread_startup_environment_check() {
  QB_ASSERT(dlsym(RTLD_NEXT, "pthread_create") != nullptr, "Failed to load pthread_create()");
  (void)support::real_pthread_create();
}

// Holding the mutex across a fork keeps the child from inheriting it locked by a thread that does
// not exist there.
void lock_thread_registry_for_fork() { TID_TO_DLL().mutex.lock(); }
void unlock_thread_registry_after_fork() { TID_TO_DLL().mutex.unlock(); }

}  // namespace quillbeam::intercept

QB_EXPORT int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start_routine)(void*),
                             void* argument) {
  using namespace quillbeam;
  auto real = support::real_pthread_create();
  // Once profiling is broken the thread starts without the shim, so it gets no record and no map
  // entry.
  if (support::PROFILING_BROKEN.is_broken()) return real(thread, attributes, start_routine, argument);
  support::NoTracking guard;
  auto own_path = intercept::get_dll_name(reinterpret_cast<const void*>(&intercept::pthread_main_shim));
  auto target_path = intercept::get_dll_name(reinterpret_cast<const void*>(start_routine));
  bool never_track = target_path && target_path->find("libopenblas") != std::string::npos;
  std::optional<memtrack::FunctionId> function_id;
  // An own thread leaves function_id empty, which the shim publishes as an absent id.
  bool own = (own_path == target_path) ||
             // The library's own threads all start here; treat them as ours whatever dladdr says.
             start_routine == &support::quillbeam_library_thread_main;
  if (!own) {
    function_id = state::calculate_and_register_function_id(guard, target_path.value_or("Unknown"),
                                                            "non-python-thread", 0);
  }
  (void)intercept::TID_TO_DLL();
  auto* record = new intercept::PthreadMainData{start_routine, argument, function_id, never_track};
  int rc = real(thread, attributes, &intercept::pthread_main_shim, record);
  // On failure the shim never ran, so the record is still ours to delete; after success it must
  // not be touched, as the shim may already have freed it.
  if (rc != 0) delete record;
  return rc;
}
