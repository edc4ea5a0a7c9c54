/*
 * Samples the job at a steady pace on its own thread and hands over the result as one snapshot.
 * Each round of the loop gathers the children's samples and this process's, counts the Python
 * callstacks, adds one slice to both timelines and sends a memory tick. The tracker and its thread
 * share the inner object, whose counts and timelines each have their own mutex. The expected order
 * is create(), stop(), join(), then take_snapshot().
 */
#include "perf/performance_tracker.h"

#include <chrono>

#include "state/update_state.h"
#include "support/profiling_broken.h"
#include "support/thread.h"
#include "support/tracking_gate.h"

namespace quillbeam::perf {
namespace {

// Null until set_children_sampler() runs. The release store and acquire load let the sampling
// thread see what was written before the pointer was set.
constinit std::atomic<ChildrenSampler> CHILDREN_SAMPLER{nullptr};

constexpr std::int64_t kSamplingIntervalUs = SAMPLING_INTERVAL_MS * 1000;

void sampling_loop(const std::shared_ptr<PerformanceTrackerInner>& inner) {
  support::stop_tracking_forever();
  std::int64_t next_sleep_us = kSamplingIntervalUs;
  for (;;) {
    inner->sleep_unless_finished(std::chrono::microseconds(next_sleep_us));
    // Checked after the sleep, so a finish() that cuts the pause short is not followed by another
    // sample.
    if (support::PROFILING_BROKEN.is_broken()) return;
    if (!inner->is_running()) return;
    auto started = std::chrono::steady_clock::now();
    inner->add_all_samples();
    // A sample that took 12,000 us leaves 35,000 of the 47,000 us to sleep.
    auto took_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    // Slices start 47 ms apart; a sample that overruns is followed at once by the next.
    next_sleep_us = took_us >= kSamplingIntervalUs ? 0 : kSamplingIntervalUs - took_us;
  }
}

}  // namespace

void PerformanceTrackerInner::finish() {
  finished_.store(true, std::memory_order_release);
  // Not under the mutex: a forked child may call this with the mutex copied locked. A
  // wake-up lost between the sleeper's check and its wait costs at most one interval.
  wake_.notify_all();
}

void PerformanceTrackerInner::sleep_unless_finished(std::chrono::microseconds duration) {
  std::unique_lock lock(sleep_mutex_);
  // The predicate is tested before waiting, so an earlier finish() returns at once, and a spurious
  // wake-up does not shorten the pause.
  wake_.wait_for(lock, duration, [&] { return !is_running(); });
}

void set_children_sampler(ChildrenSampler sampler) { CHILDREN_SAMPLER.store(sampler, std::memory_order_release); }

PerformanceTrackerInner::PerformanceTrackerInner()
    : callstack_counts_(support::new_random_hashmap<CallstackStatusKey, std::uint64_t>()),
      python_timelines_(TIMELINE_ALLOWED_SAMPLES),
      native_timelines_(TIMELINE_ALLOWED_SAMPLES) {}

void PerformanceTrackerInner::add_all_samples() {
  std::vector<ProcessPerformanceSample> samples;
  if (ChildrenSampler children = CHILDREN_SAMPLER.load(std::memory_order_acquire)) samples = children();
  std::vector<ProcessUid> children;
  children.reserve(samples.size());
  for (const ProcessPerformanceSample& sample : samples) children.push_back(sample.pid);
  // Goes last, so that samples.back() is this process; its resident_bytes is read before the
  // vector is moved away.
  samples.push_back(ProcessPerformanceSample::current_process(children));
  std::uint64_t resident_bytes = samples.back().resident_bytes;
  add_samples(std::move(samples));
  // The memory series ticks with the timelines: the state thread closes an interval
  // where this lands among the allocations, so tick i lines up with time slice i.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  support::NoTracking guard;
  state::UPDATE_STATE.memory_tick(guard, static_cast<std::uint64_t>(elapsed.count()), resident_bytes);
}

// Items are built before the timeline mutexes are taken, and those are held in turn, not together.
// Both timelines get a slice on each call, even without items, so their slices stay in step.
void PerformanceTrackerInner::add_samples(std::vector<ProcessPerformanceSample> samples) {
  std::vector<std::pair<PythonThreadKey, CallstackWithStatus>> python_items;
  std::vector<std::pair<NativeThreadsKey, StatusCounts>> native_items;
  for (ProcessPerformanceSample& sample : samples) {
    add_process_callstack_samples(sample.pid, sample.python_thread_callstacks, python_items);
    for (const auto& [function, counts] : sample.native_threads) {
      native_items.emplace_back(NativeThreadsKey{sample.pid, function}, counts);
    }
  }
  {
    std::lock_guard lock(python_timelines_mutex_);
    python_timelines_.add_time_slice(std::move(python_items));
  }
  std::lock_guard lock(native_timelines_mutex_);
  native_timelines_.add_time_slice(std::move(native_items));
}

void PerformanceTrackerInner::add_process_callstack_samples(
    ProcessUid pid, std::vector<PythonThreadSample>& samples,
    std::vector<std::pair<PythonThreadKey, CallstackWithStatus>>& items) {
  std::lock_guard lock(callstack_counts_mutex_);
  for (PythonThreadSample& sample : samples) {
    auto callstack = std::make_shared<const memtrack::Callstack>(std::move(sample.callstack));
    // try_emplace leaves an existing entry alone and returns it, so a repeat's new callstack is
    // dropped for the stored one. A new key starts at 0 and is raised to 1 below.
    auto counted = callstack_counts_.try_emplace(CallstackStatusKey{std::move(callstack), sample.status}, 0).first;
    // Samples of one stack in one status share the first one's callstack: a long job's
    // timelines hold one copy of each, and the report knows a repeat by its address.
    items.emplace_back(PythonThreadKey{pid, sample.thread_id},
                       CallstackWithStatus::sampled(sample.status, counted->first.callstack));
    // Stays at the maximum instead of wrapping to 0.
    if (counted->second != UINT64_MAX) ++counted->second;
  }
}

// Swaps each store for an empty one under its own mutex, one after another. The three cover the
// same slices only if no sample is being added meanwhile, hence stop() and join() first.
PerformanceSnapshot PerformanceTrackerInner::take_snapshot() {
  PerformanceSnapshot snapshot;
  {
    std::lock_guard lock(callstack_counts_mutex_);
    std::swap(snapshot.callstack_counts, callstack_counts_);
  }
  {
    std::lock_guard lock(python_timelines_mutex_);
    PythonJobSamples python_samples(TIMELINE_ALLOWED_SAMPLES);
    std::swap(python_samples, python_timelines_);
    snapshot.python_timeline = std::move(python_samples).finish();
  }
  std::lock_guard lock(native_timelines_mutex_);
  NativeJobSamples native_samples(TIMELINE_ALLOWED_SAMPLES);
  std::swap(native_samples, native_timelines_);
  snapshot.native_timeline = std::move(native_samples).finish();
  return snapshot;
}

std::vector<memtrack::FunctionId> PerformanceSnapshot::function_ids() const {
  auto seen = support::new_hashmap<memtrack::FunctionId, bool>();
  std::vector<memtrack::FunctionId> ids;
  auto add = [&](memtrack::FunctionId id) {
    // emplace tells whether the id was new, so ids keeps the order of first appearance.
    if (seen.emplace(id, true).second) ids.push_back(id);
  };
  auto add_callstack = [&](const memtrack::Callstack* callstack) {
    // Unstarted and dead timeline points have no callstack.
    if (callstack == nullptr) return;
    for (const auto& site : callstack->calls) add(site.function);
  };
  for (const auto& [key, count] : callstack_counts) add_callstack(key.callstack.get());
  for (const auto& [key, points] : python_timeline.samples) {
    for (const auto& point : points) add_callstack(point.callstack.get());
  }
  for (const auto& [key, points] : native_timeline.samples) add(key.function);
  return ids;
}

// Call sites are counted from the callstack_counts keys; a timeline point adds only its own size,
// pointer included.
std::size_t PerformanceSnapshot::approximate_bytes() const {
  std::size_t bytes = sizeof(*this);
  for (const auto& [key, count] : callstack_counts) {
    bytes += sizeof(key) + sizeof(count) + key.callstack->calls.size() * sizeof(memtrack::CallSiteId);
  }
  for (const auto& [key, points] : python_timeline.samples) bytes += sizeof(key) + points.size() * sizeof(points[0]);
  for (const auto& [key, points] : native_timeline.samples) bytes += sizeof(key) + points.size() * sizeof(points[0]);
  return bytes;
}

Result<std::unique_ptr<PerformanceTracker>> PerformanceTracker::create() {
  std::unique_ptr<PerformanceTracker> tracker(new PerformanceTracker());
  tracker->inner_ = std::make_shared<PerformanceTrackerInner>();
  // The lambda holds its own shared_ptr, so the inner object lasts as long as the loop runs.
  auto thread = support::spawn_thread(
      "PerformanceTracker", [inner = tracker->inner_] { sampling_loop(inner); }, /*joinable=*/true,
      support::ThreadStack::KeptFromForks);
  // The tracker is destroyed on this return; with no thread recorded, its join() does nothing.
  if (!thread) return std::unexpected(std::move(thread).error().context("Failed to start the sampling thread"));
  tracker->sampling_thread_ = *thread;
  return tracker;
}

// stop() has to come first, or join() would wait for a loop that was not told to end.
PerformanceTracker::~PerformanceTracker() {
  stop();
  join();
}

void PerformanceTracker::stop() { inner_->finish(); }

void PerformanceTracker::join() {
  std::optional<pthread_t> thread;
  {
    std::lock_guard lock(sampling_thread_mutex_);
    // Taking the handle out under the mutex means one caller at most joins it, since joining a
    // pthread twice is undefined. The wait itself happens outside the lock.
    thread = std::exchange(sampling_thread_, std::nullopt);
  }
  // The thread contains its own failures; there is nothing to learn from its end.
  if (thread) support::join_thread(*thread, support::ThreadStack::KeptFromForks);
}

}  // namespace quillbeam::perf
