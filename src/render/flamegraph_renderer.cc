#include "render/flamegraph_renderer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

#include "render/xml_escape.h"
#include "support/util.h"

namespace quillbeam::render {
namespace {

using support::saturating_add;

constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t SIDE_PADDING = 10;
// Average advance of a glyph, in ems, for deciding how much of a name fits in a frame.
// The script uses the same figure when zoom changes the widths.
constexpr double GLYPH_WIDTH = 0.59;
constexpr std::string_view ROOT_NAME = "all";

struct ParsedLine {
  std::string_view stack;
  std::uint64_t count;
};

enum class LineKind { Blank, Malformed, Good };

LineKind parse_line(std::string_view line, ParsedLine& out) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n')) {
    line.remove_suffix(1);
  }
  if (line.empty()) return LineKind::Blank;
  const std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos || space == 0) return LineKind::Malformed;
  const std::string_view number = line.substr(space + 1);
  std::uint64_t count = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), count);
  if (ec != std::errc() || end != number.data() + number.size()) return LineKind::Malformed;
  out = {line.substr(0, space), count};
  return LineKind::Good;
}

// Walks the frames of a stack, outermost first or (reversed) innermost first.
template <class F>
void for_each_frame(std::string_view stack, bool reversed, F&& visit) {
  if (!reversed) {
    std::size_t from = 0;
    while (true) {
      const std::size_t semicolon = stack.find(';', from);
      visit(stack.substr(from, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - from));
      if (semicolon == std::string_view::npos) return;
      from = semicolon + 1;
    }
  } else {
    std::size_t to = stack.size();
    while (true) {
      const std::size_t semicolon = to == 0 ? std::string_view::npos : stack.rfind(';', to - 1);
      const std::size_t from = semicolon == std::string_view::npos ? 0 : semicolon + 1;
      visit(stack.substr(from, to - from));
      if (semicolon == std::string_view::npos) return;
      to = semicolon;
    }
  }
}

// Order of two stacks frame by frame: like byte order, except that the end of a frame
// (";") comes before any other byte, so "a;b" sorts with frame "a" before frame "a-x".
bool stack_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i + 8 <= n && std::memcmp(a.data() + i, b.data() + i, 8) == 0) i += 8;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() < b.size();
  const auto rank = [](char c) { return c == ';' ? 0u : static_cast<unsigned char>(c) + 1u; };
  return rank(a[i]) < rank(b[i]);
}

// The stack with its frames in reverse order.
std::string reversed_stack(std::string_view stack) {
  std::string out;
  out.reserve(stack.size());
  bool first = true;
  for_each_frame(stack, true, [&](std::string_view frame) {
    if (!first) out.push_back(';');
    first = false;
    out.append(frame);
  });
  return out;
}

struct Node {
  std::string_view name;
  std::uint64_t count = 0;
  std::uint64_t start = 0;
  std::uint32_t first_child = NONE;
  std::uint32_t last_child = NONE;
  std::uint32_t next_sibling = NONE;
  std::uint32_t depth = 0;
};

struct ChildKey {
  std::uint32_t parent;
  std::string_view name;
  bool operator==(const ChildKey&) const = default;
};

struct ChildKeyHash {
  std::size_t operator()(const ChildKey& key) const {
    return std::hash<std::string_view>{}(key.name) ^ (static_cast<std::size_t>(key.parent) * 0x9E3779B97F4A7C15ull);
  }
};

class FrameTree {
 public:
  // With `last_child_only`, a frame merges only with the last frame added under the same
  // parent: time order for flame charts, and all that sorted input needs.
  FrameTree(bool last_child_only, std::size_t expected_frames) : last_child_only_(last_child_only) {
    nodes_.reserve(expected_frames);
    nodes_.push_back(Node{ROOT_NAME});
  }

  void add(std::string_view stack, std::uint64_t count, bool reversed) {
    std::uint32_t parent = 0;
    nodes_[0].count = saturating_add(nodes_[0].count, count);
    for_each_frame(stack, reversed, [&](std::string_view name) {
      const std::uint32_t child = child_of(parent, name);
      nodes_[child].count = saturating_add(nodes_[child].count, count);
      parent = child;
    });
  }

