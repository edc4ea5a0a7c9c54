/*
 * Writes a stand-alone SVG of a horizontal line with evenly spaced ticks and a label above each.
 * time_axis checks the label count and the sizes first, then lays everything out in viewBox units.
 * The picture scales with the page, so an embedded script resizes the text on load and on each
 * window resize to cancel that scaling.
 */
#include "render/time_axis.h"

#include <iterator>

#include <fmt/format.h>

#include "render/xml_escape.h"

namespace quillbeam::render {
namespace {

constexpr std::string_view LINE_ATTRIBUTES =
    "stroke=\"#000000\" stroke-width=\"1\" fill=\"none\" vector-effect=\"non-scaling-stroke\" "
    "shape-rendering=\"crispEdges\"";

}  // namespace

Result<std::string> time_axis(const TimeAxis& axis) {
  // The tick loop reads one label per tick without further checks.
  if (axis.labels.size() != TIME_AXIS_TICKS) {
    return support::fail(fmt::format("a time axis needs {} labels, not {}", TIME_AXIS_TICKS, axis.labels.size()));
  }
  if (axis.width < 2 || axis.width > 1'000'000 || axis.height > 1'000'000 || axis.margin > 1'000'000) {
    return support::fail("time axis sizes out of range");
  }
  const std::uint64_t w = axis.width;
  // The baseline sits 26 below the margin whatever the height: with the default margin of 10 it is
  // at 36, the ticks reach up to 26 and the text stands on 24.
  const std::uint64_t y = axis.margin + 26ull;
  std::string out;
  auto to = std::back_inserter(out);
  out.append("<?xml version=\"1.0\" standalone=\"no\"?>\n");
  // The viewBox makes a unit shrink or grow with the page. An axis 1200 wide shown at 600 pixels
  // halves its text, so the script below sets 1200 / 600 * 14 = 28px, which appears as 14.
  fmt::format_to(to,
                 "<svg id=\"svg\" width=\"100%\" height=\"100%\" viewBox=\"0 0 {} {}\" "
                 "xmlns=\"http://www.w3.org/2000/svg\">\n",
                 w, 2ull * axis.margin + axis.height);
  out.append(
      "<style type=\"text/css\">\n"
      "text { font-size: 14px; font-family: monospace; fill: #000000; }\n"
      "svg { background-color: #fcfcfc; }\n"
      "</style>\n");
  // The image stretches with the page; scale the font against it so labels stay 14px.
  fmt::format_to(to,
                 "<script type=\"text/ecmascript\"><![CDATA[\n"
                 "function qbKeepLabelSize() {{\n"
                 "    var svg = document.getElementById(\"svg\");\n"
                 "    var shown = svg.getBoundingClientRect().width;\n"
                 "    if (!(shown > 0)) return;\n"
                 "    var size = Math.round(({} / shown) * 14) + \"px\";\n"
                 "    var texts = document.getElementsByTagName(\"text\");\n"
                 "    for (var i = 0; i < texts.length; i++) texts[i].style.fontSize = size;\n"
                 "}}\n"
                 "window.addEventListener(\"load\", qbKeepLabelSize);\n"
                 "window.addEventListener(\"resize\", qbKeepLabelSize);\n"
                 "]]></script>\n",
                 w);
  fmt::format_to(to, "<path d=\"M0 {0} L{1} {0}\" {2}/>\n", y, w - 1, LINE_ATTRIBUTES);
  for (std::uint64_t i = 0; i < TIME_AXIS_TICKS; ++i) {
    // Whole-number arithmetic; i / 10 is 0 up to the last tick, where it is 1 and pulls the tick
    // back to w - 1, the end of the line. A width of 1200 gives 0, 120, and so on to 1080, then
    // 1199.
    const std::uint64_t x = i * w / 10 - i / 10;
    // The outer labels grow inwards, since centred text would be cut off at the picture's edges.
    const char* anchor = i == 0 ? "start" : i == 10 ? "end" : "middle";
    fmt::format_to(to, "<path d=\"M{0} {1} L{0} {2}\" {3}/>\n", x, y, y - 10, LINE_ATTRIBUTES);
    fmt::format_to(to, "<text x=\"{}\" y=\"{}\" text-anchor=\"{}\">", x, y - 12, anchor);
    append_html_escaped(out, axis.labels[i]);
    out.append("</text>\n");
  }
  out.append("</svg>");
  return out;
}

}  // namespace quillbeam::render
