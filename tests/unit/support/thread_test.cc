#include "support/thread.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace quillbeam::support {
namespace {

TEST(LibraryThreads, TakeNoSignalMeantForTheProgramButFaults) {
  std::atomic<int> state{0};  // 0 running, 1 as expected, 2 not
  auto thread = spawn_thread("mask-check", [&] {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    bool ok = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1 &&
              sigismember(&mask, SIGCHLD) == 1 && sigismember(&mask, SIGSEGV) == 0 && sigismember(&mask, SIGBUS) == 0;
    state.store(ok ? 1 : 2);
  });
  ASSERT_TRUE(thread.has_value());
  for (int i = 0; i < 5000 && state.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(state.load(), 1);
  // The starting thread's own mask is as it was.
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGTERM), 0);
}

}  // namespace
}  // namespace quillbeam::support
