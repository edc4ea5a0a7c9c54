/*
 * Checks the books a tracker keeps by process, address and callstack: the current and peak totals,
 * and for each of them a usage list by callstack. TrackerTest gives its tests a fresh tracker with
 * two callstacks, and validate tells whether the books still agree. Adding memory at an unused
 * address does not look for a peak, so tests release something or call check_if_new_peak before
 * they read one. The later tests copy the peak into a MemorySnapshot, at once or in slices, and
 * compare it with a reference result.
 */
#include "memtrack/tracker.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "failure_recorder.h"
#include "memtrack/callstack_interner.h"
#include "memtrack/hashing_function_locations.h"
#include "memtrack/useful_callstacks.h"

namespace quillbeam::memtrack {

// Hands out references to the tracker's totals and usage lists so that a test can break them one
// at a time. It sits outside the unnamed namespace below, since a class declared in there would be
// a different type, local to this file.
class AllocationTrackerTestAccess {
 public:
  static std::uint64_t& current_bytes(AllocationTrackerCore& t) { return t.current_allocated_bytes_; }
  static std::uint64_t& peak_bytes(AllocationTrackerCore& t) { return t.peak_allocated_bytes_; }
  static AllocationTrackerCore::UsageList& current_usage(AllocationTrackerCore& t) { return t.current_memory_usage_; }
  static AllocationTrackerCore::UsageList& peak_usage(AllocationTrackerCore& t) { return t.peak_memory_usage_; }
};

namespace {

using Access = AllocationTrackerTestAccess;
using Tracker = AllocationTracker<HashingFunctionLocations>;

Callstack stack(std::initializer_list<std::pair<std::uint64_t, std::uint16_t>> sites) {
  std::vector<CallSiteId> calls;
  for (auto [function, line] : sites) calls.emplace_back(FunctionId(function), line);
  return Callstack::from_vec(std::move(calls));
}

// Position i of the result holds the bytes of callstack id i, so {100, 50} means 100 under a and
// 50 under b.
std::vector<std::uint64_t> usage(const AllocationTrackerCore::UsageList& list) {
  std::vector<std::uint64_t> out;
  list.for_each([&](std::size_t, std::uint64_t v) { out.push_back(v); });
  return out;
}

constexpr ProcessUid P1{1};

// Ids are handed out from 0 in the order of interning, so a is 0 and b is 1, and the expected
// usage lists rely on that. The tracker must stay declared before them, because members are
// initialised in declaration order and both ids are taken from it.
class TrackerTest : public quillbeam::testing::FailureRecorder {
 protected:
  Tracker tracker{"quillbeam-result", HashingFunctionLocations()};
  CallstackId a = tracker.get_callstack_id(stack({{1, 10}}));
  CallstackId b = tracker.get_callstack_id(stack({{1, 10}, {2, 4}}));
};

TEST_F(TrackerTest, PeakIsTakenJustBeforeARelease) {
  tracker.add_allocation(P1, 0x1000, 100, a);
  tracker.add_allocation(P1, 0x2000, 50, b);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 0u);  // adds never check
  // The total of 150 has to be recorded before the 100 bytes leave; a check made afterwards would
  // see only 50.
  EXPECT_EQ(tracker.free_allocation(P1, 0x1000), 100u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 150u);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 50u);
  EXPECT_EQ(usage(tracker.peak_memory_usage()), (std::vector<std::uint64_t>{100, 50}));
  EXPECT_EQ(usage(tracker.current_memory_usage()), (std::vector<std::uint64_t>{0, 50}));

  tracker.add_allocation(P1, 0x3000, 60, a);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 150u);
  tracker.check_if_new_peak();
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 150u);  // 110 now: below the peak
  tracker.add_allocation(P1, 0x4000, 100, b);
  tracker.check_if_new_peak();
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 210u);
  // a lost its first block and holds 60, b holds 50 + 100.
  EXPECT_EQ(usage(tracker.peak_memory_usage()), (std::vector<std::uint64_t>{60, 150}));
  tracker.validate();
}

// Only a strictly larger total replaces the peak. The second round reaches 100 again, this time
// under b, and the snapshot still credits a.
TEST_F(TrackerTest, EqualTotalKeepsTheEarlierSnapshot) {
  tracker.add_allocation(P1, 0x1000, 100, a);
  tracker.free_allocation(P1, 0x1000);
  tracker.add_allocation(P1, 0x2000, 100, b);
  tracker.free_allocation(P1, 0x2000);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 100u);
  EXPECT_EQ(usage(tracker.peak_memory_usage()), (std::vector<std::uint64_t>{100, 0}));
}

