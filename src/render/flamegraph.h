// The report's flame graphs: folded-stack lines through our renderer with the report's
// settings, then the markers that source lines travel with are turned back into text.
//
// Frames made from source lines carry three stand-ins, because the folded format and the
// SVG would otherwise mangle them: U+FF1B for a ";" inside the line (a real one would
// split the frame), U+12E4 for a space (shown as a no-break space, so indentation stays
// visible) and U+2800 at the start of a source-line frame (removed).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/flamegraph_options.h"
#include "render/folded_stacks.h"
#include "support/error.h"

namespace quillbeam::render {

// Given to the renderer as the subtitle and replaced in the finished SVG by the real one.
inline constexpr std::string_view SUBTITLE_PLACEHOLDER = "__ZEB-SUBTITLE-HERE__";

// Renders with the report's settings: monospace 16, frames 22 pixels high, frames under
// 0.2% left out, roots at the top, colour by width, indented output. `reversed` reverses
// each stack (and adds ", Reversed" to the title). `count_unit` names the unit in the
// tooltips; "MiB" means the counts are bytes, shown in MiB.
Result<std::string> get_flamegraph(std::vector<std::string> lines, bool reversed, std::string_view title,
                                   const std::optional<std::string>& subtitle, std::string_view count_unit,
                                   bool post_process);

// Renders with `options` as given. With `post_process`, replaces the placeholder by
// `subtitle` (when given) and the stand-ins by what they stand for, over the whole text.
// Errors carry the renderer's message.
Result<std::string> get_flamegraph_with_options(std::vector<std::string> lines, bool post_process,
                                                const FlamegraphOptions& options,
                                                const std::optional<std::string>& subtitle);

// The same from stacks gathered line by line, which the report uses so that no graph's
// full set of lines is ever held.
Result<std::string> flamegraph_from_stacks(const FoldedStacks& stacks, bool reversed, std::string_view title,
                                           const std::optional<std::string>& subtitle, std::string_view count_unit,
                                           bool post_process);
Result<std::string> flamegraph_from_stacks_with_options(const FoldedStacks& stacks, bool post_process,
                                                        const FlamegraphOptions& options,
                                                        const std::optional<std::string>& subtitle);

// The replacements of post-processing, on their own. Fails on text that is not UTF-8.
Result<std::string> post_process_svg(std::string svg, const std::optional<std::string>& subtitle);

}  // namespace quillbeam::render
