// Tests of internal failures: swap in a hook that remembers the message instead of
// printing it, and read back what the last contained failure said.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "support/failure.h"

namespace quillbeam::testing {

class FailureRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    last_message() = "";
    previous_ = support::set_failure_hook([](const support::FailureInfo& info) {
      last_message() = std::string(info.message);
    });
  }
  void TearDown() override { support::set_failure_hook(previous_); }

  // Runs `action`; returns the internal failure's message, or "" when it did not fail.
  template <class F>
  std::string failure_of(F&& action) {
    last_message() = "";
    bool ok = support::contain(std::forward<F>(action));
    return ok ? std::string() : last_message();
  }

  static std::string& last_message() {
    static std::string& message = *new std::string();
    return message;
  }

 private:
  support::FailureHook previous_{};
};

}  // namespace quillbeam::testing
