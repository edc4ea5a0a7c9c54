/*
 * Pins down the bytes, ids and text of call stacks. A Callstack is a list of function and line
 * pairs that may carry a cached id; the cached id travels in the encoding but does not count when
 * stacks are interned. For text, as_string looks up names in a locations object and, with
 * post-processing on, adds each frame's source line, which it gets through a LineCacher.
 */
#include "memtrack/callstack.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "memtrack/callstack_interner.h"
#include "memtrack/hashing_function_locations.h"
#include "memtrack/process_uid.h"
#include "test_locations.h"
#include "wire/wire_traits.h"

namespace quillbeam::memtrack {
namespace {

using Bytes = std::vector<std::uint8_t>;

Callstack stack(std::initializer_list<std::pair<std::uint64_t, std::uint16_t>> sites) {
  std::vector<CallSiteId> calls;
  for (auto [function, line] : sites) calls.emplace_back(FunctionId(function), line);
  return Callstack::from_vec(std::move(calls));
}

TEST(CallstackEncoding, ByteLayouts) {
  // Eight bytes for the number of calls and one flag byte saying that no cached id follows.
  EXPECT_EQ(wire::encode(Callstack()).value(), Bytes(9, 0));
  EXPECT_EQ(wire::encode(stack({{1, 2}})).value(),
            (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}));
  Callstack cached = stack({});
  cached.cached_callstack_id = std::pair<std::uint16_t, CallstackId>{3, 4};
  // With the flag at 1, the pair follows as two bytes for 3 and four bytes for 4.
  EXPECT_EQ(wire::encode(cached).value(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 0, 4, 0, 0, 0}));
  EXPECT_EQ(wire::encode(ProcessUid{0x01020304}).value(), (Bytes{4, 3, 2, 1}));

  auto back = wire::decode<Callstack>(wire::encode(cached).value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->cached_callstack_id, cached.cached_callstack_id);
}

TEST(CallstackInterner, HandsOutDenseIdsByCallsOnly) {
  CallstackInterner interner;
  int created = 0;
  auto on_new = [&] { ++created; };
  Callstack first = stack({{1, 10}, {2, 20}});
  EXPECT_EQ(interner.get_or_insert_id(first, on_new), 0u);
  EXPECT_EQ(interner.get_or_insert_id(stack({{1, 10}}), on_new), 1u);
  EXPECT_EQ(interner.get_or_insert_id(first, on_new), 0u);
  Callstack same_calls = first;
  same_calls.cached_callstack_id = std::pair<std::uint16_t, CallstackId>{1, 77};
  // Differs from `first` only in its cached id, so it gets the same id 0 and the callback does not
  // run.
  EXPECT_EQ(interner.get_or_insert_id(std::move(same_calls), on_new), 0u);
  EXPECT_EQ(interner.get_or_insert_id(stack({}), on_new), 2u);
  // Five lookups, but only three distinct lists of calls; the empty list counts as one of them.
  EXPECT_EQ(created, 3);

  auto reverse = interner.get_reverse_map();
  ASSERT_EQ(reverse.size(), 3u);
  EXPECT_EQ(*reverse.at(0), first);
  EXPECT_TRUE(reverse.at(2)->calls.empty());
}

// Puts the text in a real file, since source lines are looked up by path. The object must outlive
// the lookups, because its destructor deletes the file.
class TempSource {
 public:
  explicit TempSource(const std::string& text) {
    // mkstemp overwrites the X characters in place, so this has to be a writable array, and the
    // path is taken from it afterwards.
    char name[] = "/tmp/qb_callstack_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    path_ = name;
  }
  ~TempSource() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(CallstackText, FramesWithoutPostProcessing) {
  testing::FakeLocations names{{1, {"f", "a.py"}}, {2, {"g", "b.py"}}, {3, {"w;e i(r)d", "dir with space/c.py"}}};
  LineCacher cache;
  EXPECT_EQ(stack({{1, 3}, {2, 7}}).as_string(false, names, ";", cache), "a.py:3 (f);b.py:7 (g)");
  // Names go through unchanged.
  EXPECT_EQ(stack({{3, 1}}).as_string(false, names, " <- ", cache), "dir with space/c.py:1 (w;e i(r)d)");
  // An empty stack gives the placeholder in both modes, with no source line added.
  for (bool post : {false, true}) {
    EXPECT_EQ(Callstack().as_string(post, names, ";", cache), "[No Python stack]");
  }
}

TEST(CallstackText, PostProcessingAddsTheSourceLine) {
  TempSource source("def f():\n    x = 1; y = 2  \n\tz = 3\t\n");
  HashingFunctionLocations names;
  names.add_function(FunctionId(1), source.path(), "f");
  LineCacher cache;
  const std::string sp = "\u12e4";
  // The source line follows its frame like one more entry: the separator, then U+2800, then the
  // text.
  const std::string marker = ";\u2800";
  const std::string frame = source.path() + ":";
  struct Case {
    std::uint16_t line;
    std::string expected_source;
  };
  // Lines count from 1 and the file has three, so 0 and 4 find nothing; the marker is still
  // written, with no text after it.
  const Case cases[] = {
      {1, "def" + sp + "f():"},
      // Every space, leading and trailing, becomes U+12E4; ";" becomes U+FF1B.
      {2, sp + sp + sp + sp + "x" + sp + "=" + sp + "1\uff1b" + sp + "y" + sp + "=" + sp + "2" + sp + sp},
      // Other trailing white space goes.
      {3, "\tz" + sp + "=" + sp + "3"},
      {0, ""},
      {4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(stack({{1, c.line}}).as_string(true, names, ";", cache),
              frame + std::to_string(c.line) + " (f)" + marker + c.expected_source);
  }
  names.add_function(FunctionId(2), "/nonexistent/q.py", "g");
  // An unreadable file also leaves the bare marker, and id 9, which was never added, becomes
  // UNKNOWN for both file and function.
  EXPECT_EQ(stack({{1, 1}, {2, 5}, {9, 1}}).as_string(true, names, ";", cache),
            frame + "1 (f)" + marker + "def" + sp + "f():;/nonexistent/q.py:5 (g)" + marker +
                ";UNKNOWN:1 (UNKNOWN)" + marker);
}

TEST(CallstackText, TrimsUnicodeWhiteSpaceAtTheEnd) {
  EXPECT_EQ(post_process_source_line("a\u00a0\u3000\r"), "a");
  EXPECT_EQ(post_process_source_line(""), "");
  // With no text after them, the tabs count as trailing and go, whereas the tab before "z" above
  // stays.
  EXPECT_EQ(post_process_source_line("\t\t"), "");
}

}  // namespace
}  // namespace quillbeam::memtrack
