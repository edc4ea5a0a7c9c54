/*
 * Renders folded stack lines to SVG and checks the markup, or the frames read back from it with
 * drawn_frames. The cases cover line parsing, rejected options, escaping, geometry, stack
 * direction, colours, time-ordered charts and label fitting. Near the end, a simple tree merge
 * written here serves as a second implementation, and randomly generated stacks must give the same
 * frames in the same order from both. Many expected numbers rest on the default options: 16-pixel
 * frames, a 1200-pixel image and a minimum width of 0.1%.
 */
#include "render/flamegraph_renderer.h"

#include <cmath>
#include <limits>
#include <algorithm>
#include <functional>
#include <random>
#include <regex>
#include <tuple>

#include <gtest/gtest.h>

#include "render/xml_escape.h"
#include "svg_frames.h"

namespace quillbeam::render {
namespace {

using testing::count_of;
using testing::drawn_frames;
using testing::DrawnFrame;
using testing::find_frame;

// A failed render is recorded with its error chain and yields an empty result, so the calling test
// runs on. The error is only read when the check fails.
RenderedFlamegraph render(std::vector<std::string> lines, const FlamegraphOptions& options = {}) {
  auto rendered = render_flamegraph(std::span<const std::string>(lines), options);
  EXPECT_TRUE(rendered) << rendered.error().chain();
  return rendered ? *rendered : RenderedFlamegraph{};
}

int green_of(const std::string& fill) {
  std::smatch m;
  std::regex_match(fill, m, std::regex(R"(rgb\((\d+),(\d+),(\d+)\))"));
  // A fill that is not in rgb(r,g,b) form leaves the group empty, and stoi then throws.
  return std::stoi(m[2]);
}

TEST(FlamegraphRenderer, DocumentHasTheShapeTheReportSplicesInto) {
  FlamegraphOptions options;
  options.font_family = "monospace";
  options.title = "Peak";
  const auto svg = render({"main;work 3", "main;idle 1"}, options).svg;
  EXPECT_TRUE(svg.starts_with("<?xml")) << svg.substr(0, 80);
  EXPECT_TRUE(svg.ends_with("</svg></svg>")) << svg.substr(svg.size() - 40);
  // Exactly one match, together with the check on the ending, means that a search for this closing
  // pair can only find the end of the document.
  EXPECT_EQ(count_of(svg, "</svg></svg>"), 1u);
  EXPECT_EQ(count_of(svg, "<svg id=\"frames\""), 1u);
  // Every frame lies inside the nested frame container.
  EXPECT_GT(svg.find("<g>"), svg.find("<svg id=\"frames\""));
  EXPECT_NE(svg.find("font-family:\"monospace\";"), std::string::npos);
  // x is the middle of the default 1200-pixel width.
  EXPECT_NE(svg.find("<text id=\"title\" x=\"600\" y=\"24\">Peak</text>"), std::string::npos);
  // Click-to-zoom goes through a global zoom() that a later script can replace.
  EXPECT_NE(svg.find("\nfunction zoom(frame) {"), std::string::npos);
  EXPECT_NE(svg.find("if (frame) zoom(frame);"), std::string::npos);
  // The script's CDATA section ends only once.
  EXPECT_EQ(count_of(svg, "]]>"), 1u);
}

TEST(FlamegraphRenderer, ParsesLinesAddingEqualStacksAndSkippingMalformedOnes) {
  // In the third case only the first line counts, so the total is 1. The other seven are refused
  // for a last word that is no number, no space at all, a minus sign, a fraction, trailing
  // letters, no stack before the count, and a count beyond 64 bits.
  struct Case {
    std::vector<std::string> lines;
    std::size_t skipped;
    unsigned long long total;
  } cases[] = {
      {{"a;b 1", "a;b 2", "a;c 1"}, 0, 4},
      {{"a;b 1\r", "", "   ", "a;b 2\n"}, 0, 3},  // blank lines and line ends are not faults
      {{"a;b 1", "no count", "a;b", "a;b -1", "a;b 1.5", "a;b 1x", " 5", "a 99999999999999999999"}, 7, 1},
      {{"frame with spaces 7"}, 0, 7},  // the count follows the last space
  };
  for (const auto& c : cases) {
    const auto rendered = render(c.lines);
    EXPECT_EQ(rendered.skipped_lines, c.skipped) << c.lines[0];
    const auto frames = drawn_frames(rendered.svg);
    // The root frame sums up each accepted line, so its count shows the total.
    const auto* all = find_frame(frames, "all");
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->count, c.total) << c.lines[0];
  }
  // The two a;b lines merge although another stack stands between them: b is 1 + 2 = 3 and a is 3
  // + 5 = 8. With the root that makes four frames.
  const auto frames = drawn_frames(render({"a;b 1", "a;c 5", "a;b 2"}).svg);
  ASSERT_NE(find_frame(frames, "b"), nullptr);
  EXPECT_EQ(find_frame(frames, "b")->count, 3u);
  EXPECT_EQ(find_frame(frames, "a")->count, 8u);
  EXPECT_EQ(frames.size(), 4u);
}

TEST(FlamegraphRenderer, NothingToDrawIsAnErrorWithAMessage) {
  // Three ways to end up with a total of zero: no lines, only blank or malformed ones, and
  // well-formed lines whose counts are all 0.
  for (std::vector<std::string> lines : {std::vector<std::string>{}, {"", "oops"}, {"a 0", "b 0"}}) {
    auto rendered = render_flamegraph(std::span<const std::string>(lines), {});
    ASSERT_FALSE(rendered);
    EXPECT_NE(rendered.error().outer().find("no stack counts"), std::string::npos);
  }
}

TEST(FlamegraphRenderer, RejectsOptionsItCannotDraw) {
  const std::vector<std::string> lines{"a 1"};
  // The single input line is valid, so a failure can only come from the option that was changed.
  const auto bad = [&](auto change) {
    FlamegraphOptions options;
    change(options);
    return !render_flamegraph(std::span<const std::string>(lines), options);
  };
  EXPECT_TRUE(bad([](auto& o) { o.font_size = 0; }));
  EXPECT_TRUE(bad([](auto& o) { o.frame_height = 0; }));
  // The side margins take 20 pixels together, as 800 gives 780 in the geometry test, so nothing
  // would be left to draw in.
  EXPECT_TRUE(bad([](auto& o) { o.image_width = 20; }));
  EXPECT_TRUE(bad([](auto& o) { o.min_width_percent = -1; }));
  // NaN compares false with every number, so a plain test for values below zero would let it pass.
  EXPECT_TRUE(bad([](auto& o) { o.min_width_percent = std::nan(""); }));
  EXPECT_TRUE(bad([](auto& o) { o.count_scale = 0; }));
  // An embedded font goes into a style rule as it is: only base64 and a unicode range.
  EXPECT_TRUE(bad([](auto& o) { o.embedded_fonts.push_back({"Marks", "QUJD\"); }", "U+29D7"}); }));
  // The closing brace would end the font rule early and start another rule in the document's style
  // sheet.
  EXPECT_TRUE(bad([](auto& o) { o.embedded_fonts.push_back({"Marks", "QUJD", "U+29D7; } x {"}); }));
  EXPECT_TRUE(bad([](auto& o) { o.embedded_fonts.push_back({"Marks", "", "U+29D7"}); }));
}

TEST(FlamegraphRenderer, EmbeddedFontsComeFirstLimitedToTheirCharacters) {
  FlamegraphOptions options;
  options.font_family = "monospace";
  options.embedded_fonts.push_back({"Quillbeam Marks", "QUJDRA==", "U+29D7"});
  const auto svg = render({"main;\u29d7 Waiting \u29d7 1"}, options).svg;
  EXPECT_NE(svg.find("@font-face { font-family:\"Quillbeam Marks\"; src:url(\"data:font/ttf;base64,QUJDRA==\") "
                     "format(\"truetype\"); unicode-range:U+29D7; }"),
            std::string::npos)
      << svg;
  // The embedded font has to be first in the list. Its unicode-range limits it to the marks, and
  // the browser takes other characters from the next family.
  EXPECT_NE(svg.find("font-family:\"Quillbeam Marks\", \"monospace\", monospace;"), std::string::npos) << svg;
}

TEST(FlamegraphRenderer, TooltipsShowNameCountUnitAndShare) {
  FlamegraphOptions options;
  options.count_name = "widgets";
  const auto frames = drawn_frames(render({"main;big 1234567", "main;small 1"}, options).svg);
  ASSERT_NE(find_frame(frames, "big"), nullptr);
  // 1234567 of 1234568 is 99.99992%, which rounds to 100.00%.
  EXPECT_EQ(find_frame(frames, "big")->title, "big (1,234,567 widgets, 100.00%)");
  options.min_width_percent = 0;
  // The scale changes the shown count, 3 * 0.5 = 1.50, and brings in decimals. The share stays 3
  // of 4, since scaling both sides cancels out.
  options.count_scale = 0.5;
  const auto halves = drawn_frames(render({"main;big 3", "main;small 1"}, options).svg);
  EXPECT_EQ(find_frame(halves, "big")->title, "big (1.50 widgets, 75.00%)");
}

TEST(FlamegraphRenderer, CarriesTextThroughWithXmlEscapingOnly) {
  const std::string stand_ins = "\xEF\xBC\x9B\xE1\x8B\xA4\xE2\xA0\x80";  // U+FF1B, U+12E4, U+2800
  FlamegraphOptions options;
  options.title = "T <&> \"q\"";
  options.subtitle = "__ZEB-SUBTITLE-HERE__";
  const auto svg = render({"mod.py:3 (f);" + stand_ins + "x = a<b & c 5"}, options).svg;
  EXPECT_NE(svg.find(">__ZEB-SUBTITLE-HERE__</text>"), std::string::npos);
  // Quotes may stand as they are in element text; only the angle brackets and the ampersand are
  // replaced.
  EXPECT_NE(svg.find(">T &lt;&amp;&gt; \"q\"</text>"), std::string::npos);
  // U+FF1B looks like a semicolon but is a different character, so it does not split the stack.
  // The spaces inside the name survive because only the last one separates the count.
  EXPECT_NE(svg.find("<title>" + stand_ins + "x = a&lt;b &amp; c (5 samples, 100.00%)</title>"), std::string::npos);
  // Invalid bytes never reach the document: a browser would refuse all of it.
  const auto broken = render({"bad\xff\x01name 1"}).svg;
  // 0xFF cannot occur in UTF-8, and 0x01 is valid UTF-8 but forbidden in XML 1.0. Each is replaced
  // by one U+FFFD, as the next check shows.
  EXPECT_FALSE(first_invalid_utf8(broken));
  EXPECT_NE(broken.find("bad\xEF\xBF\xBD\xEF\xBF\xBDname (1 samples"), std::string::npos);
}

TEST(FlamegraphRenderer, LeavesOutFramesNarrowerThanTheMinimumWidth) {
  // The counts add up to 2000, so a count of 1 is 0.05%.
  std::vector<std::string> lines{"main;wide 1998", "main;narrow;deeper 1", "main;edge 1"};
  // narrow and edge are 0.05% each: out at the default 0.1%, and what is above them too.
  auto frames = drawn_frames(render(lines).svg);
  EXPECT_EQ(find_frame(frames, "narrow"), nullptr);
  EXPECT_EQ(find_frame(frames, "deeper"), nullptr);
  EXPECT_NE(find_frame(frames, "wide"), nullptr);
  FlamegraphOptions options;
  // 0.05% of 2000 is a count of 1, and a frame is left out only when it is below that.
  options.min_width_percent = 0.05;  // exactly at the limit is still drawn
  frames = drawn_frames(render(lines, options).svg);
  EXPECT_NE(find_frame(frames, "deeper"), nullptr);
  EXPECT_NE(find_frame(frames, "edge"), nullptr);
  // A thousand one-slice frames of a timeline all survive the default.
  std::vector<std::string> slices;
  // Each slice is 1/999 of the total, about 0.1001%, just above the default limit.
  for (int i = 0; i < 999; ++i) slices.push_back("slice" + std::to_string(i) + " 47");
  FlamegraphOptions chart;
  chart.flame_chart = true;
  // No root frame is drawn in a flame chart, so the number drawn equals the number of slices.
  EXPECT_EQ(render(slices, chart).frames_drawn, 999u);
}

TEST(FlamegraphRenderer, GeometryFollowsWidthFontAndFrameHeight) {
  FlamegraphOptions options;
  options.image_width = 800;
  options.font_size = 20;
  options.frame_height = 30;
  const auto svg = render({"a;b 1", "a 1"}, options).svg;
  EXPECT_NE(svg.find("<svg version=\"1.1\" width=\"800\""), std::string::npos);
  EXPECT_NE(svg.find("font-size:20px;"), std::string::npos);
  const auto frames = drawn_frames(svg);
  EXPECT_DOUBLE_EQ(find_frame(frames, "all")->width, 780);
  // b has 1 of the 2 counts, hence half of the 780 pixels between the margins.
  EXPECT_DOUBLE_EQ(find_frame(frames, "b")->width, 390);
  // The box is one pixel lower than the 30-pixel level, which leaves a gap between rows.
  EXPECT_NE(svg.find("height=\"29\""), std::string::npos);
  // y grows downwards, so the root lies one level below its child.
  EXPECT_EQ(find_frame(frames, "all")->y - find_frame(frames, "a")->y, 30);
}

TEST(FlamegraphRenderer, DirectionAndReversedStacks) {
  const std::vector<std::string> lines{"outer;middle;inner 1"};
  auto straight = drawn_frames(render(lines).svg);
  // By default the root is at the bottom, which means it has the largest y.
  EXPECT_GT(find_frame(straight, "all")->y, find_frame(straight, "inner")->y);

  FlamegraphOptions options;
  options.direction = FlamegraphDirection::Inverted;
  auto inverted = drawn_frames(render(lines, options).svg);
  EXPECT_EQ(find_frame(inverted, "all")->y, 0);
  EXPECT_EQ(find_frame(inverted, "outer")->y, 16);
  // Inverted puts the root at 0 and each level 16 pixels further down: inner is at depth 3, so 3 *
  // 16 = 48.
  EXPECT_EQ(find_frame(inverted, "inner")->y, 48);

  options.reverse_stack_order = true;
  // Stacks are read from their last frame here, so a;shared becomes shared, then a. Inverted is
  // still set from above.
  auto reversed = drawn_frames(render({"a;shared 1", "b;shared 1"}, options).svg);
  // Both calls of "shared" merge into one root; its callers sit below it.
  EXPECT_EQ(find_frame(reversed, "shared")->y, 16);
  EXPECT_EQ(find_frame(reversed, "shared")->count, 2u);
  EXPECT_EQ(find_frame(reversed, "a")->y, 32);
}

TEST(FlamegraphRenderer, ColourDiffusionMakesWiderFramesRedder) {
  FlamegraphOptions options;
  options.color_diffusion = true;
  const auto frames = drawn_frames(render({"root;wide 90", "root;narrow 10"}, options).svg);
  // A lower green value gives a redder fill, so the order of widths 100, 90 and 10 must appear as
  // rising green.
  EXPECT_LT(green_of(find_frame(frames, "wide")->fill), green_of(find_frame(frames, "narrow")->fill));
  EXPECT_LT(green_of(find_frame(frames, "all")->fill), green_of(find_frame(frames, "wide")->fill));
  // By name, one function keeps its colour wherever it appears.
  const auto by_name = drawn_frames(render({"a;f 90", "b;f 10"}).svg);
  std::vector<std::string> fills;
  for (const auto& f : by_name) {
    if (f.name() == "f") fills.push_back(f.fill);
  }
  // The two f frames have different parents and stay separate, so there are two fills to compare,
  // despite their widths of 90% and 10%.
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0], fills[1]);
}

