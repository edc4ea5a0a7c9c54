// Frame tracking: every Python frame passes through eval_wrapper, which keeps the
// thread's innermost frame in a per-thread slot. The allocating thread reads its own
// slot to label a sampled allocation; the sampler reads every thread's slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "memtrack/callstack.h"
#include "python/python_api.h"

namespace quillbeam::python {

inline constexpr std::uint64_t UNKNOWN_FUNCTION_ID = ~std::uint64_t{0};

using FrameSlot = std::atomic<PyFrameObject*>;
using GlobalThreadId = std::uint64_t;

// This thread's slot, allocated on first use (untracked) and never freed: the registry
// and the sampler keep its address beyond the thread's life.
FrameSlot& current_frame_slot();
// Relaxed: only the owning thread calls it.
PyFrameObject* get_current_frame();

class CurrentPythonFrames {
 public:
  void push_frame(FrameSlot& slot, PyFrameObject* frame);
  void pop_frame(FrameSlot& slot, PyFrameObject* caller);
  // Every registered thread with the callstack of its current frame, in registry order.
  std::vector<std::pair<GlobalThreadId, memtrack::Callstack>> get_callstacks();
  // The registry's entries: thread id and slot. The caller walks the frames itself.
  // Fork safety: the registry lock is taken around fork (the sampler walks without the
  // interpreter lock, so it may hold it while another thread forks).
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }

  template <class F>
  void for_each_slot(F&& visit) {
    std::lock_guard lock(mutex_);
    for (auto& [tid, slot] : entries_) visit(tid, *slot);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<GlobalThreadId, FrameSlot*>> entries_;
};

CurrentPythonFrames& ALL_THREAD_FRAMES();

extern std::atomic<Py_ssize_t> PYCODE_INDEX;

// The callstack that ends in `frame` (outermost first); null gives an empty one.
memtrack::Callstack get_callstack(PyFrameObject* frame);

PyObject* eval_wrapper(PyFrameObject* frame, int throwflag) noexcept;
void prepare_frame_for_tracing(PyFrameObject* frame);

// Start-up: the interpreter must be the 3.7 the library was built for. Fatal otherwise.
void startup_environment_check();
// Start-up, with the interpreter lock held.
void install_custom_eval_function();

GlobalThreadId gettid_u64();

}  // namespace quillbeam::python
