#include "render/xml_escape.h"

namespace quillbeam::render {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when there is none
// (overlong forms, surrogates and code points beyond U+10FFFF are not well-formed).
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t length;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  // U+FFFE and U+FFFF are not XML characters either.
  if (length == 3 && b0 == 0xEF && byte(i + 1) == 0xBF && byte(i + 2) >= 0xBE) return 0;
  return length;
}

enum class Quotes { Keep, Double, Both };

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

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = sequence_length(text, i);
    if (length == 0) return i;
    i += length;
  }
  return std::nullopt;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const std::size_t length = sequence_length(text, i);
    i += length == 0 ? 1 : length;
  }
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t code_points) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < code_points && i < text.size(); ++count) {
    const std::size_t length = sequence_length(text, i);
    i += length == 0 ? 1 : length;
  }
  return text.substr(0, i);
}

}  // namespace quillbeam::render