TEST(FlamegraphRenderer, IndentsNestedElementsByFourSpaces) {
  FlamegraphOptions options;
  options.indent = true;
  const auto indented = render({"a;b 1"}, options).svg;
  EXPECT_NE(indented.find("\n    <svg id=\"frames\""), std::string::npos);
  // One level deeper than the frame container gives 8 spaces for the group and 12 for its title.
  EXPECT_NE(indented.find("\n        <g>\n            <title>b ("), std::string::npos);
  const auto flat = render({"a;b 1"}).svg;
  EXPECT_NE(flat.find("\n<g>\n<title>b ("), std::string::npos);
  // Only the embedded script keeps its own indentation.
  const std::string markup = flat.substr(0, flat.find("<![CDATA[")) + flat.substr(flat.find("]]>"));
  // The script is cut out first, because its own indented lines would match.
  EXPECT_EQ(markup.find("\n "), std::string::npos);
}

TEST(FlamegraphRenderer, FlameChartKeepsTimeOrderAndMergesOnlyNeighbours) {
  FlamegraphOptions options;
  options.flame_chart = true;
  // Sorting by name would destroy the time order that the chart is meant to show.
  options.sort_lines = false;
  // Newest first, as the timelines give them: drawn oldest on the left.
  const auto frames = drawn_frames(render({"t;c 1", "t;a 1", "t;a 1", "t;b 1", "t;a 1"}, options).svg);
  EXPECT_EQ(find_frame(frames, "all"), nullptr);  // no "all" frame in time order
  std::vector<std::pair<std::string, unsigned long long>> children;  // (name, start) in drawing order
  for (const auto& f : frames) {
    if (f.name() != "t") children.emplace_back(f.name(), f.start);
  }
  std::sort(children.begin(), children.end(), [](auto& l, auto& r) { return l.second < r.second; });
  // Reversed, the input reads a, b, a, a, c. The two adjacent a slices join into one frame from 2
  // to 4, while the first a stays apart because b lies between them.
  EXPECT_EQ(children, (std::vector<std::pair<std::string, unsigned long long>>{{"a", 0}, {"b", 1}, {"a", 2}, {"c", 4}}));
  ASSERT_NE(find_frame(frames, "t"), nullptr);
  EXPECT_EQ(find_frame(frames, "t")->count, 5u);  // the neighbouring "t" frames merge
  EXPECT_EQ(find_frame(frames, "t")->y, 16);       // ...on the bottom level of two
}

