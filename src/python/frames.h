// Frame tracking: every Python frame passes through the running interpreter's evaluation
// function (its adapter's), which keeps the thread's innermost frame in a per-thread slot.
// The allocating thread reads its own slot to label a sampled allocation; the sampler
// reads every thread's slot. Frames are opaque here (see python/interpreter.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "memtrack/callstack.h"
#include "memtrack/function_id.h"
#include "support/thread.h"

namespace quillbeam::state {
struct CallstackFingerprint;
}  // namespace quillbeam::state

namespace quillbeam::python {

using memtrack::UNKNOWN_FUNCTION_ID;

using FrameSlot = std::atomic<const void*>;
using support::GlobalThreadId;

namespace detail {
extern constinit thread_local FrameSlot* CURRENT_FRAME [[gnu::tls_model("initial-exec")]];
FrameSlot& allocate_slot();

// Up to 3.10: how many of this thread's frames our evaluation function has entered and
// not yet left, and the fewest there were since the thread's last walk. While that
// fewest has stayed above zero, the frames below its level have not returned, so they
// still stand, each stopped at the same call, as the last walk met them.
struct FrameDepth {
  std::int64_t depth = 0;
  std::int64_t low = 0;
};
extern constinit thread_local FrameDepth FRAME_DEPTH [[gnu::tls_model("initial-exec")]];

inline void frame_entered() { ++FRAME_DEPTH.depth; }
inline void frame_left() {
  FrameDepth& d = FRAME_DEPTH;
  if (--d.depth < d.low) d.low = d.depth;
}
}  // namespace detail

// This thread's slot, allocated on first use (untracked) and never freed: the registry
// and the sampler keep its address beyond the thread's life.
inline FrameSlot& current_frame_slot() {
  FrameSlot* slot = detail::CURRENT_FRAME;
  if (slot != nullptr) [[likely]] return *slot;
  return detail::allocate_slot();
}
// Relaxed: only the owning thread calls it.
inline const void* get_current_frame() {
  FrameSlot* slot = detail::CURRENT_FRAME;
  return slot == nullptr ? nullptr : slot->load(std::memory_order_relaxed);
}

// This thread's innermost Python frame, whatever the running version's way of keeping
// it (our slot, or from 3.11 on the interpreter's own thread state); null outside Python.
const void* current_python_frame();

// 3.11+: the frames that were running when profiling started (the host package's own, on
// the main thread) are left out at the outermost end of a callstack, as frames that began
// before the evaluation function went in are on earlier versions.
bool began_before_profiling(const void* frame, const void* code);

class CurrentPythonFrames {
 public:
  void push_frame(FrameSlot& slot, const void* frame) {
    // Only the owning thread writes its slot, so a load and a store do what a swap would,
    // without a locked instruction on every call.
    const void* previous = slot.load(std::memory_order_relaxed);
    slot.store(frame, std::memory_order_release);
    if (previous == nullptr) [[unlikely]] register_thread(slot);
  }
  void pop_frame(FrameSlot& slot, const void* caller) {
    slot.store(caller, std::memory_order_release);
    if (caller == nullptr) [[unlikely]] unregister_thread();
  }
  // Fork safety: the registry lock is taken around fork (the sampler walks without the
  // interpreter lock, so it may hold it while another thread forks).
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }
  // In a forked child only the forking thread exists: its entry, under its new thread
  // id, is all that stays. Unlocks. Allocates nothing.
  void reset_after_fork_in_child();

  // The registry's entries: thread id and slot. The caller walks the frames itself.
  template <class F>
  void for_each_slot(F&& visit) {
    std::lock_guard lock(mutex_);
    for (auto& [tid, slot] : entries_) visit(tid, *slot);
  }

 private:
  [[gnu::noinline, gnu::cold]] void register_thread(FrameSlot& slot);
  [[gnu::noinline, gnu::cold]] void unregister_thread();

  // Taken when a thread enters or leaves Python code, for one sampler walk and around fork.
  std::mutex mutex_;
  std::vector<std::pair<GlobalThreadId, FrameSlot*>> entries_;  // guarded by mutex_
};

CurrentPythonFrames& ALL_THREAD_FRAMES();

extern std::atomic<std::ptrdiff_t> PYCODE_INDEX;

// The callstack that ends in `frame` (outermost first); null gives an empty one. This
// thread's frames, with the interpreter lock held.
memtrack::Callstack get_callstack(const void* frame);

// walk_own_callstack gives the fingerprint of this thread's callstack ending in `frame`
// (its innermost), hashing only what changed since the thread's last walk;
// walked_callstack() is then that callstack, until the thread walks again. This thread's
// frames, with the interpreter lock held.
bool walks_own_frames();
state::CallstackFingerprint walk_own_callstack(const void* frame);
memtrack::Callstack walked_callstack();

// Gives a code object met for the first time its function id; every evaluation function
// calls it on the cold path, with the interpreter lock held. Never throws.
[[gnu::cold, gnu::noinline]] void prepare_code_for_tracing(void* code);

// Start-up: the interpreter must be one we have an adapter for. On a version outside the
// supported set, says so and ends the process with status 1 (a clean exit, not a failure
// of ours).
void startup_environment_check();
// Start-up, with the interpreter lock held.
void install_custom_eval_function();

}  // namespace quillbeam::python