TEST_F(TrackerTest, PeakSnapshotIsShorterThanCallstacksInternedLater) {
  tracker.add_allocation(P1, 0x1000, 10, a);
  tracker.check_if_new_peak();
  CallstackId c = tracker.get_callstack_id(stack({{3, 1}}));
  tracker.add_allocation(P1, 0x2000, 10, c);
  // The peak list was taken while two callstacks existed, so it has no slot for c, and a reader
  // going by id must mind the shorter length. The free below finds a total of 20 and takes the
  // longer list.
  EXPECT_EQ(tracker.peak_memory_usage().size(), 2u);
  EXPECT_EQ(tracker.current_memory_usage().size(), 3u);
  tracker.free_allocation(P1, 0x2000);
  EXPECT_EQ(usage(tracker.peak_memory_usage()), (std::vector<std::uint64_t>{10, 0, 10}));
  tracker.validate();
}

TEST_F(TrackerTest, LargeSizesAreAccountedInWholeMebibytesOnBothSides) {
  struct Case {
    std::uint64_t size;
    std::uint64_t accounted;
  };
  // Sizes up to 2^31 - 1 are kept to the byte, and from 2^31 on in whole MiB. 3000000000 bytes are
  // about 2861.02 MiB, so 2861 * 1048576 = 2999975936 are counted.
  const Case cases[] = {
      {2147483647ull, 2147483647ull},
      {2147483648ull, 2048ull << 20},
      {3000000000ull, 2999975936ull},
      {(1ull << 31) + (1ull << 19), 2049ull << 20},  // halves round up
      // Past what the encoding holds: held at its largest, balanced on free.
      {1ull << 60, Allocation::kMaxMib << 20},
      {UINT64_MAX, Allocation::kMaxMib << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    tracker.add_allocation(P1, 0x1000, c.size, a);
    EXPECT_EQ(tracker.get_current_allocated_bytes(), c.accounted);
    // The free must take off the rounded figure, not the size asked for, or each large block would
    // leave a remainder in the totals.
    EXPECT_EQ(tracker.free_allocation(P1, 0x1000), c.accounted);
    EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
    EXPECT_EQ(tracker.current_memory_usage()[a], 0u);
  }
}

// Records are found by process and address together. A second free of the same pair, or one from a
// process never seen, gives nullopt and leaves the totals alone.
TEST_F(TrackerTest, AddressesBelongToTheirProcess) {
  tracker.add_allocation(ProcessUid{7}, 0x1000, 10, a);
  tracker.add_allocation(ProcessUid{9}, 0x1000, 20, b);
  EXPECT_EQ(tracker.free_allocation(ProcessUid{7}, 0x1000), 10u);
  EXPECT_EQ(tracker.free_allocation(ProcessUid{7}, 0x1000), std::nullopt);
  EXPECT_EQ(tracker.free_allocation(ProcessUid{8}, 0x1000), std::nullopt);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 20u);
  EXPECT_EQ(tracker.free_allocation(ProcessUid{9}, 0x1000), 20u);
}

