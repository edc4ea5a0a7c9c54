// The time axis drawn above the per-thread timelines: a line with eleven ticks and their
// labels, as wide as the timelines, whose labels keep their size however far the page
// stretches the image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/error.h"

namespace quillbeam::render {

struct TimeAxis {
  std::uint32_t width = 1200;
  std::uint32_t height = 30;
  std::uint32_t margin = 10;
  // One per tick, left to right: exactly TIME_AXIS_TICKS of them.
  std::vector<std::string> labels;
};

inline constexpr std::size_t TIME_AXIS_TICKS = 11;

// The axis SVG. Fails when the labels are not one per tick or the sizes cannot be drawn.
Result<std::string> time_axis(const TimeAxis& axis);

}  // namespace quillbeam::render
