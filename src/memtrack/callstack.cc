/*
 * Turns a callstack into one line of folded-stack text, looking up names by function id and, on
 * request, source text by file and line. Source text is rewritten first, because a raw semicolon
 * in it would read as a frame boundary.
 */
#include "memtrack/callstack.h"

#include <array>

#include <fmt/format.h>

namespace quillbeam::memtrack {
namespace {

constexpr std::string_view kSpaceSubstitute = "\u12e4";
constexpr std::string_view kSemicolonSubstitute = "\uff1b";
constexpr std::string_view kSourceLineMarker = "\u2800";

// Unicode's White_Space characters, as UTF-8.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f",
    "\u205f", "\u3000"};

// Removes one character per pass and starts over, as the listed characters take one to three
// bytes: "x", tab, U+00A0 loses two bytes, then one, and a third pass that finds nothing ends the
// loop.
std::string_view trim_end_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::string_view space : kWhiteSpace) {
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

}  // namespace

std::string post_process_source_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    if (c == ' ') {
      out.append(kSpaceSubstitute);
    } else if (c == ';') {
      out.append(kSemicolonSubstitute);
    } else {
      out.push_back(c);
    }
  }
  // Trimming after the substitution keeps trailing spaces: "a", space, tab becomes "a" and U+12E4,
  // losing just the tab.
  out.resize(trim_end_white_space(out).size());
  return out;
}

std::string Callstack::as_string(bool post_process, const FunctionLocations& functions, std::string_view separator,
                                 LineCacher& linecache) const {
  if (calls.empty()) return "[No Python stack]";
  std::string out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i != 0) out.append(separator);
    const CallSiteId& site = calls[i];
    auto [function, filename] = functions.get_function_and_filename(site.function);
    fmt::format_to(std::back_inserter(out), "{}:{} ({})", filename, site.line_number, function);
    if (post_process) {
      const std::string_view source = linecache.get_source_line(std::string(filename), site.line_number);
      // This semicolon is fixed, whatever `separator` is, and an empty source line still adds a
      // frame holding the marker alone.
      out.push_back(';');
      out.append(kSourceLineMarker);
      out.append(post_process_source_line(source));
    }
  }
  return out;
}

}  // namespace quillbeam::memtrack
