#include "support/thread.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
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

// Whether the page holding `address` is mapped in this process.
bool mapped(const void* address) {
  auto page = reinterpret_cast<std::uintptr_t>(address) & ~(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1);
  unsigned char resident = 0;
  return ::mincore(reinterpret_cast<void*>(page), 1, &resident) == 0;
}

// The stacks a fork leaves out: a child forked while such a thread runs has no copy of
// it, yet forks, starts and joins threads of its own as usual; joining frees it.
TEST(LibraryThreads, StacksKeptFromForksStayInTheParentAndGoWithTheJoin) {
  for (const ThreadStack stack : {ThreadStack::Inherited, ThreadStack::KeptFromForks}) {
    SCOPED_TRACE(stack == ThreadStack::Inherited ? "inherited" : "kept from forks");
    std::atomic<const void*> local{nullptr};
    std::atomic<bool> leave{false};
    auto thread = spawn_thread(
        "stack-check",
        [&] {
          // Well below the thread's descriptor, which forks keep.
          volatile char on_stack[32 * 1024] = {};
          local.store(const_cast<const char*>(&on_stack[0]));
          while (!leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        /*joinable=*/true, stack);
    ASSERT_TRUE(thread.has_value());
    while (local.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (mapped(local.load()) != (stack == ThreadStack::Inherited)) std::_Exit(1);
      std::atomic<bool> ran{false};
      auto own = spawn_thread("in-child", [&] { ran.store(true); }, /*joinable=*/true, stack);
      if (!own) std::_Exit(2);
      join_thread(*own, stack);
      std::_Exit(ran.load() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(mapped(local.load()));
    leave.store(true);
    join_thread(*thread, stack);
    if (stack == ThreadStack::KeptFromForks) {
      EXPECT_FALSE(mapped(local.load()));
    }
  }
}

}  // namespace
}  // namespace quillbeam::support
