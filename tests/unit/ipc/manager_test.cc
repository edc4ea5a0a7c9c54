#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/child_connection.h"
#include "ipc/child_process_manager.h"

namespace quillbeam::ipc {
namespace {

using namespace std::chrono_literals;

struct Answer {
  using ResultType = std::uint64_t;
  static std::uint64_t call() { return 42; }
};

// Answers after DELAY_MS: a child that is busy past the parent's deadline.
std::atomic<int> DELAY_MS{0};
struct SlowAnswer {
  using ResultType = std::uint64_t;
  static std::uint64_t call() {
    std::this_thread::sleep_for(std::chrono::milliseconds(DELAY_MS.load()));
    return 7;
  }
};

std::string temp_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qb-ipc-test-XXXXXX").string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return predicate();
}

// A child of this test process: its own IPC thread, its own command queue.
template <class C>
struct FakeChild {
  state::CommandSender sender;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;

  explicit FakeChild(const std::string& directory) {
    auto [s, r] = support::unbounded_channel<state::TrackingCommandEnum>();
    sender = std::move(s);
    thread = std::thread([directory, r = std::move(r), flag = finished]() mutable {
      run_ipc_child_loop<C>(directory, std::move(r), flag);
    });
  }
  // What the exit hook does: drop the sending end and wait for the flag.
  void finish() {
    sender.reset();
    thread.join();
  }
  ~FakeChild() {
    if (thread.joinable()) finish();
  }
};

struct Parent {
  std::string directory = temp_directory();
  state::CommandSender forward;
  state::CommandReceiver forwarded;
  Parent() {
    auto [s, r] = support::unbounded_channel<state::TrackingCommandEnum>();
    forward = std::move(s);
    forwarded = std::move(r);
  }
  template <class C>
  ChildProcessManager<C>* start() {
    auto manager = ChildProcessManager<C>::run_ipc_parent(directory, forward);
    EXPECT_TRUE(manager.has_value()) << manager.error().chain();
    return *manager;
  }
};

TEST(ChildProcessManager, NoChildrenMeansAnEmptyBroadcast) {
  Parent parent;
  auto* manager = parent.start<Answer>();
  EXPECT_TRUE(manager->run_command_in_children_blocking().empty());
}

TEST(ChildProcessManager, BindFailsWhenTheSocketExistsOrTheDirectoryIsMissing) {
  Parent parent;
  parent.start<Answer>();
  EXPECT_FALSE((ChildProcessManager<Answer>::run_ipc_parent(parent.directory, parent.forward).has_value()));
  EXPECT_FALSE(
      (ChildProcessManager<Answer>::run_ipc_parent(parent.directory + "/missing", parent.forward).has_value()));
}

TEST(ChildProcessManager, ChildrenAnswerAndTheirCommandsArriveInOrder) {
  Parent parent;
  auto* manager = parent.start<Answer>();
  std::vector<std::unique_ptr<FakeChild<Answer>>> children;
  for (int i = 0; i < 3; ++i) children.push_back(std::make_unique<FakeChild<Answer>>(parent.directory));
  ASSERT_TRUE(eventually([&] { return manager->registered_children() == 3; }));
  // A child thread that misses the 5 ms deadline on a loaded machine is asked again.
  std::vector<std::uint64_t> results;
  EXPECT_TRUE(eventually([&] {
    results = manager->run_command_in_children_blocking();
    return results.size() == 3;
  }));
  EXPECT_EQ(results, (std::vector<std::uint64_t>{42, 42, 42}));
  EXPECT_EQ(manager->registered_children(), 3u);

  constexpr std::uint64_t kPerChild = 2000;
  for (std::uint32_t c = 0; c < children.size(); ++c) {
    for (std::uint64_t i = 0; i < kPerChild; ++i) {
      children[c]->sender.send(state::RemoveAllocationCommand{memtrack::ProcessUid{c}, i});
    }
  }
  // Every command queued before the exit hook reaches the parent before the flag is set.
  for (auto& child : children) {
    child->finish();
    EXPECT_TRUE(child->finished->load());
  }
  std::vector<std::uint64_t> next(children.size(), 0);
  std::uint64_t total = 0;
  std::size_t released = 0;
  state::TrackingCommandEnum command;
  while ((total < kPerChild * children.size() || released < children.size()) &&
         parent.forwarded.recv_timeout(command, 2000ms) == support::RecvStatus::Ok) {
    if (auto* release = std::get_if<state::ReleaseProcessCommand>(&command)) {
      // What an ended child held is released after everything it sent.
      EXPECT_EQ(next[release->pid.value], kPerChild);
      ++released;
      continue;
    }
    auto& removal = std::get<state::RemoveAllocationCommand>(command);
    EXPECT_EQ(removal.address, next[removal.pid.value]++);
    ++total;
  }
  EXPECT_EQ(total, kPerChild * children.size());
  EXPECT_EQ(released, children.size());
  ASSERT_TRUE(eventually([&] { return manager->registered_children() == 0; }));
}

// Answers only once BUSY is cleared: a child whose interpreter is held for a long time.
std::atomic<bool> BUSY{false};
struct BusyAnswer {
  using ResultType = std::uint64_t;
  static std::uint64_t call() {
    while (BUSY.load()) std::this_thread::sleep_for(1ms);
    return 9;
  }
};

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

TEST(ChildProcessManager, ABusyChildHoldsOnlyAFewRequestsAndTheirDescriptors) {
  Parent parent;
  auto* manager = parent.start<BusyAnswer>();
  FakeChild<BusyAnswer> child(parent.directory);
  ASSERT_TRUE(eventually([&] { return manager->registered_children() == 1; }));
  BUSY = true;
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(manager->run_command_in_children_blocking().empty());
  std::this_thread::sleep_for(200ms);  // the child reads every request meanwhile
  const std::size_t during = open_descriptors();
  const int in_flight = RunCommandInChild<BusyAnswer>::requests_in_flight();
  BUSY = false;
  // A few, not one per request asked.
  EXPECT_LE(in_flight, 4);
  EXPECT_LE(during, before + 4 + 2);
  EXPECT_EQ(manager->registered_children(), 1u);
  EXPECT_TRUE(eventually([&] { return manager->run_command_in_children_blocking().size() == 1; }));
}

TEST(ChildProcessManager, SlowChildMissesTheStepAndIsAskedAgain) {
  Parent parent;
  auto* manager = parent.start<SlowAnswer>();
  FakeChild<SlowAnswer> child(parent.directory);
  ASSERT_TRUE(eventually([&] { return manager->registered_children() == 1; }));
  DELAY_MS = 30;
  EXPECT_TRUE(manager->run_command_in_children_blocking().empty());
  EXPECT_EQ(manager->registered_children(), 1u);
  DELAY_MS = 0;
  // The late answer of the first request fails on its closed socket; the next is on time.
  EXPECT_TRUE(eventually([&] { return manager->run_command_in_children_blocking().size() == 1; }));
}

int raw_connect(const std::string& directory) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = *memory_socket_path(directory);
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return fd;
}

