// quillbeam-flamegraph: folded stacks in ("main;load;parse 123" per line, from a file or
// standard input), one interactive SVG flame graph out (standard output or -o FILE).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "render/flamegraph_renderer.h"
#include "render/line_chart.h"

namespace {

using quillbeam::render::FlamegraphDirection;
using quillbeam::render::FlamegraphOptions;

// The defaults and option names here are typed by hand, separately from the parsing chain in main
// and the fields of FlamegraphOptions, so a change there has to be repeated in this text.
constexpr std::string_view USAGE = R"(usage: quillbeam-flamegraph [options] [FILE]

Reads folded stacks ("frame;frame;frame COUNT" per line) from FILE or standard input
and writes an SVG flame graph to standard output.

  -o, --output FILE          write the SVG to FILE
  --title TEXT               title (default "Flame Graph")
  --subtitle TEXT            second line under the title
  --count-name TEXT          unit shown in tooltips (default "samples")
  --font-family NAME         font family (default "Verdana")
  --font-size N              font size in pixels (default 12)
  --frame-height N           frame height in pixels (default 16)
  --min-width PERCENT        leave out frames narrower than this share (default 0.1)
  --width N                  image width in pixels (default 1200)
  --inverted                 roots at the top, callees below
  --reverse                  reverse each stack: innermost frames become the roots
  --color-diffusion          colour by width: wider frames are redder
  --indent                   indent nested elements by four spaces
  --flame-chart              keep time order; merge only neighbouring equal frames
  --no-sort                  keep the input order instead of sorting by name
  --background COLOR         flat background colour (e.g. "#fcfcfc")
  --frame-attributes FILE    extra attributes per frame name ("name<TAB>key=value" lines)
  --chart                    draw a line chart instead: each input line is
                             LABEL<TAB>#RRGGBB<TAB>values separated by spaces
  --y-description TEXT       y axis text of the chart (default "# threads")
  -h, --help                 show this help
)";

// Stream buffer iterators copy raw characters, so spaces and newlines survive where formatted
// extraction would skip them. Earlier contents of out are replaced, and empty input gives an empty
// string and true.
bool read_all(std::istream& in, std::string& out) {
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// If the file cannot be opened, out is left as it was.
bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  return read_all(in, out);
}

// Accepts text only if the whole of it is a number: for "12px" from_chars stops at the "p", end
// falls short of the end of the text and the result is false. Leading spaces and a plus sign are
// refused too. After a failure value may already hold the parsed prefix, 12 here, so callers
// should not go on to use it.
template <class T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Returns the exit status 1, so that main can report and leave in one statement. It is separate
// from quillbeam::support::fail, which chart_from names in full to return an error to its caller
// without printing.
int fail(std::string_view message) {
  std::cerr << "quillbeam-flamegraph: " << message << "\n";
  return 1;
}

bool parse_colour(std::string_view text, quillbeam::render::Rgb& colour) {
  // The length check makes the fixed offsets 1 and 7 below valid.
  if (text.size() != 7 || text[0] != '#') return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data() + 1, text.data() + 7, value, 16);
  // Requiring the parse to end at offset 7 means all six characters were hex digits; "#12345g"
  // stops one short and is refused.
  if (ec != std::errc() || end != text.data() + 7) return false;
  // The casts keep the low eight bits of each shift. For "#ff8000", value >> 16 is 0xff (255),
  // value >> 8 is 0xff80 and is cut to 0x80 (128), and the last byte is 0.
  colour = {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value)};
  return true;
}

