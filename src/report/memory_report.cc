#include "report/memory_report.h"

#include <fmt/format.h>

#include "render/flamegraph.h"

namespace quillbeam::report {

std::vector<std::string> ensure_not_empty(std::vector<std::string> lines) {
  if (lines.empty()) lines.emplace_back(NO_MEMORY_DATA_LINE);
  return lines;
}

std::string memory_graph_title(std::uint64_t peak_allocated_bytes) {
  return fmt::format("Peak tracked memory usage ({:.1f} MiB)", static_cast<double>(peak_allocated_bytes) / 1048576.0);
}

Result<void> write_memory_profiling(const memtrack::MemorySnapshot& memory, ReportOutput& output) {
  const std::string title = memory_graph_title(memory.peak_allocated_bytes);
  const std::optional<std::string> subtitle{std::string(MEMORY_GRAPH_SUBTITLE)};

  for (const auto& [name, reversed] : {std::pair{PEAK_MEMORY_SVG, false}, std::pair{PEAK_MEMORY_REVERSED_SVG, true}}) {
    // The renderer takes the lines over, so each graph gets its own set.
    auto lines = ensure_not_empty(memory.to_lines(true));
    auto svg = render::get_flamegraph(std::move(lines), reversed, title, subtitle, "MiB", true);
    if (!svg) return support::fail(Error(svg.error().outer()));
    if (auto added = output.add_file(name, *svg); !added) return added;
  }

  const auto plain = ensure_not_empty(memory.to_lines(false));
  return output.add_file(PEAK_MEMORY_PROF, fmt::format("{}", fmt::join(plain, "\n")));
}

}  // namespace quillbeam::report
