// Entry points whose subsystems arrive later; each keeps the exported table complete and
// behaves as a no-op until its owner replaces it.
#include <pthread.h>

#include <cstdint>

#include "support/thread.h"

#define QB_EXPORT extern "C" __attribute__((visibility("default")))

QB_EXPORT int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  return quillbeam::support::real_pthread_create()(thread, attr, start, arg);
}

QB_EXPORT std::uint64_t quillbeam_get_callstack_fingerprint() { return 0; }

QB_EXPORT void quillbeam_assert_frame_correct() {}
