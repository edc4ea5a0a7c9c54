/*
 * Draws memory over time as two SVG pictures of equal height that are laid over each other.
 * memory_chart checks the series, picks one vertical scale with grid_step and has step_path write
 * both lines in data units, milliseconds by MiB, which a nested viewBox stretches to the page. The
 * peak marker and the grid lines are placed in pixels instead, with the same value-to-height
 * formula, so they agree with the stretched lines as long as top, kTop and the plot height are
 * shared.
 */
#include "render/memory_chart.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "render/xml_escape.h"

namespace quillbeam::render {
namespace {

constexpr double kMiB = 1048576.0;
constexpr std::uint32_t kTop = 24;     // room for the peak label above the plot
constexpr std::uint32_t kBottom = 4;
constexpr std::string_view kTrackedStroke = "#d4420f";
constexpr std::string_view kTrackedFill = "#f6a27f";
constexpr std::string_view kResidentStroke = "#4a5d8c";

// A round step (1, 2 or 5 times a power of ten) that splits `top` into at most four parts.
double grid_step(double top) {
  // `top` has to be above zero for the logarithm; the caller passes at least 1. For 300 the raw
  // step is 75 and the power 10, so 50 is too small and 100 is returned, giving three parts.
  // Factor 10 serves raw steps between 5 and 10 times the power.
  double raw = top / 4.0;
  double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double factor : {1.0, 2.0, 5.0, 10.0}) {
    if (factor * power >= raw) return factor * power;
  }
  return 10.0 * power;
}

// The decimals follow the step so that neighbouring labels stay distinct: a step of 0.5 reads 0.5,
// 1.0, 1.5, which whole numbers would blur.
std::string mib_label(double mib, double step) {
  if (step >= 1.0) return fmt::format("{:.0f} MiB", mib);
  if (step >= 0.1) return fmt::format("{:.1f} MiB", mib);
  return fmt::format("{:.2f} MiB", mib);
}

// A step line through the points as path data in (millisecond, MiB-from-top) units;
// `close` makes it an area down to the axis.
std::string step_path(const std::vector<std::uint64_t>& values, const std::vector<std::uint64_t>& end_ms, double x_end,
                      double top, bool close) {
  // Values of 10, 10 and 20 MiB ending at 100, 200 and 300 ms under a top of 40 give M0 30, L200
  // 30, L200 20, L300 20. The closed form begins and ends at y = 40, the axis.
  std::string d;
  auto to = std::back_inserter(d);
  double last_y = -1;
  bool started = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    double x0 = i == 0 ? 0.0 : static_cast<double>(end_ms[i - 1]);
    // Point i starts where the previous one ended. One starting at or past the end of the axis is
    // dropped with all that follow; one that crosses it is cut by the min after the loop.
    if (x0 >= x_end) break;
    double y = top - static_cast<double>(values[i]) / kMiB;
    if (!started) {
      if (close) {
        fmt::format_to(to, "M{:.6g} {:.6g}L{:.6g} {:.6g}", x0, top, x0, y);
      } else {
        fmt::format_to(to, "M{:.6g} {:.6g}", x0, y);
      }
      started = true;
    } else if (y != last_y) {
      // Only changes are drawn: a long flat stretch costs two coordinates.
      fmt::format_to(to, "L{:.6g} {:.6g}L{:.6g} {:.6g}", x0, last_y, x0, y);
    }
    last_y = y;
  }
  // An empty series leaves an empty path, and the lookup of the last time below needs at least one
  // value.
  if (!started) return d;
  double x1 = std::min(x_end, static_cast<double>(end_ms[values.size() - 1]));
  fmt::format_to(to, "L{:.6g} {:.6g}", x1, last_y);
  if (close) fmt::format_to(to, "L{:.6g} {:.6g}Z", x1, top);
  return d;
}

}  // namespace

// Below 1 MiB the division is whole, so 1023 bytes read as 0 KiB. 1536 MiB read as 1.50 GiB.
std::string format_memory_bytes(std::uint64_t bytes) {
  double mib = static_cast<double>(bytes) / kMiB;
  if (mib >= 1024.0) return fmt::format("{:.2f} GiB", mib / 1024.0);
  if (bytes < 1048576) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{:.1f} MiB", mib);
}

