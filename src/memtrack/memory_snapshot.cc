#include "memtrack/memory_snapshot.h"

#include <fmt/format.h>

#include "memtrack/line_cacher.h"

namespace quillbeam::memtrack {

std::vector<std::string> MemorySnapshot::to_lines(bool post_process) const {
  LineCacher linecache;
  std::vector<std::string> lines;
  lines.reserve(peak_callstacks.size());
  for (const auto& [callstack, bytes] : peak_callstacks) {
    std::string line = callstack.as_string(post_process, functions, ";", linecache);
    fmt::format_to(std::back_inserter(line), " {}", bytes);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::size_t MemorySnapshot::approximate_bytes() const {
  std::size_t bytes = sizeof(*this) + functions.name_bytes() + functions.size() * 2 * sizeof(std::string);
  bytes += timeline.points.size() * sizeof(MemoryTimelinePoint);
  for (const auto& [callstack, count] : peak_callstacks) {
    bytes += sizeof(callstack) + sizeof(count) + callstack.calls.size() * sizeof(CallSiteId);
  }
  return bytes;
}

}  // namespace quillbeam::memtrack
