#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "state/configuration.h"
#include "state/update_state.h"
#include "support/profiling_broken.h"

namespace quillbeam::state {
namespace {

Configuration parent_configuration() {
  Configuration c;
  c.mode = ParentMode{};
  return c;
}

// Each case runs on its own thread with tracking enabled, as a program thread would.
template <class F>
void on_program_thread(F f) {
  std::thread t([&] {
    support::enable_tracking_on_thread_start();
    f();
  });
  t.join();
}

TEST(SendToStateThread, BeforeStartEverythingIsDroppedQuietly) {
  SendToStateThread handle;
  NoTracking guard;
  EXPECT_TRUE(handle.try_send(guard, ResetCommand{}));
  EXPECT_FALSE(handle.is_tracking());
  EXPECT_FALSE(handle.get_current_allocated_memory(guard).has_value());
}

TEST(SendToStateThread, StatusRoundTripThroughTheStateThread) {
  auto& handle = *new SendToStateThread();  // the state thread may outlive the test
  handle.start_thread(parent_configuration());
  ASSERT_TRUE(handle.is_tracking());
  NoTracking guard;
  handle.register_callstack(guard, {5, 6}, memtrack::Callstack());
  EXPECT_TRUE(handle.try_send(guard, AddAllocationCommand{{1}, {5, 6}, 4096, 12345}));
  auto memory = handle.get_current_allocated_memory(guard);
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(memory->current_bytes, 12345u);
  EXPECT_EQ(memory->peak_bytes, 12345u);
  // A second start does nothing.
  handle.start_thread(parent_configuration());
  EXPECT_TRUE(handle.is_tracking());
}

TEST(SendToStateThread, AbortStopsEverything) {
  on_program_thread([] {
    auto& handle = *new SendToStateThread();
    handle.start_thread(parent_configuration());
    handle.abort_profiling();
    EXPECT_FALSE(handle.is_tracking());
    EXPECT_TRUE(support::should_not_track());
    EXPECT_FALSE(handle.get_sender().send(ResetCommand{}));
    NoTracking guard;
    auto before = std::chrono::steady_clock::now();
    handle.dump(guard, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  });
}

TEST(SendToStateThread, ChildSenderIsTakenOnce) {
  Configuration child;
  child.mode = ChildMode{"/nowhere", make_child_command_channel(), std::make_shared<std::atomic<bool>>(false)};
  SendToStateThread first;
  first.start_thread(child);
  EXPECT_TRUE(first.is_tracking());
  NoTracking guard;
  first.reset(guard);
  // The command waits in the child's queue for the IPC thread.
  CommandReceiver* queue = child_command_receiver(child);
  ASSERT_NE(queue, nullptr);
  auto queued = queue->try_recv();
  ASSERT_TRUE(queued.has_value());
  EXPECT_TRUE(std::holds_alternative<ResetCommand>(*queued));
  testing::internal::CaptureStderr();
  SendToStateThread second;
  second.start_thread(child);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(second.is_tracking());
  EXPECT_EQ(err.rfind("=Quillbeam= No IPC sender; this is a bug in memory profiling startup, email ", 0), 0u);
}

// Fills a handle limited to 64 waiting commands while a dump holds its state thread,
// and ends the process: status 0 when profiling stopped and the flood was refused.
[[noreturn]] void flood_a_held_state_thread() {
  auto& handle = *new SendToStateThread(64);
  handle.start_thread(parent_configuration());
  struct HeldDump final : DumpJob {
    std::atomic<bool> release{false};
    void upload_report(Tracker&) override {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  auto held = std::make_shared<HeldDump>();
  auto [sender, receiver] = support::bounded_channel<DumpReply>(1);
  NoTracking guard;
  handle.try_send(guard, DumpCommand{held, sender});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Once refused, later sends are dropped quietly, as after any stop.
  int accepted = 0;
  while (accepted < 200 && handle.try_send(guard, ResetCommand{})) ++accepted;
  const bool stopped = !handle.is_tracking() && support::PROFILING_BROKEN.is_broken() && accepted <= 64;
  held->release.store(true);
  std::_Exit(stopped ? 0 : 1);
}

TEST(SendToStateThreadDeathTest, ABacklogPastItsLimitStopsProfilingWithANotice) {
  EXPECT_EXIT(flood_a_held_state_thread(), ::testing::ExitedWithCode(0),
              "=Quillbeam= Profiling stopped: more than 64 memory commands were waiting");
}

}  // namespace
}  // namespace quillbeam::state
