#include "bridge/internal/hand_off.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vexa::bridge::internal {
namespace {

TEST(HandOff, AnOfferedValueIsTakenWithdrawnOrLeftToTheCloser) {
  HandOff<std::string> q;
  // Taken: withdrawing afterwards fails, the receiver has it.
  auto first = q.offer("a");
  ASSERT_TRUE(first);
  EXPECT_EQ(q.receive(), "a");
  EXPECT_FALSE(q.withdraw(*first));

  // Withdrawn before anyone took it: the receiver gets the next value only, and a stale
  // ticket withdraws nothing.
  auto second = q.offer("b");
  ASSERT_TRUE(second);
  EXPECT_TRUE(q.withdraw(*second));
  EXPECT_FALSE(q.withdraw(*second));
  auto third = q.offer("c");
  ASSERT_TRUE(third);
  EXPECT_FALSE(q.withdraw(*first));
  EXPECT_EQ(q.receive(), "c");

  // Offered, then closed: nobody receives it, the closer takes it once, later offers fail.
  ASSERT_TRUE(q.offer("d"));
  EXPECT_FALSE(q.takeLeft()) << "only after close";
  q.close();
  EXPECT_EQ(q.receive(), std::nullopt);
  EXPECT_EQ(q.takeLeft(), "d");
  EXPECT_EQ(q.takeLeft(), std::nullopt);
  EXPECT_FALSE(q.offer("e"));
}

TEST(HandOff, AnOfferWaitsForTheSlotUntilItsContextEnds) {
  HandOff<int> q;
  ASSERT_TRUE(q.offer(1));
  core::Context ctx;
  std::jthread canceller([&] { ctx.Cancel(); });
  EXPECT_FALSE(q.offer(2, ctx));
  canceller.join();
  // The slot frees when the first value is taken; the next offer then goes in.
  std::jthread second([&] { EXPECT_TRUE(q.offer(3)); });
  EXPECT_EQ(q.receive(), 1);
  EXPECT_EQ(q.receive(), 3);
}

}  // namespace
}  // namespace vexa::bridge::internal
