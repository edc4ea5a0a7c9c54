#include "python/frames.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "intercept/native_threads.h"
#include "python/callstacks.h"
#include "python/header_functions.h"
#include "support/failure.h"
#include "support/profiling_broken.h"
#include "support/tracking_gate.h"
#include "support/util.h"

namespace quillbeam::python {

std::atomic<Py_ssize_t> PYCODE_INDEX{-1};

namespace {
constinit thread_local FrameSlot* CURRENT_FRAME [[gnu::tls_model("initial-exec")]] = nullptr;

[[gnu::noinline]] FrameSlot& allocate_slot() {
  support::NoTracking guard;
  CURRENT_FRAME = new FrameSlot(nullptr);
  return *CURRENT_FRAME;
}
}  // namespace

GlobalThreadId gettid_u64() { return static_cast<GlobalThreadId>(::syscall(SYS_gettid)); }

FrameSlot& current_frame_slot() {
  FrameSlot* slot = CURRENT_FRAME;
  if (slot != nullptr) [[likely]] return *slot;
  return allocate_slot();
}

PyFrameObject* get_current_frame() {
  FrameSlot* slot = CURRENT_FRAME;
  return slot == nullptr ? nullptr : slot->load(std::memory_order_relaxed);
}

namespace {
// Constant-initialised and never destroyed: no guard check on every frame.
constinit CurrentPythonFrames* FRAMES = nullptr;
constinit std::once_flag FRAMES_ONCE;
}  // namespace

CurrentPythonFrames& ALL_THREAD_FRAMES() {
  CurrentPythonFrames* frames = __atomic_load_n(&FRAMES, __ATOMIC_ACQUIRE);
  if (frames != nullptr) [[likely]] return *frames;
  std::call_once(FRAMES_ONCE, [] {
    support::NoTracking guard;
    __atomic_store_n(&FRAMES, new CurrentPythonFrames(), __ATOMIC_RELEASE);
  });
  return *FRAMES;
}

void CurrentPythonFrames::push_frame(FrameSlot& slot, PyFrameObject* frame) {
  // Only the owning thread writes its slot, so a load and a store do what a swap would,
  // without a locked instruction on every call.
  PyFrameObject* previous = slot.load(std::memory_order_relaxed);
  slot.store(frame, std::memory_order_release);
  if (previous == nullptr) [[unlikely]] {
    support::NoTracking guard;
    GlobalThreadId tid = gettid_u64();
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
      if (entry.first == tid) {
        entry.second = &slot;
        return;
      }
    }
    entries_.emplace_back(tid, &slot);
  }
}

void CurrentPythonFrames::pop_frame(FrameSlot& slot, PyFrameObject* caller) {
  slot.store(caller, std::memory_order_release);
  if (caller == nullptr) [[unlikely]] {
    support::NoTracking guard;
    GlobalThreadId tid = gettid_u64();
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == tid) {
        // The last entry takes the removed one's place.
        entries_[i] = entries_.back();
        entries_.pop_back();
        return;
      }
    }
  }
}

std::vector<std::pair<GlobalThreadId, memtrack::Callstack>> CurrentPythonFrames::get_callstacks() {
  std::vector<std::pair<GlobalThreadId, memtrack::Callstack>> out;
  std::lock_guard lock(mutex_);
  out.reserve(entries_.size());
  for (auto& [tid, slot] : entries_) out.emplace_back(tid, get_callstack(slot->load(std::memory_order_acquire)));
  return out;
}

memtrack::Callstack get_callstack(PyFrameObject* frame) {
  std::vector<memtrack::CallSiteId> calls;
  std::size_t trailing_unknown = 0;
  for (; frame != nullptr; frame = frame->f_back) {
    auto id = get_code_object_function_id(frame->f_code);
    std::uint64_t value = id ? id->as_u64() : UNKNOWN_FUNCTION_ID;
    auto line = static_cast<std::uint16_t>(PyFrame_GetLineNumber(frame));
    calls.emplace_back(memtrack::FunctionId(value), line);
    trailing_unknown = (value == UNKNOWN_FUNCTION_ID) ? trailing_unknown + 1 : 0;
  }
  // Frames that began before we were installed sit at the outermost end without ids.
  calls.resize(calls.size() - std::min(trailing_unknown, calls.size()));
  std::reverse(calls.begin(), calls.end());
  return memtrack::Callstack::from_vec(std::move(calls));
}

void prepare_frame_for_tracing(PyFrameObject* frame) {
  PyCodeObject* code = frame->f_code;
  QB_ASSERT(code != nullptr, "assertion failed: frame has a code object");
  Py_ssize_t index = PYCODE_INDEX.load(std::memory_order_relaxed);
  QB_ASSERT(index != -1, "assertion failed: PYCODE_INDEX != -1");
  if (PyCode_GetExtraFast(reinterpret_cast<PyObject*>(code), index) != 0) [[likely]] return;
  support::cold([&] {
    if (support::PROFILING_BROKEN.is_broken()) return;
    support::contain([&] {
      support::NoTracking guard;
      set_code_object_function_id(guard, code);
    });
  });
}

