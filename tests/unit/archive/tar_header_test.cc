/*
 * Checks the 512-byte tar header built from a path, a size and a modification time, and the
 * padding that fills up a block. Fields are read back by byte offset and the checksum is computed
 * again here, independently of the code under test. Values that do not fit the header must be
 * refused, not shortened.
 */
#include "archive/tar_header.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quillbeam::archive {
namespace {

// The explicit size keeps zero bytes in the string, so comparisons also cover terminators and
// padding.
std::string field(const TarHeader& h, std::size_t offset, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(h.data()) + offset, size);
}

TEST(TarHeader, OnlyNameSizeMtimeChecksumMagicAndVersionAreWritten) {
  auto h = make_tar_header("performance/threads.json", 1234567, 1648487000);
  ASSERT_TRUE(h.has_value());
  std::string name = "performance/threads.json";
  EXPECT_EQ(field(*h, 0, 100), name + std::string(100 - name.size(), '\0'));
  // Numbers are eleven octal digits and a zero byte: 1234567 is 4553207 in octal, filled up with
  // leading zeros.
  EXPECT_EQ(field(*h, 124, 12), std::string("00004553207") + '\0');
  EXPECT_EQ(field(*h, 136, 12), std::string("14220365130") + '\0');
  EXPECT_EQ(field(*h, 257, 6), "ustar ");
  EXPECT_EQ(field(*h, 263, 2), std::string(" ") + '\0');

  // The checksum field counts as eight spaces while summing, because its own value is not yet
  // known.
  unsigned sum = 8 * ' ';
  for (std::size_t i = 0; i < h->size(); ++i) {
    if (i < 148 || i >= 156) sum += (*h)[i];
  }
  char expected[8];
  std::snprintf(expected, sizeof expected, "%07o", sum);
  EXPECT_EQ(field(*h, 148, 8), std::string(expected, 7) + '\0');

  // Mode, ids, type flag, link name, owner names and device numbers stay zero.
  for (std::size_t i = 0; i < 512; ++i) {
    bool written = i < 100 || (i >= 124 && i < 156) || (i >= 257 && i < 265);
    if (!written) {
      EXPECT_EQ((*h)[i], 0) << "offset " << i;
    }
  }
}

TEST(TarHeader, PathsAreRelativeAndFitTheNameField) {
  struct Case {
    std::string path;
    std::string name;  // empty: rejected
  };
  // A name of exactly 100 bytes fills the field and leaves no room for a terminator. Dots and
  // doubled slashes are dropped, but ".." is refused even where the path would stay inside, as in
  // "a/..".
  const Case cases[] = {
      {"index.html", "index.html"},
      {"performance/a/b.svg", "performance/a/b.svg"},
      {"./a//b/", "a/b"},
      {std::string(100, 'x'), std::string(100, 'x')},
      {std::string(101, 'x'), ""},
      {"/etc/passwd", ""},
      {"../x", ""},
      {"a/../../x", ""},
      {"a/..", ""},
      {"", ""},
      {".", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto h = make_tar_header(c.path, 1, 1);
    if (c.name.empty()) {
      ASSERT_FALSE(h.has_value());
      EXPECT_NE(h.error().outer().find("cannot add"), std::string::npos);
    } else {
      ASSERT_TRUE(h.has_value()) << h.error().chain();
      // strnlen stops at 100 because the longest name has no zero byte after it.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(h->data()), strnlen(reinterpret_cast<const char*>(h->data()), 100)), c.name);
    }
  }
}

TEST(TarHeader, SizeAndTimeMustFitElevenOctalDigits) {
  // Eleven octal digits hold 33 bits, so the largest value is 8589934591.
  const std::uint64_t max = (std::uint64_t{1} << 33) - 1;
  EXPECT_TRUE(make_tar_header("a", max, max).has_value());
  EXPECT_FALSE(make_tar_header("a", max + 1, 0).has_value());
  EXPECT_FALSE(make_tar_header("a", 0, max + 1).has_value());
}

TEST(TarHeader, PaddingReachesTheNextBlock) {
  EXPECT_EQ(tar_padding(0), 0u);
  EXPECT_EQ(tar_padding(1), 511u);
  EXPECT_EQ(tar_padding(512), 0u);
  EXPECT_EQ(tar_padding(513), 511u);
}

}  // namespace
}  // namespace quillbeam::archive
