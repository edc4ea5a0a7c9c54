/*
 * Loads function tables from shared libraries through LazyFunctions and checks both the filled
 * table and the error texts. Each table type has a static bind that pairs its function pointers
 * with symbol names, and get either yields a pointer to the bound table or an error naming what
 * was not found.
 */
#include "support/shared_library.h"

#include <string>

#include <gtest/gtest.h>

namespace quillbeam::support {
namespace {

using Cosine = double(double);

struct MathTable {
  Cosine* cosine;
  template <class Binder>
  static void bind(MathTable& t, Binder& bind) {
    bind(t.cosine, "cos");
  }
};

// The first symbol exists and the second does not, so one missing name is enough to make get fail
// for the whole table.
struct MissingSymbolTable {
  Cosine* cosine;
  Cosine* missing;
  template <class Binder>
  static void bind(MissingSymbolTable& t, Binder& bind) {
    bind(t.cosine, "cos");
    bind(t.missing, "quillbeam_no_such_function");
  }
};

TEST(LazyFunctions, FillsTheTableFromTheLibraryOnce) {
  LazyFunctions<MathTable> math("libm.so.6");
  auto table = math.get();
  ASSERT_TRUE(table.has_value()) << table.error().chain();
  EXPECT_EQ((*table)->cosine(0.0), 1.0);
  auto again = math.get();
  ASSERT_TRUE(again.has_value());
  // Compares addresses, not contents: both calls must hand out the same table.
  EXPECT_EQ(*again, *table);
}

TEST(LazyFunctions, FailuresNameTheLibraryAndTheSymbolAndStay) {
  struct Case {
    const char* name;
    std::string expected_start;
    std::string (*get)();
  };
  const Case cases[] = {
      {"missing library", "cannot load libquillbeam-absent.so.7: ",
       [] {
         static LazyFunctions<MathTable> absent("libquillbeam-absent.so.7");
         auto first = absent.get();
         auto second = absent.get();
         // A failed load is not forgotten: the second call fails as well.
         EXPECT_FALSE(second.has_value());
         return first ? std::string() : first.error().chain();
       }},
      {"missing symbol", "cannot find quillbeam_no_such_function in libm.so.6: ",
       [] {
         static LazyFunctions<MissingSymbolTable> partial("libm.so.6");
         auto first = partial.get();
         return first ? std::string() : first.error().chain();
       }},
  };
  for (const auto& c : cases) {
    std::string error = c.get();
    // Only the start is compared; the detail after the colon is left open.
    EXPECT_TRUE(error.starts_with(c.expected_start)) << c.name << ": " << error;
  }
}

}  // namespace
}  // namespace quillbeam::support
