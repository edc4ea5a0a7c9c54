/*
 * Drives the sending and receiving halves of limited, lazy and bounded channels and checks order,
 * refusal, closing and wake-ups. Single-threaded cases read the queue back with try_recv, while
 * the blocking ones put one half on another thread and pair hour-long naps with shorter timeouts,
 * so a lost wake-up fails instead of passing slowly. Sender handles can be copied, and the
 * receiver learns that its senders are gone only when the last handle is reset.
 */
#include "support/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <thread>
#include <vector>

namespace quillbeam::support {
namespace {

TEST(LimitedChannel, RefusesPastItsLimitWithoutWaitingAndTakesMoreOnceDrained) {
  auto [sender, receiver] = limited_channel<int>(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sender.offer(i), SendStatus::Sent);
  EXPECT_EQ(sender.offer(3), SendStatus::Full);
  // On a full limited channel send returns false at once. If it blocked, the test would hang,
  // since the only receiver is on this thread.
  EXPECT_FALSE(sender.send(3));
  EXPECT_EQ(receiver.try_recv(), 0);
  // The single try_recv freed one slot, so 4 fits. The refused 3 left nothing behind, hence 1, 2,
  // 4 below.
  EXPECT_EQ(sender.offer(4), SendStatus::Sent);
  std::vector<int> got;
  while (auto v = receiver.try_recv()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 4}));
  receiver.close();
  EXPECT_EQ(sender.offer(5), SendStatus::Closed);
}

TEST(LazyChannel, EveryMessageArrivesInOrderWhetherTheReceiverNapsOrSleeps) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    // Waiting messages needed to end a nap: three sends never reach 1000, but the third one
    // reaches 3.
    std::size_t wake_at;
    std::chrono::microseconds nap;
    bool wake;
  };
  // A nap far longer than the test may take: only a wake-up ends it early.
  const Case cases[] = {
      {"a message to a sleeping receiver wakes it", 1000, 1ms, false},
      {"a message someone waits for ends a nap", 1000, 1h, true},
      {"enough waiting messages end a nap", 3, 1h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [sender, receiver] = limited_lazy_channel<int>(100, c.wake_at, c.nap);
    // The task borrows the receiver, so it must finish first: got is declared later, and its
    // destructor waits for the task.
    auto got = std::async(std::launch::async, [&receiver = receiver, n = c.wake ? 1 : 3] {
      std::vector<int> values;
      for (int i = 0; i < n; ++i) values.push_back(*receiver.recv());
      return values;
    });
    std::this_thread::sleep_for(20ms);  // the receiver is napping or asleep by now
    // The wake case sends one message, so the flag, not the count, must end the nap.
    std::vector<int> sent = c.wake ? std::vector<int>{7} : std::vector<int>{1, 2, 3};
    for (int v : sent) ASSERT_EQ(sender.offer(v, c.wake), SendStatus::Sent);
    ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(got.get(), sent);
  }
}

TEST(LazyChannel, ANappingReceiverStillSeesItsSendersGo) {
  using namespace std::chrono_literals;
  auto [sender, receiver] = limited_lazy_channel<int>(100, 1000, 1h);
  auto got = std::async(std::launch::async, [&receiver = receiver] { return receiver.recv(); });
  std::this_thread::sleep_for(20ms);
  // Nothing was queued, so recv can only return empty, and only the reset can end the nap this
  // early.
  sender.reset();
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(got.get().has_value());
}

TEST(LimitedChannel, BatchOfferTakesWhatFitsInOrderAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::size_t waiting;  // already queued
    std::vector<int> offered;
    SendStatus status;
    std::vector<int> queued_after;
  };
  const std::vector<Case> cases = {
      {"all fit", 0, {10, 11, 12}, SendStatus::Sent, {10, 11, 12}},
      {"empty batch", 2, {}, SendStatus::Sent, {0, 1}},
      {"fills to the limit exactly", 1, {10, 11, 12}, SendStatus::Sent, {0, 10, 11, 12}},
      {"the rest past the limit is refused", 2, {10, 11, 12}, SendStatus::Full, {0, 1, 10, 11}},
      {"already full", 4, {10}, SendStatus::Full, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = limited_channel<int>(4);
    for (std::size_t i = 0; i < c.waiting; ++i) ASSERT_EQ(sender.offer(static_cast<int>(i)), SendStatus::Sent);
    std::vector<int> offered = c.offered;
    // With a limit of 4 and two waiting, 10 and 11 go in and 12 is refused: Full can mean that
    // part of the batch was taken.
    EXPECT_EQ(sender.offer_all(offered), c.status);
    std::vector<int> got;
    while (auto v = receiver.try_recv()) got.push_back(*v);
    EXPECT_EQ(got, c.queued_after);
  }
  auto [sender, receiver] = limited_channel<int>(4);
  receiver.close();
  std::vector<int> late{1};
  EXPECT_EQ(sender.offer_all(late), SendStatus::Closed);
}

TEST(Channel, DrainTakesAtMostWhatIsAskedInOrderAndWakesWaitingSenders) {
  auto [sender, receiver] = bounded_channel<int>(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.send(i));
  // A sender waiting for room gets it once a drain has taken some.
  std::thread late([s = sender]() mutable { s.send(3); });
  // The -1 shows that drain_into appends and leaves earlier elements alone.
  std::deque<int> out{-1};
  EXPECT_EQ(receiver.drain_into(out, 2), 2u);
  EXPECT_EQ(out, (std::deque<int>{-1, 0, 1}));
  // Joining first guarantees that 3 is queued, so the next drain finds exactly 2 and 3.
  late.join();
  EXPECT_EQ(receiver.drain_into(out, 10), 2u);
  EXPECT_EQ(out, (std::deque<int>{-1, 0, 1, 2, 3}));
  EXPECT_EQ(receiver.drain_into(out, 10), 0u);
}

TEST(Channel, WaitForTheSendersToGoEndsWhenTheLastOneGoes) {
  auto [sender, receiver] = limited_channel<int>(8);
  EXPECT_FALSE(receiver.wait_senders_gone(std::chrono::milliseconds(1)));
  auto copy = sender;
  std::thread sending([&] {
    for (int i = 0; i < 5; ++i) sender.send(i);
    sender.reset();
    copy.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(receiver.wait_senders_gone(std::chrono::seconds(30)));
  // The bound is below the 30 s timeout, so a return caused by the timeout would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  sending.join();
  // What was sent before is still there to take.
  std::deque<int> got;
  EXPECT_EQ(receiver.drain_into(got, 10), 5u);
}

}  // namespace
}  // namespace quillbeam::support
