#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "state/process_role.h"
#include "state/update_state.h"
#include "support/profiling_broken.h"

namespace quillbeam::state {
namespace {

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
  handle.start_thread(ProcessRole{});
  ASSERT_TRUE(handle.is_tracking());
  NoTracking guard;
  handle.register_callstack(guard, {5, 6}, memtrack::Callstack());
  EXPECT_TRUE(handle.try_send(guard, AddAllocationCommand{{1}, {5, 6}, 4096, 12345}));
  auto memory = handle.get_current_allocated_memory(guard);
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(memory->current_bytes, 12345u);
  EXPECT_EQ(memory->peak_bytes, 12345u);
  // A second start does nothing.
  handle.start_thread(ProcessRole{});
  EXPECT_TRUE(handle.is_tracking());
}

TEST(SendToStateThread, AbortStopsEverything) {
  on_program_thread([] {
    auto& handle = *new SendToStateThread();
    handle.start_thread(ProcessRole{});
    handle.abort_profiling();
    EXPECT_FALSE(handle.is_tracking());
    EXPECT_TRUE(support::should_not_track());
    EXPECT_FALSE(handle.get_sender().send(ResetCommand{}));
    NoTracking guard;
    auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(handle.snapshot(guard, {}).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  });
}

// The end of a job: the state thread hands over a copy of the peak and goes on
// accounting; what it does afterwards never reaches the copy.
TEST(SendToStateThread, SnapshotIsACopyOfThePeakWithTheNamesAskedFor) {
  on_program_thread([] {
    auto& handle = *new SendToStateThread();
    handle.start_thread(ProcessRole{});
    NoTracking guard;
    const memtrack::FunctionId job(1), load(2), sampled_only(3), never_registered(4);
    handle.register_function(guard, job, "job.py", "main");
    handle.register_function(guard, load, "job.py", "load");
    handle.register_function(guard, sampled_only, "pool.py", "worker");
    handle.register_callstack(guard, {1, 1}, memtrack::Callstack::from_vec({{job, 3}}));
    handle.register_callstack(guard, {2, 2}, memtrack::Callstack::from_vec({{job, 3}, {load, 9}}));
    EXPECT_TRUE(handle.try_send(guard, AddAllocationCommand{{1}, {1, 1}, 0x1000, 3 << 20}));
    EXPECT_TRUE(handle.try_send(guard, AddAllocationCommand{{1}, {2, 2}, 0x2000, 5 << 20}));

    auto snapshot = handle.snapshot(guard, {sampled_only, never_registered});
    ASSERT_TRUE(snapshot.has_value());
    // Accounting goes on: a reset and new memory after the hand-over stay out of it.
    handle.reset(guard);
    EXPECT_TRUE(handle.try_send(guard, AddAllocationCommand{{1}, {1, 1}, 0x3000, 1 << 20}));
    auto now = handle.get_current_allocated_memory(guard);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->peak_bytes, 1u << 20);

    EXPECT_EQ(snapshot->peak_allocated_bytes, 8u << 20);
    ASSERT_EQ(snapshot->peak_callstacks.size(), 2u);
    // Largest first, each with its own call sites.
    EXPECT_EQ(snapshot->peak_callstacks[0].second, 5u << 20);
    EXPECT_EQ(snapshot->peak_callstacks[0].first.calls.size(), 2u);
    EXPECT_EQ(snapshot->peak_callstacks[1].second, 3u << 20);
    using Names = std::pair<std::string_view, std::string_view>;
    EXPECT_EQ(snapshot->functions.get_function_and_filename(load), (Names{"load", "job.py"}));
    EXPECT_EQ(snapshot->functions.get_function_and_filename(sampled_only), (Names{"worker", "pool.py"}));
    EXPECT_EQ(snapshot->functions.get_function_and_filename(never_registered), (Names{"UNKNOWN", "UNKNOWN"}));
    EXPECT_EQ(snapshot->functions.size(), 4u);
    auto lines = snapshot->to_lines(false);
    EXPECT_EQ(lines, (std::vector<std::string>{"job.py:3 (main);job.py:9 (load) 5242880", "job.py:3 (main) 3145728"}));
  });
}

// A real fork: the parent's state thread holds the channel while the child forgets it,
// drops what it is told, reports under its own pid and takes a child's queue afresh.
TEST(SendToStateThread, AForkedChildLeavesTheParentsChannelAndStartsAgainAsAChild) {
  auto& handle = *new SendToStateThread();  // the state thread outlives the test
  handle.start_thread(ProcessRole{});
  ASSERT_TRUE(handle.reporting());
  const std::uint32_t parent_pid = PID().value;
  handle.lock_for_fork();
  pid_t pid = ::fork();
  if (pid == 0) {
    handle.reset_after_fork_in_child();
    int failures = 0;
    NoTracking guard;
    failures += handle.is_tracking() || handle.reporting();
    failures += !handle.try_send(guard, ResetCommand{});  // dropped, quietly
    failures += PID().value != static_cast<std::uint32_t>(::getpid()) || PID().value == parent_pid;
    ProcessRole child = ProcessRole::child_of("/nowhere", false);
    handle.start_thread(child);
    failures += !handle.reporting();
    handle.reset(guard);
    auto queued = child_command_receiver(child)->try_recv();
    failures += !queued || !std::holds_alternative<ResetCommand>(*queued);
    ::_exit(failures);
  }
  handle.unlock_after_fork_in_parent();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's side is untouched.
  EXPECT_TRUE(handle.is_tracking());
  EXPECT_EQ(PID().value, parent_pid);
}

// The state thread copies a snapshot between the commands that follow it: the copy holds
// the peak as it was when asked for, however much the commands after it change.
TEST(SendToStateThread, CommandsBehindASnapshotDoNotReachIt) {
  on_program_thread([] {
    auto& handle = *new SendToStateThread();
    handle.start_thread(ProcessRole{});
    NoTracking guard;
    for (std::uint64_t c = 0; c < 3000; ++c) {
      handle.register_callstack(guard, {c + 1, c + 1}, memtrack::Callstack::from_vec({{memtrack::FunctionId(c), 1}}));
      handle.try_send(guard, AddAllocationCommand{{1}, {c + 1, c + 1}, 0x1000 + c * 4096, 4096 + c});
    }
    auto [sender, receiver] = support::bounded_channel<memtrack::MemorySnapshot>(1);
    ASSERT_TRUE(handle.try_send(guard, SnapshotCommand{{}, sender}));
    handle.reset(guard);
    for (std::uint64_t c = 0; c < 3000; ++c) {
      handle.try_send(guard, AddAllocationCommand{{1}, {c + 1, c + 1}, 0x1000 + c * 4096, 1 << 20});
    }
    handle.try_send(guard, RemoveAllocationCommand{{1}, 0x1000});
    auto now = handle.get_current_allocated_memory(guard);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->peak_bytes, 3000ull << 20);
    memtrack::MemorySnapshot snapshot;
    ASSERT_EQ(receiver.recv_timeout(snapshot, std::chrono::seconds(10)), support::RecvStatus::Ok);
    EXPECT_EQ(snapshot.peak_allocated_bytes, 3000ull * 4096 + 2999ull * 3000 / 2);
    ASSERT_FALSE(snapshot.peak_callstacks.empty());
    EXPECT_EQ(snapshot.peak_callstacks[0].second, 4096u + 2999);
    EXPECT_EQ(snapshot.peak_callstacks[0].first.calls.at(0).function, memtrack::FunctionId(2999));
  });
}

