#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/sync.h"

namespace vexa::core {
namespace {

using namespace std::chrono_literals;

Context guard() { return Context().WithTimeout(10s); }

// A loop that counts ticks on a thread of its own, the way a heartbeat uses a Ticker.
struct TickLoop {
  TickLoop(Clock& clock, Duration period, const Context& ctx)
      : thread([this, &clock, period, ctx] {
          Ticker ticker(clock, period);
          while (ticker.Next(ctx)) ++ticks;
        }) {}
  std::atomic<int> ticks{0};
  std::jthread thread;
};

// Waits until the loop has seen want ticks and is waiting again.
void expectTicks(FakeClock& clock, TickLoop& loop, int want) {
  Context limit = guard();
  while (loop.ticks.load() < want && !limit.Done()) std::this_thread::yield();
  EXPECT_EQ(loop.ticks.load(), want);
  EXPECT_TRUE(clock.WaitForWaiters(1, limit));
}

TEST(Ticker, FiresOncePerPeriodOfAFakeClock) {
  for (Duration period : {Duration(10s), Duration(60s)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(period).count());
    FakeClock clock;
    Context stop = guard().WithCancel();
    TickLoop loop(clock, period, stop);
    ASSERT_TRUE(clock.WaitForWaiters(1, guard()));
    clock.Advance(period - 1s);
    clock.Advance(1s - 1ns);
    expectTicks(clock, loop, 0);  // not yet: a nanosecond short
    clock.Advance(1ns);
    expectTicks(clock, loop, 1);
    clock.Advance(period);
    expectTicks(clock, loop, 2);
    // Far behind: the missed ticks are skipped, the next comes on the period's grid.
    clock.Advance(period * 3 + period / 2);
    expectTicks(clock, loop, 3);
    clock.Advance(period / 2);
    expectTicks(clock, loop, 4);
    stop.Cancel();
    loop.thread.join();
    const std::vector<Duration> want = {period, period, period, period / 2, period};
    EXPECT_EQ(clock.Waits(), want);
  }
}

TEST(FakeClock, WaitEndsWithItsContext) {
  FakeClock clock;
  Context ctx = guard().WithCancel();
  std::jthread canceller([&] {
    (void)clock.WaitForWaiters(1, guard());
    ctx.Cancel();
  });
  EXPECT_FALSE(clock.SleepFor(ctx, 1h));
  EXPECT_TRUE(clock.SleepFor(ctx, 0s));  // time already reached wins over the ended context
}

TEST(RealClock, SleepsOrEndsWithTheContext) {
  EXPECT_TRUE(realClock().SleepFor(guard(), 1ms));
  EXPECT_FALSE(realClock().SleepFor(Context().WithTimeout(1ms), 1h));
  EXPECT_GE(realClock().Now(), SteadyClock::now() - 1s);
}

}  // namespace
}  // namespace vexa::core
