// Extra XML attributes for the frames of chosen names, read from a small text: one line
// per frame name, the name, then one or more tab-separated "key=value" attributes:
//
//     ➤ CPU ➤<TAB>class=running-frame
//
// The timelines use this to give status frames CSS classes that colour them.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/error.h"

namespace quillbeam::render {

struct FrameAttribute {
  std::string key;
  std::string value;  // raw; escaped when written
  friend bool operator==(const FrameAttribute&, const FrameAttribute&) = default;
};

class FrameAttributes {
 public:
  FrameAttributes() = default;

  // Parses the whole text, or fails on the first line that does not follow the form
  // above (no tab, an attribute without "=", a key that is not an XML name). A value may
  // be wrapped in double quotes, which are dropped. Empty lines are ignored; a later
  // line's attribute replaces an earlier one of the same key for the same name, so the
  // element never carries a key twice.
  static Result<FrameAttributes> parse(std::string_view text);

  // The attributes for frames called `name`, or nullptr.
  const std::vector<FrameAttribute>* find(std::string_view name) const;
  bool empty() const { return by_name_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<FrameAttribute>, Hash, std::equal_to<>> by_name_;
};

}  // namespace quillbeam::render
