// A small line chart drawn straight into SVG text: the report's native-thread charts
// (how many threads of a library were running or waiting, slice by slice).
//
// The root element is written as <svg xmlns=... width="W" height="H" viewBox=...>, with
// ` width="W" ` appearing nowhere else, so a caller can swap that attribute for another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "render/rgb.h"
#include "support/error.h"

namespace quillbeam::render {

struct ChartRange {
  double min = 0;
  double max = 1;
};

// Where the plotting area sits on the canvas and what its axes span.
struct ChartGrid {
  // Width of the y-label area on the left. Negative: the labels sit inside the plotting
  // area, which then starts at the left edge, and the area's size is |value|.
  int label_area_left = 0;
  std::uint32_t margin_top = 0;
  std::uint32_t margin_bottom = 0;
  std::uint32_t margin_left = 0;
  std::uint32_t margin_right = 0;
  ChartRange x;
  ChartRange y;
};

struct ChartMesh {
  bool x_grid_lines = true;
  bool y_grid_lines = true;
  std::string y_description;
  // At most this many labels on the y axis, at round values.
  std::uint32_t y_labels = 10;
  std::string label_font = "sans-serif";
};

// The legend sample of a series: a rectangle relative to the entry's anchor point, from
// (x + x0, y + y0) to (x + x1, y + y1).
struct LegendRectangle {
  int x0 = -5;
  int y0 = 1;
  int x1 = 5;
  int y1 = 0;
};

struct LineSeries {
  // (x, y) in data units; a point with a coordinate that is not finite breaks the line.
  std::vector<std::pair<double, double>> points;
  Rgb colour;
  std::string label;
  // No legend entry when absent.
  std::optional<LegendRectangle> legend_mark;
};

struct ChartLegend {
  Rgb border{0, 0, 0};
  Rgb background{255, 255, 255};
};

// Drawing step by step, as the report does: each step can fail on its own.
class LineChart {
 public:
  LineChart(std::uint32_t width, std::uint32_t height);

  Result<void> build_grid(const ChartGrid& grid);
  Result<void> draw_mesh(const ChartMesh& mesh);
  Result<void> draw_series(const LineSeries& series);
  Result<void> draw_legend(const ChartLegend& legend);
  // Finishes the document; the chart cannot be drawn on afterwards. With
  // `stretch_to_width`, the root element leaves the width to the page.
  Result<std::string> present(bool stretch_to_width = false);

 private:
  double to_x(double x) const;
  double to_y(double y) const;

  std::uint32_t width_;
  std::uint32_t height_;
  std::optional<ChartGrid> grid_;
  double left_ = 0, right_ = 0, top_ = 0, bottom_ = 0;
  std::string body_;
  std::vector<std::pair<std::string, LegendRectangle>> legend_entries_;
  std::vector<Rgb> legend_colours_;
  bool presented_ = false;
};

// Everything a chart needs in one go.
struct LineChartSpec {
  std::uint32_t width = 1150;
  std::uint32_t height = 288;
  ChartGrid grid;
  ChartMesh mesh;
  std::vector<LineSeries> series;
  std::optional<ChartLegend> legend;  // no legend when absent
  // The root element leaves the width to the page and the drawing stretches to it
  // (preserveAspectRatio none) instead of keeping `width` pixels.
  bool stretch_to_width = false;
};

// Draws `chart_spec`. A failure names the step that failed as its outer message: "Failed to
// create grid", "Failed to draw mesh", "Failed to draw series", "Failed to draw SVG
// labels" (the legend) or "Failed to present SVG".
Result<std::string> line_chart(const LineChartSpec& chart_spec);

}  // namespace quillbeam::render
