#include "memtrack/line_cacher.h"

#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace quillbeam::memtrack {
namespace {

// Every line of `contents` as the cache gives it from a file, and one past the end.
std::vector<std::string> lines_read_back(const std::string& contents, std::size_t lines) {
  char name[] = "/tmp/qb_linecache_XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  close(fd);
  LineCacher cache;
  std::vector<std::string> read;
  for (std::size_t line = 1; line <= lines + 1; ++line) read.emplace_back(cache.get_source_line(name, line));
  std::remove(name);
  return read;
}

TEST(LineCacher, SplitsLikeTheFileReadsLineByLine) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string contents;
    Lines lines;
  };
  for (const Case& c : {Case{"a\nb\n", {"a", "b"}}, Case{"a\r\nb", {"a", "b"}}, Case{"\n\n", {"", ""}},
                        Case{"ok\n\xff\xfe\nok2", {"ok", "", "ok2"}}, Case{"", {}},
                        // a carriage return ends a line only before a line feed
                        Case{"a\rb\nc\r", {"a\rb", "c\r"}}}) {
    Lines expected = c.lines;
    expected.emplace_back();  // past the end
    EXPECT_EQ(lines_read_back(c.contents, c.lines.size()), expected) << c.contents;
  }
}

TEST(LineCacher, ReadsEachFileOnceAndShowsItAsFirstRead) {
  char name[] = "/tmp/qb_linecache_XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  std::string text = "first\r\nsecond\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);

  LineCacher cache;
  const std::string_view first = cache.get_source_line(name, 1);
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
