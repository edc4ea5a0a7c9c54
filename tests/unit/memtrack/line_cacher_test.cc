#include "memtrack/line_cacher.h"

#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace quillbeam::memtrack {
namespace {

TEST(LineCacher, SplitsLikeTheFileReadsLineByLine) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(split_source_lines("a\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(split_source_lines("a\r\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(split_source_lines("\n\n"), (Lines{"", ""}));
  EXPECT_EQ(split_source_lines("ok\n\xff\xfe\nok2"), (Lines{"ok", "", "ok2"}));
  EXPECT_EQ(split_source_lines(""), Lines{});
}

TEST(LineCacher, ReadsEachFileOnceAndShowsItAsFirstRead) {
  char name[] = "/tmp/qb_linecache_XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  std::string text = "first\r\nsecond\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);

  LineCacher cache;
  const std::string& first = cache.get_source_line(name, 1);
  EXPECT_EQ(first, "first");
  EXPECT_EQ(cache.get_source_line(name, 2), "second");
  EXPECT_EQ(cache.get_source_line(name, 3), "");
  EXPECT_EQ(cache.get_source_line(name, 0), "");
  std::remove(name);
  EXPECT_EQ(cache.get_source_line(name, 2), "second");  // cached, not re-read
  // Lines handed out earlier stay valid while other files fill the cache.
  for (int i = 0; i < 100; ++i) cache.get_source_line("/nonexistent/" + std::to_string(i), 1);
  EXPECT_EQ(first, "first");
}

TEST(LineCacher, UnreadableOrSpecialFilesReadAsEmpty) {
  LineCacher cache;
  for (const char* path : {"/nonexistent/x.py", "/tmp", "/dev/zero", "<string>"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(cache.get_source_line(path, 1), "");
  }
}

}  // namespace
}  // namespace quillbeam::memtrack
