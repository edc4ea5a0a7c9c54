/*
 * Checks that contain turns panics, failed assertions and foreign exceptions into an empty or
 * false result after the failure hook has run. The fixture installs a recording hook around each
 * test, so the tests can compare both the result and the messages seen.
 */
#include "support/failure.h"

#include <new>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace quillbeam::support {
namespace {

// The hook takes only the failure, so it finds the running fixture's list through this pointer,
// which SetUp must set before installing the hook.
std::vector<std::string>* SEEN = nullptr;
void recording_hook(const FailureInfo& info) { SEEN->emplace_back(info.message); }

class FailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SEEN = &seen_;
    previous_ = set_failure_hook(&recording_hook);
  }
  // Uninstalls the hook before seen_ is destroyed, after which SEEN dangles.
  void TearDown() override { set_failure_hook(previous_); }
  std::vector<std::string> seen_;
  FailureHook previous_{};
};

TEST_F(FailureTest, PanicRunsHookThenIsContained) {
  bool ok = contain([] { QB_PANIC("broken invariant {}", 42); });
  EXPECT_FALSE(ok);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0], "broken invariant 42");
}

TEST_F(FailureTest, ForeignExceptionsRunTheHookToo) {
  EXPECT_FALSE(contain([] { throw std::bad_alloc(); }));
  EXPECT_FALSE(contain([] { throw std::runtime_error("library said no"); }));
  EXPECT_FALSE(contain([] { throw 7; }));
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_NE(seen_[1].find("library said no"), std::string::npos);
}

TEST_F(FailureTest, ValueIsPassedThroughWhenNothingFails) {
  auto v = contain([] { return 5; });
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 5);
  auto none = contain([]() -> int { QB_PANIC("no"); });
  EXPECT_FALSE(none.has_value());
  // The one entry comes from the panic; returning 5 did not run the hook.
  EXPECT_TRUE(seen_.size() == 1);
}

TEST_F(FailureTest, AssertOnlyFiresOnFalse) {
  EXPECT_TRUE(contain([] { QB_ASSERT(1 + 1 == 2, "math"); }));
  EXPECT_FALSE(contain([] { QB_ASSERT(1 + 1 == 3, "assertion failed: {}", "1 + 1 == 3"); }));
  EXPECT_EQ(seen_.back(), "assertion failed: 1 + 1 == 3");
}

}  // namespace
}  // namespace quillbeam::support
