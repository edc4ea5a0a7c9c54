#include "startup/environment.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quillbeam::startup {
namespace {

TEST(ScrubInheritedEnvironment, DropsThePreloadAndTheCredentials) {
  ::setenv("LD_PRELOAD", "/q/ours.so", 1);
  ::setenv("QUILLBEAM_ACCESS_KEY", "key", 1);
  ::setenv("QUILLBEAM_ACCESS_SECRET", "secret", 1);
  ::setenv("QUILLBEAM_SERVER", "http://127.0.0.1:1", 1);
  scrub_inherited_environment();
  EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr);
  EXPECT_EQ(std::getenv("QUILLBEAM_ACCESS_KEY"), nullptr);
  EXPECT_EQ(std::getenv("QUILLBEAM_ACCESS_SECRET"), nullptr);
  EXPECT_STREQ(std::getenv("QUILLBEAM_SERVER"), "http://127.0.0.1:1");
  ::unsetenv("QUILLBEAM_SERVER");
}

}  // namespace
}  // namespace quillbeam::startup
