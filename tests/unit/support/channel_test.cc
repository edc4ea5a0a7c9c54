#include "support/channel.h"

#include <gtest/gtest.h>

namespace quillbeam::support {
namespace {

TEST(LimitedChannel, RefusesPastItsLimitWithoutWaitingAndTakesMoreOnceDrained) {
  auto [sender, receiver] = limited_channel<int>(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sender.offer(i), SendStatus::Sent);
  EXPECT_EQ(sender.offer(3), SendStatus::Full);
  EXPECT_FALSE(sender.send(3));
  EXPECT_EQ(receiver.try_recv(), 0);
  EXPECT_EQ(sender.offer(4), SendStatus::Sent);
  std::vector<int> got;
  while (auto v = receiver.try_recv()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 4}));
  receiver.close();
  EXPECT_EQ(sender.offer(5), SendStatus::Closed);
}

}  // namespace
}  // namespace quillbeam::support
