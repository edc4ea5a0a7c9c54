// Memory over time, drawn for the report page: the tracked total and the resident size as
// step lines (each step the highest value of its ticks), with the moment of the peak
// marked. The horizontal axis is time in milliseconds since sampling began, spanning the
// timelines' time axis so the chart lines up with it; the plot stretches to any width (and
// with the timelines' zoom) while its text keeps its size, so the labels live in a second
// picture laid over the first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace quillbeam::render {

struct MemoryChartInput {
  // One value per point; point i covers the time from end_ms[i - 1] (0 for the first) to
  // end_ms[i], in milliseconds since sampling began.
  std::vector<std::uint64_t> tracked_bytes;
  std::vector<std::uint64_t> resident_bytes;
  std::vector<std::uint64_t> end_ms;
  // The milliseconds the horizontal axis spans, the timelines' own; points beyond are cut
  // off. Without it the chart spans its points.
  std::uint64_t axis_ms = 0;
  // The peak: its tick (for readers of the page), its value, and when it was, which
  // places the marker and its label.
  std::optional<std::uint64_t> peak_tick;
  std::uint64_t peak_bytes = 0;
  std::uint64_t peak_elapsed_ms = 0;
  std::uint32_t height = 220;
};

struct MemoryChart {
  // Stretches with the page (and the zoom): the lines and the peak marker.
  std::string plot_svg;
  // Laid over the plot, never stretched: grid lines and their labels.
  std::string scale_svg;
  // Where the peak is drawn, in percent of the plot's width (nothing without a peak).
  std::optional<double> peak_percent;
};

// The chart as two inline SVG elements for an HTML page. Fails when the input does not
// hold together (series of different lengths, points whose times run backwards).
Result<MemoryChart> memory_chart(const MemoryChartInput& input);

// "200.0 MiB", "1.50 GiB", "512 KiB".
std::string format_memory_bytes(std::uint64_t bytes);

}  // namespace quillbeam::render
