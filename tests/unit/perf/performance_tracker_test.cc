/*
 * Tests sampling from a single look at this process up to the written report. The first tests
 * sample real threads and run a tracker through create, stop, join, snapshot and write. The later
 * ones feed hand-made samples to the inner object, which makes counts and timelines predictable
 * without waiting on a clock. Output goes to an in-memory archiver, so files are checked by name
 * and content, and a chosen file can be made to fail.
 */
#include "perf/performance_tracker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "python/frames.h"
#include "report/performance_report.h"
#include "test_support.h"

namespace quillbeam::perf {
namespace {

using testing::MemoryArchiver;
using testing::NumberedFunctions;
using namespace report;

// Flattens the variant elements to pairs of kind and text, so that a whole report, order included,
// compares with one expected list. A heading gives its text, the other kinds their file name.
std::vector<std::pair<std::string, std::string>> describe(const std::vector<TimelineHTMLElement>& elements) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& element : elements) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ProcessHeading>) out.emplace_back("heading", e.text);
          else if constexpr (std::is_same_v<E, ThreadTimeline>) out.emplace_back("thread", e.file_name);
          else out.emplace_back("native", e.file_name);
        },
        element);
  }
  return out;
}

TEST(CurrentProcess, CountsNativeThreadsWithoutAnInterpreter) {
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::thread sleeper([&] {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return done; });
  });
  // Give the sleeper time to block.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ProcessPerformanceSample sample = ProcessPerformanceSample::current_process();
  {
    // The flag changes under the mutex the sleeper waits with, so the change cannot fall between
    // its check of the flag and its going to sleep, where the wake-up would be lost.
    std::lock_guard lock(mutex);
    done = true;
  }
  wake.notify_all();
  sleeper.join();

  EXPECT_EQ(sample.pid, static_cast<ProcessUid>(getpid()));
  EXPECT_TRUE(sample.python_thread_callstacks.empty());
  StatusCounts total{};
  // Counts are kept per function and then per status, so the threads of one status may be spread
  // over several entries; summing over the functions brings them together. The bounds below are
  // lower bounds because the process may have other threads.
  for (const auto& [function, counts] : sample.native_threads) {
    for (std::size_t s = 0; s < 4; ++s) total[s] += counts[s];
  }
  // This thread is running, the sleeper waits.
  EXPECT_GE(total[0], 1.0f);
  EXPECT_GE(total[1], 1.0f);
}

// Adds up every status as well as every function, so a thread that goes from running to waiting
// between two samples leaves the total unchanged.
float native_total(const ProcessPerformanceSample& sample) {
  float total = 0;
  for (const auto& [function, counts] : sample.native_threads) {
    for (float count : counts) total += count;
  }
  return total;
}

TEST(CurrentProcess, AThreadInPythonWhoseWalkFailsIsLeftOutNotCountedAsNative) {
  (void)ProcessPerformanceSample::current_process();  // starts what sampling starts once
  // The baseline is taken while this thread still counts as native.
  float without = native_total(ProcessPerformanceSample::current_process());
  // Without an interpreter no walk holds together: this thread is in Python code, as far
  // as the registry knows, but its frames cannot be read.
  static std::uint64_t not_a_frame[64];
  python::FrameSlot slot{nullptr};
  python::ALL_THREAD_FRAMES().push_frame(slot, static_cast<const void*>(not_a_frame));
  ProcessPerformanceSample sample = ProcessPerformanceSample::current_process();
  // The frame is popped straight after the sample, so the registry no longer places this thread in
  // Python when the test goes on.
  python::ALL_THREAD_FRAMES().pop_frame(slot, nullptr);
  EXPECT_TRUE(sample.python_thread_callstacks.empty());
  // This thread was one of the baseline's native threads and is now in neither group, hence
  // exactly one less. A total equal to the baseline would mean that the failed walk had fallen
  // back to a native count.
  EXPECT_EQ(native_total(sample), without - 1);
}

