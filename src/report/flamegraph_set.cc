#include "report/flamegraph_set.h"

#include <fmt/format.h>

#include "render/flamegraph.h"

namespace quillbeam::report {

Result<void> write_flamegraph_set(const FlamegraphSet& set, ReportOutput& output) {
  auto write_prof = [&]() -> Result<void> {
    std::string text;
    bool first = true;
    set.lines(false, false, [&](std::string_view line) {
      if (!first) text.push_back('\n');
      first = false;
      text.append(line);
    });
    return output.add_file(set.prof, text);
  };
  if (set.prof_first) {
    if (auto written = write_prof(); !written) return written;
  }
  const std::optional<std::string> subtitle{std::string(FLAMEGRAPH_SUBTITLE)};
  for (bool reversed : {false, true}) {
    render::FoldedStacks stacks;
    set.lines(true, reversed, [&](std::string_view line) { stacks.add_line(line); });
    auto svg = render::flamegraph_from_stacks(stacks, reversed, set.title, subtitle, set.count_unit, true,
                                              /*lines_reversed=*/reversed);
    if (!svg) return support::fail(Error(svg.error().outer()));
    if (auto added = output.add_file(reversed ? set.reversed_svg : set.svg, *svg); !added) return added;
  }
  if (!set.prof_first) return write_prof();
  return {};
}

}  // namespace quillbeam::report
