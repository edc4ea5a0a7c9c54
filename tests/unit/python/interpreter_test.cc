/*
 * Checks the path from a Python version text to the adapter for that interpreter. The minor number
 * is parsed first, then looked up in the supported range, and a version outside that range gets a
 * message instead of an adapter.
 */
#include "python/interpreter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace quillbeam::python {
namespace {

TEST(InterpreterVersion, MinorFromTheVersionText) {
  struct Case {
    std::string_view text;
    std::optional<int> minor;
  };
  // Parsing does not apply the supported range: 3.6 and 3.14 still give their minor number.
  // Another major version or missing digits give no value.
  const Case cases[] = {
      {"3.7.16 (default, Dec  1 2026, 10:00:00) \n[GCC 12.2.0]", 7},
      {"3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", 11},
      {"3.13.0rc1 (main)", 13},
      {"3.14.0a1+", 14},
      {"3.6.15", 6},
      {"2.7.18 (default)", std::nullopt},
      {"4.0.0", std::nullopt},
      {"3.", std::nullopt},
      {"3.x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(python3_minor_from_version_text(c.text), c.minor) << c.text;
}

TEST(InterpreterVersion, EveryVersionOfTheSupportedRangeHasItsAdapter) {
  for (int minor = OLDEST_SUPPORTED_MINOR; minor <= NEWEST_SUPPORTED_MINOR; ++minor) {
    const Interpreter* interpreter = interpreter_for(minor);
    ASSERT_NE(interpreter, nullptr) << minor;
    EXPECT_EQ(interpreter->minor, minor);
    // Layouts change at two versions: frame objects are expected up to 3.10, and a non-negative
    // cstack_owner from 3.12 on.
    EXPECT_EQ(interpreter->layout.frame_objects, minor < 11) << minor;
    EXPECT_EQ(interpreter->layout.cstack_owner >= 0, minor >= 12) << minor;
  }
  // 6 and 14 lie just outside both ends of the range.
  for (int minor : {0, 6, 14, 99}) EXPECT_EQ(interpreter_for(minor), nullptr) << minor;
}

TEST(InterpreterVersion, RefusalNamesTheRunningAndTheSupportedVersions) {
  EXPECT_EQ(unsupported_version_message("3.14.0"),
            "=Quillbeam= Python 3.14.0 is not supported: Quillbeam profiles CPython 3.7, 3.8, 3.9, 3.10, 3.11, "
            "3.12, 3.13 only.");
  // Without an interpreter in the process nothing is chosen.
  EXPECT_FALSE(select_running_interpreter(nullptr));
  // Holds only while no earlier test in this process has selected an interpreter.
  EXPECT_EQ(running_interpreter(), nullptr);
}

}  // namespace
}  // namespace quillbeam::python
