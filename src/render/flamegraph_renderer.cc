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

struct Node {
  std::uint32_t name = NONE;  // the stacks' id; NONE for the root
  std::uint32_t depth = 0;
  std::uint64_t count = 0;
  std::uint64_t start = 0;
};

// All stacks merged into frames, parents before their children and each frame's subtree
// right after it, as the frames are drawn. A frame's children start where it starts, one
// after another in the order they were added; its own count is the gap after the last.
struct FrameTree {
  std::vector<Node> nodes;  // nodes[0] is the root
  std::uint32_t max_depth = 0;
};

std::uint64_t total_count(const FoldedStacks& stacks) {
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < stacks.size(); ++s) total = saturating_add(total, stacks.count(s));
  return total;
}

// Merges the stacks in `order`, a frame only ever with the last frame added under the
// same parent: time order for flame charts, and all that sorted stacks need. Only that
// last frame of each level can still grow, so the tree is built as one open path: a frame
// is finished when a stack leaves it, and a finished frame narrower than `min_count` is
// dropped there and then with everything above it (nothing inside it can be wider). Of a
// big graph only what will be drawn is ever held.
FrameTree merge_in_order(const FoldedStacks& stacks, std::span<const std::uint32_t> order, bool reversed,
                         std::uint64_t total, double min_count) {
  FrameTree tree;
  tree.nodes.push_back(Node{NONE, 0, total, 0});
  struct Open {
    std::uint32_t node;
    std::uint64_t next_start;  // where this frame's next child starts
  };
  std::vector<Open> path{{0, 0}};
  const auto close_deepest = [&] {
    const Open closed = path.back();
    path.pop_back();
    const Node& node = tree.nodes[closed.node];
    path.back().next_start = saturating_add(path.back().next_start, node.count);
    // Everything added after a frame lies inside it.
    if (node.count == 0 || static_cast<double>(node.count) < min_count) tree.nodes.resize(closed.node);
  };
  for (const std::uint32_t s : order) {
    const auto frames = stacks.frames(s);
    const std::uint64_t count = stacks.count(s);
    const std::size_t n = frames.size();
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t name = frames[reversed ? n - 1 - k : k];
      const std::size_t depth = k + 1;
      // Still on the open path: the same frame as the last child there merges.
      if (depth < path.size() && tree.nodes[path[depth].node].name == name) {
        Node& node = tree.nodes[path[depth].node];
        node.count = saturating_add(node.count, count);
        continue;
      }
      // Leaving it: what was open from here on is finished. (From now on the path ends
      // here, so the rest of this stack only adds frames.)
      while (path.size() > depth) close_deepest();
      const auto id = static_cast<std::uint32_t>(tree.nodes.size());
      const std::uint64_t start = path.back().next_start;
      tree.nodes.push_back(Node{name, static_cast<std::uint32_t>(depth), count, start});
      path.push_back(Open{id, start});
    }
    tree.max_depth = std::max(tree.max_depth, static_cast<std::uint32_t>(std::min<std::size_t>(n, NONE - 1)));
  }
  while (path.size() > 1) close_deepest();
  return tree;
}