TEST(FlamegraphRenderer, SortingOrdersSiblingsByNameOrKeepsFirstAppearance) {
  const std::vector<std::string> lines{"m;zeta 1", "m;alpha 1", "m;mid 1"};
  const auto starts = [](const std::vector<DrawnFrame>& frames) {
    // Each count is 1, so the start of a frame is also its position among the three siblings.
    std::vector<std::string> order(3);
    for (const auto& f : frames) {
      if (f.name() != "m" && f.name() != "all") order[f.start] = f.name();
    }
    return order;
  };
  EXPECT_EQ(starts(drawn_frames(render(lines).svg)), (std::vector<std::string>{"alpha", "mid", "zeta"}));
  FlamegraphOptions options;
  options.sort_lines = false;
  EXPECT_EQ(starts(drawn_frames(render(lines, options).svg)), (std::vector<std::string>{"zeta", "alpha", "mid"}));
}

TEST(FlamegraphRenderer, BackgroundAndPerFrameAttributes) {
  FlamegraphOptions options;
  auto gradient = render({"a 1"}, options).svg;
  EXPECT_NE(gradient.find("fill=\"url(#background)\""), std::string::npos);
  options.flat_background = "#fcfcfc";
  // Each line holds a frame name, a tab and the attributes for the frames of that name.
  auto attributes = FrameAttributes::parse("wait\tclass=waiting-frame\n");
  ASSERT_TRUE(attributes);
  options.frame_attributes = *attributes;
  const auto svg = render({"main;wait 1", "main;run 1"}, options).svg;
  EXPECT_NE(svg.find("<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"#fcfcfc\"/>"), std::string::npos);
  // The flat colour replaces the gradient altogether, its definition included.
  EXPECT_EQ(svg.find("linearGradient"), std::string::npos);
  const auto frames = drawn_frames(svg);
  EXPECT_EQ(find_frame(frames, "wait")->attributes, " class=\"waiting-frame\"");
  EXPECT_EQ(find_frame(frames, "run")->attributes, "");
}

// A plain merge of every frame, for checking the renderer's own: children by name (or, in
// a flame chart, merged only with the last child), laid out from the left, walked parent
// first, the frames at or above the minimum width kept.
struct ReferenceFrame {
  std::string name;
  // count grows while lines are merged. start is only set during the walk, once the order of the
  // siblings is final.
  unsigned long long start = 0, count = 0;
  std::vector<ReferenceFrame> children;
};

// Empty pieces are kept: "a;;b" gives three frames and an empty stack gives one frame with an
// empty name.
std::vector<std::string> split_frames(const std::string& stack) {
  std::vector<std::string> frames;
  std::size_t from = 0;
  while (true) {
    const std::size_t semicolon = stack.find(';', from);
    frames.push_back(stack.substr(from, semicolon == std::string::npos ? std::string::npos : semicolon - from));
    if (semicolon == std::string::npos) return frames;
    from = semicolon + 1;
  }
}

// Returns name, start, count and depth for each drawn frame, parent before children. max_depth is
// taken from the input lines, so it includes stacks that are too narrow to draw or have a count of
// zero.
std::vector<std::tuple<std::string, unsigned long long, unsigned long long, std::size_t>> reference_frames(
    std::vector<std::pair<std::string, unsigned long long>> lines, bool reversed, bool flame_chart,
    double min_percent, std::size_t* max_depth) {
  ReferenceFrame root{"all"};
  if (flame_chart) std::reverse(lines.begin(), lines.end());
  *max_depth = 0;
  for (const auto& [stack, count] : lines) {
    auto frames = split_frames(stack);
    if (reversed) std::reverse(frames.begin(), frames.end());
    *max_depth = std::max(*max_depth, frames.size());
    root.count += count;
    ReferenceFrame* at = &root;
    for (const auto& name : frames) {
      auto& kids = at->children;
      // A flame chart looks only at the last child, so equal names separated by another frame stay
      // apart. Otherwise any child of that name is reused, wherever it stands.
      auto it = flame_chart ? (kids.empty() || kids.back().name != name ? kids.end() : kids.end() - 1)
                            : std::find_if(kids.begin(), kids.end(), [&](auto& k) { return k.name == name; });
      if (it == kids.end()) {
        kids.push_back(ReferenceFrame{name});
        // Growing the vector may move its elements, so the iterator has to be taken again.
        it = kids.end() - 1;
      }
      it->count += count;
      // The pointer stays valid for the rest of this line, because only child lists further down
      // grow from here.
      at = &*it;
    }
  }
  std::vector<std::tuple<std::string, unsigned long long, unsigned long long, std::size_t>> out;
  const double min_count = min_percent / 100.0 * static_cast<double>(root.count);
  std::function<void(ReferenceFrame&, std::size_t)> walk = [&](ReferenceFrame& frame, std::size_t depth) {
    // Returning here drops the whole subtree; no child can be wider than its parent.
    if (frame.count == 0 || static_cast<double>(frame.count) < min_count) return;
    // The chart leaves out the root, but depths still count from it, so its first drawn level is
    // 1.
    if (depth > 0 || !flame_chart) out.emplace_back(frame.name, frame.start, frame.count, depth);
    if (!flame_chart) {
      std::stable_sort(frame.children.begin(), frame.children.end(),
                       [](auto& a, auto& b) { return a.name < b.name; });
    }
    unsigned long long start = frame.start;
    for (auto& child : frame.children) {
      child.start = start;
      // Moves on even when the child turns out too narrow to draw, so its siblings keep their
      // place and a gap remains.
      start += child.count;
      walk(child, depth + 1);
    }
  };
  walk(root, 0);
  return out;
}

TEST(FlamegraphRenderer, DrawsWhatAPlainMergeOfEveryFrameDraws) {
  // Names that sort apart only by where a frame ends ("a" "a-x" "a;b"), an empty frame,
  // a multi-byte one; equal stacks given apart; counts of zero.
  const std::vector<std::string> names{"a", "a-x", "b", "", "\xC3\xA9t\xC3\xA9", "ab"};
  struct Case {
    bool reversed, flame_chart;
    double min_percent;
  } cases[] = {{false, false, 0.1}, {true, false, 0.1}, {false, false, 3}, {true, false, 3},
               {false, true, 0.1}, {false, true, 3}, {true, true, 3}, {false, false, 0}};
  // A fixed seed, and plain remainders instead of library distributions, give the same inputs on
  // each run and with each standard library.
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::string> text;
      const int n = 1 + static_cast<int>(rng() % 60);
      for (int i = 0; i < n; ++i) {
        std::string stack;
        const int depth = 1 + static_cast<int>(rng() % 6);
        // The first two levels choose only between "a" and "a-x", so many stacks share a beginning
        // and there is much to merge. Deeper levels use all the names.
        for (int d = 0; d < depth; ++d) stack += (d ? ";" : "") + names[rng() % (d < 2 ? 2 : names.size())];
        // About a quarter of the lines get a count of zero. They add no width, but can still make
        // the picture taller.
        const unsigned long long count = rng() % 4 == 0 ? 0 : 1 + rng() % 40;
        text.push_back(stack + " " + std::to_string(count));
        // The same stack again, somewhere else in the input.
        if (rng() % 5 == 0) text.insert(text.begin() + static_cast<long>(rng() % text.size()), text.back());
      }
      std::vector<std::pair<std::string, unsigned long long>> lines;
      for (const auto& line : text) {
        // None of the names contains a space, so the last space splits off the count just as the
        // renderer does.
        const std::size_t space = line.rfind(' ');
        lines.emplace_back(line.substr(0, space), std::stoull(line.substr(space + 1)));
      }
      unsigned long long total = 0;
      for (const auto& line : lines) total += line.second;
      // The renderer reports an error when all counts are zero, so there would be no picture to
      // compare.
      if (total == 0) continue;

      FlamegraphOptions options;
      options.reverse_stack_order = c.reversed;
      options.flame_chart = c.flame_chart;
      options.sort_lines = !c.flame_chart;
      options.min_width_percent = c.min_percent;
      // With the root at the top, y divided by 16 gives the level directly, whatever the height of
      // the picture.
      options.direction = FlamegraphDirection::Inverted;
      const auto rendered = render(text, options);
      std::size_t max_depth = 0;
      const auto expected = reference_frames(lines, c.reversed, c.flame_chart, c.min_percent, &max_depth);
      std::vector<std::tuple<std::string, unsigned long long, unsigned long long, std::size_t>> drawn;
      for (const auto& f : drawn_frames(rendered.svg)) {
        // Without a root row the chart's first level is at y 0, while the reference calls it depth
        // 1.
        drawn.emplace_back(f.name(), f.start, f.count, static_cast<std::size_t>(f.y / 16) + (c.flame_chart ? 1 : 0));
      }
      SCOPED_TRACE(::testing::Message() << "reversed " << c.reversed << ", chart " << c.flame_chart << ", min "
                                        << c.min_percent << ", round " << round);
      // Compares the order as well: both lists go from parent to children and from left to right.
      EXPECT_EQ(drawn, expected);
      EXPECT_EQ(rendered.frames_drawn, expected.size());
      // The picture is as tall as the deepest stack, drawn or not.
      const std::size_t levels = max_depth + (c.flame_chart ? 0 : 1);
      // A deepest stack of 3 frames gives 4 levels with the root, 64 pixels, or 48 in a flame
      // chart.
      EXPECT_NE(rendered.svg.find(" height=\"" + std::to_string(levels * 16) + "\" data-total="), std::string::npos);
    }
  }
}

TEST(FlamegraphRenderer, FrameTextsFitTheirBoxes) {
  FlamegraphOptions options;
  options.min_width_percent = 0;
  // 100 of 1180 pixels at 12px: (118 - 6) / 7.08 = 15 glyphs fit.
  const std::string arrows = "\xE2\x9E\xA4\xE2\x9E\xA4\xE2\x9E\xA4\xE2\x9E\xA4\xE2\x9E\xA4";  // five of ➤
  // The long name has 20 glyphs and 10 of the 100 counts, hence the 118-pixel box.
  const auto frames = drawn_frames(render({"m;" + arrows + arrows + arrows + arrows + " 10", "m;short 90"}, options).svg);
  const std::string shown = find_frame(frames, arrows + arrows + arrows + arrows)->text;
  // 13 arrows and two dots fill the 15 places. Length is counted in characters: each arrow takes
  // three bytes, so counting bytes would cut much earlier and could split one.
  EXPECT_EQ(shown, arrows + arrows + "\xE2\x9E\xA4\xE2\x9E\xA4\xE2\x9E\xA4..");
  EXPECT_EQ(find_frame(frames, "short")->text, "short");
}

}  // namespace
}  // namespace quillbeam::render
