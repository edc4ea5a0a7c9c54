/*
 * Copies text into XML or HTML, replacing markup characters by entities and whatever XML cannot
 * carry by U+FFFD. The public append functions differ only in which quotes they escape and share
 * append_escaped. utf8_length and utf8_prefix step through text by the same sequence_length, so
 * they count an unusable byte as one character, just as the escaped output shows it.
 */
#include "render/xml_escape.h"

#include "support/text.h"

namespace quillbeam::render {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// A well-formed sequence that XML can also carry: U+FFFE and U+FFFF are not XML characters.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const std::size_t length = support::utf8_sequence_length(text, i);
  // The replacement character itself, EF BF BD, passes; only a last byte of BE or BF is refused.
  // The length test comes first, so the two following bytes exist.
  if (length == 3 && static_cast<unsigned char>(text[i]) == 0xEF && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
      static_cast<unsigned char>(text[i + 2]) >= 0xBE) {
    return 0;
  }
  return length;
}

// Which quotes become entities: none, for text between tags; double ones, for double-quoted
// attributes; or both kinds.
enum class Quotes { Keep, Double, Both };

// Unchanged text is copied in stretches: plain_from marks the first byte not yet written. For a<b
// the loop writes a, then the entity, and the last flush writes b.
void append_escaped(std::string& out, std::string_view text, Quotes quotes) {
  std::size_t plain_from = 0;
  std::size_t i = 0;
  const auto flush = [&] { out.append(text.substr(plain_from, i - plain_from)); };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::string_view replacement;
    std::size_t consumed = 1;
    if (c >= 0x80) {
      const std::size_t length = sequence_length(text, i);
      if (length != 0) {
        i += length;
        continue;
      }
      // Just this one byte is replaced, and scanning resumes at the next, so valid text after a
      // broken sequence survives.
      replacement = REPLACEMENT;
    } else if (c == '&') {
      replacement = "&amp;";
    } else if (c == '<') {
      replacement = "&lt;";
    } else if (c == '>') {
      replacement = "&gt;";
    } else if (c == '"' && quotes != Quotes::Keep) {
      replacement = "&quot;";
    } else if (c == '\'' && quotes == Quotes::Both) {
      replacement = "&#x27;";
    } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      replacement = REPLACEMENT;
    } else {
      ++i;
      continue;
    }
    flush();
    out.append(replacement);
    i += consumed;
    plain_from = i;
  }
  flush();
}

}  // namespace

void append_xml_escaped(std::string& out, std::string_view text) { append_escaped(out, text, Quotes::Double); }

void append_xml_text_escaped(std::string& out, std::string_view text) { append_escaped(out, text, Quotes::Keep); }

std::string xml_escaped(std::string_view text) {
  std::string out;
  // A lower bound: a replaced byte turns into at least three, so the result is never shorter than
  // the input.
  out.reserve(text.size());
  append_xml_escaped(out, text);
  return out;
}

void append_html_escaped(std::string& out, std::string_view text) { append_escaped(out, text, Quotes::Both); }

std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_html_escaped(out, text);
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const std::size_t length = sequence_length(text, i);
    i += length == 0 ? 1 : length;
  }
  return count;
}

// Cuts between characters, never inside a valid sequence: two characters of two bytes each give a
// 4-byte prefix. Shorter text comes back whole. The result points into the caller's text, which
// has to outlive it.
std::string_view utf8_prefix(std::string_view text, std::size_t code_points) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < code_points && i < text.size(); ++count) {
    const std::size_t length = sequence_length(text, i);
    i += length == 0 ? 1 : length;
  }
  return text.substr(0, i);
}

}  // namespace quillbeam::render
