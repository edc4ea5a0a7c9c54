/*
 * Parses tab-separated attribute lines into a map from frame name to attribute list, which find
 * then reads. Each line is collected and checked on its own before it is merged into the map, and
 * the first bad line ends the parse with an error, so no partial result is returned.
 */
#include "render/frame_attributes.h"

#include <fmt/format.h>

namespace quillbeam::render {
namespace {

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

// Accepts ASCII names only; a digit, "-" or "." may follow the first character but not be it.
bool is_xml_name(std::string_view key) {
  if (key.empty() || !is_name_start(key[0])) return false;
  for (char c : key.substr(1)) {
    if (!is_name_start(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

Result<FrameAttributes> FrameAttributes::parse(std::string_view text) {
  FrameAttributes result;
  std::size_t line_number = 0;
  while (!text.empty()) {
    // Empty lines are counted too, so the number in an error matches the line in the text.
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;

    const auto bad = [&](std::string_view why) {
      return support::fail(fmt::format("frame attributes, line {}: {}", line_number, why));
    };
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return bad("expected a name, a tab and attributes");
    const std::string_view name = line.substr(0, tab);
    std::vector<FrameAttribute> parsed;
    std::string_view rest = line.substr(tab + 1);
    while (true) {
      const std::size_t next = rest.find('\t');
      const std::string_view item = rest.substr(0, next);
      // Doubled or trailing tabs give empty items, which are passed over.
      if (!item.empty()) {
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) return bad(fmt::format("attribute without '=': {}", item));
        // The first "=" splits the item: "a=b=c" gives key "a" and value "b=c".
        const std::string_view key = item.substr(0, equals);
        std::string_view value = item.substr(equals + 1);
        if (!is_xml_name(key)) return bad(fmt::format("not an attribute name: {}", key));
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        parsed.push_back({std::string(key), std::string(value)});
      }
      if (next == std::string_view::npos) break;
      rest = rest.substr(next + 1);
    }
    if (parsed.empty()) return bad("no attributes");

    // The entry is created only once the line has proved to hold attributes, so find never returns
    // an empty list.
    auto& attributes = result.by_name_[std::string(name)];
    for (auto& attribute : parsed) {
      // Repeats within one line are merged as well: "class=a" then "class=b" leaves "b" in the
      // first one's position.
      auto same = std::find_if(attributes.begin(), attributes.end(),
                               [&](const FrameAttribute& a) { return a.key == attribute.key; });
      if (same != attributes.end()) {
        same->value = std::move(attribute.value);
      } else {
        attributes.push_back(std::move(attribute));
      }
    }
  }
  return result;
}

// The pointer refers into the map, so it must not outlive this object.
const std::vector<FrameAttribute>* FrameAttributes::find(std::string_view name) const {
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &it->second;
}

}  // namespace quillbeam::render
