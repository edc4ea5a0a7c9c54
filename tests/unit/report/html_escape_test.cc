/*
 * Checks html_escape() on a table: markup characters become entities, while UTF-8 and NUL bytes
 * pass unchanged.
 */
#include "report/html_escape.h"

#include <gtest/gtest.h>

namespace quillbeam::report {
namespace {

TEST(HtmlEscape, EscapesTheFiveMarkupCharactersOnly) {
  // The NUL row gives its length, 8, because a string built from the bare literal would stop after
  // "nul".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain job-42", "plain job-42"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;"},
      {"a & b", "a &amp; b"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      // An already escaped entity is text like any other: escaped again.
      {"&amp;", "&amp;amp;"},
      {"\xE2\x9F\xB2 caf\xC3\xA9 {{x}}", "\xE2\x9F\xB2 caf\xC3\xA9 {{x}}"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(html_escape(input), expected) << input;
}

}  // namespace
}  // namespace quillbeam::report
