// The one way the report draws a combined view, memory or run time: the folded stacks
// as a text file, and the normal and reversed flame graphs with the shared subtitle.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "report/report_output.h"
#include "support/error.h"

namespace quillbeam::report {

inline constexpr std::string_view FLAMEGRAPH_SUBTITLE =
    "\xE2\x9F\xB2 Left/right order has no semantic meaning in this graph \xE2\x9F\xB2";

using LineSink = std::function<void(std::string_view line)>;

struct FlamegraphSet {
  std::string_view svg;           // "peak-memory.svg"
  std::string_view reversed_svg;  // "peak-memory-reversed.svg"
  std::string_view prof;          // "peak-memory.prof"
  bool prof_first = false;        // the run-time view writes its folded stacks first
  std::string title;
  std::string_view count_unit;
  // Gives the folded-stack lines to `take` one by one, never none, made afresh for each
  // file; a line lives only until `take` returns (the graphs keep interned frames, never
  // the lines). With `innermost_first`, each line's frames come in the opposite order: the
  // reversed graph is drawn from those without turning every line around again.
  std::function<void(bool post_process, bool innermost_first, const LineSink& take)> lines;
};

// Writes the three files in the set's order. A renderer error carries the renderer's
// message; an output error comes back unchanged; the first one ends it.
Result<void> write_flamegraph_set(const FlamegraphSet& set, ReportOutput& output);

}  // namespace quillbeam::report
