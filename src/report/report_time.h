// Times as the report shows them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quillbeam::report {

inline constexpr std::string_view TIME_FORMAT_FAILED = "error-getting-time";

// RFC 3339 in UTC with microseconds, e.g. "2022-11-01T09:30:05.250000Z", or
// "error-getting-time" for a time the calendar conversion cannot represent.
std::string format_rfc3339(std::chrono::system_clock::time_point time);

}  // namespace quillbeam::report
