#include "perf/process_performance_sample.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "intercept/native_threads.h"
#include "perf/proc_tasks.h"
#include "perf/safe_frame_walk.h"
#include "python/frames.h"
#include "python/interpreter.h"
#include "support/tracking_gate.h"

namespace quillbeam::perf {

ProcessPerformanceSample ProcessPerformanceSample::current_process(std::span<const ProcessUid> others) {
  // Also runs on a child's IPC thread; whatever thread calls it, none of this is tracked.
  support::NoTracking guard;
  ProcessPerformanceSample sample;
  sample.pid = static_cast<ProcessUid>(::getpid());
  std::optional<ProcessTasks> process = read_own_process_tasks(others);
  if (process) sample.resident_bytes = process->resident_bytes + process->others_resident_bytes;

  // Other threads' frames are read without the interpreter lock: fault-tolerant reads
  // only, and a thread whose frames do not hold together is left out of this sample. It
  // is still a thread in Python code, never one of the native threads.
  std::vector<std::pair<GlobalThreadId, memtrack::Callstack>> callstacks;
  std::vector<GlobalThreadId> python_threads;
  FrameWalkTypes types = python_frame_walk_types();
  const python::Interpreter* interpreter = python::running_interpreter();
  if (interpreter != nullptr && interpreter->frames_from_thread_states) {
    // 3.11+: every thread state of the interpreter, with its innermost frame.
    struct Visit {
      const FrameWalkTypes& types;
      std::vector<std::pair<GlobalThreadId, memtrack::Callstack>>& callstacks;
      std::vector<GlobalThreadId>& python_threads;
    } visit{types, callstacks, python_threads};
    interpreter->for_each_thread_frame(
        [](void* context, std::uint64_t tid, const void* frame) {
          auto& v = *static_cast<Visit*>(context);
          v.python_threads.push_back(tid);
          auto callstack = safe_get_callstack(frame, v.types);
          // A thread only in frames from before profiling is no thread of the program's yet.
          if (callstack && !callstack->calls.empty()) v.callstacks.emplace_back(tid, std::move(*callstack));
        },
        &visit);
  } else {
    python::ALL_THREAD_FRAMES().for_each_slot([&](GlobalThreadId tid, python::FrameSlot& slot) {
      python_threads.push_back(tid);
      if (auto callstack = safe_get_callstack(slot.load(std::memory_order_acquire), types)) {
        callstacks.emplace_back(tid, std::move(*callstack));
      }
    });
  }

  for (auto& [tid, callstack] : callstacks) {
    std::optional<char> state;
    if (process) state = tid == sample.pid ? std::optional<char>(process->process_state) : process->task_state(tid);
    sample.python_thread_callstacks.push_back(PythonThreadSample{tid, std::move(callstack), get_thread_status(state)});
  }
  std::sort(python_threads.begin(), python_threads.end());

  if (process) {
    intercept::NativeThreadsIdentifier identifier;
    for (const auto& [tid, letter] : process->tasks) {
      if (std::binary_search(python_threads.begin(), python_threads.end(), tid)) continue;
      // Nothing for the library's own threads.
      auto function = identifier.get_function_id(tid);
      if (!function) continue;
      StatusCounts& counts = sample.native_threads[*function];
      counts[static_cast<std::size_t>(status_from_state_letter(letter))] += 1.0f;
    }
  }
  return sample;
}

}  // namespace quillbeam::perf