  // Children start where their parent starts, one after another; a parent's own count
  // is the gap after its last child. Parents come before their children in node order.
  void lay_out() {
    for (auto& node : nodes_) {
      std::uint64_t at = node.start;
      for (std::uint32_t c = node.first_child; c != NONE; c = nodes_[c].next_sibling) {
        nodes_[c].start = at;
        at = saturating_add(at, nodes_[c].count);
      }
      max_depth_ = std::max(max_depth_, node.depth);
    }
  }

  const std::vector<Node>& nodes() const { return nodes_; }
  std::uint32_t max_depth() const { return max_depth_; }
  std::uint64_t total() const { return nodes_[0].count; }

 private:
  std::uint32_t child_of(std::uint32_t parent, std::string_view name) {
    if (last_child_only_) {
      const std::uint32_t last = nodes_[parent].last_child;
      if (last != NONE && nodes_[last].name == name) return last;
      return append_child(parent, name);
    }
    const auto [it, inserted] = children_.try_emplace(ChildKey{parent, name}, 0);
    if (inserted) it->second = append_child(parent, name);
    return it->second;
  }

  std::uint32_t append_child(std::uint32_t parent, std::string_view name) {
    const auto id = static_cast<std::uint32_t>(nodes_.size());
    Node node{name};
    node.depth = nodes_[parent].depth + 1;
    nodes_.push_back(node);
    Node& p = nodes_[parent];
    if (p.last_child == NONE) {
      p.first_child = id;
    } else {
      nodes_[p.last_child].next_sibling = id;
    }
    p.last_child = id;
    return id;
  }

  bool last_child_only_;
  std::vector<Node> nodes_;
  boost::unordered_flat_map<ChildKey, std::uint32_t, ChildKeyHash> children_;
  std::uint32_t max_depth_ = 0;
};

std::uint64_t name_hash(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Warm colours: reds, oranges and yellows. By name, a frame keeps its colour wherever it
// appears; with diffusion, the colour says how wide the frame is.
std::string frame_colour(std::string_view name, double share, bool diffusion) {
  const std::uint64_t hash = name_hash(name);
  const auto unit = [&](int shift) { return static_cast<double>((hash >> shift) & 0xffff) / 65535.0; };
  double red, green, blue;
  if (diffusion) {
    const double d = std::sqrt(std::clamp(share, 0.0, 1.0));
    red = 205 + 50 * d;
    green = 230 * (1 - d);
    blue = 55 * (1 - d) * unit(16);
  } else {
    red = 205 + 50 * unit(32);
    green = 230 * unit(0);
    blue = 55 * unit(16);
  }
  return fmt::format("rgb({},{},{})", std::lround(red), std::lround(green), std::lround(blue));
}

void append_grouped(std::string& out, std::uint64_t value) {
  const std::string digits = fmt::format("{}", value);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
}

// A family as a CSS string: quotes and backslashes escaped, line breaks as escapes.
std::string css_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n' || c == '\r') {
      out.append("\\a ");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// A quoted family name is never a generic family, so "monospace" in quotes names a font
// nobody has. A second declaration with a real generic fallback keeps the intended look.
std::string_view generic_fallback(std::string_view family) {
  for (std::string_view generic : {"serif", "sans-serif", "monospace", "cursive", "fantasy", "system-ui"}) {
    if (family == generic) return generic;
  }
  return "sans-serif";
}

class Writer {
 public:
  Writer(std::string& out, bool indent) : out_(out), indent_(indent) {}

  // Starts a line at nesting depth `depth`.
  std::string& line(int depth) {
    if (indent_) out_.append(static_cast<std::size_t>(depth) * 4, ' ');
    return out_;
  }
  void end_line() { out_.push_back('\n'); }

 private:
  std::string& out_;
  bool indent_;
};

Result<void> check_options(const FlamegraphOptions& o) {
  if (o.font_size == 0 || o.font_size > 1000) return support::fail("font size must be between 1 and 1000");
  if (o.frame_height == 0 || o.frame_height > 1000) return support::fail("frame height must be between 1 and 1000");
  if (o.image_width <= 2 * SIDE_PADDING || o.image_width > 1'000'000) {
    return support::fail(fmt::format("image width must be between {} and 1000000", 2 * SIDE_PADDING + 1));
  }
  if (!(o.min_width_percent >= 0 && o.min_width_percent <= 100)) {
    return support::fail("minimum frame width must be a percentage between 0 and 100");
  }
  if (!(std::isfinite(o.count_scale) && o.count_scale > 0)) return support::fail("count scale must be positive");
  for (const EmbeddedFont& font : o.embedded_fonts) {
    // Both go into a style rule as they are: nothing that could end the rule or the url.
    constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    if (font.truetype_base64.empty() || font.truetype_base64.find_first_not_of(kBase64) != std::string_view::npos ||
        font.unicode_range.empty() ||
        font.unicode_range.find_first_not_of("Uu+0123456789ABCDEFabcdef?-, ") != std::string::npos) {
      return support::fail("an embedded font must be base64 text with a unicode range");
    }
  }
  if (o.extra_style && o.extra_style->find_first_of("<&") != std::string::npos) {
    return support::fail("extra style must not hold markup");
  }
  return {};
}

}  // namespace