Result<MemoryChart> memory_chart(const MemoryChartInput& input) {
  if (input.tracked_bytes.size() != input.resident_bytes.size()) {
    return support::fail("the memory series have different lengths");
  }
  // step_path indexes the times by the position of the value, so the lengths have to match.
  if (input.end_ms.size() != input.tracked_bytes.size()) {
    return support::fail("the memory series and their times have different lengths");
  }
  // Equal neighbouring times pass and make a step of no width.
  if (!std::is_sorted(input.end_ms.begin(), input.end_ms.end())) {
    return support::fail("the memory series' times run backwards");
  }
  // The lower bound of 38 also keeps the unsigned subtraction for plot_height from wrapping.
  if (input.height <= kTop + kBottom + 10 || input.height > 10'000) {
    return support::fail("memory chart height out of range");
  }
  // Without timelines to line up with, the series spans its own time.
  double x_end = static_cast<double>(input.axis_ms);
  if (x_end <= 0 && !input.end_ms.empty()) x_end = static_cast<double>(input.end_ms.back());
  // x_end is a divisor and the viewBox width, so it must be positive even with no axis and no
  // points.
  if (x_end <= 0) x_end = 1;

  // The recorded peak counts too, since it may lie above both series and its marker must still fit
  // in the plot.
  std::uint64_t highest = input.peak_bytes;
  for (std::size_t i = 0; i < input.tracked_bytes.size(); ++i) {
    highest = std::max({highest, input.tracked_bytes[i], input.resident_bytes[i]});
  }
  // At least 1 MiB, which keeps the logarithm in grid_step defined when all values are 0.
  double highest_mib = std::max(static_cast<double>(highest) / kMiB, 1.0);
  double step = grid_step(highest_mib);
  // The top is a whole number of steps, with at least 2 percent of headroom: 300 MiB with a step
  // of 100 gives 300, which is below 306, so the top becomes 400.
  double top = step * std::ceil(highest_mib / step);
  if (top < highest_mib * 1.02) top += step;  // the highest line never runs along the top edge

  const std::uint32_t plot_height = input.height - kTop - kBottom;
  MemoryChart chart;
  auto plot = std::back_inserter(chart.plot_svg);
  // The outer element has no viewBox, so the marker and its text are not stretched. The nested one
  // holds the lines, and non-scaling-stroke keeps their thickness even.
  fmt::format_to(plot,
                 "<svg class=\"memory-chart-plot\" xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" "
                 "height=\"{}\">\n",
                 input.height);
  fmt::format_to(plot,
                 "<svg x=\"0\" y=\"{}\" width=\"100%\" height=\"{}\" viewBox=\"0 0 {:.6g} {:.6g}\" "
                 "preserveAspectRatio=\"none\">\n",
                 kTop, plot_height, x_end, top);
  // The resident line comes first, so the half-transparent tracked area is painted over it.
  fmt::format_to(plot,
                 "<path class=\"memory-chart-rss\" d=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"1.5\" "
                 "stroke-dasharray=\"5 3\" vector-effect=\"non-scaling-stroke\"/>\n",
                 step_path(input.resident_bytes, input.end_ms, x_end, top, false), kResidentStroke);
  fmt::format_to(plot,
                 "<path class=\"memory-chart-tracked\" d=\"{}\" fill=\"{}\" fill-opacity=\"0.55\" stroke=\"{}\" "
                 "stroke-width=\"1.5\" vector-effect=\"non-scaling-stroke\"/>\n",
                 step_path(input.tracked_bytes, input.end_ms, x_end, top, true), kTrackedFill, kTrackedStroke);
  chart.plot_svg.append("</svg>\n");

  // Without both a tick and a positive value no marker is drawn and peak_percent stays empty.
  if (input.peak_tick && input.peak_bytes > 0) {
    // A peak beyond the axis is pinned to the right edge, while its label still gives the real
    // time.
    double percent = std::clamp(static_cast<double>(input.peak_elapsed_ms) / x_end * 100.0, 0.0, 100.0);
    chart.peak_percent = percent;
    // For a height of 220 the plot is 192 high, so 300 MiB under a top of 400 lands at 24 + 0.25 *
    // 192 = 72.
    double y = kTop + (1.0 - static_cast<double>(input.peak_bytes) / kMiB / top) * plot_height;
    std::string label = fmt::format("Peak {} at {:.2f} s", format_memory_bytes(input.peak_bytes),
                                     static_cast<double>(input.peak_elapsed_ms) / 1000.0);
    // The label stays on the side of the marker where it has room.
    bool left_of_marker = percent > 60.0;
    fmt::format_to(plot,
                   "<g id=\"memoryPeakMarker\" data-peak-tick=\"{}\" data-peak-ms=\"{}\" data-peak-bytes=\"{}\" "
                   "data-peak-percent=\"{:.4f}\">\n"
                   "<line x1=\"{:.4f}%\" x2=\"{:.4f}%\" y1=\"{}\" y2=\"{}\" stroke=\"#b00020\" stroke-width=\"1\" "
                   "stroke-dasharray=\"4 3\"/>\n"
                   "<circle cx=\"{:.4f}%\" cy=\"{:.1f}\" r=\"5\" fill=\"#b00020\"/>\n"
                   "<text x=\"{:.4f}%\" y=\"16\" dx=\"{}\" text-anchor=\"{}\" fill=\"#b00020\">",
                   *input.peak_tick, input.peak_elapsed_ms, input.peak_bytes, percent, percent, percent, kTop - 4,
                   input.height - kBottom, percent, y, percent, left_of_marker ? -6 : 6,
                   left_of_marker ? "end" : "start");
    append_xml_escaped(chart.plot_svg, label);
    chart.plot_svg.append("</text>\n</g>\n");
  }
  chart.plot_svg.append("</svg>");

  auto scale = std::back_inserter(chart.scale_svg);
  fmt::format_to(scale,
                 "<svg class=\"memory-chart-scale\" xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" "
                 "height=\"{}\" aria-hidden=\"true\">\n",
                 input.height);
  // Adding up fractional steps can overshoot `top` slightly; half a step of slack keeps the
  // topmost line without letting another in.
  for (double value = 0; value <= top + step / 2; value += step) {
    double y = kTop + (1.0 - value / top) * plot_height;
    fmt::format_to(scale,
                   "<line x1=\"0\" x2=\"100%\" y1=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#000000\" stroke-opacity=\"{}\" "
                   "shape-rendering=\"crispEdges\"/>\n",
                   y, y, value == 0 ? "0.6" : "0.12");
    // The zero line is drawn stronger and goes unlabelled, as text 14 pixels below it would leave
    // the picture.
    if (value > 0) {
      fmt::format_to(scale, "<text x=\"4\" y=\"{:.1f}\" fill=\"#555555\">", y + 14);
      append_xml_escaped(chart.scale_svg, mib_label(value, step));
      chart.scale_svg.append("</text>\n");
    }
  }
  chart.scale_svg.append("</svg>");
  return chart;
}

}  // namespace quillbeam::render
