// How much the sampler costs. The sampling thread pays for every slice with its own CPU
// time: one sample of this process with 64 threads must stay far below the 47 ms period.
// The timelines must stay bounded however long the job: 200,000 slices (about 2.6 hours
// of sampling) of 50 keys.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "perf/performance_tracker.h"
#include "perf/process_performance_sample.h"
#include "perf/timeline.h"

using namespace quillbeam;
using namespace quillbeam::perf;

namespace {

// Reads the calling thread's CPU clock only, so the helper threads running beside the sampler add
// nothing to its figure.
double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Unlike max_rss_kib, this can go down again. The second field of statm is the resident size in
// pages; with 4096-byte pages, 1000 pages give 4000 KiB. A failed read yields 0.
long current_rss_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Starts 64 threads, samples this process 300 times from the calling thread, then releases and
// joins them. The threads hold references to the locals here, so they must be joined before the
// function returns.
void bench_current_process() {
  constexpr int kThreads = 64;
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::atomic<bool> spin{true};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Picks indices 0, 8, 16 and so on: 8 threads that keep waking, against 56 blocked on the
    // condition variable.
    if (i % 8 == 0) {
      // A few busy threads, so states differ.
      threads.emplace_back([&] {
        while (spin.load(std::memory_order_relaxed)) std::this_thread::sleep_for(std::chrono::microseconds(200));
      });
    } else {
      threads.emplace_back([&] {
        // The predicate covers spurious wakeups as well as a thread that gets here only after done
        // was set.
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return done; });
      });
    }
  }
  // Gives the threads time to start and reach their loop or wait before the first sample.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<double> cpu, wall;
  std::size_t counted = 0;
  for (int i = 0; i < 300; ++i) {
    auto wall_start = std::chrono::steady_clock::now();
    double cpu_start = thread_cpu_us();
    ProcessPerformanceSample sample = ProcessPerformanceSample::current_process();
    cpu.push_back(thread_cpu_us() - cpu_start);
    wall.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall_start).count());
    // Reset for each sample, so the count printed at the end is that of the last one.
    counted = 0;
    for (const auto& [function, counts] : sample.native_threads) {
      for (float c : counts) counted += static_cast<std::size_t>(c);
    }
  }
  {
    // Setting done under the lock keeps a waiter from missing the notification between testing the
    // predicate and going to sleep.
    std::lock_guard lock(mutex);
    done = true;
  }
  wake.notify_all();
  spin = false;
  for (auto& t : threads) t.join();
  // The period is 47000 us, so dividing by 470 gives a percentage directly: 235 us prints as
  // 0.50%.
  std::printf("current_process with %d extra threads (%zu counted): median %.1f us CPU, %.1f us wall per sample "
              "(%.2f%% of the 47 ms period)\n",
              kThreads, counted, median(cpu), median(wall), median(cpu) / 470.0);
}

// make_item(key, slice) must return a std::pair, because the element type of each slice is derived
// from its first_type and second_type.
template <class Samples, class Make>
void bench_job_samples(const char* name, Make make_item) {
  constexpr std::uint32_t kSlices = 200'000;
  constexpr std::uint32_t kKeys = 50;
  long rss_before = current_rss_kib();
  Samples samples(TIMELINE_ALLOWED_SAMPLES);
  std::vector<double> per_slice_block;
  auto start = std::chrono::steady_clock::now();
  auto block_start = start;
  long rss_peak = rss_before;
  for (std::uint32_t slice = 0; slice < kSlices; ++slice) {
    std::vector<std::pair<typename decltype(make_item(0u, 0u))::first_type,
                          typename decltype(make_item(0u, 0u))::second_type>>
        items;
    // Building the items lies inside the timed stretch, so the printed cost per slice includes it
    // along with add_time_slice.
    items.reserve(kKeys);
    for (std::uint32_t key = 0; key < kKeys; ++key) items.push_back(make_item(key, slice));
    samples.add_time_slice(std::move(items));
    // Gives ten block averages over the 200,000 slices. Roughly equal numbers mean the cost of a
    // slice does not grow with the length of the job.
    if ((slice + 1) % 20'000 == 0) {
      auto now = std::chrono::steady_clock::now();
      per_slice_block.push_back(std::chrono::duration<double, std::micro>(now - block_start).count() / 20'000);
      block_start = now;
      // Memory is read only at block ends, so a shorter spike in between goes unseen. The read
      // happens after block_start is set and so counts towards the next block.
      rss_peak = std::max(rss_peak, current_rss_kib());
    }
  }
  double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %u slices x %u keys in %.2f s; us per slice by 20k block:", name, kSlices, kKeys, total_s);
  for (double us : per_slice_block) std::printf(" %.1f", us);
  std::printf("\n  period %u, points per key %zu, RSS growth %ld KiB (peak growth %ld KiB)\n", samples.period(),
              std::move(samples).finish().samples.front().second.size(), current_rss_kib() - rss_before,
              rss_peak - rss_before);
}

}  // namespace

int main() {
  bench_current_process();
  auto callstack = std::make_shared<const memtrack::Callstack>(memtrack::Callstack::from_vec(
      std::vector<memtrack::CallSiteId>(20, memtrack::CallSiteId(memtrack::FunctionId(3), 7))));
  // Each key repeats the same status and the same shared 20-frame callstack in each slice, so this
  // case feeds in timelines that never change.
  bench_job_samples<PythonJobSamples>("Python timelines", [&](std::uint32_t key, std::uint32_t) {
    return std::pair{PythonThreadKey{1, key}, CallstackWithStatus::sampled(ThreadStatus::Running, callstack)};
  });
  // Here the first count cycles through 0, 1 and 2, so consecutive slices of a key always differ.
  bench_job_samples<NativeJobSamples>("native timelines", [](std::uint32_t key, std::uint32_t slice) {
    return std::pair{NativeThreadsKey{1, memtrack::FunctionId(key)}, StatusCounts{float(slice % 3), 1, 0, 0}};
  });
  std::printf("max RSS %ld KiB\n", max_rss_kib());
  return 0;
}
