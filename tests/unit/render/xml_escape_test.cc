/*
 * Checks three escapers and the UTF-8 helpers against literal byte strings. In the table they
 * differ only over quotes: the attribute form escapes the double quote, the text form neither
 * kind, the HTML form both.
 */
#include "render/xml_escape.h"

#include <gtest/gtest.h>

namespace quillbeam::render {
namespace {

TEST(XmlEscape, EscapesMarkupAndReplacesWhatXmlCannotCarry) {
  struct Case {
    // A rejected byte gives one U+FFFD, so the truncated sequence of two bytes gives two.
    std::string in, attribute, text, html;
  } cases[] = {
      {"plain", "plain", "plain", "plain"},
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c'", "a&lt;b&gt;&amp;\"c'", "a&lt;b&gt;&amp;&quot;c&#x27;"},
      // The report's stand-ins and arrows pass unchanged.
      {"\xEF\xBC\x9B\xE1\x8B\xA4\xE2\xA0\x80 \xE2\x9E\xA4", "\xEF\xBC\x9B\xE1\x8B\xA4\xE2\xA0\x80 \xE2\x9E\xA4",
       "\xEF\xBC\x9B\xE1\x8B\xA4\xE2\xA0\x80 \xE2\x9E\xA4", "\xEF\xBC\x9B\xE1\x8B\xA4\xE2\xA0\x80 \xE2\x9E\xA4"},
      {"tab\there", "tab\there", "tab\there", "tab\there"},
      // A NUL, a stray continuation byte, a truncated sequence and an overlong form.
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b", "a\xEF\xBF\xBD" "b", "a\xEF\xBF\xBD" "b"},
      {"x\x80y", "x\xEF\xBF\xBDy", "x\xEF\xBF\xBDy", "x\xEF\xBF\xBDy"},
      {"x\xE2\x9E", "x\xEF\xBF\xBD\xEF\xBF\xBD", "x\xEF\xBF\xBD\xEF\xBF\xBD", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xml_escaped(c.in), c.attribute) << c.in;
    // The text form appends, so a fresh string is needed for each case.
    std::string text;
    append_xml_text_escaped(text, c.in);
    EXPECT_EQ(text, c.text) << c.in;
    EXPECT_EQ(html_escaped(c.in), c.html) << c.in;
  }
}

TEST(XmlEscape, CountsAndCutsWholeCodePoints) {
  const std::string text = "a\xE2\x9E\xA4" "b\xF0\x9F\x94\xA5";  // a, ➤, b, 🔥
  EXPECT_EQ(utf8_length(text), 4u);
  // Two code points are four bytes here: one for the letter, three for the arrow.
  EXPECT_EQ(utf8_prefix(text, 2), "a\xE2\x9E\xA4");
  EXPECT_EQ(utf8_prefix(text, 10), text);
  EXPECT_EQ(first_invalid_utf8(text), std::nullopt);
  // The result is the offset where the broken sequence starts, not where the input ends.
  EXPECT_EQ(first_invalid_utf8("ab\xE2\x9E"), 2u);
}

}  // namespace
}  // namespace quillbeam::render
