#include "report/flamegraph_set.h"

#include <fmt/format.h>

#include "render/flamegraph.h"

namespace quillbeam::report {

Result<void> write_flamegraph_set(const FlamegraphSet& set, ReportOutput& output) {
  auto write_prof = [&]() -> Result<void> {
    return output.add_file(set.prof, fmt::format("{}", fmt::join(set.lines(false), "\n")));
  };
  if (set.prof_first) {
    if (auto written = write_prof(); !written) return written;
  }
  const std::optional<std::string> subtitle{std::string(FLAMEGRAPH_SUBTITLE)};
  for (bool reversed : {false, true}) {
    auto svg = render::get_flamegraph(set.lines(true), reversed, set.title, subtitle, set.count_unit, true);
    if (!svg) return support::fail(Error(svg.error().outer()));
    if (auto added = output.add_file(reversed ? set.reversed_svg : set.svg, *svg); !added) return added;
  }
  if (!set.prof_first) return write_prof();
  return {};
}

}  // namespace quillbeam::report
