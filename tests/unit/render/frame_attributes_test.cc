/*
 * Checks that FrameAttributes::parse reads lines of a frame name and tab-separated key=value
 * pairs, merges lines that share a name, and reports malformed text as an error.
 */
#include "render/frame_attributes.h"

#include <gtest/gtest.h>

namespace quillbeam::render {
namespace {

TEST(FrameAttributes, ParsesNamesAndTheirAttributes) {
  // Blank lines are skipped, a carriage return before the newline is dropped, and quotes around a
  // value are removed.
  auto parsed = FrameAttributes::parse(
      "\xE2\x9E\xA4 CPU \xE2\x9E\xA4\tclass=running-frame\n"
      "\r\n"
      "load\tclass=a\tdata-x=\"1 2\"\r\n"
      "load\tclass=b\n");
  ASSERT_TRUE(parsed) << parsed.error().chain();
  const auto* cpu = parsed->find("\xE2\x9E\xA4 CPU \xE2\x9E\xA4");
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(*cpu, (std::vector<FrameAttribute>{{"class", "running-frame"}}));
  // A later line for the same name replaces the key rather than repeating it.
  const auto* load = parsed->find("load");
  ASSERT_NE(load, nullptr);
  // data-x survives from the earlier line, so only the repeated key changes.
  EXPECT_EQ(*load, (std::vector<FrameAttribute>{{"class", "b"}, {"data-x", "1 2"}}));
  EXPECT_EQ(parsed->find("missing"), nullptr);
}

TEST(FrameAttributes, RejectsTextItCannotRead) {
  // The last text shows that one bad line, here with an empty key, fails the whole parse.
  for (const char* text : {"no tab here\n", "name\t\n", "name\tclass\n", "name\t1class=x\n", "name\tcl ass=x\n",
                           "ok\tclass=x\nname\t=x\n"}) {
    EXPECT_FALSE(FrameAttributes::parse(text)) << text;
  }
  auto bad = FrameAttributes::parse("ok\tclass=x\nbroken\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().outer().find("line 2"), std::string::npos) << bad.error().outer();
}

}  // namespace
}  // namespace quillbeam::render
