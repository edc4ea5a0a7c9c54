/*
 * Tests a list of address ranges with values, from which removal can cut any stretch. The removal
 * table rebuilds a map for each case, then compares both the reported losses and the entries left,
 * in order. The failure tests use the recorder fixture to see whether a range whose end does not
 * fit 64 bits is refused.
 */
#include "memtrack/range_map.h"

#include <gtest/gtest.h>

#include "failure_recorder.h"

namespace quillbeam::memtrack {
namespace {

using Entry = RangeMap<int>::Entry;
using Removed = std::vector<std::pair<int, std::uint64_t>>;

// Entries are given as start and exclusive end, the removal as start and length. removed lists the
// value and the bytes lost for each entry hit, in entry order.
struct RemoveCase {
  const char* name;
  std::vector<Entry> before;  // added in this order
  std::uint64_t start, length;
  Removed removed;
  std::vector<Entry> after;
};

TEST(RangeMap, Removal) {
  const RemoveCase cases[] = {
      {"exact", {{{0x1000, 0x4000}, 1}}, 0x1000, 0x3000, {{1, 0x3000}}, {}},
      {"hole", {{{0x1000, 0x4000}, 1}}, 0x2000, 0x1000, {{1, 0x1000}}, {{{0x1000, 0x2000}, 1}, {{0x3000, 0x4000}, 1}}},
      {"front", {{{0x1000, 0x4000}, 1}}, 0x0, 0x2000, {{1, 0x1000}}, {{{0x2000, 0x4000}, 1}}},
      {"back", {{{0x1000, 0x4000}, 1}}, 0x3000, 0x5000, {{1, 0x1000}}, {{{0x1000, 0x3000}, 1}}},
      {"covering more", {{{0x1000, 0x2000}, 1}}, 0x0, 0x10000, {{1, 0x1000}}, {}},
      {"spanning two",
       {{{0x1000, 0x3000}, 1}, {{0x3000, 0x5000}, 2}, {{0x8000, 0x9000}, 3}},
       0x2000,
       0x2000,
       {{1, 0x1000}, {2, 0x1000}},
       {{{0x1000, 0x2000}, 1}, {{0x4000, 0x5000}, 2}, {{0x8000, 0x9000}, 3}}},
      {"hole keeps place among others",
       {{{0x0, 0x1000}, 1}, {{0x1000, 0x4000}, 2}, {{0x9000, 0xa000}, 3}},
       0x2000,
       0x1000,
       {{2, 0x1000}},
       {{{0x0, 0x1000}, 1}, {{0x1000, 0x2000}, 2}, {{0x3000, 0x4000}, 2}, {{0x9000, 0xa000}, 3}}},
      {"overlapping entries both lose", {{{0x0, 0x2000}, 1}, {{0x0, 0x2000}, 2}}, 0x0, 0x1000,
       {{1, 0x1000}, {2, 0x1000}}, {{{0x1000, 0x2000}, 1}, {{0x1000, 0x2000}, 2}}},
      {"touching only", {{{0x1000, 0x2000}, 1}}, 0x2000, 0x1000, {}, {{{0x1000, 0x2000}, 1}}},
      {"zero length", {{{0x1000, 0x2000}, 1}}, 0x1800, 0, {}, {{{0x1000, 0x2000}, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangeMap<int> map;
    // add takes a length, so {0x1000, 0x4000} goes in as 0x3000 bytes from 0x1000.
    for (const auto& e : c.before) map.add(e.range.start, e.range.size(), e.value);
    EXPECT_EQ(map.remove(c.start, c.length), c.removed);
    EXPECT_EQ(map.entries(), c.after);
  }
}

TEST(RangeMap, AddingCountsOverlapsTwiceAndIgnoresEmptyRanges) {
  RangeMap<int> map;
  map.add(0x1000, 0x1000, 1);
  map.add(0x1000, 0x1000, 1);
  map.add(0x5000, 0, 2);
  EXPECT_EQ(map.entries().size(), 2u);
  // size sums the entries rather than the addresses covered: two entries over the same 0x1000
  // bytes count 0x2000.
  EXPECT_EQ(map.size(), 0x2000u);
}

TEST(Range, Intersection) {
  Range a{0x1000, 0x3000};
  EXPECT_EQ(a.intersection(Range{0x2000, 0x5000}), (Range{0x2000, 0x3000}));
  // Ranges that only touch share no byte, as the end is exclusive; the result is nullopt, not an
  // empty range.
  EXPECT_EQ(a.intersection(Range{0x3000, 0x5000}), std::nullopt);
  EXPECT_EQ(a.intersection(Range{0x0, 0x1000}), std::nullopt);
}

using RangeFailures = quillbeam::testing::FailureRecorder;

TEST_F(RangeFailures, UnrepresentableRangesAreInternalFailures) {
  RangeMap<int> map;
  // The start is 2^64 - 0x1000, so 0x2000 bytes would end beyond 64 bits.
  EXPECT_NE(failure_of([&] { map.add(UINT64_MAX - 0xfff, 0x2000, 1); }), "");
  EXPECT_NE(failure_of([&] { map.remove(UINT64_MAX, 2); }), "");
  // The end is exclusive, so the last byte of the address space cannot be mapped.
  EXPECT_NE(failure_of([&] { map.add(UINT64_MAX - 0xfff, 0x1000, 1); }), "");
  // One byte less ends at UINT64_MAX, the largest end that fits.
  EXPECT_EQ(failure_of([&] { map.add(UINT64_MAX - 0xfff, 0xfff, 1); }), "");
#if QUILLBEAM_CHECKING
  // The map's add and remove accept a length of zero as nothing to do, whereas make asserts
  // against it in checking builds.
  EXPECT_EQ(failure_of([] { Range::make(0x1000, 0); }), "assertion failed: length > 0");
#endif
}

}  // namespace
}  // namespace quillbeam::memtrack
