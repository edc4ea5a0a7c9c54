/*
 * Checks the ids by which functions and call stacks are known: equal input must give equal ids,
 * different input different ones, and a registry tells whether a fingerprint is new to this
 * process.
 */
#include <gtest/gtest.h>

#include "state/function_ids.h"

namespace quillbeam::state {
namespace {

memtrack::Callstack stack(std::vector<std::pair<std::uint64_t, std::uint16_t>> sites) {
  std::vector<memtrack::CallSiteId> calls;
  for (auto [f, line] : sites) calls.emplace_back(memtrack::FunctionId(f), line);
  return memtrack::Callstack::from_vec(std::move(calls));
}

TEST(FunctionIds, DependOnEveryInputWithDelimitedStrings) {
  auto base = function_id_of("ab", "c", 1);
  EXPECT_EQ(base, function_id_of("ab", "c", 1));
  // Both pairs join to "abc", so without a boundary between the strings they would collide.
  EXPECT_NE(base, function_id_of("a", "bc", 1));
  EXPECT_NE(base, function_id_of("ab", "c", 2));
  EXPECT_NE(base, function_id_of("ab", "d", 1));
}

TEST(Fingerprints, TwoIndependentHashesOfTheCallSites) {
  auto a = callstack_fingerprint(stack({{1, 10}, {2, 20}}));
  EXPECT_EQ(a, callstack_fingerprint(stack({{1, 10}, {2, 20}})));
  EXPECT_NE(a, callstack_fingerprint(stack({{1, 10}, {2, 21}})));
  // The order of the call sites counts, not just which ones occur.
  EXPECT_NE(a, callstack_fingerprint(stack({{2, 20}, {1, 10}})));
  EXPECT_NE(a.hash1, a.hash2);
  auto cached = stack({{1, 10}, {2, 20}});
  // A cached id is no part of the stack's identity and must not change the fingerprint.
  cached.cached_callstack_id = std::pair<std::uint16_t, memtrack::CallstackId>{1, 2};
  EXPECT_EQ(a, callstack_fingerprint(cached));
  EXPECT_EQ(callstack_fingerprint(stack({})), callstack_fingerprint(stack({})));
}

TEST(FingerprintRegistry, OnlyTheFirstRegistrationCounts) {
  // The registry is shared by the whole process, so this stack must not be registered by another
  // test first.
  auto f = callstack_fingerprint(stack({{99, 99}}));
  EXPECT_TRUE(LOCAL_PROCESS_FINGERPRINT_REGISTRY().maybe_register(f));
  EXPECT_FALSE(LOCAL_PROCESS_FINGERPRINT_REGISTRY().maybe_register(f));
}

}  // namespace
}  // namespace quillbeam::state
