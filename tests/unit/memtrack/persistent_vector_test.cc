/*
 * Tests a vector whose copies share storage until one of them is written. It is compared with
 * plain values or with a std::vector filled the same way, across level boundaries, copies taken
 * between writes, assignments and moves. The contents helper reads a vector back through for_each
 * and checks the index order on the way.
 */
#include "support/persistent_vector.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace quillbeam::support {
namespace {

std::vector<std::uint64_t> contents(const PersistentVector<std::uint64_t>& v) {
  std::vector<std::uint64_t> out;
  v.for_each([&](std::size_t index, std::uint64_t value) {
    EXPECT_EQ(index, out.size());
    out.push_back(value);
  });
  return out;
}

TEST(PersistentVector, GrowsThroughSeveralLevels) {
  // 32, 1024 and 32768 are where the trie gains a level.
  for (std::size_t n : {0u, 1u, 32u, 33u, 1024u, 1025u, 40000u}) {
    SCOPED_TRACE(n);
    PersistentVector<std::uint64_t> v;
    std::vector<std::uint64_t> expected;
    for (std::size_t i = 0; i < n; ++i) {
      v.push_back(i * 3);
      expected.push_back(i * 3);
    }
    ASSERT_EQ(v.size(), n);
    EXPECT_EQ(contents(v), expected);
    // Indexing is a separate way in from for_each, so the last element is read by it too; with n =
    // 0 there is no n - 1.
    if (n > 0) {
      EXPECT_EQ(v[n - 1], (n - 1) * 3);
    }
  }
}

TEST(PersistentVector, CopiesAreIndependentAfterWrites) {
  PersistentVector<std::uint64_t> current(5000);
  for (std::size_t i = 0; i < 5000; ++i) current.set(i, i);
  PersistentVector<std::uint64_t> peak = current;
  EXPECT_TRUE(peak.shares_root_with(current));

  current.mutable_at(4000) += 7;
  current.push_back(99);
  // Taken between two writes: it must show the 4007 and the 99, but not the 1234 that goes to
  // index 0 next.
  PersistentVector<std::uint64_t> second_peak = current;
  current.set(0, 1234);

  EXPECT_EQ(peak.size(), 5000u);
  EXPECT_EQ(peak[4000], 4000u);
  EXPECT_EQ(peak[0], 0u);
  EXPECT_EQ(second_peak[4000], 4007u);
  EXPECT_EQ(second_peak[5000], 99u);
  EXPECT_EQ(second_peak[0], 0u);
  EXPECT_EQ(current[0], 1234u);
  EXPECT_EQ(current[4000], 4007u);
  EXPECT_FALSE(peak.shares_root_with(current));

  // Untouched elements still agree everywhere.
  for (std::size_t i = 1; i < 5000; ++i) {
    if (i == 4000) continue;
    ASSERT_EQ(peak[i], i);
    ASSERT_EQ(current[i], i);
  }
}

TEST(PersistentVector, WritesToTheOriginalLeaveTheCopyAlone) {
  PersistentVector<std::uint64_t> a;
  for (int i = 0; i < 100; ++i) a.push_back(1);
  auto b = a;
  // Writes every slot, so any node still shared with a would show up there as a 2.
  for (std::size_t i = 0; i < 100; ++i) b.mutable_at(i) = 2;
  EXPECT_EQ(contents(a), std::vector<std::uint64_t>(100, 1));
  EXPECT_EQ(contents(b), std::vector<std::uint64_t>(100, 2));
  a = b;
  EXPECT_EQ(a, b);
  a = PersistentVector<std::uint64_t>();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.size(), 100u);
}

TEST(PersistentVector, MovesAndSelfAssignment) {
  PersistentVector<std::uint64_t> a(40);
  a.set(39, 5);
  auto& alias = a;
  // Assigning a vector to itself must not drop its elements; index 39 shows whether they survived.
  a = alias;
  EXPECT_EQ(a[39], 5u);
  PersistentVector<std::uint64_t> b(std::move(a));
  EXPECT_EQ(b[39], 5u);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from vector is empty
}

}  // namespace
}  // namespace quillbeam::support