TEST(ChildProcessManager, GarbageFrameEndsOnlyThatConnection) {
  Parent parent;
  auto* manager = parent.start<Answer>();
  FakeChild<Answer> good(parent.directory);
  ASSERT_TRUE(eventually([&] { return manager->registered_children() == 1; }));
  ::testing::internal::CaptureStderr();
  int bad = raw_connect(parent.directory);
  ASSERT_TRUE(eventually([&] { return manager->registered_children() == 2; }));
  // Variant 99 of the memory commands does not exist.
  const std::uint8_t garbage[] = {5, 0, 0, 0, 0, 0, 0, 0, 99, 0, 0, 0, 1};
  ASSERT_EQ(::send(bad, garbage, sizeof garbage, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof garbage));
  ASSERT_TRUE(eventually([&] { return manager->registered_children() == 1; }));
  // The connection's registry entry goes as its task unwinds, which may be just before
  // the task's error is printed: give the listener thread a moment to finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("=Quillbeam= Error handling subprocess IPC in parent: Err("), std::string::npos) << errors;
  // The good child still answers (given a second chance if the machine is busy).
  std::vector<std::uint64_t> answers;
  EXPECT_TRUE(eventually([&] {
    answers = manager->run_command_in_children_blocking();
    return !answers.empty();
  }));
  EXPECT_EQ(answers, (std::vector<std::uint64_t>{42}));
  // A client that announces a huge payload and then goes away costs nothing.
  int huge = raw_connect(parent.directory);
  const std::uint8_t announce[] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 1, 2, 3};
  ::send(huge, announce, sizeof announce, MSG_NOSIGNAL);
  ::close(huge);
  ::close(bad);
  EXPECT_TRUE(eventually([&] { return manager->registered_children() == 1; }));
}

