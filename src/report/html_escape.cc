/*
 * Escapes in one pass over the bytes, so the ampersands it writes are not escaped again, and
 * multi-byte UTF-8 survives because its bytes never equal these five characters.
 */
#include "report/html_escape.h"

namespace quillbeam::report {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace quillbeam::report