Result<RenderedFlamegraph> render_flamegraph(std::span<const std::string_view> lines,
                                             const FlamegraphOptions& options) {
  if (auto checked = check_options(options); !checked) return std::unexpected(checked.error());
  const bool reversed = options.reverse_stack_order;

  RenderedFlamegraph result;
  std::vector<ParsedLine> parsed;
  parsed.reserve(lines.size());
  for (std::string_view line : lines) {
    ParsedLine p;
    switch (parse_line(line, p)) {
      case LineKind::Blank:
        break;
      case LineKind::Malformed:
        ++result.skipped_lines;
        break;
      case LineKind::Good:
        parsed.push_back(p);
        break;
    }
  }

  // Sorted, every stack sits next to the ones it shares frames with, so a frame only ever
  // merges with the last frame on its level and no lookup is needed. Reversed stacks are
  // turned around first so that they sort by their innermost frames.
  const bool sorted = options.sort_lines;
  std::vector<std::string> turned;
  if (reversed && (sorted || options.flame_chart)) {
    turned.reserve(parsed.size());  // no reallocation: the views below point into these
    for (ParsedLine& p : parsed) {
      turned.push_back(reversed_stack(p.stack));
      p.stack = turned.back();
    }
  }
  const bool walk_reversed = reversed && turned.empty();
  if (sorted) {
    std::stable_sort(parsed.begin(), parsed.end(),
                     [](const ParsedLine& a, const ParsedLine& b) { return stack_less(a.stack, b.stack); });
  } else if (options.flame_chart) {
    std::reverse(parsed.begin(), parsed.end());
  }
  std::size_t frame_count = 1;
  for (const ParsedLine& p : parsed) frame_count += 1 + std::count(p.stack.begin(), p.stack.end(), ';');
  FrameTree tree(options.flame_chart || sorted, std::min<std::size_t>(frame_count, NONE - 1));
  for (const ParsedLine& p : parsed) tree.add(p.stack, p.count, walk_reversed);
  tree.lay_out();

  const std::uint64_t total = tree.total();
  if (total == 0) {
    return support::fail(result.skipped_lines == 0
                             ? std::string("no stack counts to draw")
                             : fmt::format("no stack counts to draw ({} malformed lines skipped)", result.skipped_lines));
  }

  // Geometry, in pixels. The "all" frame is drawn on its own level except in flame charts.
  const bool draw_root = !options.flame_chart;
  const std::uint32_t levels = tree.max_depth() + (draw_root ? 1 : 0);
  const std::uint32_t fs = options.font_size;
  const std::uint32_t fh = options.frame_height;
  const std::uint32_t width = options.image_width;
  const double frames_width = width - 2 * SIDE_PADDING;
  const std::uint64_t title_y = 2ull * fs;
  const std::uint64_t subtitle_y = title_y + fs * 3ull / 2;
  const std::uint64_t frames_top = (options.subtitle ? subtitle_y : title_y) + fs;
  const std::uint64_t frames_height = static_cast<std::uint64_t>(levels) * fh;
  const std::uint64_t details_y = frames_top + frames_height + fs * 3ull / 2;
  const std::uint64_t height = details_y + fs;
  const bool inverted = options.direction == FlamegraphDirection::Inverted;
  const double glyph = fs * GLYPH_WIDTH;
  const double text_offset = fh / 2.0 + fs * 0.35;

  const double total_d = static_cast<double>(total);
  const double min_count = options.min_width_percent / 100.0 * total_d;
  std::size_t drawn = 0;
  for (const Node& node : tree.nodes()) drawn += node.count != 0 && static_cast<double>(node.count) >= min_count;
  std::string& out = result.svg;
  out.reserve(8192 + drawn * (options.indent ? 260 : 200));
  Writer w(out, options.indent);
  auto put = [&](int depth, auto&&... pieces) {
    std::string& o = w.line(depth);
    (o.append(pieces), ...);
    w.end_line();
  };
  auto to = [&] { return std::back_inserter(out); };

  out.append("<?xml version=\"1.0\" standalone=\"no\"?>\n");
  fmt::format_to(to(),
                 "<svg version=\"1.1\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" onload=\"init(evt)\" "
                 "xmlns=\"http://www.w3.org/2000/svg\">\n",
                 width, height);
  if (!options.flat_background) {
    put(1, "<defs>");
    put(2, "<linearGradient id=\"background\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\">");
    put(3, "<stop stop-color=\"#eeeeee\" offset=\"5%\"/>");
    put(3, "<stop stop-color=\"#eeeeb0\" offset=\"95%\"/>");
    put(2, "</linearGradient>");
    put(1, "</defs>");
  }
  put(1, "<style type=\"text/css\">");
  {
    const std::string family = css_string(options.font_family);
    // Carried fonts come first. Their unicode-range keeps every other character on the
    // asked-for family, and a browser waits for a font it is asked for first: listed after
    // a system family, the first drawing used a fallback's empty box and kept it.
    std::string carried;
    for (const EmbeddedFont& font : options.embedded_fonts) {
      std::string face = fmt::format("@font-face {{ font-family:{}; src:url(\"data:font/ttf;base64,{}\") format(\"truetype\"); unicode-range:{}; }}",
                                     css_string(font.family), font.truetype_base64, font.unicode_range);
      append_xml_text_escaped(w.line(2), face);
      w.end_line();
      carried += css_string(font.family) + ", ";
    }
    std::string rule = fmt::format("text {{ font-family:{}; font-family:{}{}, {}; font-size:{}px; fill:rgb(0,0,0); }}",
                                   options.unquoted_font_family ? options.font_family : family, carried, family,
                                   generic_fallback(options.font_family), fs);
    append_xml_text_escaped(w.line(2), rule);
    w.end_line();
  }
  put(2, fmt::format("#title {{ text-anchor:middle; font-size:{}px; }}", fs + 4));
  put(2, "#subtitle { text-anchor:middle; fill:rgb(100,100,100); }");
  put(2, "#search, #matched { text-anchor:end; }");
  put(2, "#search, #unzoom { cursor:pointer; }");
  put(2, "#search:hover, #unzoom:hover { fill:rgb(190,0,0); }");
  put(2, "#frames g { cursor:pointer; }");
  put(2, "#frames g:hover rect { stroke:rgb(0,0,0); stroke-width:0.5; }");
  put(2, "#frames text { pointer-events:none; }");
  put(2, ".hide { display:none; }");
  put(2, ".parent { opacity:0.5; }");
  put(1, "</style>");
  put(1, "<script type=\"text/ecmascript\"><![CDATA[");
  out.append(flamegraph_script());
  put(1, "]]></script>");
  {
    std::string fill = options.flat_background ? xml_escaped(*options.flat_background) : "url(#background)";
    put(1, "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"", fill, "\"/>");
  }
  {
    std::string& o = w.line(1);
    fmt::format_to(to(), "<text id=\"title\" x=\"{}\" y=\"{}\">", width / 2, title_y);
    append_xml_text_escaped(o, options.title);
    o.append("</text>");
    w.end_line();
  }
  if (options.subtitle) {
    std::string& o = w.line(1);
    fmt::format_to(to(), "<text id=\"subtitle\" x=\"{}\" y=\"{}\">", width / 2, subtitle_y);
    append_xml_text_escaped(o, *options.subtitle);
    o.append("</text>");
    w.end_line();
  }
  put(1, fmt::format("<text id=\"unzoom\" class=\"hide\" x=\"{}\" y=\"{}\">Reset Zoom</text>", SIDE_PADDING, title_y));
  put(1, fmt::format("<text id=\"search\" x=\"{}\" y=\"{}\">Search</text>", width - SIDE_PADDING, title_y));
  put(1, fmt::format("<text id=\"details\" x=\"{}\" y=\"{}\"> </text>", SIDE_PADDING, details_y));
  put(1, fmt::format("<text id=\"matched\" x=\"{}\" y=\"{}\"> </text>", width - SIDE_PADDING, details_y));
  {
    std::string& o = w.line(1);
    fmt::format_to(to(),
                   "<svg id=\"frames\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" data-total=\"{}\" "
                   "data-inverted=\"{}\" data-font-size=\"{}\">",
                   SIDE_PADDING, frames_top, frames_width, frames_height, total, inverted ? 1 : 0, fs);
    (void)o;
    w.end_line();
  }

  std::string count_name;
  append_xml_text_escaped(count_name, options.count_name);
  const auto& nodes = tree.nodes();
  for (std::size_t id = draw_root ? 0 : 1; id < nodes.size(); ++id) {
    const Node& node = nodes[id];
    const double count = static_cast<double>(node.count);
    if (node.count == 0 || count < min_count) continue;
    ++result.frames_drawn;
    const std::string_view name = node.name;
    const std::uint32_t level = draw_root ? node.depth : node.depth - 1;
    const std::uint64_t y = static_cast<std::uint64_t>(inverted ? level : levels - 1 - level) * fh;
    const double x = static_cast<double>(node.start) / total_d * frames_width;
    const double wpx = count / total_d * frames_width;

    std::string& o = w.line(2);
    o.append("<g");
    if (const auto* attributes = options.frame_attributes.find(name)) {
      for (const auto& a : *attributes) {
        o.push_back(' ');
        o.append(a.key);
        o.append("=\"");
        append_xml_escaped(o, a.value);
        o.push_back('"');
      }
    }
    o.push_back('>');
    w.end_line();

    w.line(3).append("<title>");
    append_xml_text_escaped(out, name);
    out.append(" (");
    if (options.count_scale == 1.0) {
      append_grouped(out, node.count);
    } else {
      fmt::format_to(to(), "{:.2f}", count * options.count_scale);
    }
    if (!count_name.empty()) {
      out.push_back(' ');
      out.append(count_name);
    }
    fmt::format_to(to(), ", {:.2f}%)</title>", count / total_d * 100.0);
    w.end_line();

    w.line(3);
    fmt::format_to(to(),
                   "<rect x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{}\" fill=\"{}\" data-s=\"{}\" data-n=\"{}\"/>",
                   x, y, wpx, fh - 1, frame_colour(name, count / total_d, options.color_diffusion), node.start,
                   node.count);
    w.end_line();

    w.line(3);
    fmt::format_to(to(), "<text x=\"{:.2f}\" y=\"{:.1f}\">", x + 3, static_cast<double>(y) + text_offset);
    const double fits = (wpx - 6) / glyph;
    if (fits >= 3) {
      const auto room = static_cast<std::size_t>(fits);
      if (utf8_length(name) <= room) {
        append_xml_text_escaped(out, name);
      } else {
        append_xml_text_escaped(out, utf8_prefix(name, room - 2));
        out.append("..");
      }
    }
    out.append("</text>");
    w.end_line();
    put(2, "</g>");
  }
  w.line(1);
  if (!options.extra_style && options.click_to_zoom) {
    // The frame container and the document close together.
    out.append("</svg></svg>");
    return result;
  }
  // After the frames, so that these rules and this zoom win over the renderer's own.
  out.append("\n</svg>\n");
  if (options.extra_style) {
    out.append("<style type=\"text/css\">\n");
    out.append(*options.extra_style);
    out.append("</style>\n");
  }
  if (!options.click_to_zoom) out.append(NO_ZOOM_SCRIPT);
  out.append("</svg>\n");
  return result;
}

Result<RenderedFlamegraph> render_flamegraph(std::span<const std::string> lines, const FlamegraphOptions& options) {
  std::vector<std::string_view> views(lines.begin(), lines.end());
  return render_flamegraph(std::span<const std::string_view>(views), options);
}

}  // namespace quillbeam::render
