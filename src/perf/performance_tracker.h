// The job's sampler: a thread that wakes every 47 ms, samples this process (and, through
// the children sampler, every connected child process) and adds one time slice to the
// Python and native timelines, counting every Python sample for the flame graphs.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "memtrack/function_id.h"
#include "perf/callstack_with_status.h"
#include "perf/process_performance_sample.h"
#include "perf/timeline.h"
#include "perf/timeline_keys.h"
#include "support/error.h"
#include "support/keyed_hash.h"

namespace quillbeam::perf {

inline constexpr std::uint64_t SAMPLING_INTERVAL_MS = 47;
inline constexpr std::uint32_t TIMELINE_ALLOWED_SAMPLES = 1000;

// The connected children's samples (those that answered in time). Set by whoever manages
// child processes; unset, only this process is sampled.
using ChildrenSampler = std::vector<ProcessPerformanceSample> (*)();
void set_children_sampler(ChildrenSampler sampler);

// A flame graph key: equal when the call sites and the status are, whoever shares the
// callstack.
struct CallstackStatusKey {
  std::shared_ptr<const memtrack::Callstack> callstack;
  ThreadStatus status = ThreadStatus::Other;
  friend bool operator==(const CallstackStatusKey& a, const CallstackStatusKey& b) {
    return a.status == b.status && *a.callstack == *b.callstack;
  }
  friend void hash_append(support::HashInput& input, const CallstackStatusKey& key) {
    hash_append(input, *key.callstack);
    input.append_int(static_cast<std::uint32_t>(key.status));
  }
};

using CallstackCounts = support::HashMap<CallstackStatusKey, std::uint64_t>;
using PythonJobSamples = JobSamples<PythonThreadKey, CallstackWithStatus, RandomChoice>;
using NativeJobSamples = JobSamples<NativeThreadsKey, StatusCounts, MeanThreadStatusCount>;
using PythonTimeline = Timeline<PythonThreadKey, CallstackWithStatus>;
using NativeTimeline = Timeline<NativeThreadsKey, StatusCounts>;

// What the report needs of a finished job's sampling: every sample counted by callstack
// and status, and both timelines. Taken once the sampling thread has ended.
struct PerformanceSnapshot {
  CallstackCounts callstack_counts = support::new_random_hashmap<CallstackStatusKey, std::uint64_t>();
  PythonTimeline python_timeline;
  NativeTimeline native_timeline;

  // Every function the run-time part of the report names (its callstacks' and the
  // native thread groups'), each once.
  std::vector<memtrack::FunctionId> function_ids() const;
  // Roughly what the copy takes in memory (callstacks shared between points count once
  // per point).
  std::size_t approximate_bytes() const;
};

// Shared by the job and its sampling thread.
class PerformanceTrackerInner {
 public:
  PerformanceTrackerInner();

  bool is_running() const { return !finished_.load(std::memory_order_acquire); }
  // Also wakes the sampling thread, so the end of a job never waits out a whole interval.
  void finish();
  // The sampling thread's pause between slices; returns early once finished.
  void sleep_unless_finished(std::chrono::microseconds duration);

  // One time slice: the children's samples (when there is a children sampler), then this
  // process's.
  void add_all_samples();
  // One time slice made of the given samples, in order.
  void add_samples(std::vector<ProcessPerformanceSample> samples);

  // Takes the counts and the timelines out, leaving empty ones behind.
  PerformanceSnapshot take_snapshot();

 private:
  void add_process_callstack_samples(ProcessUid pid, std::vector<PythonThreadSample>& samples,
                                     std::vector<std::pair<PythonThreadKey, CallstackWithStatus>>& items);

  std::mutex callstack_counts_mutex_;
  CallstackCounts callstack_counts_;  // guarded by callstack_counts_mutex_
  std::mutex python_timelines_mutex_;
  PythonJobSamples python_timelines_;  // guarded by python_timelines_mutex_
  std::mutex native_timelines_mutex_;
  NativeJobSamples native_timelines_;  // guarded by native_timelines_mutex_
  std::atomic<bool> finished_{false};
  // Ticks are timed from here for the memory series.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // Only the sampler's pause waits on it; finished_ is atomic and read without it.
  std::mutex sleep_mutex_;
  std::condition_variable wake_;
};

class PerformanceTracker {
 public:
  // Starts sampling at once on a thread named "PerformanceTracker".
  static Result<std::unique_ptr<PerformanceTracker>> create();

  PerformanceTracker(const PerformanceTracker&) = delete;
  PerformanceTracker& operator=(const PerformanceTracker&) = delete;
  // Stops and joins a thread that was never joined, so no joinable thread is leaked.
  ~PerformanceTracker();

  // The thread notices within one sleep.
  void stop();
  // Waits for the thread; a second call returns at once.
  void join();

  // What the report is drawn from. Runs after stop and join.
  PerformanceSnapshot take_snapshot() { return inner_->take_snapshot(); }

  PerformanceTrackerInner& inner() { return *inner_; }

 private:
  PerformanceTracker() = default;

  std::shared_ptr<PerformanceTrackerInner> inner_;
  std::mutex sampling_thread_mutex_;
  std::optional<pthread_t> sampling_thread_;  // guarded by sampling_thread_mutex_
};

}  // namespace quillbeam::perf
