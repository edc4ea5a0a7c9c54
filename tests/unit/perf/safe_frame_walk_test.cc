#include "perf/safe_frame_walk.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "python/frames.h"
#include "python/interpreter.h"

namespace quillbeam::perf {
namespace {

TEST(AddressToLine, FollowsTheInterpretersTable) {
  const unsigned char lnotab[] = {6, 1, 8, 2, 4, static_cast<unsigned char>(-3)};
  struct Case {
    int address, line;
  };
  for (Case c : {Case{0, 10}, Case{5, 10}, Case{6, 11}, Case{13, 11}, Case{14, 13}, Case{18, 10}, Case{500, 10}}) {
    EXPECT_EQ(address_to_line(lnotab, sizeof lnotab, 10, c.address), c.line) << c.address;
  }
}

TEST(AddressToLine, FollowsEachVersionsTableFormat) {
  // Tables as the interpreters write them for one function at line 10 (3.10: ranges of
  // bytes with -128 for "no line"; 3.11+: entries in code units, kinds 13/14 carrying a
  // signed delta, 10-12 a delta of 0-2, 15 no line, 0-9 the same line).
  using python::LineTableFormat;
  const std::vector<unsigned char> linetable{6, 0, 8, 1, 4, 0x80, 6, 2, 2, static_cast<unsigned char>(-3)};
  const std::vector<unsigned char> locations{
      0x80 | (13 << 3) | 2, 0x00,              // units 0-2: +0 (no columns)
      0x80 | (14 << 3) | 3, 0x02, 0, 1, 1,     // units 3-6: +1 (long form: delta, end line, columns)
      0x80 | (15 << 3) | 0,                    // unit 7: no line
      0x80 | (11 << 3) | 1, 4, 5,              // units 8-9: +1 (one-line form)
      0x80 | (3 << 3) | 0, 7,                  // unit 10: same line (short form)
      0x80 | (13 << 3) | 0, 0x41, 0x01,        // unit 11: -32 in two varint pieces
  };
  struct Case {
    LineTableFormat format;
    const std::vector<unsigned char>* table;
    int address, line;
  };
  const Case cases[] = {
      {LineTableFormat::linetable, &linetable, -2, 10},  // not started yet
      {LineTableFormat::linetable, &linetable, 0, 10},
      {LineTableFormat::linetable, &linetable, 6, 11},
      {LineTableFormat::linetable, &linetable, 13, 11},
      {LineTableFormat::linetable, &linetable, 14, -1},
      {LineTableFormat::linetable, &linetable, 18, 13},
      {LineTableFormat::linetable, &linetable, 23, 13},
      {LineTableFormat::linetable, &linetable, 24, 10},
      {LineTableFormat::linetable, &linetable, 26, -1},  // past the end
      {LineTableFormat::locations, &locations, -2, 10},
      {LineTableFormat::locations, &locations, 0, 10},
      {LineTableFormat::locations, &locations, 5, 10},
      {LineTableFormat::locations, &locations, 6, 11},
      {LineTableFormat::locations, &locations, 13, 11},
      {LineTableFormat::locations, &locations, 14, -1},
      {LineTableFormat::locations, &locations, 16, 12},
      {LineTableFormat::locations, &locations, 20, 12},
      {LineTableFormat::locations, &locations, 22, -20},
      {LineTableFormat::locations, &locations, 24, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table_address_to_line(c.format, c.table->data(), c.table->size(), 10, c.address), c.line)
        << static_cast<int>(c.format) << " at " << c.address;
  }
  // Garbage ends the lookup instead of reading past the table.
  const unsigned char cut[] = {0x80 | (14 << 3), 0x7f};
  EXPECT_EQ(locations_address_to_line(cut, sizeof cut, 10, 4), -1);
  const unsigned char not_an_entry[] = {0x05, 0x80};
  EXPECT_EQ(locations_address_to_line(not_an_entry, sizeof not_an_entry, 10, 0), -1);
}

// Interpreter-shaped records built by hand from a version's layout, with stand-in type
// objects: the same walk, every version's frames.
class FakeFrames {
 public:
  explicit FakeFrames(const python::Interpreter& interpreter) : layout_(interpreter.layout) {
    types_.frame_type = &frame_type_;
    types_.code_type = &code_type_;
    types_.bytes_type = &bytes_type_;
    types_.code_index = 1;
    types_.layout = &layout_;
  }

