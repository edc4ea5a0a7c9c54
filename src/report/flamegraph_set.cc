#include "report/flamegraph_set.h"

#include <iterator>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "render/flamegraph.h"

namespace quillbeam::report {
namespace {

// The text file's lines, each handed to `take` once whole.
template <class Take>
class LineSink final : public StackSink {
 public:
  explicit LineSink(Take take) : take_(std::move(take)) {}
  void frames(std::string_view text) override {
    if (started_) line_.push_back(';');
    started_ = true;
    line_.append(text);
  }
  void end(std::uint64_t count) override {
    fmt::format_to(std::back_inserter(line_), " {}", count);
    take_(std::string_view(line_));
    line_.clear();
    started_ = false;
  }
  void line(std::string_view static_line) override { take_(static_line); }

 private:
  Take take_;
  std::string line_;
  bool started_ = false;
};

// A graph's stacks: the frame texts are the report's own and outlive the graph.
class GraphSink final : public StackSink {
 public:
  void frames(std::string_view text) override { stacks.push_frames(text); }
  void end(std::uint64_t count) override { stacks.end_stack(count); }
  void line(std::string_view static_line) override { stacks.add_line(static_line); }

  render::FoldedStacks stacks{/*borrow_names=*/true};
};

}  // namespace

Result<void> write_flamegraph_set(const FlamegraphSet& set, ReportOutput& output) {
  // The folded stacks go to the output line by line: a big graph's text is several times
  // the snapshot it is made from.
  auto write_prof = [&]() -> Result<void> {
    std::size_t size = 0;
    bool first = true;
    LineSink sizes([&](std::string_view line) {
      size += line.size() + (first ? 0 : 1);
      first = false;
    });
    set.stacks(false, sizes);
    return output.add_file_in_pieces(set.prof, size, [&](const auto& piece) {
      bool first_line = true;
      LineSink lines([&](std::string_view line) {
        if (!first_line) piece("\n");
        first_line = false;
        piece(line);
      });
      set.stacks(false, lines);
    });
  };
  if (set.prof_first) {
    if (auto written = write_prof(); !written) return written;
  }
  const std::optional<std::string> subtitle{std::string(FLAMEGRAPH_SUBTITLE)};
  // Both graphs draw the same stacks; the renderer turns them around for the reversed one.
  {
    GraphSink graph;
    set.stacks(true, graph);
    for (bool reversed : {false, true}) {
      auto svg = render::flamegraph_from_stacks(graph.stacks, reversed, set.title, subtitle, set.count_unit, true);
      if (!svg) return support::fail(Error(svg.error().outer()));
      if (auto added = output.add_file(reversed ? set.reversed_svg : set.svg, *svg); !added) return added;
    }
  }
  if (!set.prof_first) return write_prof();
  return {};
}

}  // namespace quillbeam::report
