#include "perf/safe_frame_walk.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <vector>

#include "python/frames.h"
#include "python/python_api.h"

namespace quillbeam::perf {
namespace {

// Interpreter-shaped objects built by hand, with stand-in type objects.
class FakeInterpreter {
 public:
  FakeInterpreter() {
    types_.frame_type = &frame_type_;
    types_.code_type = &code_type_;
    types_.bytes_type = &bytes_type_;
    types_.code_index = 1;
  }

  // A code object starting at `first_line`, with `lnotab` and, when non-zero, `stored` in
  // extra slot 1.
  PyCodeObject* code(int first_line, std::vector<unsigned char> lnotab, std::uintptr_t stored) {
    auto& bytes_memory = keep(offsetof(PyBytesObject, ob_sval) + lnotab.size() + 1);
    auto* bytes = reinterpret_cast<PyBytesObject*>(bytes_memory.data());
    Py_TYPE(bytes) = reinterpret_cast<PyTypeObject*>(&bytes_type_);
    Py_SIZE(bytes) = static_cast<Py_ssize_t>(lnotab.size());
    std::memcpy(bytes->ob_sval, lnotab.data(), lnotab.size());

    auto* code = reinterpret_cast<PyCodeObject*>(keep(sizeof(PyCodeObject)).data());
    Py_TYPE(code) = reinterpret_cast<PyTypeObject*>(&code_type_);
    code->co_firstlineno = first_line;
    code->co_lnotab = reinterpret_cast<PyObject*>(bytes);
    if (stored != 0) {
      auto* extra = reinterpret_cast<std::uintptr_t*>(keep(3 * sizeof(std::uintptr_t)).data());
      extra[0] = 2;  // ce_size
      extra[2] = stored;
      code->co_extra = extra;
    }
    return code;
  }

  PyFrameObject* frame(PyCodeObject* code, int lasti, PyFrameObject* back) {
    auto* frame = reinterpret_cast<PyFrameObject*>(keep(sizeof(PyFrameObject)).data());
    Py_TYPE(frame) = reinterpret_cast<PyTypeObject*>(&frame_type_);
    frame->f_code = code;
    frame->f_lasti = lasti;
    frame->f_back = back;
    return frame;
  }

  const FrameWalkTypes& types() const { return types_; }

 private:
  std::vector<unsigned char>& keep(std::size_t size) {
    memory_.push_back(std::make_unique<std::vector<unsigned char>>(size, 0));
    return *memory_.back();
  }

  char frame_type_ = 0, code_type_ = 0, bytes_type_ = 0;
  FrameWalkTypes types_;
  std::vector<std::unique_ptr<std::vector<unsigned char>>> memory_;
};

TEST(AddressToLine, FollowsTheInterpretersTable) {
  const unsigned char lnotab[] = {6, 1, 8, 2, 4, static_cast<unsigned char>(-3)};
  struct Case {
    int address, line;
  };
  for (Case c : {Case{0, 10}, Case{5, 10}, Case{6, 11}, Case{13, 11}, Case{14, 13}, Case{18, 10}, Case{500, 10}}) {
    EXPECT_EQ(address_to_line(lnotab, sizeof lnotab, 10, c.address), c.line) << c.address;
  }
}

TEST(SafeGetCallstack, WalksWellFormedFrames) {
  FakeInterpreter py;
  PyCodeObject* outer_code = py.code(1, {}, 0);  // began before ids were handed out
  PyCodeObject* middle_code = py.code(20, {}, 7 + 1);
  PyCodeObject* between_code = py.code(30, {}, 0);
  PyCodeObject* inner_code = py.code(10, {6, 1, 8, 2}, 42 + 1);
  PyFrameObject* outer = py.frame(outer_code, 0, nullptr);
  PyFrameObject* middle = py.frame(middle_code, 0, outer);
  PyFrameObject* between = py.frame(between_code, 0, middle);
  PyFrameObject* inner = py.frame(inner_code, 14, between);

  auto callstack = safe_get_callstack(inner, py.types());
  ASSERT_TRUE(callstack.has_value());
  // Only the id-less frames at the outermost end are left out.
  std::vector<memtrack::CallSiteId> expected{{memtrack::FunctionId(7), 20},
                                             {memtrack::FunctionId(python::UNKNOWN_FUNCTION_ID), 30},
                                             {memtrack::FunctionId(42), 13}};
  EXPECT_EQ(callstack->calls, expected);
  EXPECT_EQ(safe_get_callstack(nullptr, py.types())->calls.size(), 0u);
}

TEST(SafeGetCallstack, DropsWalksThatDoNotHoldTogether) {
  FakeInterpreter py;
  PyCodeObject* code = py.code(1, {}, 2);

  // A page that was mapped and is no longer: what a freed frame's memory can become.
  long page = sysconf(_SC_PAGESIZE);
  void* unmapped = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unmapped, MAP_FAILED);
  munmap(unmapped, page);

  std::vector<unsigned char> garbage(4096, 0xab);
  PyFrameObject* back_unmapped = py.frame(code, 0, static_cast<PyFrameObject*>(unmapped));
  PyFrameObject* bad_code = py.frame(reinterpret_cast<PyCodeObject*>(garbage.data()), 0, nullptr);
  PyFrameObject* wild_code = py.frame(reinterpret_cast<PyCodeObject*>(std::uintptr_t{0x10}), 0, nullptr);
  PyFrameObject* cycle = py.frame(code, 0, nullptr);
  cycle->f_back = cycle;
  PyCodeObject* bad_lnotab_code = py.code(1, {}, 2);
  bad_lnotab_code->co_lnotab = reinterpret_cast<PyObject*>(garbage.data());
  PyFrameObject* bad_lnotab = py.frame(bad_lnotab_code, 0, nullptr);
  PyCodeObject* bad_extra_code = py.code(1, {}, 2);
  bad_extra_code->co_extra = unmapped;
  PyFrameObject* bad_extra = py.frame(bad_extra_code, 0, nullptr);

  struct Case {
    const char* what;
    const void* frame;
  };
  const Case cases[] = {
      {"small integer", reinterpret_cast<const void*>(std::uintptr_t{16})},
      {"kernel address", reinterpret_cast<const void*>(~std::uintptr_t{0} - 4096)},
      {"unmapped page", unmapped},
      {"garbage bytes", garbage.data()},
      {"caller on an unmapped page", back_unmapped},
      {"code that is not a code object", bad_code},
      {"code at a wild address", wild_code},
      {"frame that is its own caller", cycle},
      {"line table that is not bytes", bad_lnotab},
      {"extra slots on an unmapped page", bad_extra},
  };
  for (const Case& c : cases) EXPECT_FALSE(safe_get_callstack(c.frame, py.types()).has_value()) << c.what;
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
