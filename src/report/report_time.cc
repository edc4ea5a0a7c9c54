#include "report/report_time.h"

#include <ctime>

#include <fmt/format.h>

namespace quillbeam::report {

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Floor, not truncate: a time before the epoch must not round towards it.
  const auto micros = floor<microseconds>(time.time_since_epoch());
  const auto secs = floor<seconds>(micros);
  const auto fraction = (micros - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::string(TIME_FORMAT_FAILED);
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  // RFC 3339 has four-digit years only.
  if (year < 0 || year > 9999) return std::string(TIME_FORMAT_FAILED);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, fraction);
}

}  // namespace quillbeam::report
