// The test binary links the interposed functions, so its own malloc is ours: the main
// thread is never enabled and passes straight through, while threads enabled in a test
// take the sampled path (reports are dropped: no state thread runs here).
#include "intercept/allocation.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "support/tracking_gate.h"

namespace quillbeam::intercept {
namespace {

template <class F>
void on_tracked_thread(F f) {
  std::thread t([&] {
    // Threads start tracked on their own once a state thread runs.
    if (support::should_not_track_counter() == support::kTrackingNeverEnabled) support::enable_tracking_on_thread_start();
    f();
  });
  t.join();
}

TEST(Allocation, AbsentBlock) {
  Allocation none = Allocation::wrap(nullptr);
  EXPECT_EQ(none.get_address(), 0u);
  EXPECT_TRUE(none.is_probably_sampled());
  EXPECT_FALSE(none.is_mmaped());
  EXPECT_TRUE(none.is_zeroed(100));
  EXPECT_TRUE(none.validate(100, true));
  none.free();
}

TEST(Allocation, FreedSampledBlocksLetTheNextOnesComeFromTheHeap) {
  // A loop that allocates and frees a few megabytes gets heap memory after its first
  // round, as it does without the profiler, instead of a fresh mapping (and a page fault
  // per 4 KiB) every time.
  int mapped = 0;
  for (int i = 0; i < 10; ++i) {
    Allocation block = Allocation::malloc_sampled(2 * 1024 * 1024 + 1);
    ASSERT_TRUE(block.present());
    ASSERT_TRUE(block.is_probably_sampled());
    mapped += block.is_mmaped() ? 1 : 0;
    std::memset(block.get(), 1, 2 * 1024 * 1024 + 1);
    block.free_sampled();
  }
  EXPECT_LE(mapped, 2);
  Allocation::wrap(nullptr).free_sampled();
}

TEST(Allocation, ValidateRejectsWhatDoesNotFit) {
  Allocation block = Allocation::malloc(100);
  EXPECT_TRUE(block.validate(100, false));
  EXPECT_FALSE(block.validate(block.usable_size() + 1, false));
  // A small malloc block is 16-aligned, never page aligned by design of the chunk header.
  EXPECT_FALSE(block.validate(100, true));
  block.free();
}

TEST(Allocation, IsZeroedSamplesLargeBlocksEvery64Bytes) {
  Allocation block = Allocation::calloc(1, 4096);
  auto* bytes = static_cast<unsigned char*>(block.get());
  bytes[65] = 1;  // between two examined offsets of a large block
  EXPECT_TRUE(block.is_zeroed(4096));
  EXPECT_FALSE(block.is_zeroed(100));  // small lengths examine every byte
  bytes[64] = 1;
  EXPECT_FALSE(block.is_zeroed(4096));
  block.free();
}

TEST(Allocation, IsZeroedMappingFindsADirtyEndOrMebibyte) {
  constexpr std::uint64_t kLength = 10000000;
  Allocation block = Allocation::calloc(1, kLength);
  auto* bytes = static_cast<unsigned char*>(block.get());
  EXPECT_TRUE(block.is_zeroed_mapping(kLength));
  // Offsets on is_zeroed's grid of every 64th byte.
  const std::uint64_t dirty[] = {
      0,                       // the first line
      4096 - 64,               // the end of the first page
      kLength - 64,            // the last line
      kLength - 4096,          // the start of the last 4 KiB
      3 * 1024 * 1024,         // a line on the mebibyte grid
  };
  for (std::uint64_t offset : dirty) {
    bytes[offset] = 1;
    EXPECT_FALSE(block.is_zeroed_mapping(kLength)) << offset;
    bytes[offset] = 0;
  }
  // Short blocks are examined as is_zeroed does.
  bytes[5 * 1024] = 1;
  EXPECT_FALSE(block.is_zeroed_mapping(8 * 1024));
  block.free();
}

TEST(Allocation, MmapedFlagFollowsTheChunkHeader) {
  Allocation small = Allocation::calloc(32, 1);
  Allocation large = Allocation::calloc(32, 10000000);
  EXPECT_FALSE(small.is_mmaped());
  EXPECT_TRUE(large.is_mmaped());
  small.free();
  large.free();
}

TEST(Allocation, SampledPrimitivesArePageAlignedAndCallocIsZero) {
  // Dirty the heap so a reused chunk would show up as non-zero.
  for (int i = 0; i < 64; ++i) {
    void* p = std::malloc(3000);
    std::memset(p, 0xAB, 3000);
    std::free(p);
  }
  Allocation c = Allocation::calloc_sampled(3, 1000);
  EXPECT_EQ(c.get_address() % 4096, 0u);
  EXPECT_TRUE(c.is_zeroed(3000));
  c.free();
  Allocation a = Allocation::aligned_alloc_sampled(8192, 10);
  EXPECT_EQ(a.get_address() % 8192, 0u);
  a.free();
}

TEST(Allocation, PosixMemalignResultCodes) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(posix_memalign(&out, 64, 100), 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out) % 64, 0u);
  std::free(out);
  EXPECT_EQ(posix_memalign(&out, 64, SIZE_MAX / 2), ENOMEM);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(posix_memalign_sampled(&out, 16, 10), 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out) % 4096, 0u);
  std::free(out);
}