  // A function at `first_line` whose instructions from byte 14 on are on line first + 3;
  // its function id (id + 1) in extra slot 1 when `stored` is not 0.
  unsigned char* code(int first_line, std::uintptr_t stored) {
    std::vector<unsigned char> table;
    switch (layout_.line_table) {
      case python::LineTableFormat::lnotab: table = {6, 1, 8, 2}; break;
      case python::LineTableFormat::linetable: table = {6, 0, 8, 1, 6, 2}; break;
      case python::LineTableFormat::locations:
        table = {0x80 | (13 << 3) | 2, 0, 0x80 | (13 << 3) | 3, 2, 0x80 | (13 << 3) | 2, 4};
        break;
    }
    unsigned char* bytes = keep(static_cast<std::size_t>(layout_.bytes_data) + table.size() + 1);
    put(bytes, layout_.code_type, static_cast<const void*>(&bytes_type_));
    put(bytes, layout_.bytes_size, static_cast<std::int64_t>(table.size()));
    std::memcpy(bytes + layout_.bytes_data, table.data(), table.size());

    unsigned char* code = keep(std::max<std::size_t>(layout_.code_size, layout_.code_units + 64));
    put(code, layout_.code_type, static_cast<const void*>(&code_type_));
    put(code, layout_.code_first_line, first_line);
    put(code, layout_.code_line_table, static_cast<const void*>(bytes));
    if (stored != 0) {
      unsigned char* extra = keep(static_cast<std::size_t>(layout_.extra_slots) + 2 * sizeof(void*));
      put(extra, layout_.extra_size, static_cast<std::int64_t>(2));
      put(extra, layout_.extra_slots + static_cast<std::ptrdiff_t>(sizeof(void*)), stored);
      put(code, layout_.code_extra, static_cast<const void*>(extra));
    }
    return code;
  }

  // A frame of `code`, `address` bytes into it, called from `back`.
  unsigned char* frame(const void* code, int address, const void* back, int owner = 0) {
    unsigned char* frame = keep(layout_.frame_size);
    if (layout_.frame_objects) put(frame, layout_.frame_type, static_cast<const void*>(&frame_type_));
    put(frame, layout_.frame_code, code);
    put(frame, layout_.frame_back, back);
    if (layout_.lasti_pointer && code != nullptr) {
      put(frame, layout_.frame_lasti, static_cast<const void*>(static_cast<const unsigned char*>(code) +
                                                                layout_.code_units + address));
    } else if (!layout_.lasti_pointer) {
      put(frame, layout_.frame_lasti, address / layout_.lasti_unit);
    }
    if (layout_.frame_owner >= 0) put(frame, layout_.frame_owner, static_cast<char>(owner));
    return frame;
  }

  template <class T>
  static void put(unsigned char* record, std::ptrdiff_t offset, T value) {
    std::memcpy(record + offset, &value, sizeof value);
  }

  const python::FrameLayout& layout() const { return layout_; }
  const FrameWalkTypes& types() const { return types_; }

 private:
  unsigned char* keep(std::size_t size) {
    memory_.push_back(std::make_unique<std::vector<unsigned char>>(size, 0));
    return memory_.back()->data();
  }

  python::FrameLayout layout_;
  char frame_type_ = 0, code_type_ = 0, bytes_type_ = 0;
  FrameWalkTypes types_;
  std::vector<std::unique_ptr<std::vector<unsigned char>>> memory_;
};

std::vector<const python::Interpreter*> every_interpreter() {
  std::vector<const python::Interpreter*> out;
  for (int minor = python::OLDEST_SUPPORTED_MINOR; minor <= python::NEWEST_SUPPORTED_MINOR; ++minor) {
    if (const auto* interpreter = python::interpreter_for(minor)) out.push_back(interpreter);
  }
  return out;
}

TEST(SafeGetCallstack, WalksWellFormedFramesOfEveryVersion) {
  ASSERT_NE(python::interpreter_for(7), nullptr);
  for (const python::Interpreter* interpreter : every_interpreter()) {
    SCOPED_TRACE(fmt::format("3.{}", interpreter->minor));
    FakeFrames py(*interpreter);
    unsigned char* outer_code = py.code(1, 0);  // began before ids were handed out
    unsigned char* middle_code = py.code(20, 7 + 1);
    unsigned char* between_code = py.code(30, 0);
    unsigned char* inner_code = py.code(10, 42 + 1);
    unsigned char* outer = py.frame(outer_code, 0, nullptr);
    unsigned char* middle = py.frame(middle_code, 0, outer);
    const void* caller = middle;
    if (py.layout().cstack_owner >= 0) {
      // 3.12+: the evaluation loop's entry record sits between a caller and its callee.
      caller = py.frame(nullptr, 0, middle, py.layout().cstack_owner);
    }
    unsigned char* between = py.frame(between_code, 0, caller);
    unsigned char* inner = py.frame(inner_code, 14, between);

    auto callstack = safe_get_callstack(inner, py.types());
    ASSERT_TRUE(callstack.has_value());
    // Only the id-less frames at the outermost end are left out.
    std::vector<memtrack::CallSiteId> expected{{memtrack::FunctionId(7), 20},
                                               {memtrack::FunctionId(python::UNKNOWN_FUNCTION_ID), 30},
                                               {memtrack::FunctionId(42), 13}};
    EXPECT_EQ(callstack->calls, expected);
    EXPECT_EQ(safe_get_callstack(nullptr, py.types())->calls.size(), 0u);
  }
}

TEST(SafeGetCallstack, DropsWalksThatDoNotHoldTogether) {
  // A page that was mapped and is no longer: what a freed frame's memory can become.
  long page = sysconf(_SC_PAGESIZE);
  void* unmapped = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unmapped, MAP_FAILED);
  munmap(unmapped, page);
  std::vector<unsigned char> garbage(4096, 0xab);

