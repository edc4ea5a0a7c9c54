// Everything the flame graph renderer can be told. The defaults are the renderer's own;
// callers in the report change only what they care about.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/frame_attributes.h"

namespace quillbeam::render {

enum class FlamegraphDirection {
  Straight,  // roots at the bottom, callees stacked above their callers
  Inverted,  // roots at the top, callees below their callers (an icicle graph)
};

struct EmbeddedFont {
  std::string family;
  std::string_view truetype_base64;
  // A CSS unicode-range ("U+29D7").
  std::string unicode_range;
};

struct FlamegraphOptions {
  std::string title = "Flame Graph";
  // A second line under the title; none when absent.
  std::optional<std::string> subtitle;
  // The unit each frame's count is shown in ("samples", "ms", ...).
  std::string count_name = "samples";
  // Shown counts are the real counts times this factor, for callers whose counts come in a
  // finer unit than the one they name (bytes shown as MiB). Layout always uses real counts.
  double count_scale = 1.0;
  // One font family, written as a quoted CSS string.
  std::string font_family = "Verdana";
  // Fonts the picture carries, named between the family and its generic fallback: a
  // browser takes one for the characters of its range that the family lacks.
  std::vector<EmbeddedFont> embedded_fonts;
  std::uint32_t font_size = 12;
  std::uint32_t frame_height = 16;
  // Frames narrower than this share of the total, in percent, are left out of the drawing
  // (and with them everything above them). A timeline slice out of 999 still makes it.
  double min_width_percent = 0.1;
  std::uint32_t image_width = 1200;
  FlamegraphDirection direction = FlamegraphDirection::Straight;
  // Reverse each line's frames before merging: innermost frames become the roots, so every
  // call of one function merges into one tower.
  bool reverse_stack_order = false;
  // Colour by width instead of by name: wider frames are redder.
  bool color_diffusion = false;
  // Indent nested elements by four spaces.
  bool indent = false;
  // Keep time order: lines are drawn left to right in the reverse of the order given, a
  // frame merges only with the same frame of the line drawn just before it, and there is
  // no "all" frame.
  bool flame_chart = false;
  // Order the frames of a level by name (in a flame chart: sort the lines by their frames).
  // Off keeps the order of first appearance.
  bool sort_lines = true;
  // A flat colour behind the graph instead of the default soft gradient.
  std::optional<std::string> flat_background;
  // Extra attributes for the frames of chosen names.
  FrameAttributes frame_attributes;

  // For pages that show the graph as a picture rather than as a tool:
  // the first font-family declaration names the family bare, unquoted (a generic
  // family such as monospace must be bare to mean the generic one);
  bool unquoted_font_family = false;
  // style rules placed after the frames, where they win over the renderer's own (no
  // markup: '<' and '&' are refused);
  std::optional<std::string> extra_style;
  // off: a click on a frame does nothing (a timeline's frames stay where time put them).
  bool click_to_zoom = true;
};

}  // namespace quillbeam::render