TEST(SendToStateThread, ChildSenderIsTakenOnce) {
  ProcessRole child = ProcessRole::child_of("/nowhere", false);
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

// Fills a handle limited to 64 waiting commands while its state thread is held,
// and ends the process: status 0 when profiling stopped and the flood was refused.
[[noreturn]] void flood_a_held_state_thread() {
  auto& handle = *new SendToStateThread(64);
  handle.start_thread(ProcessRole{});
  // The first answer fills the one-place reply channel; the second holds the state
  // thread until an answer is taken.
  auto [sender, receiver] = support::bounded_channel<memtrack::MemorySnapshot>(1);
  NoTracking guard;
  handle.try_send(guard, SnapshotCommand{{}, sender});
  handle.try_send(guard, SnapshotCommand{{}, sender});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Once refused, later sends are dropped quietly, as after any stop.
  int accepted = 0;
  while (accepted < 200 && handle.try_send(guard, ResetCommand{})) ++accepted;
  const bool stopped = !handle.is_tracking() && support::PROFILING_BROKEN.is_broken() && accepted <= 64;
  (void)receiver.try_recv();
  std::_Exit(stopped ? 0 : 1);
}

TEST(SendToStateThreadDeathTest, ABacklogPastItsLimitStopsProfilingWithANotice) {
  EXPECT_EXIT(flood_a_held_state_thread(), ::testing::ExitedWithCode(0),
              "=Quillbeam= Profiling stopped: more than 64 memory commands were waiting");
}

}  // namespace
}  // namespace quillbeam::state
