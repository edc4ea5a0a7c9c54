#include "render/flamegraph.h"

#include <span>

#include <fmt/format.h>

#include "render/flamegraph_renderer.h"
#include "render/marks_font.h"
#include "render/xml_escape.h"

namespace quillbeam::render {
namespace {

constexpr std::string_view FULLWIDTH_SEMICOLON = "\xEF\xBC\x9B";  // U+FF1B
constexpr std::string_view SPACE_STAND_IN = "\xE1\x8B\xA4";       // U+12E4
constexpr std::string_view NO_BREAK_SPACE = "\xC2\xA0";           // U+00A0
constexpr std::string_view LINE_MARKER = "\xE2\xA0\x80";          // U+2800

// The stand-ins replaced by what they stand for and, when `placeholder` is given, each
// placeholder by `subtitle`; in one pass, matching the text as it was.
std::string replace_stand_ins(std::string_view text, std::string_view placeholder, std::string_view subtitle) {
  std::string out;
  out.reserve(text.size() + subtitle.size());
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    std::size_t length = 3;  // every stand-in is three bytes starting with one of these
    std::string_view to;
    if (c == 0xEF && text.substr(at, 3) == FULLWIDTH_SEMICOLON) {
      to = ";";
    } else if (c == 0xE1 && text.substr(at, 3) == SPACE_STAND_IN) {
      to = NO_BREAK_SPACE;
    } else if (c == 0xE2 && text.substr(at, 3) == LINE_MARKER) {
      to = "";
    } else if (!placeholder.empty() && c == static_cast<unsigned char>(placeholder[0]) &&
               text.substr(at, placeholder.size()) == placeholder) {
      to = subtitle;
      length = placeholder.size();
    } else {
      continue;
    }
    out.append(text.substr(copied, at - copied));
    out.append(to);
    copied = at + length;
    at += length - 1;
  }
  out.append(text.substr(copied));
  return out;
}

constexpr double BYTES_PER_MIB = 1024.0 * 1024.0;

}  // namespace

Result<std::string> post_process_svg(std::string svg, const std::optional<std::string>& subtitle) {
  // The renderer writes valid UTF-8; anything else here is a fault worth reporting.
  if (const auto bad = first_invalid_utf8(svg)) {
    return support::fail(fmt::format("invalid UTF-8 in the flame graph at byte {}", *bad));
  }
  // The subtitle goes through the same replacements as the rest of the picture.
  if (!subtitle) return replace_stand_ins(svg, {}, {});
  return replace_stand_ins(svg, SUBTITLE_PLACEHOLDER, replace_stand_ins(*subtitle, {}, {}));
}

Result<std::string> flamegraph_from_stacks_with_options(const FoldedStacks& stacks, bool post_process,
                                                        const FlamegraphOptions& options,
                                                        const std::optional<std::string>& subtitle) {
  auto rendered = render_flamegraph(stacks, options);
  if (!rendered) return support::fail(rendered.error().outer());
  if (!post_process) return std::move(rendered->svg);
  return post_process_svg(std::move(rendered->svg), subtitle);
}

Result<std::string> get_flamegraph_with_options(std::vector<std::string> lines, bool post_process,
                                                const FlamegraphOptions& options,
                                                const std::optional<std::string>& subtitle) {
  FoldedStacks stacks(/*borrow_names=*/true);
  for (const std::string& line : lines) stacks.add_line(line);
  return flamegraph_from_stacks_with_options(stacks, post_process, options, subtitle);
}

Result<std::string> flamegraph_from_stacks(const FoldedStacks& stacks, bool reversed, std::string_view title,
                                           const std::optional<std::string>& subtitle, std::string_view count_unit,
                                           bool post_process) {
  FlamegraphOptions options;
  options.title = std::string(title);
  if (reversed) options.title += ", Reversed";
  if (post_process) options.subtitle = std::string(SUBTITLE_PLACEHOLDER);
  options.count_name = std::string(count_unit);
  // Memory graphs count bytes but speak of MiB; showing the byte count next to "MiB"
  // would overstate every frame a million times.
  if (count_unit == "MiB") options.count_scale = 1.0 / BYTES_PER_MIB;
  options.font_family = "monospace";
  // Run-time stacks end with their status, whose hourglass no stock font draws.
  options.embedded_fonts.push_back(marks_font());
  options.font_size = 16;
  options.frame_height = 22;
  options.min_width_percent = 0.2;
  options.direction = FlamegraphDirection::Inverted;
  options.reverse_stack_order = reversed;
  options.color_diffusion = true;
  options.indent = true;
  return flamegraph_from_stacks_with_options(stacks, post_process, options, subtitle);
}

Result<std::string> get_flamegraph(std::vector<std::string> lines, bool reversed, std::string_view title,
                                   const std::optional<std::string>& subtitle, std::string_view count_unit,
                                   bool post_process) {
  FoldedStacks stacks(/*borrow_names=*/true);
  for (const std::string& line : lines) stacks.add_line(line);
  return flamegraph_from_stacks(stacks, reversed, title, subtitle, count_unit, post_process);
}

}  // namespace quillbeam::render
