/*
 * Checks format_rfc3339 against fixed moments built from chrono parts, including the epoch, the
 * microsecond before it and a leap day.
 */
#include "report/report_time.h"

#include <gtest/gtest.h>

namespace quillbeam::report {
namespace {

using namespace std::chrono;

TEST(FormatRfc3339, WritesUtcWithMicroseconds) {
  // The fraction has six digits even when it is zero, so every result here is equally long.
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {system_clock::time_point{seconds(1'667'295'005) + microseconds(250'000)}, "2022-11-01T09:30:05.250000Z"},
      // Just before the epoch: the fraction counts forward from the earlier second.
      {system_clock::time_point{} - microseconds(1), "1969-12-31T23:59:59.999999Z"},
      {sys_days{year{2024} / February / 29} + hours(23) + minutes(59) + seconds(59), "2024-02-29T23:59:59.000000Z"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(format_rfc3339(time), text);
}

}  // namespace
}  // namespace quillbeam::report
