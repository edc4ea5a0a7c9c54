/*
 * Checks what child programs inherit through the environment: the profiler's own library is taken
 * out of LD_PRELOAD and the credentials are removed, while the user's settings stay. The tests go
 * from the text editing of a preload list, through deciding whether one entry means a given
 * library file, to the full scrub of the real process environment.
 */
#include "startup/environment.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quillbeam::startup {
namespace {

namespace fs = std::filesystem;

// Entries are separated by spaces or colons. In "/u/a.so /q/ours.so:/u/b.so" our entry goes
// together with the space before it, and the colon stays to separate the other two. A list with no
// entries left gives nullopt, not an empty string, so the caller can unset the variable.
TEST(PreloadWithout, RemovesOnlyOurEntriesAndKeepsTheRestAsWritten) {
  // The whole entry is compared, so "/q/ours.so.1" and "/q/ours.sox" do not count as ours.
  auto ours = [](std::string_view entry) { return entry == "/q/ours.so"; };
  struct Case {
    const char* preload;
    std::optional<std::string> rest;
  };
  const Case cases[] = {
      {"/q/ours.so", std::nullopt},
      {"", std::nullopt},
      {" : ", std::nullopt},
      {"/q/ours.so /q/ours.so", std::nullopt},
      {"/q/ours.so /u/a.so", "/u/a.so"},
      {"/u/a.so /q/ours.so", "/u/a.so"},
      {"/u/a.so /q/ours.so:/u/b.so", "/u/a.so:/u/b.so"},
      {"/q/ours.so  /u/a.so::/u/b.so ", "/u/a.so::/u/b.so"},
      {"/u/a.so /u/b.so", "/u/a.so /u/b.so"},
      {"/q/ours.so.1 /q/ours.sox", "/q/ours.so.1 /q/ours.sox"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preload_without(c.preload, ours), c.rest) << '"' << c.preload << '"';
  }
}

class LibraryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("quillbeam-env-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    own_ = (dir_ / "libown.so").string();
    std::ofstream(own_) << "x";
    std::ofstream(dir_ / "libother.so") << "x";
    fs::create_symlink(own_, dir_ / "link.so");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string own_;
};

// The link has a different file name, so it matches only if it is resolved to its target. A bare
// name has no directory to resolve and is compared with the library's file name.
TEST_F(LibraryFiles, EntriesNameTheLibraryByPathFileOrBareName) {
  EXPECT_TRUE(names_library(own_, own_));
  EXPECT_TRUE(names_library((dir_ / "link.so").string(), own_));
  EXPECT_TRUE(names_library((dir_ / "." / "libown.so").string(), own_));
  EXPECT_TRUE(names_library("libown.so", own_));
  EXPECT_FALSE(names_library((dir_ / "libother.so").string(), own_));
  EXPECT_FALSE(names_library("libother.so", own_));
  EXPECT_FALSE(names_library((dir_ / "missing.so").string(), own_));
  EXPECT_FALSE(names_library("", own_));
}

TEST(ScrubInheritedEnvironment, KeepsTheUsersPreloadsAndDropsOursAndTheCredentials) {
  // Linked into this test, the code's own file is the test program.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  struct Case {
    std::string preload;
    const char* rest;  // nullptr: unset
  };
  const Case cases[] = {
      {self + " /u/a.so", "/u/a.so"},
      {"/u/a.so:" + self, "/u/a.so"},
      {self, nullptr},
      {":/u/a.so", ":/u/a.so"},  // nothing of ours: left exactly as it was
  };
  for (const Case& c : cases) {
    ::setenv("LD_PRELOAD", c.preload.c_str(), 1);
    ::setenv("QUILLBEAM_ACCESS_KEY", "key", 1);
    ::setenv("QUILLBEAM_ACCESS_SECRET", "secret", 1);
    // The credentials are set anew in each round because this call removes them.
    scrub_inherited_environment();
    const char* rest = std::getenv("LD_PRELOAD");
    if (c.rest == nullptr) {
      EXPECT_EQ(rest, nullptr) << c.preload;
    } else {
      // Stops here on null, since the string comparison below expects a value.
      ASSERT_NE(rest, nullptr) << c.preload;
      EXPECT_STREQ(rest, c.rest) << c.preload;
    }
    EXPECT_EQ(std::getenv("QUILLBEAM_ACCESS_KEY"), nullptr);
    EXPECT_EQ(std::getenv("QUILLBEAM_ACCESS_SECRET"), nullptr);
  }
  ::unsetenv("LD_PRELOAD");
}

// This variable shares its prefix with the removed credentials, so removal must not go by prefix.
TEST(ScrubInheritedEnvironment, LeavesOtherVariablesAlone) {
  ::setenv("QUILLBEAM_SERVER", "http://127.0.0.1:1", 1);
  scrub_inherited_environment();
  EXPECT_STREQ(std::getenv("QUILLBEAM_SERVER"), "http://127.0.0.1:1");
  ::unsetenv("QUILLBEAM_SERVER");
}

}  // namespace
}  // namespace quillbeam::startup