// Called through volatile pointers so the compiler cannot elide a malloc/free pair.
void* (*volatile MALLOC)(size_t) = &std::malloc;
void* (*volatile CALLOC)(size_t, size_t) = &std::calloc;
void (*volatile FREE)(void*) = &std::free;

TEST(Interposed, SampledAllocationsOnATrackedThreadAreRecognisable) {
  // Values are collected first and checked after: a failing check allocates.
  bool big_recognisable = false;
  std::uintptr_t at_address = 1, zeroed_address = 1;
  std::uint64_t after_big = 1, after_below = 0, after_at = 1;
  bool zero_filled = true;
  void* overflow = reinterpret_cast<void*>(1);
  on_tracked_thread([&] {
    support::set_untracked_memory(0);
    void* big = MALLOC(2 << 20);
    after_big = support::get_untracked_memory();
    big_recognisable = may_be_sampled(big);
    FREE(big);

    // The boundary: the request that makes the count reach 1 MiB is served page aligned.
    support::set_untracked_memory(1048575 - 16);
    void* below = MALLOC(16);
    after_below = support::get_untracked_memory();
    void* at = MALLOC(1);
    after_at = support::get_untracked_memory();
    at_address = reinterpret_cast<std::uintptr_t>(at);
    FREE(below);
    FREE(at);

    support::set_untracked_memory(1048575);
    auto* zeroed = static_cast<unsigned char*>(CALLOC(1, 64));
    zeroed_address = reinterpret_cast<std::uintptr_t>(zeroed);
    for (int i = 0; i < 64; ++i) zero_filled = zero_filled && zeroed[i] == 0;
    FREE(zeroed);

    overflow = CALLOC(SIZE_MAX / 2, 4);
  });
  // Large blocks are the C library's own; free knows them by their size.
  EXPECT_TRUE(big_recognisable);
  EXPECT_EQ(after_big, 0u);
  EXPECT_EQ(after_below, 1048575u);
  EXPECT_EQ(at_address % 4096, 0u);
  EXPECT_EQ(after_at, 0u);
  EXPECT_EQ(zeroed_address % 4096, 0u);
  EXPECT_TRUE(zero_filled);
  EXPECT_EQ(overflow, nullptr);
}

TEST(Interposed, UntrackedThreadsLeaveTheCounterAlone) {
  std::thread t([] {
    void* p = MALLOC(5000000);
    EXPECT_EQ(support::get_untracked_memory(), 0u);
    FREE(p);
  });
  t.join();
}

TEST(AllocationDeathTest, StartupCheckPassesOnGlibc) {
  // Run in a child so a failure cannot take the test binary down silently.
  EXPECT_EXIT(
      {
        startup_environment_check();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillbeam::intercept