// A chart in the report's native-thread style: y from 0 to one above the highest value.
quillbeam::Result<std::string> chart_from(const std::vector<std::string_view>& lines, std::string y_description) {
  using namespace quillbeam::render;
  LineChartSpec chart_spec;
  // Starting at 0 keeps the y range valid when a series has no points or only negative values.
  double highest = 0;
  std::size_t longest = 0;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    // The lines were split at '\n' alone, so input with CRLF endings still carries the '\r' here.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t tab1 = line.find('\t');
    // A missing first tab is passed on as npos, so the single test of tab2 below covers both tabs.
    // In "main<TAB>#ff0000<TAB>1 2", tab1 is 4, tab2 is 12 and the colour is the 7 characters from
    // offset 5.
    const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    LineSeries series;
    if (tab2 == std::string_view::npos || !parse_colour(line.substr(tab1 + 1, tab2 - tab1 - 1), series.colour)) {
      // n counts blank lines as well, so n + 1 matches the line number an editor shows.
      return quillbeam::support::fail(fmt::format("chart line {}: expected LABEL<TAB>#RRGGBB<TAB>values", n + 1));
    }
    series.label = line.substr(0, tab1);
    series.legend_mark = LegendRectangle{};
    std::istringstream values{std::string(line.substr(tab2 + 1))};
    for (double v; values >> v;) {
      // The x coordinate is the value's position in its line: 0, 1, 2 and so on.
      series.points.emplace_back(series.points.size(), v);
      if (std::isfinite(v)) highest = std::max(highest, v);
    }
    // Extraction that runs out of text sets eof; stopping earlier, as at the "x" in "3 x 5", does
    // not, and is reported.
    if (!values.eof()) return quillbeam::support::fail(fmt::format("chart line {}: not a number", n + 1));
    longest = std::max(longest, series.points.size());
    chart_spec.series.push_back(std::move(series));
  }
  if (chart_spec.series.empty()) return quillbeam::support::fail("no chart series in the input");
  // For a highest value of 3.2, top is 4, the y axis runs from 0 to 5 and y_labels is 4.
  const double top = std::ceil(highest);
  // With n points the last x is n - 1. The test for 0 is needed because longest is unsigned and 0
  // - 1 would wrap to a huge range.
  chart_spec.grid = {.label_area_left = -35, .margin_top = 10, .margin_bottom = 10,
               .x = {0, longest == 0 ? 0.0 : static_cast<double>(longest - 1)}, .y = {0, top + 1}};
  chart_spec.mesh = {.x_grid_lines = false, .y_grid_lines = false, .y_description = std::move(y_description),
               .y_labels = static_cast<std::uint32_t>(top), .label_font = "monospace"};
  chart_spec.legend = ChartLegend{};
  return line_chart(chart_spec);
}

}  // namespace