TEST_F(TrackerTest, ResizedBlocksKeepOneRecordWhereverTheyGo) {
  // Each case starts from a block of 1000 bytes at 0x1000 under callstack a, detaches it,
  // attaches it as given, and reads the books after.
  struct Case {
    const char* name;
    std::uint64_t old_address;  // what the attach names (0: nothing was detached)
    std::uint64_t new_address;
    std::uint64_t added;
    std::uint64_t old_size;  // the block's usable bytes before and after
    std::uint64_t new_size;
    bool added_known;  // the grower's callstack is registered
    std::uint64_t current;
    std::uint64_t peak;
    std::vector<std::uint64_t> usage;
    std::uint64_t live_at_new;  // what free of the new address gives back
  };
  // Growth adds the sampled bytes and hands the whole record to b: 1000 + 5000 = 6000. If the
  // grower is unknown, the added bytes are not counted and a keeps its 1000. On a shrink, a record
  // larger than its block loses the released bytes, 1000 - (100 - 50) = 950, while a smaller one
  // shrinks in proportion, 1000 * 1000 / 5000 = 200.
  const std::vector<Case> cases = {
      {"moved, same size", 0x1000, 0x9000, 0, 1000, 1000, true, 1000, 1000, {1000, 0}, 1000},
      {"grown in place by a sample: the block goes to the grower", 0x1000, 0x1000, 5000, 1000, 6000, true, 6000,
       6000, {0, 6000}, 6000},
      {"grown and moved", 0x1000, 0x9000, 5000, 1000, 6000, true, 6000, 6000, {0, 6000}, 6000},
      {"grown by an unknown callstack keeps only what it had", 0x1000, 0x9000, 5000, 1000, 6000, false, 1000, 1000,
       {1000, 0}, 1000},
      {"shrunk in place: the released bytes leave", 0x1000, 0x1000, 0, 1000, 600, true, 600, 1000, {600, 0}, 600},
      {"a sample that carries other bytes loses only what was released", 0x1000, 0x1000, 0, 100, 50, true, 950,
       1000, {950, 0}, 950},
      {"a sample smaller than its block keeps its share", 0x1000, 0x1000, 0, 5000, 1000, true, 200, 1000, {200, 0},
       200},
      {"shrunk to nothing", 0x1000, 0x1000, 0, 1000, 0, true, 0, 1000, {0, 0}, 0},
      {"no longer recognisable: released", 0x1000, 0, 0, 1000, 1000, true, 0, 1000, {0, 0}, 0},
      {"attach of nothing detached with a sample starts a record", 0, 0x9000, 5000, 100, 5100, true, 6000, 6000,
       {1000, 5000}, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the books between cases; the ids a and b stay valid because interned callstacks
    // outlive a reset.
    tracker.reset("r");
    tracker.add_allocation(P1, 0x1000, 1000, a);
    tracker.detach_allocation(P1, 0x1000);
    // Detached: off the address table, still in the totals.
    EXPECT_EQ(tracker.free_allocation(P1, 0x1000), std::nullopt);
    EXPECT_EQ(tracker.get_current_allocated_bytes(), 1000u);
    // Puts the first block back where it was, so that the next attach has nothing detached to find
    // and must start a record from the 5000 added bytes alone.
    if (c.old_address == 0) tracker.attach_allocation(P1, 0x1000, 0x1000, 0, 1000, 1000, std::nullopt);
    tracker.attach_allocation(P1, c.old_address, c.new_address, c.added, c.old_size, c.new_size,
                              c.added_known ? std::optional<CallstackId>(b) : std::nullopt);
    tracker.check_if_new_peak();
    EXPECT_EQ(tracker.get_current_allocated_bytes(), c.current);
    // Where bytes were released, the check above comes too late to see the 1000, so the peak must
    // have been taken before they left.
    EXPECT_EQ(tracker.get_peak_allocated_bytes(), c.peak);
    EXPECT_EQ(usage(tracker.current_memory_usage()), c.usage);
    EXPECT_EQ(failure_of([&] { tracker.validate(); }), "");
    if (c.new_address != 0) {
      // For a block shrunk to nothing, a missing record and one of zero bytes are both accepted.
      EXPECT_EQ(tracker.free_allocation(P1, c.new_address).value_or(0), c.live_at_new);
    }
  }
}

TEST_F(TrackerTest, AnAddressReusedWhileItsBlockIsDetachedIsAnotherBlock) {
  // Thread one's realloc moved its block away from 0x1000; before its attach arrived,
  // another thread got 0x1000 and freed it again.
  tracker.add_allocation(P1, 0x1000, 1000, a);
  tracker.detach_allocation(P1, 0x1000);
  // The detached 1000 bytes still count beside these 300, which makes the peak of 1300 that the
  // free records.
  tracker.add_allocation(P1, 0x1000, 300, b);
  EXPECT_EQ(tracker.free_allocation(P1, 0x1000), 300u);
  // Must find the detached record of 1000 bytes by its old address, whatever has lived at 0x1000
  // in the meantime.
  tracker.attach_allocation(P1, 0x1000, 0x5000, 0, 1000, 1000, std::nullopt);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 1000u);
  EXPECT_EQ(tracker.free_allocation(P1, 0x5000), 1000u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 1300u);
}

