#include "report/flamegraph_set.h"

#include <fmt/format.h>

#include "render/flamegraph.h"

namespace quillbeam::report {

Result<void> write_flamegraph_set(const FlamegraphSet& set, ReportOutput& output) {
  auto write_prof = [&]() -> Result<void> {
    std::string text;
    {
      const std::vector<std::string> lines = set.lines(false, false);
      std::size_t size = lines.size();
      for (const std::string& line : lines) size += line.size();
      text.reserve(size);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) text.push_back('\n');
        text.append(lines[i]);
      }
    }
    return output.add_file(set.prof, text);
  };
  if (set.prof_first) {
    if (auto written = write_prof(); !written) return written;
  }
  const std::optional<std::string> subtitle{std::string(FLAMEGRAPH_SUBTITLE)};
  for (bool reversed : {false, true}) {
    auto svg = render::get_flamegraph(set.lines(true, reversed), reversed, set.title, subtitle, set.count_unit, true,
                                      /*lines_reversed=*/reversed);
    if (!svg) return support::fail(Error(svg.error().outer()));
    if (auto added = output.add_file(reversed ? set.reversed_svg : set.svg, *svg); !added) return added;
  }
  if (!set.prof_first) return write_prof();
  return {};
}

}  // namespace quillbeam::report