// Works in stages: parse the arguments, load the attributes, read the whole input, split it into
// lines, draw, then write. Nothing is written to the output until drawing has succeeded, so a
// failed run leaves an existing output file alone.
int main(int argc, char** argv) {
  FlamegraphOptions options;
  std::string input_path;
  std::string output_path;
  std::string attributes_path;
  bool chart = false;
  std::string y_description = "# threads";

  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Takes the next argument as the option's value and advances i past it, so the loop does not
    // treat it as an option. A leading dash makes no difference: "--title --reverse" sets the
    // title to "--reverse".
    const auto value = [&](std::string_view& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string_view v;
    const auto need = [&]() { return value(v); };
    if (arg == "-h" || arg == "--help") {
      std::cout << USAGE;
      return 0;
    } else if (arg == "-o" || arg == "--output") {
      if (!need()) return fail("-o needs a file name");
      output_path = v;
    } else if (arg == "--title") {
      if (!need()) return fail("--title needs a value");
      options.title = v;
    } else if (arg == "--subtitle") {
      if (!need()) return fail("--subtitle needs a value");
      options.subtitle = std::string(v);
    } else if (arg == "--count-name") {
      if (!need()) return fail("--count-name needs a value");
      options.count_name = v;
    } else if (arg == "--font-family") {
      if (!need()) return fail("--font-family needs a value");
      options.font_family = v;
    } else if (arg == "--font-size") {
      // need() must run first, since it fills v for parse_number; a missing and a malformed value
      // share one message.
      if (!need() || !parse_number(v, options.font_size)) return fail("--font-size needs a whole number");
    } else if (arg == "--frame-height") {
      if (!need() || !parse_number(v, options.frame_height)) return fail("--frame-height needs a whole number");
    } else if (arg == "--width") {
      if (!need() || !parse_number(v, options.image_width)) return fail("--width needs a whole number");
    } else if (arg == "--min-width") {
      if (!need() || !parse_number(v, options.min_width_percent)) return fail("--min-width needs a number");
    } else if (arg == "--inverted") {
      options.direction = FlamegraphDirection::Inverted;
    } else if (arg == "--reverse") {
      options.reverse_stack_order = true;
    } else if (arg == "--color-diffusion") {
      options.color_diffusion = true;
    } else if (arg == "--indent") {
      options.indent = true;
    } else if (arg == "--flame-chart") {
      options.flame_chart = true;
    } else if (arg == "--no-sort") {
      options.sort_lines = false;
    } else if (arg == "--background") {
      if (!need()) return fail("--background needs a colour");
      options.flat_background = std::string(v);
    } else if (arg == "--chart") {
      chart = true;
    } else if (arg == "--y-description") {
      if (!need()) return fail("--y-description needs a value");
      y_description = v;
    } else if (arg == "--frame-attributes") {
      if (!need()) return fail("--frame-attributes needs a file name");
      attributes_path = v;
    } else if (arg == "-" || !arg.starts_with("-")) {
      if (!input_path.empty()) return fail("only one input file, please");
      input_path = arg;
    } else {
      return fail(fmt::format("unknown option {} (try --help)", arg));
    }
  }

  if (!attributes_path.empty()) {
    std::string text;
    if (!read_file(attributes_path, text)) {
      return fail(fmt::format("cannot read {}: {}", attributes_path, std::strerror(errno)));
    }
    auto parsed = quillbeam::render::FrameAttributes::parse(text);
    if (!parsed) return fail(parsed.error().chain());
    options.frame_attributes = std::move(*parsed);
  }

  std::string input;
  if (input_path.empty() || input_path == "-") {
    if (!read_all(std::cin, input)) return fail("cannot read standard input");
  } else if (!read_file(input_path, input)) {
    return fail(fmt::format("cannot read {}: {}", input_path, std::strerror(errno)));
  }

  // These views point into input, which must stay alive and unchanged until drawing is done.
  std::vector<std::string_view> lines;
  // For "a 1\nb 2" the first line ends at 3 and from becomes 4; the second has no newline, ends at
  // 7 and from becomes 8, which stops the loop. A final newline adds no empty line, but blank
  // lines in between are kept as empty views.
  for (std::size_t from = 0; from < input.size();) {
    std::size_t end = input.find('\n', from);
    if (end == std::string::npos) end = input.size();
    lines.emplace_back(input.data() + from, end - from);
    from = end + 1;
  }

  std::string svg;
  if (chart) {
    // The chart gets only the lines and the axis text, so the values collected in options have no
    // effect on it.
    auto drawn = chart_from(lines, y_description);
    if (!drawn) return fail(drawn.error().chain());
    svg = std::move(*drawn);
  } else {
    auto rendered = quillbeam::render::render_flamegraph(std::span<const std::string_view>(lines), options);
    if (!rendered) return fail(rendered.error().chain());
    if (rendered->skipped_lines != 0) {
      // The warning goes to standard error to keep the SVG on standard output intact, and the exit
      // status stays 0.
      std::cerr << fmt::format("quillbeam-flamegraph: skipped {} malformed line{}\n", rendered->skipped_lines,
                               rendered->skipped_lines == 1 ? "" : "s");
    }
    svg = std::move(rendered->svg);
  }

  if (output_path.empty()) {
    std::cout << svg;
    // Flushing before the check brings out write errors that buffering would otherwise hide until
    // after the return.
    std::cout.flush();
    if (!std::cout) return fail("cannot write standard output");
  } else {
    std::ofstream out(output_path, std::ios::binary | std::ios::trunc);
    out << svg;
    // Closing first flushes the remaining data, so the one test below covers failures to open,
    // write and close.
    out.close();
    if (!out) return fail(fmt::format("cannot write {}", output_path));
  }
  return 0;
}