TEST(PerformanceTracker, StartsStopsAndJoins) {
  auto tracker = PerformanceTracker::create();
  ASSERT_TRUE(tracker.has_value()) << tracker.error().chain();
  // Leaves the sampler time for a few rounds; the checks below need at least one sample with
  // native threads.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  (*tracker)->stop();
  (*tracker)->join();
  EXPECT_FALSE((*tracker)->inner().is_running());
  (*tracker)->join();  // a second join returns at once

  MemoryArchiver archiver;
  auto elements = write_performance((*tracker)->take_snapshot(), archiver, NumberedFunctions());
  ASSERT_TRUE(elements.has_value()) << elements.error().chain();
  // No Python: only this process's native threads, sampled about three times.
  auto described = describe(*elements);
  ASSERT_FALSE(described.empty());
  EXPECT_EQ(described[0], (std::pair<std::string, std::string>{"heading", fmt::format("Process {}", getpid())}));
  // Native threads appear in the timelines but not in this file, which without Python callstacks
  // holds just the placeholder line.
  EXPECT_EQ(archiver.files.at("performance.prof"), NO_RUNTIME_DATA_LINE);
  EXPECT_TRUE(archiver.files.contains("performance/timeline_axis.svg"));
  EXPECT_TRUE(archiver.files.contains("performance/nativethreads-1.json"));
}

TEST(PerformanceTrackerInner, FinishWakesTheSleepingSampler) {
  PerformanceTrackerInner inner;
  auto begin = std::chrono::steady_clock::now();
  std::thread sleeper([&] { inner.sleep_unless_finished(std::chrono::seconds(30)); });
  // Lets the sleeper enter its pause first. If finish() came earlier, the pause would return at
  // once and the wake-up itself would go untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  inner.finish();
  sleeper.join();
  // Far below the pause asked for: the end of a job does not wait out the interval.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  // Once finished, a pause returns at once.
  inner.sleep_unless_finished(std::chrono::seconds(30));
}

// Builds a sample in which each thread's callstack is a single call whose function id equals the
// thread id. Different threads thus have different stacks, while the same thread repeats an equal
// one. The native part is fixed at one running and one waiting thread.
ProcessPerformanceSample sample_of(ProcessUid pid, std::vector<std::pair<GlobalThreadId, ThreadStatus>> threads) {
  ProcessPerformanceSample sample;
  sample.pid = pid;
  for (auto [tid, status] : threads) {
    sample.python_thread_callstacks.push_back(
        {tid, memtrack::Callstack::from_vec({{memtrack::FunctionId(tid), 1}}), status});
  }
  sample.native_threads[memtrack::FunctionId(5)] = {1, 1, 0, 0};
  return sample;
}

TEST(PerformanceTrackerInner, CountsSamplesAndASnapshotLeavesEmptyTimelines) {
  PerformanceTrackerInner inner;
  // Thread 1 runs in two rounds and waits in the third, and thread 2 waits once. That makes a CPU
  // count of 2 for the first stack, and waiting counts of 1 for two different stacks. Process 8 is
  // missing from the second and third rounds.
  inner.add_samples({sample_of(7, {{1, ThreadStatus::Running}}), sample_of(8, {{2, ThreadStatus::Waiting}})});
  inner.add_samples({sample_of(7, {{1, ThreadStatus::Running}})});
  inner.add_samples({sample_of(7, {{1, ThreadStatus::Waiting}})});

  MemoryArchiver archiver;
  NumberedFunctions functions;
  auto snapshot = inner.take_snapshot();
  ASSERT_TRUE(dump_flamegraphs(snapshot.callstack_counts, archiver, functions).has_value());
  const std::string& prof = archiver.files.at("performance.prof");
  // Equal callstacks count together whoever holds them; largest first.
  EXPECT_NE(prof.find("\u27a4 CPU \u27a4 2"), std::string::npos) << prof;
  EXPECT_NE(prof.find("\u29d7 Waiting \u29d7 1"), std::string::npos) << prof;

  auto first = write_performance(snapshot, archiver, functions);
  ASSERT_TRUE(first.has_value()) << first.error().chain();
  // Process 8 keeps its heading and files although it was sampled in the first round alone. File
  // numbers run on across processes, so its thread is thread-2, not a new thread-1.
  EXPECT_EQ(describe(*first), (std::vector<std::pair<std::string, std::string>>{
                                  {"heading", "Process 7"},
                                  {"thread", "performance/thread-1.svg"},
                                  {"native", "performance/nativethreads-1.svg"},
                                  {"heading", "Process 8"},
                                  {"thread", "performance/thread-2.svg"},
                                  {"native", "performance/nativethreads-2.svg"},
                              }));
  // The child that stopped answering is dead for the later slices.
  EXPECT_NE(archiver.files.at("performance/thread-2.svg").find("Finished thread"), std::string::npos);
  EXPECT_NE(archiver.files.at("performance/timeline_axis.svg").find("0.141s"), std::string::npos);

  // No samples were added since the first snapshot, which took the timelines with it, so there is
  // not even a heading to write.
  auto second = write_performance(inner.take_snapshot(), archiver, functions);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->empty());
}

