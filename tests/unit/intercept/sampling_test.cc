/*
 * Checks the sampling rule: requests add up in a counter until it reaches 1 MiB (1048576 bytes),
 * then the whole count is reported and the counter returns to zero. The counter is passed in, so
 * the tests set its start value and read what is left.
 */
#include "intercept/sampling.h"

#include <vector>

#include <gtest/gtest.h>

namespace quillbeam::intercept {
namespace {

class FakeCounter final : public support::UnsampledMemory {
 public:
  explicit FakeCounter(std::uint64_t start) : value(start) {}
  std::uint64_t get() const override { return value; }
  void set(std::uint64_t bytes) override { value = bytes; }
  std::uint64_t value;
};

TEST(Sampling, Table) {
  struct Case {
    const char* name;
    std::uint64_t before;
    std::uint64_t request;
    std::optional<std::uint64_t> reported;
    std::uint64_t after;
  };
  // Without saturation, 10 + UINT64_MAX would wrap to 9 and the largest request would go
  // unreported.
  const std::vector<Case> cases = {
      {"just below the threshold accumulates", 1048574, 1, std::nullopt, 1048575},
      {"reaching the threshold reports the whole count", 1048575, 1, 1048576, 0},
      {"a large request reports itself plus what was pending", 100, 5000000, 5000100, 0},
      {"zero never reaches the threshold", 1048575, 0, std::nullopt, 1048575},
      {"overflow saturates", 10, UINT64_MAX, UINT64_MAX, 0},
  };
  for (const Case& c : cases) {
    FakeCounter counter(c.before);
    EXPECT_EQ(should_sample_allocation(c.request, counter), c.reported) << c.name;
    EXPECT_EQ(counter.value, c.after) << c.name;
  }
}

TEST(Sampling, OneMebibyteOfSingleBytesReportsExactlyOnce) {
  FakeCounter counter(0);
  int reports = 0;
  // These 1048575 requests stop one byte short of the threshold, so the next single byte must
  // report.
  for (int i = 0; i < 1048575; ++i) reports += should_sample_allocation(1, counter).has_value();
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(should_sample_allocation(1, counter), 1048576u);
  EXPECT_EQ(counter.value, 0u);
}

}  // namespace
}  // namespace quillbeam::intercept
