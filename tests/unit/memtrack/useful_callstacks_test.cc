/*
 * Checks how a weighted list is cut to the entries worth showing: heaviest first, zeros dropped,
 * ending once the bulk of the total is covered, within a minimum and a maximum length. A helper
 * sums the weights and drains the filter; the last test pulls entries one by one.
 */
#include "memtrack/useful_callstacks.h"

#include <numeric>

#include <gtest/gtest.h>

namespace quillbeam::memtrack {
namespace {

using Entries = std::vector<std::pair<int, std::uint64_t>>;

Entries collect(Entries input) {
  std::uint64_t total = 0;
  for (const auto& e : input) total += e.second;
  Entries out;
  for (const auto& e : filter_to_useful_callstacks(std::move(input), total)) out.push_back(e);
  return out;
}

Entries repeated(int count, std::uint64_t each, int first_key = 0) {
  Entries out;
  for (int i = 0; i < count; ++i) out.emplace_back(first_key + i, each);
  return out;
}

TEST(UsefulCallstacks, DropsZerosAndSortsLargestFirstStably) {
  EXPECT_EQ(collect({{0, 5}, {1, 0}, {2, 3}}), (Entries{{0, 5}, {2, 3}}));
  EXPECT_EQ(collect({{0, 1}, {1, 2}, {2, 1}, {3, 2}}), (Entries{{1, 2}, {3, 2}, {0, 1}, {2, 1}}));
  EXPECT_EQ(collect({}), Entries{});
  EXPECT_EQ(collect({{0, 0}}), Entries{});
}

TEST(UsefulCallstacks, StopsAtTheBulkButShowsAtLeastAHundred) {
  // 150 equal entries: the 99% mark is 148, passed after the 149th.
  EXPECT_EQ(collect(repeated(150, 1)), repeated(149, 1));

  // One entry of 99.5% and 200 tiny ones: the minimum of 100 rules.
  Entries big{{-1, 199000}};
  auto tiny = repeated(200, 5);
  big.insert(big.end(), tiny.begin(), tiny.end());
  auto out = collect(big);
  ASSERT_EQ(out.size(), 100u);
  EXPECT_EQ(out[0], (std::pair<int, std::uint64_t>{-1, 199000}));
  // The big entry takes index 0, so index 99 is the 99th tiny one, key 98: ties keep their input
  // order.
  EXPECT_EQ(out[99].first, 98);

  // The 99% mark of 60000 needs about 19800 entries, so the cap of 10000 ends this list first.
  EXPECT_EQ(collect(repeated(20000, 3)).size(), 10000u);
  EXPECT_EQ(collect(repeated(100, 7)).size(), 100u);
}

TEST(UsefulCallstacks, IsConsumedLazilyAndCopesWithHugeTotals) {
  // The halves add up to exactly UINT64_MAX - 1, so a plain total * 99 would not fit in 64 bits.
  auto filter = filter_to_useful_callstacks<int>({{0, UINT64_MAX / 2}, {1, UINT64_MAX / 2}}, UINT64_MAX - 1);
  EXPECT_EQ(filter.next()->first, 0);
  EXPECT_EQ(filter.next()->first, 1);
  EXPECT_FALSE(filter.next().has_value());
  EXPECT_FALSE(filter.next().has_value());
}

}  // namespace
}  // namespace quillbeam::memtrack