TEST_F(TrackerTest, RemappedMappingsMoveWithTheirBytes) {
  tracker.add_anon_mmap(P1, 0x10000, 0x2000, a);
  tracker.add_anon_mmap(P1, 0x12000, 0x1000, b);
  tracker.add_anon_mmap(P1, 0x40000, 0x1000, b);  // where the fixed remap lands
  // Covers all of the first two mappings, 0x2000 under a and 0x1000 under b; their bytes stay in
  // the total until the attach.
  tracker.detach_anon_mmap(P1, 0x10000, 0x3000);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0x4000u);
  // The mapping already at 0x40000 is replaced, and the moved one counts with its new size of
  // 0x8000, all under a, though part of the old range was b's. The peak read below is still
  // 0x4000, as nothing has checked the larger total yet.
  tracker.attach_anon_mmap(P1, 0x10000, 0x40000, 0x8000);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0x8000u);
  EXPECT_EQ(usage(tracker.current_memory_usage()), (std::vector<std::uint64_t>{0x8000, 0}));
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 0x4000u);
  // A file mapping (never recorded) remapped: nothing happens.
  tracker.detach_anon_mmap(P1, 0x90000, 0x1000);
  tracker.attach_anon_mmap(P1, 0x90000, 0xa0000, 0x1000);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0x8000u);
  tracker.free_anon_mmap(P1, 0x40000, 0x8000);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
  EXPECT_EQ(failure_of([&] { tracker.validate(); }), "");
}

TEST_F(TrackerTest, ReleasingAProcessDropsEverythingItHolds) {
  constexpr ProcessUid child{42};
  tracker.add_allocation(P1, 0x1000, 100, a);
  tracker.add_allocation(child, 0x1000, 1000, b);
  tracker.add_allocation(child, 0x2000, 2000, a);
  tracker.add_anon_mmap(child, 0x10000, 0x1000, b);
  tracker.add_allocation(child, 0x3000, 500, a);
  tracker.detach_allocation(child, 0x3000);  // killed in the middle of a realloc
  tracker.release_process(child);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 100u);
  // The peak is taken with everything the child held, the detached block included: 100 + 1000 +
  // 2000 + 4096 + 500 = 7696.
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 100u + 1000 + 2000 + 0x1000 + 500);
  EXPECT_EQ(usage(tracker.current_memory_usage()), (std::vector<std::uint64_t>{100, 0}));
  EXPECT_EQ(tracker.free_allocation(child, 0x1000), std::nullopt);
  // An attach that arrives after the release finds nothing detached, and with no added bytes it
  // starts no record.
  tracker.attach_allocation(child, 0x3000, 0x3000, 0, 500, 500, std::nullopt);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 100u);
  tracker.release_process(ProcessUid{43});  // never seen: nothing
  EXPECT_EQ(failure_of([&] { tracker.validate(); }), "");
}

TEST_F(TrackerTest, ReusedLiveAddressReleasesTheOldRecordFirst) {
  tracker.add_allocation(P1, 0x1000, 100, a);
  // An add at an address still in the table means that its release went unseen. The old 100 bytes
  // come off before the 30 go on, so the total never stands at 130.
  tracker.add_allocation(P1, 0x1000, 30, b);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 30u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 100u);  // the unseen release counted as one
  EXPECT_EQ(usage(tracker.current_memory_usage()), (std::vector<std::uint64_t>{0, 30}));
  EXPECT_EQ(failure_of([&] { tracker.reset("r"); }), "");
}

TEST_F(TrackerTest, UnmappingPartsOfMappings) {
  tracker.add_anon_mmap(P1, 0x10000, 0x3000, a);
  tracker.add_anon_mmap(P1, 0x13000, 0x1000, b);
  tracker.free_anon_mmap(P1, 0x11000, 0x1000);  // a hole in the first
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0x3000u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 0x4000u);
  // Covers 0x12000 to 0x14000, which leaves just 0x10000 to 0x11000 under a.
  tracker.free_anon_mmap(P1, 0x12000, 0x2000);  // the tail of the first and all of the second
  EXPECT_EQ(usage(tracker.current_memory_usage()), (std::vector<std::uint64_t>{0x1000, 0}));
  tracker.free_anon_mmap(ProcessUid{2}, 0x10000, 0x1000);  // another process: nothing there
  tracker.free_anon_mmap(P1, 0x10000, 0);
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0x1000u);
  tracker.validate();
}

