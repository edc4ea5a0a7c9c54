// Our flame graph renderer: folded-stack lines in ("main;load;parse 123"), one
// self-contained interactive SVG document out (hover details, click to zoom, search,
// reset zoom; no network).
//
// Properties the rest of the report depends on:
// - the frames sit in a nested <svg id="frames">, closed together with the document, so
//   the text ends with "</svg></svg>";
// - the font is written as font-family:"<family>";
// - the title is the element with id "title";
// - clicking a frame calls the global function zoom(frame), looked up at click time, so a
//   later script can replace it;
// - frame names, the title and the subtitle are carried through with XML escaping only;
// - each frame's tooltip reads "<name> (<count> <count name>, <share>%)".
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "render/flamegraph_options.h"
#include "render/folded_stacks.h"
#include "support/error.h"

namespace quillbeam::render {

// What a graph drawn with click_to_zoom off ends with: the page's own zoom, which does
// nothing, declared after the renderer's.
inline constexpr std::string_view NO_ZOOM_SCRIPT =
    "<script type=\"text/ecmascript\"><![CDATA[\n// Hacky disabling of built-in zoom() functionality:\n"
    "function zoom(obj) {}\n]]></script>\n";

struct RenderedFlamegraph {
  std::string svg;
  // Lines that were not "<frames> <count>" with a whole decimal count; they are left out.
  std::size_t skipped_lines = 0;
  // Frames drawn (after leaving out the narrow ones), for the curious and for tests.
  std::size_t frames_drawn = 0;
};

// Equal stacks add up. Fails (with a message meant for people) on options that cannot be
// drawn and when the stacks hold no count at all.
Result<RenderedFlamegraph> render_flamegraph(const FoldedStacks& stacks, const FlamegraphOptions& options);
// The same from folded lines (see FoldedStacks::add_line): blank lines are ignored,
// malformed ones skipped.
Result<RenderedFlamegraph> render_flamegraph(std::span<const std::string_view> lines,
                                             const FlamegraphOptions& options);
Result<RenderedFlamegraph> render_flamegraph(std::span<const std::string> lines, const FlamegraphOptions& options);

// The embedded script and its contract with the markup (defined in flamegraph_script.cc).
std::string_view flamegraph_script();

}  // namespace quillbeam::render
