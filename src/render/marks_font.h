// A font of one character, carried inside the pictures that show thread statuses: their
// hourglass mark (U+29D7) is in no font of a stock Debian system, and a browser without
// it draws a box. Made at build time by scripts/make_marks_font.py.
#pragma once

#include <string_view>

#include "render/flamegraph_options.h"

namespace quillbeam::render {

// The TrueType file, base64-encoded.
extern const std::string_view MARKS_FONT_TTF_BASE64;

// The font as a renderer option: next to the graph's own family, for the hourglass only.
inline EmbeddedFont marks_font() { return EmbeddedFont{"Quillbeam Marks", MARKS_FONT_TTF_BASE64, "U+29D7"}; }

}  // namespace quillbeam::render