// Merges each frame with the same frame under the same parent wherever it was added,
// siblings in order of first appearance.
FrameTree merge_anywhere(const FoldedStacks& stacks, bool reversed, std::uint64_t total) {
  FrameTree tree;
  tree.nodes.push_back(Node{NONE, 0, total, 0});
  std::vector<std::uint32_t> first_child{NONE}, last_child{NONE}, next_sibling{NONE};
  boost::unordered_flat_map<std::uint64_t, std::uint32_t> children;
  for (std::size_t s = 0; s < stacks.size(); ++s) {
    const auto frames = stacks.frames(s);
    const std::uint64_t count = stacks.count(s);
    const std::size_t n = frames.size();
    std::uint32_t parent = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t name = frames[reversed ? n - 1 - k : k];
      const auto [it, inserted] = children.try_emplace((static_cast<std::uint64_t>(parent) << 32) | name, 0);
      if (inserted) {
        const auto id = static_cast<std::uint32_t>(tree.nodes.size());
        tree.nodes.push_back(Node{name, tree.nodes[parent].depth + 1, 0, 0});
        first_child.push_back(NONE);
        last_child.push_back(NONE);
        next_sibling.push_back(NONE);
        if (last_child[parent] == NONE) {
          first_child[parent] = id;
        } else {
          next_sibling[last_child[parent]] = id;
        }
        last_child[parent] = id;
        it->second = id;
      }
      parent = it->second;
      tree.nodes[parent].count = saturating_add(tree.nodes[parent].count, count);
    }
    tree.max_depth = std::max(tree.max_depth, static_cast<std::uint32_t>(std::min<std::size_t>(n, NONE - 1)));
  }
  for (std::size_t id = 0; id < tree.nodes.size(); ++id) {
    std::uint64_t at = tree.nodes[id].start;
    for (std::uint32_t c = first_child[id]; c != NONE; c = next_sibling[c]) {
      tree.nodes[c].start = at;
      at = saturating_add(at, tree.nodes[c].count);
    }
  }
  return tree;
}

// Stacks in the order of their frames' names, compared frame by frame (a stack that is
// the start of another comes first). With `reversed`, compared innermost frame first.
std::vector<std::uint32_t> sorted_order(const FoldedStacks& stacks, bool reversed) {
  std::vector<std::uint32_t> by_name(stacks.name_count());
  for (std::uint32_t id = 0; id < by_name.size(); ++id) by_name[id] = id;
  std::sort(by_name.begin(), by_name.end(),
            [&](std::uint32_t a, std::uint32_t b) { return stacks.name(a) < stacks.name(b); });
  std::vector<std::uint32_t> rank(by_name.size());
  for (std::uint32_t r = 0; r < by_name.size(); ++r) rank[by_name[r]] = r;
  std::vector<std::uint32_t> order(stacks.size());
  for (std::uint32_t s = 0; s < order.size(); ++s) order[s] = s;
  const auto by_rank = [&](std::uint32_t a, std::uint32_t b) { return rank[a] < rank[b]; };
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto fa = stacks.frames(a);
    const auto fb = stacks.frames(b);
    if (reversed) return std::lexicographical_compare(fa.rbegin(), fa.rend(), fb.rbegin(), fb.rend(), by_rank);
    return std::lexicographical_compare(fa.begin(), fa.end(), fb.begin(), fb.end(), by_rank);
  });
  return order;
}