TEST_F(TrackerTest, ResetForgetsMemoryButKeepsCallstacks) {
  tracker.add_allocation(P1, 0x1000, 100, a);
  tracker.add_anon_mmap(ProcessUid{3}, 0x10000, 0x1000, b);
  tracker.free_allocation(P1, 0x1000);
  tracker.reset("next-result");
  EXPECT_EQ(tracker.result_path(), "next-result");
  // The current list keeps a zero slot for each known callstack, while the peak list is empty
  // until a new peak is taken.
  EXPECT_EQ(usage(tracker.current_memory_usage()), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(tracker.peak_memory_usage().empty());
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 0u);
  EXPECT_EQ(tracker.get_callstack_id(stack({{1, 10}, {2, 4}})), b);
  tracker.free_anon_mmap(ProcessUid{3}, 0x10000, 0x1000);  // gone with the reset
  EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
  tracker.add_allocation(P1, 0x1000, 5, b);
  EXPECT_EQ(tracker.free_allocation(P1, 0x1000), 5u);
  EXPECT_EQ(tracker.get_peak_allocated_bytes(), 5u);
}

TEST_F(TrackerTest, ValidateNamesTheFirstBrokenInvariant) {
  tracker.add_allocation(P1, 0x1000, 100, a);
  tracker.check_if_new_peak();
  struct Case {
    const char* name;
    void (*corrupt)(AllocationTrackerCore&);
    std::string message;
  };
  // The first check to fail gives the message. A peak of 99 also disagrees with the peak list's
  // 100, yet the comparison with the current total is what gets reported. The second case sets
  // total and list alike to 90, so that only the live record of 100 bytes disagrees.
  const Case cases[] = {
      {"peak below current", [](AllocationTrackerCore& t) { Access::peak_bytes(t) = 99; },
       "assertion failed: self.peak_allocated_bytes >= self.current_allocated_bytes"},
      {"live records disagree",
       [](AllocationTrackerCore& t) {
         Access::current_bytes(t) = 90;
         Access::current_usage(t).set(0, 90);
       },
       "100 != 90"},
      {"current list disagrees", [](AllocationTrackerCore& t) { Access::current_usage(t).set(1, 1); },
       "assertion failed: self.current_memory_usage.sum() == self.current_allocated_bytes"},
      {"peak list disagrees", [](AllocationTrackerCore& t) { Access::peak_usage(t).set(0, 1); },
       "assertion failed: self.peak_memory_usage.sum() == self.peak_allocated_bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker copy{"r", HashingFunctionLocations()};
    CallstackId x = copy.get_callstack_id(stack({{1, 10}}));
    // A second callstack gives the usage lists an index 1, which one of the cases writes to.
    copy.get_callstack_id(stack({{2, 1}}));
    copy.add_allocation(P1, 0x1000, 100, x);
    copy.check_if_new_peak();
    EXPECT_EQ(failure_of([&] { copy.validate(); }), "");
    c.corrupt(copy);
    EXPECT_EQ(failure_of([&] { copy.validate(); }), c.message);
  }
}

TEST_F(TrackerTest, ImpossibleAccountingIsAnInternalFailure) {
  // No callstack has the id 57. The refused add must leave no byte behind, because the two
  // mappings that follow fill the total to exactly 2^64 - 1.
  EXPECT_NE(failure_of([&] { tracker.add_allocation(P1, 0x1000, 1, 57); }), "");
  tracker.add_anon_mmap(P1, 0, 1ull << 63, a);
  EXPECT_EQ(failure_of([&] { tracker.add_anon_mmap(P1, 1ull << 63, (1ull << 63) - 1, b); }), "");
  // Another process has its own address ranges, so the overflow here is that of the total.
  EXPECT_EQ(failure_of([&] { tracker.add_anon_mmap(ProcessUid{2}, 0, 2, b); }), "attempt to add with overflow");
}

TEST_F(TrackerTest, FoldedLinesForThePeak) {
  tracker.function_locations().add_function(FunctionId(1), "main.py", "main");
  tracker.function_locations().add_function(FunctionId(2), "main.py", "load");
  CallstackId unnamed = tracker.get_callstack_id(stack({{5, 3}}));
  CallstackId empty = tracker.get_callstack_id(Callstack());
  EXPECT_TRUE(tracker.to_lines(true, true).empty());  // no peak yet

  tracker.add_allocation(P1, 0x1000, 1048576, b);
  tracker.add_allocation(P1, 0x2000, 7, unnamed);
  // Both blocks of b fall into one line of 1048576 + 4096 = 1052672 bytes.
  tracker.add_anon_mmap(ProcessUid{2}, 0x1000, 4096, b);  // another process, same callstack
  tracker.add_allocation(P1, 0x3000, 3, empty);
  // Takes the peak with these 3 bytes still in it, so the empty callstack has a line at the peak
  // but none among the current ones.
  tracker.free_allocation(P1, 0x3000);
  auto lines = tracker.to_lines(true, false);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"UNKNOWN:3 (UNKNOWN) 7", "[No Python stack] 3",
                                             "main.py:10 (main);main.py:4 (load) 1052672"}));
  auto now = tracker.to_lines(false, false);
  EXPECT_EQ(now.size(), 2u);
  auto combined = tracker.combine_callstacks(true);
  EXPECT_EQ(combined.size(), 3u);
  EXPECT_EQ(combined.at(b), 1052672u);
}

