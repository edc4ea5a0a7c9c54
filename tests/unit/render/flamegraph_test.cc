#include "render/flamegraph.h"

#include <gtest/gtest.h>

#include "svg_frames.h"

namespace quillbeam::render {
namespace {

using testing::count_of;
using testing::drawn_frames;
using testing::find_frame;

const std::string SEMICOLON_STAND_IN = "\xEF\xBC\x9B";  // U+FF1B
const std::string SPACE_STAND_IN = "\xE1\x8B\xA4";      // U+12E4
const std::string LINE_MARKER = "\xE2\xA0\x80";         // U+2800
const std::string NO_BREAK_SPACE = "\xC2\xA0";
const std::string SUBTITLE = "\xE2\x9F\xB2 Left/right order has no semantic meaning in this graph \xE2\x9F\xB2";

// A source-line frame as the callstack text writes it: "    x = 1; y = 2".
std::string source_line_frame() {
  return LINE_MARKER + SPACE_STAND_IN + SPACE_STAND_IN + "x" + SPACE_STAND_IN + "=" + SPACE_STAND_IN + "1" +
         SEMICOLON_STAND_IN + SPACE_STAND_IN + "y" + SPACE_STAND_IN + "=" + SPACE_STAND_IN + "2";
}

TEST(GetFlamegraph, UsesTheReportSettings) {
  // 2097152 / 1048576 gives the 2.00 MiB expected below. The total is 2097153, so work rounds to
  // 100.00% while tiny has about 0.00005%.
  auto svg = get_flamegraph({"main;work 2097152", "main;tiny 1"}, false, "Peak tracked memory usage (2.0 MiB)",
                            SUBTITLE, "MiB", true);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(svg) << svg.error().chain();
  EXPECT_NE(svg->find("<text id=\"title\" x=\"600\" y=\"32\">Peak tracked memory usage (2.0 MiB)</text>"),
            std::string::npos);
  EXPECT_NE(svg->find("font-family:\"monospace\";"), std::string::npos);
  EXPECT_NE(svg->find("font-size:16px;"), std::string::npos);
  EXPECT_NE(svg->find("\n    <svg id=\"frames\""), std::string::npos);  // indented
  // The frames sit in an inner svg element, so two closing tags end the document.
  EXPECT_TRUE(svg->ends_with("</svg></svg>"));
  const auto frames = drawn_frames(*svg);
  // Inverted: the outermost frame at the top, frames 22 pixels high.
  EXPECT_EQ(find_frame(frames, "all")->y, 0);
  EXPECT_EQ(find_frame(frames, "main")->y, 22);
  // The memory graphs count bytes and show them in MiB.
  EXPECT_EQ(find_frame(frames, "work")->title, "work (2.00 MiB, 100.00%)");
  // Under 0.2%: left out.
  EXPECT_EQ(find_frame(frames, "tiny"), nullptr);
  auto samples = get_flamegraph({"main;work 3"}, false, "Runtime flamegraph", SUBTITLE, "samples", true);
  ASSERT_TRUE(samples);
  // find_frame points into the vector it is given; this temporary one lives until the comparison
  // is done.
  EXPECT_EQ(find_frame(drawn_frames(*samples), "work")->title, "work (3 samples, 100.00%)");
}

TEST(GetFlamegraph, ReversedGraphsSaySoAndRootAtTheInnermostFrame) {
  // Read from the innermost frame, both stacks begin with leaf, so they merge into one frame right
  // below the root with a count of 1 + 1 = 2.
  auto svg = get_flamegraph({"a;leaf 1", "b;leaf 1"}, true, "Runtime flamegraph", SUBTITLE, "samples", true);
  ASSERT_TRUE(svg);
  EXPECT_NE(svg->find(">Runtime flamegraph, Reversed</text>"), std::string::npos);
  const auto frames = drawn_frames(*svg);
  EXPECT_EQ(find_frame(frames, "leaf")->y, 22);
  EXPECT_EQ(find_frame(frames, "leaf")->count, 2u);
}

TEST(GetFlamegraph, PostProcessingRestoresSourceLinesAndTheSubtitle) {
  const std::string line = "mod.py:3 (f);" + source_line_frame() + " 5";
  auto svg = get_flamegraph({line}, false, "Runtime flamegraph", SUBTITLE, "samples", true);
  ASSERT_TRUE(svg) << svg.error().chain();
  EXPECT_NE(svg->find(">" + SUBTITLE + "</text>"), std::string::npos);
  EXPECT_EQ(svg->find("__ZEB-SUBTITLE-HERE__"), std::string::npos);
  EXPECT_EQ(svg->find(SEMICOLON_STAND_IN), std::string::npos);
  EXPECT_EQ(svg->find(SPACE_STAND_IN), std::string::npos);
  EXPECT_EQ(svg->find(LINE_MARKER), std::string::npos);
  const std::string restored = NO_BREAK_SPACE + NO_BREAK_SPACE + "x" + NO_BREAK_SPACE + "=" + NO_BREAK_SPACE + "1;" +
                               NO_BREAK_SPACE + "y" + NO_BREAK_SPACE + "=" + NO_BREAK_SPACE + "2";
  EXPECT_NE(svg->find("<title>" + restored + " (5 samples, 100.00%)</title>"), std::string::npos);

  // Without a subtitle the placeholder stays; without post-processing nothing changes.
  auto kept = get_flamegraph({line}, false, "t", std::nullopt, "samples", true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(count_of(*kept, "__ZEB-SUBTITLE-HERE__"), 1u);
  // A subtitle is passed here too, but with post-processing off neither it nor its placeholder is
  // written.
  auto raw = get_flamegraph({line}, false, "t", SUBTITLE, "samples", false);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("__ZEB-SUBTITLE-HERE__"), std::string::npos);  // no subtitle at all
  EXPECT_EQ(raw->find(SUBTITLE), std::string::npos);
  EXPECT_NE(raw->find(source_line_frame()), std::string::npos);
}

TEST(GetFlamegraph, WithOptionsUsesThemAsGiven) {
  FlamegraphOptions options;
  options.title = "";
  options.count_name = "ms";
  options.flame_chart = true;
  options.sort_lines = false;
  options.flat_background = "#fcfcfc";
  // b comes first in the input, yet a must start at 0: the flame chart lays unsorted stacks out
  // from last to first. Each has 47 of 94, hence 50.00%.
  auto svg = get_flamegraph_with_options({"t;b 47", "t;a 47"}, true, options, std::nullopt);
  ASSERT_TRUE(svg);
  const auto frames = drawn_frames(*svg);
  EXPECT_EQ(find_frame(frames, "a")->start, 0u);
  EXPECT_EQ(find_frame(frames, "b")->title, "b (47 ms, 50.00%)");
  // An empty title still leaves its text element in the document.
  EXPECT_NE(svg->find("<text id=\"title\" x=\"600\" y=\"24\"></text>"), std::string::npos);
}

TEST(GetFlamegraph, ErrorsCarryTheRenderersMessage) {
  auto empty = get_flamegraph({}, false, "t", std::nullopt, "samples", true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().outer(), "no stack counts to draw");
  FlamegraphOptions options;
  options.font_size = 0;
  auto bad = get_flamegraph_with_options({"a 1"}, false, options, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().outer().find("font size"), std::string::npos);
}

TEST(GetFlamegraph, PostProcessingRefusesTextThatIsNotUtf8) {
  // The byte 0xFF cannot occur in valid UTF-8. The hex escape stops at the < because that is not a
  // hex digit.
  auto bad = post_process_svg("<svg>\xff</svg>", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().outer().find("UTF-8"), std::string::npos);
  auto good = post_process_svg("a" + SEMICOLON_STAND_IN + "b" + LINE_MARKER + "__ZEB-SUBTITLE-HERE__", "S");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "a;bS");
}

// The replacements act as if made one after another over the whole text: the placeholder
// first, then each stand-in, so a subtitle's stand-ins are replaced too and a placeholder
// that only appears once a marker is gone stays as it is.
TEST(GetFlamegraph, PostProcessingReplacesAsIfOneReplacementAfterAnother) {
  const std::string P = "__ZEB-SUBTITLE-HERE__";
  struct Case {
    std::string svg;
    std::optional<std::string> subtitle;
    std::string expected;
  } cases[] = {
      {"", "S", ""},
      {P + P, "S", "SS"},
      {P, "a" + SEMICOLON_STAND_IN + LINE_MARKER + "b", "a;b"},
      {P, std::nullopt, P},
      {"__ZEB" + LINE_MARKER + "-SUBTITLE-HERE__", "S", P},
      {LINE_MARKER + LINE_MARKER + SPACE_STAND_IN + "x" + SEMICOLON_STAND_IN, std::nullopt, NO_BREAK_SPACE + "x;"},
      {"ï¼ á¥ â  _", "S", "ï¼ á¥ â  _"},
      {"ends with a stand-in" + SPACE_STAND_IN, "S", "ends with a stand-in" + NO_BREAK_SPACE},
  };
  for (const auto& c : cases) {
    auto processed = post_process_svg(c.svg, c.subtitle);
    // A row that fails to process ends the test, while a wrong text is reported and the loop goes
    // on.
    ASSERT_TRUE(processed) << c.svg;
    EXPECT_EQ(*processed, c.expected) << c.svg;
  }
}

}  // namespace
}  // namespace quillbeam::render
