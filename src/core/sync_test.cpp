#include "core/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vexa::core {
namespace {

using namespace std::chrono_literals;

Context guard() { return Context().WithTimeout(10s); }

// How a wait can end: the event comes first, from this or another thread, or the context ends
// by cancel or deadline with nothing there.
enum class Ender { PostedBefore, PostedByThread, Cancelled, Deadline };

Context contextFor(Ender e) {
  switch (e) {
    case Ender::Cancelled: {
      Context c = guard();
      std::jthread([c] { c.Cancel(); }).join();
      return c;
    }
    case Ender::Deadline:
      return Context().WithTimeout(5ms);
    default:
      return guard();
  }
}

TEST(WaitWithContext, NoWakeUpIsLost) {
  // Each round another thread makes the wait ready, or cancels it, or both at once, while the
  // waiter may be anywhere in its wait; it must end by that, never by the guard's deadline.
  enum class By { Ready, Cancel, Both };
  const Context limit = guard();
  for (int round = 0; round < 600; ++round) {
    const auto ender = static_cast<By>(round % 3);
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    Context stop = limit.WithCancel();
    std::jthread other([&] {
      if (ender != By::Cancel) {
        std::lock_guard lock(mu);
        ready = true;
        cv.notify_all();
      }
      if (ender != By::Ready) stop.Cancel();
    });
    const bool got = waitWithContext(stop, mu, cv, [&] { return ready; });
    other.join();
    ASSERT_FALSE(limit.Done()) << "round " << round << " woke only at the guard's deadline";
    if (ender == By::Ready) {
      ASSERT_TRUE(got) << "round " << round;
    }
    if (ender == By::Cancel) {
      ASSERT_FALSE(got) << "round " << round;
    }
  }
}

TEST(Notification, WaitEndsOnNotifyOrContext) {
  struct Case {
    const char* name;
    Ender ender;
    bool want;
  };
  const Case cases[] = {
      {"notified before the wait", Ender::PostedBefore, true},
      {"notified by another thread", Ender::PostedByThread, true},
      {"cancelled", Ender::Cancelled, false},
      {"deadline", Ender::Deadline, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Notification n;
    if (c.ender == Ender::PostedBefore) n.Notify();
    std::jthread notifier;
    if (c.ender == Ender::PostedByThread) notifier = std::jthread([&] { n.Notify(); });
    EXPECT_EQ(n.Wait(contextFor(c.ender)), c.want);
    EXPECT_EQ(n.HasBeenNotified(), c.want);
  }
}

TEST(Notification, WakesEveryWaiterAndStaysSet) {
  Notification n;
  std::atomic<int> woke{0};
  {
    std::jthread a([&] { woke += n.Wait(guard()); });
    std::jthread b([&] { woke += n.Wait(guard()); });
    n.Notify();
    n.Notify();
  }
  EXPECT_EQ(woke.load(), 2);
  EXPECT_TRUE(n.Wait(Context().WithTimeout(0ms)));  // set: true even on an ended context
}

TEST(OneSlotQueue, WaitEndsOnPostOrContext) {
  struct Case {
    const char* name;
    Ender ender;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"posted before the wait", Ender::PostedBefore, "wake"},
      {"posted by another thread", Ender::PostedByThread, "wake"},
      {"cancelled", Ender::Cancelled, std::nullopt},
      {"deadline", Ender::Deadline, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneSlotQueue<std::string> q;
    if (c.ender == Ender::PostedBefore) {
      EXPECT_TRUE(q.Post("wake"));
    }
    std::jthread poster;
    if (c.ender == Ender::PostedByThread) poster = std::jthread([&] { (void)q.Post("wake"); });
    EXPECT_EQ(q.Wait(contextFor(c.ender)), c.want);
  }
}

TEST(OneSlotQueue, PostDropsWhenFull) {
  OneSlotQueue<int> q;
  EXPECT_TRUE(q.Post(1));
  EXPECT_FALSE(q.Post(2));  // dropped, never blocks
  Context ended;
  ended.Cancel();
  EXPECT_EQ(q.Wait(ended), 1);  // a value already there is taken even on an ended context
  EXPECT_EQ(q.TryTake(), std::nullopt);
  EXPECT_TRUE(q.Post(3));
  EXPECT_EQ(q.TryTake(), 3);
  EXPECT_EQ(q.Wait(ended), std::nullopt);
}

TEST(OneSlotQueue, EveryPostIsTakenOnceAcrossThreads) {
  // Posters retry until their value is in; two takers share the values: none lost, none twice.
  constexpr int kValues = 200;
  OneSlotQueue<int> q;
  std::atomic<int> sum{0}, taken{0};
  Context stop = guard().WithCancel();
  {
    auto take = [&] {
      while (auto v = q.Wait(stop)) {
        sum += *v;
        if (++taken == kValues) stop.Cancel();
      }
    };
    std::jthread t1(take), t2(take);
    std::jthread poster([&] {
      for (int i = 1; i <= kValues; ++i) {
        while (!q.Post(i) && !stop.Done()) std::this_thread::yield();
      }
    });
  }
  EXPECT_EQ(taken.load(), kValues);
  EXPECT_EQ(sum.load(), kValues * (kValues + 1) / 2);
}

}  // namespace
}  // namespace vexa::core
