/*
 * Builds an SVG chart as text, one drawing step at a time. build_grid fixes the plotting rectangle
 * and the data ranges, and to_x and to_y map data into that rectangle for the later steps. Each
 * drawing step appends elements to body_, so call order is paint order: what comes later covers
 * what came before. draw_series also collects the legend entries that draw_legend reads, so the
 * series have to come first. present wraps body_ in the root element and closes the chart to
 * further steps, and line_chart runs the whole sequence.
 */
#include "render/line_chart.h"

#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "render/xml_escape.h"

namespace quillbeam::render {
namespace {

constexpr double LABEL_FONT_SIZE = 12;
constexpr double LEGEND_FONT_SIZE = 13;
constexpr double LEGEND_ROW = 20;
// Rough advance of a glyph in ems, to size the legend box around its labels.
constexpr double GLYPH_WIDTH = 0.6;

bool finite(const ChartRange& r) { return std::isfinite(r.min) && std::isfinite(r.max); }

// Round label values: the smallest step of 1, 2 or 5 times a power of ten that puts at
// most `most` labels in the range.
std::vector<double> round_ticks(ChartRange range, std::uint32_t most) {
  std::vector<double> ticks;
  // Written as a negated >= so that a NaN bound also ends here with no ticks.
  if (most == 0 || !(range.max >= range.min)) return ticks;
  const double span = range.max - range.min;
  if (span == 0) {
    ticks.push_back(range.min);
    return ticks;
  }
  // The search starts a decade below the ideal step and climbs 1, 2, 5, 10, 20 and so on until the
  // count fits. For 0..100 with at most 10 labels it starts at 1; a step of 10 would give 11
  // labels, so 20 is taken and the ticks are 0, 20, 40, 60, 80 and 100.
  double step = std::pow(10.0, std::floor(std::log10(span / most)) - 1);
  for (int guard = 0; guard < 64; ++guard) {
    for (double factor : {1.0, 2.0, 5.0}) {
      const double s = step * factor;
      // The 1e-9 slack keeps a tick that lies exactly on an end of the range when the division
      // rounds the wrong way: 0.3 / 0.1 comes out just under 3 and would lose its last tick.
      const double first = std::ceil(range.min / s - 1e-9);
      const double last = std::floor(range.max / s + 1e-9);
      if (last - first + 1 <= most) {
        for (double k = first; k <= last; ++k) ticks.push_back(k * s);
        return ticks;
      }
    }
    step *= 10;
  }
  return ticks;
}

// Going through an integer also drops the sign of a negative zero, which round_ticks yields for a
// range starting at 0, because the ceil of -1e-9 is -0.0. Other values get six significant digits,
// which hides rounding noise such as 3 * 0.1.
std::string tick_label(double value) {
  if (std::abs(value - std::round(value)) < 1e-9) return fmt::format("{}", static_cast<long long>(std::round(value)));
  return fmt::format("{:g}", value);
}

}  // namespace

LineChart::LineChart(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

// grid_ is set last, once the checks have passed, so after a failed first call the drawing steps
// still find no grid and refuse to run.
Result<void> LineChart::build_grid(const ChartGrid& grid) {
  if (presented_) return support::fail("the chart is already finished");
  if (width_ == 0 || height_ == 0) return support::fail("the canvas has no area");
  // The finite test is needed next to the comparison, since comparing with NaN is false and would
  // let the range through.
  if (!finite(grid.x) || grid.x.max < grid.x.min) {
    return support::fail(fmt::format("invalid x range {}..{}", grid.x.min, grid.x.max));
  }
  if (!finite(grid.y) || grid.y.max < grid.y.min) {
    return support::fail(fmt::format("invalid y range {}..{}", grid.y.min, grid.y.max));
  }
  // A negative label area takes no room here; draw_mesh reads its sign again to place the labels
  // inside. With a left margin of 10, an area of 50 puts left_ at 60 and an area of -50 puts it at
  // 10.
  const double label_area = grid.label_area_left > 0 ? grid.label_area_left : 0;
  left_ = label_area + grid.margin_left;
  // Subtracting as double lets margins wider than the canvas give a negative edge, which the room
  // check below turns into an error, where unsigned arithmetic would wrap to a huge value.
  right_ = static_cast<double>(width_) - grid.margin_right;
  top_ = grid.margin_top;
  bottom_ = static_cast<double>(height_) - grid.margin_bottom;
  if (right_ - left_ < 1 || bottom_ - top_ < 1) return support::fail("the plotting area has no room left");
  grid_ = grid;
  return {};
}

// Dereferences grid_, so callers check it first. Values are not clamped: a point outside the range
// lands outside the plotting area. A zero span would divide by zero, so everything then sits on
// the left edge.
double LineChart::to_x(double x) const {
  const double span = grid_->x.max - grid_->x.min;
  if (span == 0) return left_;
  return left_ + (x - grid_->x.min) / span * (right_ - left_);
}

// SVG's y grows downwards, so the value is subtracted from the bottom. With top_ 10, bottom_ 250
// and a range of 0..4, the value 1 lands at 190.
double LineChart::to_y(double y) const {
  const double span = grid_->y.max - grid_->y.min;
  if (span == 0) return bottom_;
  return bottom_ - (y - grid_->y.min) / span * (bottom_ - top_);
}

Result<void> LineChart::draw_mesh(const ChartMesh& mesh) {
  if (presented_) return support::fail("the chart is already finished");
  if (!grid_) return support::fail("no grid to draw the mesh on");
  auto out = std::back_inserter(body_);
  // Never more labels than fit one above the other.
  const auto room = static_cast<std::uint32_t>((bottom_ - top_) / (LABEL_FONT_SIZE * 1.5));
  // Each label is given 18 pixels, so an area 240 high has room for 13 and a y_labels of 10 still
  // decides. The floor of 1 keeps a label possible on a very low area, while a y_labels of 0 gives
  // neither labels nor horizontal grid lines.
  const std::vector<double> y_ticks = round_ticks(grid_->y, std::min(mesh.y_labels, std::max(room, 1u)));
  if (mesh.y_grid_lines) {
    for (double v : y_ticks) {
      fmt::format_to(out, "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#dddddd\"/>\n", left_,
                     to_y(v), right_, to_y(v));
    }
  }
  if (mesh.x_grid_lines) {
    for (double v : round_ticks(grid_->x, 10)) {
      fmt::format_to(out, "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#dddddd\"/>\n",
                     to_x(v), top_, to_x(v), bottom_);
    }
  }
  // Axes: the left edge and the bottom of the plotting area.
  fmt::format_to(out,
                 "<path d=\"M{0:.1f} {1:.1f} L{0:.1f} {2:.1f} L{3:.1f} {2:.1f}\" stroke=\"#000000\" fill=\"none\" "
                 "shape-rendering=\"crispEdges\"/>\n",
                 left_, top_, bottom_, right_);
  const std::string font = xml_escaped(mesh.label_font);
  const bool inside = grid_->label_area_left < 0;
  // Inside labels read from the axis inwards; outside ones end just left of it.
  const double label_x = inside ? left_ + 20 : left_ - 6;
  const char* anchor = inside ? "start" : "end";
  fmt::format_to(out, "<g font-family=\"{}\" font-size=\"{}\" fill=\"#000000\">\n", font, LABEL_FONT_SIZE);
  for (double v : y_ticks) {
    const double y = to_y(v);
    fmt::format_to(out, "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{2:.1f}\" y2=\"{1:.1f}\" stroke=\"#000000\"/>\n",
                   left_, y, inside ? left_ + 5 : left_ - 4);
    fmt::format_to(out, "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"{}\" dominant-baseline=\"middle\">{}</text>\n",
                   label_x, y, anchor, xml_escaped(tick_label(v)));
  }
  if (!mesh.y_description.empty()) {
    // The rotation turns the text about its own anchor, so x and y stay its centre. Outside the
    // axis it sits 30 pixels left of it but at least 10 from the canvas edge: left_ 60 gives 30,
    // left_ 35 gives 10.
    const double x = inside ? left_ + 10 : std::max(10.0, left_ - 30);
    const double y = (top_ + bottom_) / 2;
    fmt::format_to(out,
                   "<text x=\"{0:.1f}\" y=\"{1:.1f}\" transform=\"rotate(-90 {0:.1f} {1:.1f})\" text-anchor=\"middle\" "
                   "dominant-baseline=\"middle\">{2}</text>\n",
                   x, y, xml_escaped(mesh.y_description));
  }
  body_.append("</g>\n");
  return {};
}

Result<void> LineChart::draw_series(const LineSeries& series) {
  if (presented_) return support::fail("the chart is already finished");
  if (!grid_) return support::fail("no grid to draw the series on");
  const std::string colour = series.colour.to_hex();
  // The current unbroken stretch of points, already in canvas coordinates. Points with y values 1,
  // NaN, 3, 4 make two runs: a single point drawn as a dot, then a line of two.
  std::vector<std::pair<double, double>> run;
  const auto flush = [&] {
    if (run.empty()) return;
    if (run.size() == 1) {
      // One point on a zero-width x range covers the whole span; elsewhere it is a dot.
      if (grid_->x.max == grid_->x.min) {
        fmt::format_to(std::back_inserter(body_),
                       "<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"1.5\" points=\"{:.2f},{:.2f} {:.2f},{:.2f}\"/>\n",
                       colour, left_, run[0].second, right_, run[0].second);
      } else {
        // A polyline with a single vertex would show nothing, hence the circle.
        fmt::format_to(std::back_inserter(body_), "<circle cx=\"{:.2f}\" cy=\"{:.2f}\" r=\"1.5\" fill=\"{}\"/>\n",
                       run[0].first, run[0].second, colour);
      }
    } else {
      body_.append("<polyline fill=\"none\" stroke=\"");
      body_.append(colour);
      body_.append("\" stroke-width=\"1.5\" points=\"");
      for (std::size_t i = 0; i < run.size(); ++i) {
        fmt::format_to(std::back_inserter(body_), "{}{:.2f},{:.2f}", i == 0 ? "" : " ", run[i].first, run[i].second);
      }
      body_.append("\"/>\n");
    }
    run.clear();
  };
  for (const auto& [x, y] : series.points) {
    if (!std::isfinite(x) || !std::isfinite(y)) {
      flush();
      continue;
    }
    run.emplace_back(to_x(x), to_y(y));
  }
  // No break follows the last run, so it is written here.
  flush();
  // The two vectors grow together, since draw_legend matches them by index. A series without
  // points still gets its entry.
  if (series.legend_mark) {
    legend_entries_.emplace_back(series.label, *series.legend_mark);
    legend_colours_.push_back(series.colour);
  }
  return {};
}

Result<void> LineChart::draw_legend(const ChartLegend& legend) {
  if (presented_) return support::fail("the chart is already finished");
  if (!grid_) return support::fail("no grid to draw the legend on");
  // A legend without entries is a success that leaves body_ untouched.
  if (legend_entries_.empty()) return {};
  std::size_t longest = 0;
  for (const auto& entry : legend_entries_) longest = std::max(longest, utf8_length(entry.first));
  // The label is measured in characters, not bytes, so multi-byte text does not inflate the box.
  // Seven characters give 40 + 54.6 + 10 = 104.6, where the first 40 hold the sample and the gap
  // before the text.
  const double box_width = 40 + longest * LEGEND_FONT_SIZE * GLYPH_WIDTH + 10;
  const double box_height = legend_entries_.size() * LEGEND_ROW + 10;
  // Top right of the plotting area, clear of the axes.
  const double box_x = right_ - box_width - 10;
  const double box_y = top_ + 10;
  auto out = std::back_inserter(body_);
  fmt::format_to(out,
                 "<g font-family=\"sans-serif\" font-size=\"{}\">\n<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" "
                 "height=\"{:.1f}\" fill=\"{}\" fill-opacity=\"0.85\" stroke=\"{}\"/>\n",
                 LEGEND_FONT_SIZE, box_x, box_y, box_width, box_height, legend.background.to_hex(),
                 legend.border.to_hex());
  for (std::size_t i = 0; i < legend_entries_.size(); ++i) {
    const auto& [label, mark] = legend_entries_[i];
    const double x = box_x + 20;
    // Centre of the row, 5 pixels of padding below the box top: 15 for the first entry, 35 for the
    // second.
    const double y = box_y + 5 + LEGEND_ROW * i + LEGEND_ROW / 2;
    // The corners may come in either order, but an SVG rectangle cannot have a negative size. The
    // default mark, with y0 = 1 and y1 = 0, becomes a bar 1 high.
    const double x0 = x + std::min(mark.x0, mark.x1), x1 = x + std::max(mark.x0, mark.x1);
    const double y0 = y + std::min(mark.y0, mark.y1), y1 = y + std::max(mark.y0, mark.y1);
    fmt::format_to(out, "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"{}\" stroke=\"{}\"/>\n",
                   x0, y0, x1 - x0, y1 - y0, legend_colours_[i].to_hex(), legend_colours_[i].to_hex());
    fmt::format_to(out, "<text x=\"{:.1f}\" y=\"{:.1f}\" dominant-baseline=\"middle\" fill=\"#000000\">{}</text>\n",
                   x + 15, y, xml_escaped(label));
  }
  body_.append("</g>\n");
  return {};
}

Result<std::string> LineChart::present(bool stretch_to_width) {
  if (presented_) return support::fail("the chart is already finished");
  // Set before the text is built, so a second call fails, as does each drawing step from here on.
  presented_ = true;
  // Both variants carry their own surrounding spaces because the template puts them directly
  // between two attributes. Without a fixed aspect ratio the two directions scale separately, so
  // the width can follow the page while the height stays.
  const std::string width =
      stretch_to_width ? std::string("  preserveAspectRatio=\"none\" ") : fmt::format(" width=\"{}\" ", width_);
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\"{2}height=\"{1}\" viewBox=\"0 0 {0} {1}\">\n"
      "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n",
      width_, height_, width);
  out.append(body_);
  out.append("</svg>\n");
  return out;
}

Result<std::string> line_chart(const LineChartSpec& chart_spec) {
  LineChart chart(chart_spec.width, chart_spec.height);
  if (auto r = chart.build_grid(chart_spec.grid); !r) return support::fail(r.error().context("Failed to create grid"));
  if (auto r = chart.draw_mesh(chart_spec.mesh); !r) return support::fail(r.error().context("Failed to draw mesh"));
  for (const auto& series : chart_spec.series) {
    if (auto r = chart.draw_series(series); !r) return support::fail(r.error().context("Failed to draw series"));
  }
  // After the loop, so that the entries are complete and the box is painted over the lines.
  if (chart_spec.legend) {
    if (auto r = chart.draw_legend(*chart_spec.legend); !r) {
      return support::fail(r.error().context("Failed to draw SVG labels"));
    }
  }
  auto svg = chart.present(chart_spec.stretch_to_width);
  if (!svg) return support::fail(svg.error().context("Failed to present SVG"));
  return svg;
}

}  // namespace quillbeam::render