TEST(HashingFunctionLocations, UnknownIdsAndReplacement) {
  HashingFunctionLocations names;
  EXPECT_EQ(names.get_function_and_filename(FunctionId(1)),
            (std::pair<std::string_view, std::string_view>{"UNKNOWN", "UNKNOWN"}));
  names.add_function(FunctionId(1), "a.py", "f");
  names.add_function(FunctionId(1), "b.py", "g");
  EXPECT_EQ(names.get_function_and_filename(FunctionId(1)),
            (std::pair<std::string_view, std::string_view>{"g", "b.py"}));
}

// The copy made in slices, with the tracker changing between every two slices (a new and
// higher peak, frees, enough new callstacks to regrow the interner, a reset), equals the
// copy made at once when it started.
TEST(PeakSnapshotCopy, InSlicesEqualsTheCopyAtItsStart) {
  Tracker tracker{"quillbeam-result", HashingFunctionLocations()};
  for (std::uint64_t f = 1; f <= 400; ++f) {
    tracker.function_locations().add_function(FunctionId(f), fmt::format("m{}.py", f % 7), fmt::format("f{}", f));
  }
  // More usage entries than one slice gathers, and more callstacks at the peak than one
  // slice copies; most of the callstacks hold nothing.
  std::uint64_t address = 0x10000;
  for (std::uint64_t c = 0; c < 6000; ++c) {
    // The line number c makes every callstack distinct. One in twenty gets memory, 300 out of
    // 6000.
    CallstackId id = tracker.get_callstack_id(stack({{1 + c % 3, 1}, {1 + c % 400, static_cast<std::uint16_t>(c)}}));
    if (c % 20 == 0) tracker.add_allocation(P1, address += 4096, 1000 + c, id);
  }
  tracker.check_if_new_peak();
  // Callstacks holding memory contain functions 1 to 3 and 1, 21, 41 up to 381, so 399 gets its
  // name only by being listed here; 5000 was never registered.
  const std::vector<FunctionId> also_named{FunctionId(399), FunctionId(5000)};
  const MemorySnapshot expected = tracker.peak_snapshot(also_named);
  ASSERT_GT(expected.peak_callstacks.size(), 200u);

  PeakSnapshotCopy copy(tracker, also_named);
  int slices = 0;
  std::uint64_t later = 0x9000000;
  // A deadline already past: one unit of work per call.
  while (!copy.advance(tracker, tracker.function_locations(), PeakSnapshotCopy::Clock::time_point::min())) {
    ++slices;
    CallstackId id = tracker.get_callstack_id(stack({{7, 7}, {static_cast<std::uint64_t>(slices), 1}}));
    tracker.add_allocation(P1, later += 4096, 1 << 20, id);
    // Frees blocks that belong to the peak being copied. Until the reset, each comes right after a
    // new 1 MiB block, so it also records a higher peak under the running copy.
    tracker.free_allocation(P1, 0x10000 + 4096 * (1 + slices % 50));
    // From here on the tracker no longer has the old peak, so the copy must have kept hold of the
    // usage it still reads.
    if (slices == 5) tracker.reset("quillbeam-result");
  }
  EXPECT_GT(slices, 10);
  MemorySnapshot got = copy.take();
  EXPECT_EQ(got.peak_allocated_bytes, expected.peak_allocated_bytes);
  ASSERT_EQ(got.peak_callstacks.size(), expected.peak_callstacks.size());
  for (std::size_t i = 0; i < got.peak_callstacks.size(); ++i) {
    EXPECT_EQ(got.peak_callstacks[i].first, expected.peak_callstacks[i].first) << i;
    EXPECT_EQ(got.peak_callstacks[i].second, expected.peak_callstacks[i].second) << i;
  }
  EXPECT_EQ(got.functions.size(), expected.functions.size());
  EXPECT_EQ(got.functions.get_function_and_filename(FunctionId(399)),
            (std::pair<std::string_view, std::string_view>{"f399", "m0.py"}));
  EXPECT_EQ(got.functions.get_function_and_filename(FunctionId(5000)),
            (std::pair<std::string_view, std::string_view>{"UNKNOWN", "UNKNOWN"}));
  EXPECT_EQ(got.to_lines(false), expected.to_lines(false));
}

