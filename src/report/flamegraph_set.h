// The one way the report draws a combined view, memory or run time: the folded stacks
// as a text file, and the normal and reversed flame graphs with the shared subtitle.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "report/report_output.h"
#include "support/error.h"

namespace quillbeam::report {

inline constexpr std::string_view FLAMEGRAPH_SUBTITLE =
    "\xE2\x9F\xB2 Left/right order has no semantic meaning in this graph \xE2\x9F\xB2";

// Where a set's folded stacks go, piece by piece: the lines of the text file, or the
// stacks a graph is drawn from.
class StackSink {
 public:
  virtual ~StackSink() = default;
  // One or more ";"-separated frames of the stack being given, outermost first.
  virtual void frames(std::string_view text) = 0;
  // Ends the stack being given.
  virtual void end(std::uint64_t count) = 0;
  // A whole line, "frames count", kept as long as the program runs.
  virtual void line(std::string_view static_line) = 0;
};

struct FlamegraphSet {
  std::string_view svg;           // "peak-memory.svg"
  std::string_view reversed_svg;  // "peak-memory-reversed.svg"
  std::string_view prof;          // "peak-memory.prof"
  bool prof_first = false;        // the run-time view writes its folded stacks first
  std::string title;
  std::string_view count_unit;
  // Gives the folded stacks to `sink`, never none, afresh for each pass over them.
  std::function<void(bool post_process, StackSink& sink)> stacks;
};

// Writes the three files in the set's order. A renderer error carries the renderer's
// message; an output error comes back unchanged; the first one ends it.
Result<void> write_flamegraph_set(const FlamegraphSet& set, ReportOutput& output);

}  // namespace quillbeam::report