// The timelines hold one callstack for each stack and status, however often it is sampled.
TEST(PerformanceTrackerInner, EqualSamplesShareOneCallstack) {
  PerformanceTrackerInner inner;
  inner.add_samples({sample_of(7, {{1, ThreadStatus::Running}, {2, ThreadStatus::Running}})});
  inner.add_samples({sample_of(7, {{1, ThreadStatus::Running}, {2, ThreadStatus::Waiting}})});
  inner.add_samples({sample_of(7, {{1, ThreadStatus::Running}, {2, ThreadStatus::Running}})});
  auto snapshot = inner.take_snapshot();
  ASSERT_EQ(snapshot.python_timeline.samples.size(), 2u);
  const auto& one = snapshot.python_timeline.samples[0].second;
  const auto& two = snapshot.python_timeline.samples[1].second;
  ASSERT_EQ(one.size(), 3u);
  ASSERT_EQ(two.size(), 3u);
  // These compare the pointers, not the stacks. Thread 1 runs in all three rounds and must point
  // to one shared object.
  EXPECT_EQ(one[0].callstack, one[1].callstack);
  EXPECT_EQ(one[0].callstack, one[2].callstack);
  EXPECT_EQ(two[0].callstack, two[2].callstack);
  // Thread 2 waits in the middle round: the calls are equal, as the next check shows through the
  // pointers, but another status has an object of its own.
  EXPECT_NE(two[0].callstack, two[1].callstack);
  EXPECT_EQ(*two[0].callstack, *two[1].callstack);
  EXPECT_NE(one[0].callstack, two[0].callstack);
}

// The archiver refuses one file per case, and the error must name the stage that was writing it,
// with the archiver's own message as its cause.
TEST(PerformanceTracker, WritingThePerformancePartNamesTheFailingPart) {
  struct Case {
    std::string fail_on;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"performance.svg", {"Failed to dump flamegraphs", "disk full"}},
      {"performance/timeline_axis.svg", {"Failed to dump timelines", "disk full"}},
  };
  for (const Case& c : cases) {
    // A new tracker for each case, since a snapshot empties the timelines and a second case would
    // have nothing left to write.
    auto tracker = PerformanceTracker::create();
    ASSERT_TRUE(tracker.has_value());
    (*tracker)->stop();
    (*tracker)->join();
    MemoryArchiver archiver;
    archiver.fail_on = c.fail_on;
    auto result = write_performance((*tracker)->take_snapshot(), archiver, NumberedFunctions());
    ASSERT_FALSE(result.has_value());
    std::vector<std::string> chain;
    // Walks from the outermost message down to the root cause. The pointers lead into result,
    // which outlives the loop.
    for (const Error* e = &result.error(); e != nullptr; e = e->cause()) chain.push_back(e->outer());
    EXPECT_EQ(chain, c.chain) << c.fail_on;
  }
}

}  // namespace
}  // namespace quillbeam::perf