// The snapshot holds what the filter over every callstack's usage chooses, in its order:
// ties in the order of the ids, the bulk of the total, at most the filter's maximum.
TEST(PeakSnapshotCopy, HoldsWhatTheFilterChooses) {
  struct Case {
    const char* name;
    std::size_t callstacks;
    std::uint64_t (*bytes)(std::size_t c);
  };
  const Case cases[] = {
      {"a few large ones hold the bulk", 3000, [](std::size_t c) -> std::uint64_t { return c % 97 == 0 ? 1 << 20 : 1 + c % 3; }},
      {"more than the maximum, many ties", 12'000, [](std::size_t c) -> std::uint64_t { return 1000 + c % 7; }},
      {"some hold nothing", 500, [](std::size_t c) -> std::uint64_t { return c % 4 == 0 ? 0 : 10 + c % 5; }},
  };
  for (const Case& c : cases) {
    Tracker tracker{"quillbeam-result", HashingFunctionLocations()};
    std::uint64_t address = 0x10000;
    for (std::size_t i = 0; i < c.callstacks; ++i) {
      CallstackId id = tracker.get_callstack_id(stack({{1 + i % 5, 1}, {100 + i, static_cast<std::uint16_t>(i)}}));
      // Callstacks without bytes are interned but get no block, which leaves zero slots in the
      // usage list. Steps of 2 MiB keep blocks of at most 1 MiB apart.
      if (c.bytes(i) != 0) tracker.add_allocation(P1, address += 1 << 21, c.bytes(i), id);
    }
    tracker.check_if_new_peak();
    std::vector<std::pair<CallstackId, std::uint64_t>> entries;
    std::uint64_t total = 0;
    const auto& usage = tracker.peak_memory_usage();
    // Gives the filter one entry per id in ascending order, zeros included, which fixes the order
    // among ties.
    for (std::size_t id = 0; id < usage.size(); ++id) {
      entries.emplace_back(static_cast<CallstackId>(id), usage[id]);
      total += usage[id];
    }
    std::vector<std::pair<Callstack, std::uint64_t>> expected;
    for (const auto& [id, bytes] : filter_to_useful_callstacks(std::move(entries), total)) {
      expected.emplace_back(tracker.interner().callstack(id), bytes);
    }
    const MemorySnapshot got = tracker.peak_snapshot();
    ASSERT_EQ(got.peak_callstacks.size(), expected.size()) << c.name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(got.peak_callstacks[i].first, expected[i].first) << c.name << " " << i;
      ASSERT_EQ(got.peak_callstacks[i].second, expected[i].second) << c.name << " " << i;
    }
  }
}

TEST(CallstackInterner, CallstacksStayPutAsTheTableGrows) {
  CallstackInterner interner;
  CallstackId first = interner.get_or_insert_id(stack({{1, 1}}), [] {});
  // Must stay valid through 4998 more insertions; a table that moved its callstacks when it grew
  // would leave this pointer dangling.
  const Callstack* held = &interner.callstack(first);
  for (std::uint64_t f = 2; f < 5000; ++f) interner.get_or_insert_id(stack({{f, 1}}), [] {});
  EXPECT_EQ(&interner.callstack(first), held);
  EXPECT_EQ(*held, stack({{1, 1}}));
  // Ids count from 0, so the callstack of function f has id f - 1.
  EXPECT_EQ(interner.callstack(4998), stack({{4999, 1}}));
}

}  // namespace
}  // namespace quillbeam::memtrack
