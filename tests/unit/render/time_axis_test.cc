/*
 * Pins the SVG text that time_axis() gives for eleven labels: prologue, baseline, ticks, anchors,
 * script and style. The first test reads the ticks back out of the markup and checks them against
 * a table; the second covers escaping, a wrong label count and another size. Both take their
 * labels from seconds() and pass them through axis_with(), which leaves the other settings at
 * their defaults.
 */
#include "render/time_axis.h"

#include <regex>

#include <gtest/gtest.h>

#include "svg_frames.h"

namespace quillbeam::render {
namespace {

using testing::count_of;

TimeAxis axis_with(std::vector<std::string> labels) {
  TimeAxis axis;
  axis.labels = std::move(labels);
  return axis;
}

std::vector<std::string> seconds() {
  std::vector<std::string> labels;
  for (int i = 0; i <= 10; ++i) labels.push_back(std::to_string(i) + ".000s");
  return labels;
}

TEST(TimeAxis, ElevenTicksWithTheirLabelsAndAnchors) {
  auto svg = time_axis(axis_with(seconds()));
  ASSERT_TRUE(svg) << svg.error().chain();
  EXPECT_TRUE(svg->starts_with("<?xml version=\"1.0\" standalone=\"no\"?>\n<svg id=\"svg\" width=\"100%\" "
                               "height=\"100%\" viewBox=\"0 0 1200 50\" xmlns=\"http://www.w3.org/2000/svg\">"));
  EXPECT_TRUE(svg->ends_with("</svg>"));
  EXPECT_NE(svg->find("<path d=\"M0 36 L1199 36\" stroke=\"#000000\" stroke-width=\"1\" fill=\"none\" "
                      "vector-effect=\"non-scaling-stroke\" shape-rendering=\"crispEdges\"/>"),
            std::string::npos);
  // The back-reference \1 demands the same x at both ends of the tick line and in its label, so a
  // label that drifts from its tick drops out of the count.
  std::regex tick(R"re(<path d="M(\d+) 36 L\1 26" [^>]*/>\n<text x="\1" y="24" text-anchor="(\w+)">([^<]*)</text>)re");
  std::vector<std::tuple<int, std::string, std::string>> ticks;
  for (auto it = std::sregex_iterator(svg->begin(), svg->end(), tick); it != std::sregex_iterator(); ++it) {
    ticks.emplace_back(std::stoi((*it)[1]), (*it)[2], (*it)[3]);
  }
  ASSERT_EQ(ticks.size(), 11u);
  // Ticks are a tenth of the 1200 width apart, except that the last sits at 1199, inside the view
  // box.
  const int xs[] = {0, 120, 240, 360, 480, 600, 720, 840, 960, 1080, 1199};
  for (int i = 0; i <= 10; ++i) {
    EXPECT_EQ(std::get<0>(ticks[i]), xs[i]);
    EXPECT_EQ(std::get<1>(ticks[i]), i == 0 ? "start" : i == 10 ? "end" : "middle");
    EXPECT_EQ(std::get<2>(ticks[i]), std::to_string(i) + ".000s");
  }
  // Labels keep their size as the image stretches.
  EXPECT_NE(svg->find("Math.round((1200 / shown) * 14)"), std::string::npos);
  EXPECT_NE(svg->find("font-family: monospace"), std::string::npos);
  EXPECT_NE(svg->find("background-color: #fcfcfc"), std::string::npos);
}

TEST(TimeAxis, EscapesLabelsAndInsistsOnElevenOfThem) {
  auto labels = seconds();
  labels[3] = "<b>'&'";
  auto svg = time_axis(axis_with(labels));
  ASSERT_TRUE(svg);
  EXPECT_NE(svg->find(">&lt;b&gt;&#x27;&amp;&#x27;</text>"), std::string::npos);
  labels.pop_back();
  auto short_axis = time_axis(axis_with(labels));
  ASSERT_FALSE(short_axis);
  EXPECT_NE(short_axis.error().outer().find("11 labels"), std::string::npos);
  // Other sizes scale the same way: the last tick one unit short of the width.
  TimeAxis wide = axis_with(seconds());
  wide.width = 2000;
  wide.margin = 5;
  auto other = time_axis(wide);
  ASSERT_TRUE(other);
  // A margin of 5 takes the height from the default 50 down to 40 and the label's y from 24 to 19.
  EXPECT_NE(other->find("viewBox=\"0 0 2000 40\""), std::string::npos);
  EXPECT_NE(other->find("<text x=\"1999\" y=\"19\" text-anchor=\"end\">10.000s</text>"), std::string::npos);
  EXPECT_EQ(count_of(*other, "<text "), 11u);
}

}  // namespace
}  // namespace quillbeam::render
