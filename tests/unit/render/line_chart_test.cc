#include "render/line_chart.h"

#include <cmath>
#include <regex>

#include <gtest/gtest.h>

#include "svg_frames.h"

namespace quillbeam::render {
namespace {

using testing::count_of;

// The native-thread chart as the report draws it.
LineChartSpec thread_chart(std::vector<float> running, std::vector<float> waiting, std::uint32_t max_threads) {
  LineChartSpec chart_spec;
  chart_spec.grid.label_area_left = -35;
  chart_spec.grid.margin_top = 10;
  chart_spec.grid.margin_bottom = 10;
  chart_spec.grid.x = {0, static_cast<double>(running.size() - 1)};
  chart_spec.grid.y = {0, max_threads + 1.0};
  chart_spec.mesh.x_grid_lines = false;
  chart_spec.mesh.y_grid_lines = false;
  chart_spec.mesh.y_description = "# threads";
  chart_spec.mesh.y_labels = max_threads;
  chart_spec.mesh.label_font = "monospace";
  const auto series = [](const std::vector<float>& values, Rgb colour, std::string label) {
    LineSeries s{.colour = colour, .label = std::move(label), .legend_mark = LegendRectangle{}};
    for (std::size_t i = 0; i < values.size(); ++i) s.points.emplace_back(i, values[i]);
    return s;
  };
  chart_spec.series.push_back(series(running, {0xb2, 0xb2, 0xff}, "CPU"));
  chart_spec.series.push_back(series(waiting, {0xff, 0xb2, 0x64}, "Waiting"));
  chart_spec.legend = ChartLegend{};
  return chart_spec;
}

TEST(LineChart, DrawsTheThreadChart) {
  auto svg = line_chart(thread_chart({0, 1, 2, 1}, {2, 1, 0, 1}, 2));
  ASSERT_TRUE(svg) << svg.error().chain();
  // The root carries the canvas width once, so the report can swap it for a stretch.
  EXPECT_EQ(count_of(*svg, " width=\"1150\" "), 1u);
  EXPECT_NE(svg->find("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1150\" height=\"288\""), std::string::npos);
  EXPECT_TRUE(svg->ends_with("</svg>\n"));
  // Series in their colours, in the legend with their labels, inside a black border.
  EXPECT_EQ(count_of(*svg, "<polyline fill=\"none\" stroke=\"#b2b2ff\""), 1u);
  EXPECT_EQ(count_of(*svg, "<polyline fill=\"none\" stroke=\"#ffb264\""), 1u);
  EXPECT_NE(svg->find(">CPU</text>"), std::string::npos);
  EXPECT_NE(svg->find(">Waiting</text>"), std::string::npos);
  EXPECT_NE(svg->find("stroke=\"#000000\"/>\n<rect"), std::string::npos);
  // The legend mark: 10 wide, 1 high, in the series colour.
  EXPECT_NE(svg->find("width=\"10.0\" height=\"1.0\" fill=\"#b2b2ff\""), std::string::npos);
  EXPECT_NE(svg->find("># threads</text>"), std::string::npos);
  EXPECT_NE(svg->find("font-family=\"monospace\""), std::string::npos);
  // No grid lines: the only lines are the y ticks.
  EXPECT_EQ(svg->find("stroke=\"#dddddd\""), std::string::npos);
  // The x axis spans the full canvas (labels inside) and the y axis the margins: the
  // first CPU point sits at the bottom left, the peak of 2 of 3 two thirds of the way up.
  EXPECT_NE(svg->find("points=\"0.00,278.00 383.33,"), std::string::npos) << *svg;
  EXPECT_NE(svg->find(" 766.67,99.33 "), std::string::npos) << *svg;
}

TEST(LineChart, YLabelsAreRoundAndAtMostAsMany) {
  const auto labels = [](const std::string& svg) {
    std::vector<std::string> out;
    std::regex label(R"re(text-anchor="start" dominant-baseline="middle">([^<]*)</text>)re");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), label); it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  };
  struct Case {
    std::uint32_t max_threads;  // the y axis runs to one more, with at most this many labels
    std::vector<std::string> labels;
  } cases[] = {
      {1, {"0"}},
      {2, {"0", "2"}},
      {4, {"0", "2", "4"}},
      {9, {"0", "2", "4", "6", "8", "10"}},
      {40, {"0", "5", "10", "15", "20", "25", "30", "35", "40"}},
  };
  for (const auto& c : cases) {
    auto svg = line_chart(thread_chart({1, 2}, {0, 0}, c.max_threads));
    ASSERT_TRUE(svg);
    EXPECT_EQ(labels(*svg), c.labels) << c.max_threads;
  }
}

TEST(LineChart, OneSliceAndGapsStillDraw) {
  // A single slice covers the whole job: a line across the chart.
  auto one = line_chart(thread_chart({1}, {0}, 1));
  ASSERT_TRUE(one) << one.error().chain();
  EXPECT_NE(one->find("points=\"0.00,"), std::string::npos);
  EXPECT_NE(one->find(" 1150.00,"), std::string::npos);
  // Values that are not numbers break the line instead of poisoning the document.
  auto gap = line_chart(thread_chart({1, NAN, 1, 1}, {0, 0, 0, 0}, 1));
  ASSERT_TRUE(gap);
  EXPECT_FALSE(std::regex_search(*gap, std::regex("[^a-z]nan")));
  EXPECT_EQ(count_of(*gap, "stroke=\"#b2b2ff\" stroke-width"), 1u);  // the lone point is a dot
  EXPECT_EQ(count_of(*gap, "<circle"), 1u);
}

TEST(LineChart, FailuresNameTheStep) {
  auto chart_spec = thread_chart({1, 2}, {0, 0}, 2);
  chart_spec.grid.y = {0, NAN};
  auto bad_grid = line_chart(chart_spec);
  ASSERT_FALSE(bad_grid);
  EXPECT_EQ(bad_grid.error().outer(), "Failed to create grid");
  EXPECT_NE(bad_grid.error().chain().find("invalid y range"), std::string::npos);

  chart_spec = thread_chart({1, 2}, {0, 0}, 2);
  chart_spec.grid.margin_top = 200;
  chart_spec.grid.margin_bottom = 200;
  EXPECT_EQ(line_chart(chart_spec).error().outer(), "Failed to create grid");

  LineChart chart(100, 100);
  EXPECT_FALSE(chart.draw_mesh({}));
  EXPECT_FALSE(chart.draw_series({}));
  ASSERT_TRUE(chart.build_grid({.x = {0, 1}, .y = {0, 1}}));
  ASSERT_TRUE(chart.present());
  EXPECT_FALSE(chart.present());
  EXPECT_FALSE(chart.draw_legend({}));
}

}  // namespace
}  // namespace quillbeam::render