namespace {
// eval_wrapper's own stack frame is paid once per Python call level (a thread with a
// small stack reaches a smaller depth): across the evaluation it keeps the frame pointer
// and nothing else. Whatever else there is to do happens in functions of their own,
// reached by tail calls or on rare paths.

bool has_function_id(PyFrameObject* frame) {
  Py_ssize_t index = PYCODE_INDEX.load(std::memory_order_relaxed);
  return PyCode_GetExtraFast(reinterpret_cast<PyObject*>(frame->f_code), index) != 0;
}

[[gnu::noinline, gnu::cold]] void leave_python(FrameSlot* slot) noexcept {
  try {
    ALL_THREAD_FRAMES().pop_frame(*slot, nullptr);
  } catch (...) {
  }
}

// After a frame's evaluation: the slot goes back to the caller's frame; leaving Python
// altogether unregisters the thread.
[[gnu::noinline]] PyObject* frame_returned(PyFrameObject* frame, PyObject* result) noexcept {
  PyFrameObject* caller = frame->f_back;
  FrameSlot* slot = CURRENT_FRAME;
  if (caller != nullptr) [[likely]] {
    slot->store(caller, std::memory_order_release);
  } else {
    leave_python(slot);
  }
  return result;
}

// A code object's first evaluation (it gets its function id), or a thread entering
// Python from native code (it registers, and gets its slot on its first frame).
[[gnu::noinline, gnu::cold]] PyObject* eval_rare(PyFrameObject* frame, int throwflag) noexcept {
  // Both are containment boundaries: no failure of ours reaches the program.
  try {
    prepare_frame_for_tracing(frame);
  } catch (...) {
  }
  try {
    ALL_THREAD_FRAMES().push_frame(current_frame_slot(), frame);
  } catch (...) {
  }
  PyObject* result = _PyEval_EvalFrameDefault(frame, throwflag);
  return frame_returned(frame, result);
}
}  // namespace

PyObject* eval_wrapper(PyFrameObject* frame, int throwflag) noexcept {
  FrameSlot* slot = CURRENT_FRAME;
  if (slot == nullptr || slot->load(std::memory_order_relaxed) == nullptr || !has_function_id(frame)) [[unlikely]] {
    return eval_rare(frame, throwflag);
  }
  slot->store(frame, std::memory_order_release);
  PyObject* result = _PyEval_EvalFrameDefault(frame, throwflag);
  return frame_returned(frame, result);
}

void startup_environment_check() {
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* sys = PyImport_ImportModule("sys");
  long major = -1, minor = -1;
  if (sys != nullptr) {
    PyObject* info = PyObject_GetAttrString(sys, "version_info");
    if (info != nullptr) {
      major = PyLong_AsLong(PyTuple_GetItem(info, 0));
      minor = PyLong_AsLong(PyTuple_GetItem(info, 1));
      Py_DECREF(info);
    }
    Py_DECREF(sys);
  }
  PyErr_Clear();
  PyGILState_Release(gil);
  if (major != 3 || minor != 7) {
    QB_PANIC(
        "Startup check failed: Quillbeam profiler code was compiled against Python 3.7, but you are running "
        "Python {}.{}. Please file a bug!",
        major, minor);
  }
  if (c_code_check_python_version(3, 7) != 1) {
    QB_PANIC(
        "Startup check failed: Quillbeam header-compiled code was compiled against different version of Python "
        "than the one you are running. Please file a bug!");
  }
}

void install_custom_eval_function() {
  QB_ASSERT(PyGILState_Check() == 1, "assertion failed: `(left == right)`\n  left: `{}`,\n right: `1`",
            PyGILState_Check());
  // The index is requested and tested before the wrapper goes in, so a refused index
  // leaves the interpreter untouched.
  Py_ssize_t index = get_python_code_index();
  PYCODE_INDEX.store(index, std::memory_order_relaxed);
  QB_ASSERT(index != -1, "Setting/getting code object function IDs failed, please file a bug.");
  PyCodeObject* test_code = PyCode_NewEmpty("test", "func", 1);
  QB_ASSERT(test_code != nullptr, "Setting/getting code object function IDs failed, please file a bug.");
  memtrack::FunctionId set_id;
  {
    support::NoTracking guard;
    set_id = set_code_object_function_id(guard, test_code);
  }
  auto got = get_code_object_function_id(test_code);
  QB_ASSERT(got.has_value() && *got == set_id,
            "Setting/getting code object function IDs failed, please file a bug.");
  // The test code object is never released.
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), &eval_wrapper);
}

}  // namespace quillbeam::python