TEST(ChildProcessManager, ClientThatNeverReadsDoesNotHoldTheBroadcast) {
  Parent parent;
  auto* manager = parent.start<Answer>();
  int silent = raw_connect(parent.directory);
  ASSERT_TRUE(eventually([&] { return manager->registered_children() == 1; }));
  // Fill the client's receive side: requests pile up unread until a send cannot finish.
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 40000 && manager->registered_children() == 1; ++i) {
    EXPECT_TRUE(manager->run_command_in_children_blocking().empty());
  }
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(manager->registered_children(), 0u);
  ::close(silent);
}

TEST(ChildSide, MissingParentSocketIsReportedAndFinishes) {
  std::string directory = temp_directory();
  ::testing::internal::CaptureStderr();
  {
    FakeChild<Answer> child(directory);
    EXPECT_TRUE(eventually([&] { return child.finished->load(); }));
    // The queue's receiving end is dropped soon after: later commands fail to enqueue.
    EXPECT_TRUE(eventually([&] { return child.sender.receiver_gone(); }));
  }
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("=Quillbeam= Error in subprocess IPC: "), std::string::npos) << errors;
}

TEST(ChildSide, ParentGoneEndsForwardingSilently) {
  std::string directory = temp_directory();
  std::string path = *memory_socket_path(directory);
  auto listener = listen_on(path);
  ASSERT_TRUE(listener.has_value());
  ::testing::internal::CaptureStderr();
  FakeChild<Answer> child(directory);
  int accepted = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  ::close(accepted);
  listener->reset();
  // Enough commands to meet the closed connection.
  for (int i = 0; i < 1000 && !child.finished->load(); ++i) {
    child.sender.send(state::ResetCommand{});
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(eventually([&] { return child.finished->load(); }));
  child.finish();
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.find("Error in subprocess IPC"), std::string::npos) << errors;
}

}  // namespace
}  // namespace quillbeam::ipc

namespace quillbeam::ipc {
namespace {

// A figure, not a check: the median time of one broadcast to 16 connected children.
// Run with --gtest_also_run_disabled_tests.
TEST(ChildProcessManagerBenchmark, DISABLED_BroadcastMedianWithSixteenChildren) {
  Parent parent;
  auto* manager = parent.start<Answer>();
  std::vector<std::unique_ptr<FakeChild<Answer>>> children;
  for (int i = 0; i < 16; ++i) children.push_back(std::make_unique<FakeChild<Answer>>(parent.directory));
  ASSERT_TRUE(eventually([&] { return manager->registered_children() == 16; }));
  std::vector<double> micros;
  std::size_t answered = 0;
  for (int i = 0; i < 500; ++i) {
    auto start = std::chrono::steady_clock::now();
    answered += manager->run_command_in_children_blocking().size();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("broadcast to 16 children: median %.0f us, p90 %.0f us, answers per broadcast %.2f\n",
              micros[micros.size() / 2], micros[micros.size() * 9 / 10], answered / 500.0);
}

}  // namespace
}  // namespace quillbeam::ipc
