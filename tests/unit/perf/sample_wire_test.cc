/*
 * Checks how a performance sample travels through the wire encoding and which bytes it turns into.
 * One test compares each field after a round trip. The other two find floats or a status index at
 * computed byte offsets, so they depend on field order and widths: 8-byte counts and ids, a 4-byte
 * status. Such values are copied with memcpy in the host's own byte order.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "perf/process_performance_sample.h"
#include "wire/wire_traits.h"

namespace quillbeam::perf {
namespace {

// Covers the edges too: the second thread has an empty callstack, and one native key is the
// largest 64-bit id.
ProcessPerformanceSample example_sample() {
  ProcessPerformanceSample sample;
  sample.pid = 4242;
  sample.python_thread_callstacks.push_back(
      {7, memtrack::Callstack::from_vec({{memtrack::FunctionId(3), 10}, {memtrack::FunctionId(5), 20}}),
       ThreadStatus::Uninterruptible});
  sample.python_thread_callstacks.push_back({8, memtrack::Callstack(), ThreadStatus::Running});
  sample.native_threads[memtrack::FunctionId(9)] = {1.0f, 0.5f, 0.0f, 2.0f};
  sample.native_threads[memtrack::FunctionId(~std::uint64_t{0})] = {0.0f, 3.0f, 0.0f, 0.0f};
  return sample;
}

TEST(ProcessPerformanceSampleWire, RoundTrips) {
  ProcessPerformanceSample sample = example_sample();
  auto bytes = wire::encode(sample);
  ASSERT_TRUE(bytes.has_value());
  auto back = wire::decode<ProcessPerformanceSample>(std::span<const std::uint8_t>(*bytes));
  ASSERT_TRUE(back.has_value()) << back.error().chain();
  EXPECT_EQ(back->pid, sample.pid);
  // Stops the test on a wrong size, since the loop below indexes both lists up to 2.
  ASSERT_EQ(back->python_thread_callstacks.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back->python_thread_callstacks[i].thread_id, sample.python_thread_callstacks[i].thread_id);
    EXPECT_EQ(back->python_thread_callstacks[i].callstack, sample.python_thread_callstacks[i].callstack);
    EXPECT_EQ(back->python_thread_callstacks[i].status, sample.python_thread_callstacks[i].status);
  }
  EXPECT_EQ(back->native_threads, sample.native_threads);
}

TEST(ProcessPerformanceSampleWire, NativeCountsAreFourBareFloats) {
  ProcessPerformanceSample sample;
  sample.pid = 1;
  sample.native_threads[memtrack::FunctionId(9)] = {1.0f, 0.5f, 0.0f, 2.0f};
  auto bytes = wire::encode(sample);
  ASSERT_TRUE(bytes.has_value());
  // pid, empty list count, map count, function id, then 16 bytes of floats and no more.
  ASSERT_EQ(bytes->size(), 8u + 8u + 8u + 8u + 16u);
  float counts[4];
  // The floats start at 8 + 8 + 8 + 8 = 32, after the function id.
  std::memcpy(counts, bytes->data() + 32, sizeof counts);
  EXPECT_EQ(counts[1], 0.5f);
  EXPECT_EQ(counts[3], 2.0f);
}

TEST(ProcessPerformanceSampleWire, RejectsStatusIndexFour) {
  ProcessPerformanceSample sample;
  sample.pid = 1;
  sample.python_thread_callstacks.push_back({7, memtrack::Callstack(), ThreadStatus::Other});
  auto bytes = wire::encode(sample);
  ASSERT_TRUE(bytes.has_value());
  // The status is the last 4 bytes before the (empty) native map's count.
  std::size_t status_at = bytes->size() - 8 - 4;
  std::uint32_t index = 0;
  std::memcpy(&index, bytes->data() + status_at, 4);
  // Reading 3, the index of Other, proves that the offset hits the status. Only then does writing
  // 4 show that the index is what decoding refuses.
  ASSERT_EQ(index, 3u);
  index = 4;
  std::memcpy(bytes->data() + status_at, &index, 4);
  EXPECT_FALSE(wire::decode<ProcessPerformanceSample>(std::span<const std::uint8_t>(*bytes)).has_value());
}

}  // namespace
}  // namespace quillbeam::perf
