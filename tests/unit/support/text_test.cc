/*
 * Runs one table of valid and malformed strings through the three UTF-8 helpers, so that the
 * position, the yes-or-no answer and the repaired text are checked against each other.
 */
#include "support/text.h"

#include <gtest/gtest.h>

namespace quillbeam::support {
namespace {

TEST(Utf8, WellFormedOrNot) {
  struct Case {
    std::string_view text;
    // Byte offset where the first bad sequence starts, not where it breaks off: 2 for the
    // cut-short row.
    std::optional<std::size_t> first_invalid;
    // In these rows each malformed byte becomes its own U+FFFD, so a bad four-byte sequence yields
    // four.
    std::string_view lossy;
  };
  const Case cases[] = {
      {"plain ascii", std::nullopt, "plain ascii"},
      {"\u00e9\u12e4\uff1b\U0010FFFF\uffff", std::nullopt, "\u00e9\u12e4\uff1b\U0010FFFF\uffff"},
      {"a\xf4\x90\x80\x80", 1, "a\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"ab\xe2\x82", 2, "ab\uFFFD\uFFFD"},                     // cut short
      {"\x80z", 0, "\uFFFDz"},                                 // stray continuation
      {"\xc0\xaf", 0, "\uFFFD\uFFFD"},                         // overlong "/"
      {"\xe0\x80\xaf", 0, "\uFFFD\uFFFD\uFFFD"},               // overlong, three bytes
      {"x\xed\xa0\x80", 1, "x\uFFFD\uFFFD\uFFFD"},             // a surrogate
      {"\xf8\x88\x80\x80\x80", 0, "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_invalid_utf8(c.text), c.first_invalid) << c.text;
    EXPECT_EQ(valid_utf8(c.text), !c.first_invalid.has_value()) << c.text;
    EXPECT_EQ(lossy_utf8(c.text), c.lossy) << c.text;
  }
}

}  // namespace
}  // namespace quillbeam::support
