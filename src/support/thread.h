// Every thread the library starts goes through spawn_thread: its start routine lives in
// this library (so the pthread_create wrapper recognises it and leaves it alone), it
// switches tracking off for good before anything else, and its body runs inside a
// containment boundary, so a failure ends that thread, never the process.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <string>

#include "support/error.h"

namespace quillbeam::support {

// A thread as the kernel numbers it (gettid): how the sampler, the frame registry and
// the native-thread map all name a thread.
using GlobalThreadId = std::uint64_t;
// The calling thread's id (one system call).
GlobalThreadId current_thread_id();

// The C library's pthread_create, never our interposed one.
using PthreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
PthreadCreateFn real_pthread_create();

// The start routine every library thread runs; exposed so the wrapper can recognise it.
extern "C" void* quillbeam_library_thread_main(void* arg);

// Runs first on every library thread (set at start-up: the sampler must know these
// threads are ours and leave them out).
void set_library_thread_start_hook(void (*hook)());

// Where a library thread's stack lives.
enum class ThreadStack {
  // The C library's: freed when the thread ends, and copied into every forked child.
  Inherited,
  // The library's own, mostly left out of forked children. A fork copies a thread's
  // stack for nothing (its thread does not come along), the C library then writes to
  // every copied thread descriptor in the child, and the parent's thread copies back
  // each stack page it touches next: a few page faults per thread per fork, which a
  // fork-per-request server pays per request. Never freed, except by join_thread: only
  // for a thread that lives as long as the process or is joined.
  KeptFromForks,
};

// Starts a detached (or joinable) library thread named `name` (at most 15 bytes shown).
Result<pthread_t> spawn_thread(std::string name, std::function<void()> body, bool joinable = false,
                               ThreadStack stack = ThreadStack::Inherited);

// Joins a joinable library thread started with `stack`, and frees a stack of its own.
void join_thread(pthread_t thread, ThreadStack stack);

}  // namespace quillbeam::support
