#include "perf/performance_tracker.h"

#include <chrono>

#include "perf/performance_report.h"
#include "support/profiling_broken.h"
#include "support/thread.h"
#include "support/tracking_gate.h"

namespace quillbeam::perf {
namespace {

constinit std::atomic<ChildrenSampler> CHILDREN_SAMPLER{nullptr};

constexpr std::int64_t kSamplingIntervalUs = SAMPLING_INTERVAL_MS * 1000;

void sampling_loop(const std::shared_ptr<PerformanceTrackerInner>& inner) {
  support::stop_tracking_forever();
  std::int64_t next_sleep_us = kSamplingIntervalUs;
  for (;;) {
    inner->sleep_unless_finished(std::chrono::microseconds(next_sleep_us));
    if (support::PROFILING_BROKEN.is_broken()) return;
    if (!inner->is_running()) return;
    auto started = std::chrono::steady_clock::now();
    inner->add_all_samples();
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
  samples.push_back(ProcessPerformanceSample::current_process());
  add_samples(std::move(samples));
}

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
    items.emplace_back(PythonThreadKey{pid, sample.thread_id}, CallstackWithStatus::sampled(sample.status, callstack));
    std::uint64_t& count = callstack_counts_[CallstackStatusKey{std::move(callstack), sample.status}];
    if (count != UINT64_MAX) ++count;
  }
}

Result<void> PerformanceTrackerInner::dump_flamegraphs(archive::Archiver& output,
                                                       const memtrack::FunctionLocations& functions) {
  std::lock_guard lock(callstack_counts_mutex_);
  return perf::dump_flamegraphs(callstack_counts_, output, functions);
}

Result<std::vector<TimelineHTMLElement>> PerformanceTrackerInner::dump_timelines(
    archive::Archiver& output, const memtrack::FunctionLocations& functions) {
  std::lock_guard python_lock(python_timelines_mutex_);
  PythonJobSamples python_samples(TIMELINE_ALLOWED_SAMPLES);
  std::swap(python_samples, python_timelines_);
  std::lock_guard native_lock(native_timelines_mutex_);
  NativeJobSamples native_samples(TIMELINE_ALLOWED_SAMPLES);
  std::swap(native_samples, native_timelines_);

  PythonTimeline python_timeline = std::move(python_samples).finish();
  std::uint64_t total_ms = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(python_timeline.number_of_timeslices()),
                             SAMPLING_INTERVAL_MS, &total_ms)) {
    total_ms = UINT64_MAX;
  }
  auto axis = dump_timeline_axis(total_ms);
  if (!axis) return std::unexpected(std::move(axis).error().context("Failed to dump timeline axis"));
  NativeTimeline native_timeline = std::move(native_samples).finish();
  if (auto written = output.add_file("performance/timeline_axis.svg", *axis); !written) {
    return std::unexpected(std::move(written).error());
  }
  return perf::dump_timelines(std::move(python_timeline), std::move(native_timeline), output, functions);
}

Result<std::unique_ptr<PerformanceTracker>> PerformanceTracker::create() {
  std::unique_ptr<PerformanceTracker> tracker(new PerformanceTracker());
  tracker->inner_ = std::make_shared<PerformanceTrackerInner>();
  auto thread = support::spawn_thread(
      "PerformanceTracker", [inner = tracker->inner_] { sampling_loop(inner); }, /*joinable=*/true);
  if (!thread) return std::unexpected(std::move(thread).error().context("Failed to start the sampling thread"));
  tracker->sampling_thread_ = *thread;
  return tracker;
}

PerformanceTracker::~PerformanceTracker() {
  stop();
  join();
}

void PerformanceTracker::stop() { inner_->finish(); }

void PerformanceTracker::join() {
  std::optional<pthread_t> thread;
  {
    std::lock_guard lock(sampling_thread_mutex_);
    thread = std::exchange(sampling_thread_, std::nullopt);
  }
  // The thread contains its own failures; there is nothing to learn from its end.
  if (thread) pthread_join(*thread, nullptr);
}

Result<std::vector<TimelineHTMLElement>> PerformanceTracker::dump_profile(
    archive::Archiver& output, const memtrack::FunctionLocations& functions) {
  if (auto flamegraphs = inner_->dump_flamegraphs(output, functions); !flamegraphs) {
    return std::unexpected(std::move(flamegraphs).error().context("Failed to dump flamegraphs"));
  }
  auto timelines = inner_->dump_timelines(output, functions);
  if (!timelines) return std::unexpected(std::move(timelines).error().context("Failed to dump timelines"));
  return timelines;
}

}  // namespace quillbeam::perf