std::uint64_t name_hash(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Warm colours: reds, oranges and yellows. By name, a frame keeps its colour wherever it
// appears; with diffusion, the colour says how wide the frame is. `hash` is the name's.
void append_frame_colour(std::string& out, std::uint64_t hash, double share, bool diffusion) {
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
  fmt::format_to(std::back_inserter(out), "rgb({},{},{})", std::lround(red), std::lround(green), std::lround(blue));
}

// What drawing needs of a frame name, worked out once per name however many frames bear
// it (a deep recursion draws the same few names thousands of times).
struct NameFacts {
  std::string escaped;
  std::size_t length = 0;  // in code points
  std::uint64_t hash = 0;
  const std::vector<FrameAttribute>* attributes = nullptr;
};

void append_grouped(std::string& out, std::uint64_t value) {
  const fmt::format_int formatted(value);
  const std::string_view digits(formatted.data(), formatted.size());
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

Result<RenderedFlamegraph> render_flamegraph(const FoldedStacks& stacks, const FlamegraphOptions& options) {
  if (auto checked = check_options(options); !checked) return std::unexpected(checked.error());
  const bool reversed = options.reverse_stack_order;

  RenderedFlamegraph result;
  result.skipped_lines = stacks.skipped_lines();
  const std::uint64_t total = total_count(stacks);
  if (total == 0) {
    return support::fail(result.skipped_lines == 0
                             ? std::string("no stack counts to draw")
                             : fmt::format("no stack counts to draw ({} malformed lines skipped)", result.skipped_lines));
  }
  const double total_d = static_cast<double>(total);
  const double min_count = options.min_width_percent / 100.0 * total_d;

  // Sorted, every stack sits next to the ones it shares frames with, so a frame only ever
  // merges with the last frame on its level and no lookup is needed.
  FrameTree tree;
  if (options.sort_lines) {
    tree = merge_in_order(stacks, sorted_order(stacks, reversed), reversed, total, min_count);
  } else if (options.flame_chart) {
    std::vector<std::uint32_t> newest_last(stacks.size());
    for (std::uint32_t s = 0; s < newest_last.size(); ++s) newest_last[s] = static_cast<std::uint32_t>(stacks.size() - 1 - s);
    tree = merge_in_order(stacks, newest_last, reversed, total, min_count);
  } else {
    tree = merge_anywhere(stacks, reversed, total);
  }

  // Geometry, in pixels. The "all" frame is drawn on its own level except in flame charts.
  const bool draw_root = !options.flame_chart;
  const std::uint32_t levels = tree.max_depth + (draw_root ? 1 : 0);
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

  std::size_t drawn = 0;
  for (const Node& node : tree.nodes) drawn += node.count != 0 && static_cast<double>(node.count) >= min_count;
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
  // Facts for the names drawn, found through an index per name of the stacks (the root's
  // last): a big graph names far more frames than it draws.
  std::vector<std::uint32_t> fact_of(stacks.name_count() + 1, NONE);
  std::vector<NameFacts> facts;
  const auto& nodes = tree.nodes;
  for (std::size_t id = draw_root ? 0 : 1; id < nodes.size(); ++id) {
    const Node& node = nodes[id];
    const double count = static_cast<double>(node.count);
    if (node.count == 0 || count < min_count) continue;
    ++result.frames_drawn;
    const std::string_view name = node.name == NONE ? ROOT_NAME : stacks.name(node.name);
    std::uint32_t& fact = fact_of[node.name == NONE ? stacks.name_count() : node.name];
    if (fact == NONE) {
      fact = static_cast<std::uint32_t>(facts.size());
      NameFacts& known = facts.emplace_back();
      append_xml_text_escaped(known.escaped, name);
      known.length = utf8_length(name);
      known.hash = name_hash(name);
      known.attributes = options.frame_attributes.find(name);
    }
    const NameFacts& known = facts[fact];
    const std::uint32_t level = draw_root ? node.depth : node.depth - 1;
    const std::uint64_t y = static_cast<std::uint64_t>(inverted ? level : levels - 1 - level) * fh;
    const double x = static_cast<double>(node.start) / total_d * frames_width;
    const double wpx = count / total_d * frames_width;

    std::string& o = w.line(2);
    o.append("<g");
    if (const auto* attributes = known.attributes) {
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
    out.append(known.escaped);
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
    fmt::format_to(to(), "<rect x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{}\" fill=\"", x, y, wpx, fh - 1);
    append_frame_colour(out, known.hash, count / total_d, options.color_diffusion);
    fmt::format_to(to(), "\" data-s=\"{}\" data-n=\"{}\"/>", node.start, node.count);
    w.end_line();

    w.line(3);
    fmt::format_to(to(), "<text x=\"{:.2f}\" y=\"{:.1f}\">", x + 3, static_cast<double>(y) + text_offset);
    const double fits = (wpx - 6) / glyph;
    if (fits >= 3) {
      const auto room = static_cast<std::size_t>(fits);
      if (known.length <= room) {
        out.append(known.escaped);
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

Result<RenderedFlamegraph> render_flamegraph(std::span<const std::string_view> lines,
                                             const FlamegraphOptions& options) {
  FoldedStacks stacks(/*borrow_names=*/true);
  for (std::string_view line : lines) stacks.add_line(line);
  return render_flamegraph(stacks, options);
}

Result<RenderedFlamegraph> render_flamegraph(std::span<const std::string> lines, const FlamegraphOptions& options) {
  FoldedStacks stacks(/*borrow_names=*/true);
  for (const std::string& line : lines) stacks.add_line(line);
  return render_flamegraph(stacks, options);
}

}  // namespace quillbeam::render