  for (const python::Interpreter* interpreter : every_interpreter()) {
    SCOPED_TRACE(fmt::format("3.{}", interpreter->minor));
    FakeFrames py(*interpreter);
    const python::FrameLayout& layout = py.layout();
    unsigned char* code = py.code(1, 2);
    unsigned char* back_unmapped = py.frame(code, 0, unmapped);
    unsigned char* bad_code = py.frame(garbage.data(), 0, nullptr);
    unsigned char* wild_code = py.frame(reinterpret_cast<const void*>(std::uintptr_t{0x10}), 0, nullptr);
    unsigned char* cycle = py.frame(code, 0, nullptr);
    FakeFrames::put(cycle, layout.frame_back, static_cast<const void*>(cycle));
    unsigned char* bad_table_code = py.code(1, 2);
    FakeFrames::put(bad_table_code, layout.code_line_table, static_cast<const void*>(garbage.data()));
    unsigned char* bad_table = py.frame(bad_table_code, 0, nullptr);
    unsigned char* bad_extra_code = py.code(1, 2);
    FakeFrames::put(bad_extra_code, layout.code_extra, static_cast<const void*>(unmapped));
    unsigned char* bad_extra = py.frame(bad_extra_code, 0, nullptr);
    unsigned char* shim_cycle = nullptr;
    if (layout.cstack_owner >= 0) {
      shim_cycle = py.frame(nullptr, 0, nullptr, layout.cstack_owner);
      FakeFrames::put(shim_cycle, layout.frame_back, static_cast<const void*>(shim_cycle));
    }

    struct Case {
      const char* what;
      const void* frame;
    };
    std::vector<Case> cases{
        {"small integer", reinterpret_cast<const void*>(std::uintptr_t{16})},
        {"kernel address", reinterpret_cast<const void*>(~std::uintptr_t{0} - 4096)},
        {"unmapped page", unmapped},
        {"garbage bytes", garbage.data()},
        {"caller on an unmapped page", back_unmapped},
        {"code that is not a code object", bad_code},
        {"code at a wild address", wild_code},
        {"frame that is its own caller", cycle},
        {"line table that is not bytes", bad_table},
        {"extra slots on an unmapped page", bad_extra},
    };
    if (shim_cycle != nullptr) cases.push_back({"entry record that is its own caller", shim_cycle});
    for (const Case& c : cases) EXPECT_FALSE(safe_get_callstack(c.frame, py.types()).has_value()) << c.what;
  }
}

TEST(SafeGetCallstack, WalksFramesSideBySideInADataStack) {
  // 3.11+ frames lie next to each other, each caller just below its callee, in chunks that
  // may begin right after an unmapped page. The walk reads them a page at a time: a
  // stack over several pages and one whose outermost frame opens a chunk.
  long page = sysconf(_SC_PAGESIZE);
  for (const python::Interpreter* interpreter : every_interpreter()) {
    if (interpreter->layout.frame_objects) continue;
    SCOPED_TRACE(fmt::format("3.{}", interpreter->minor));
    FakeFrames py(*interpreter);
    const python::FrameLayout& layout = py.layout();
    unsigned char* code_a = py.code(10, 5 + 1);
    unsigned char* code_b = py.code(40, 6 + 1);
    auto* region = static_cast<unsigned char*>(
        mmap(nullptr, 5 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region, MAP_FAILED);
    munmap(region, page);  // the chunk starts on the page after an unmapped one
    unsigned char* chunk = region + page;
    const std::size_t depth = 3 * static_cast<std::size_t>(page) / layout.frame_size + 7;
    std::vector<memtrack::CallSiteId> expected;
    const void* back = nullptr;
    for (std::size_t i = 0; i < depth; ++i) {
      bool even = i % 2 == 0;
      unsigned char* made = py.frame(even ? code_a : code_b, even ? 0 : 14, back);
      unsigned char* placed = chunk + i * layout.frame_size;
      std::memcpy(placed, made, layout.frame_size);
      back = placed;
      expected.emplace_back(memtrack::FunctionId(even ? 5 : 6), even ? 10 : 43);
    }
    auto callstack = safe_get_callstack(back, py.types());
    ASSERT_TRUE(callstack.has_value());
    EXPECT_EQ(callstack->calls, expected);
    // A frame that points below the chunk's start ends the walk as unreadable.
    FakeFrames::put(chunk, layout.frame_back, static_cast<const void*>(chunk - layout.frame_size));
    EXPECT_FALSE(safe_get_callstack(back, py.types()).has_value());
    munmap(chunk, 4 * page);
  }
}

TEST(SafeGetCallstack, WithoutAnInterpreterOnlyTheEmptyWalkSucceeds) {
  // Unit test binaries have no interpreter: the weak type symbols are null.
  FrameWalkTypes types = python_frame_walk_types();
  EXPECT_EQ(types.frame_type, nullptr);
  std::vector<unsigned char> garbage(512, 0);
  EXPECT_FALSE(safe_get_callstack(garbage.data(), types).has_value());
  EXPECT_TRUE(safe_get_callstack(nullptr, types).has_value());
}

}  // namespace
}  // namespace quillbeam::perf
