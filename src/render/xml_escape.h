// Escaping for text that goes into the SVG documents we write.
//
// Everything we draw ends up parsed by a browser's XML parser, which rejects the whole
// document for a single stray byte. So besides the markup characters, escaping also
// replaces what XML 1.0 cannot carry at all (invalid UTF-8, control characters other than
// tab, line feed and carriage return) by U+FFFD. Every other character, including the
// private markers other parts of the report put into frame names, passes unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/text.h"

namespace quillbeam::render {

// Escapes & < > and " (for double-quoted attribute values; also fine as content).
void append_xml_escaped(std::string& out, std::string_view text);
std::string xml_escaped(std::string_view text);

// Escapes & < and > only: element content, where quotes must stay as they are (a style
// block's quoted font family, for one).
void append_xml_text_escaped(std::string& out, std::string_view text);

// As above, and also the apostrophe as "&#x27;", matching the report page's escaping.
void append_html_escaped(std::string& out, std::string_view text);
std::string html_escaped(std::string_view text);

using support::first_invalid_utf8;

// Number of code points in valid UTF-8 text; each invalid byte counts as one.
std::size_t utf8_length(std::string_view text);
// The longest prefix of `text` holding at most `code_points` code points, never cutting
// a multi-byte sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t code_points);

}  // namespace quillbeam::render
