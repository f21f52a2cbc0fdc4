#include "core/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/sync.h"

namespace vexa::core {
namespace {

using namespace std::chrono_literals;

// Bounds every wait in these tests, so a fault fails a test instead of hanging it.
Context guard() { return Context().WithTimeout(10s); }

// The scheduler state of one of this process's threads ('R', 'S', ...), or 0 once it is gone.
char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() ? 0 : line[paren + 2];
}

TEST(Context, EndsByCancelDeadlineOrParent) {
  const auto past = SteadyClock::now() - 1s;
  struct Made {
    Context parent;
    Context ctx;
  };
  struct Case {
    const char* name;
    std::function<Made(const Context& root)> make;
    std::function<void(const Made&)> act;  // nothing: the deadline must do it
    ErrorKind want;
    bool parent_ends;
  };
  auto cancel_ctx = [](const Made& m) { m.ctx.Cancel(); };
  auto cancel_parent = [](const Made& m) { m.parent.Cancel(); };
  const Case cases[] = {
      {"cancel",
       [](const Context& r) {
         return Made{r, r.WithCancel()};
       },
       cancel_ctx, ErrorKind::Cancelled, false},
      {"a parent's cancel reaches a grandchild",
       [](const Context& r) {
         Context p = r.WithCancel();
         return Made{p, p.WithCancel().WithCancel()};
       },
       cancel_parent, ErrorKind::Cancelled, true},
      {"deadline",
       [](const Context& r) {
         return Made{r, r.WithTimeout(20ms)};
       },
       nullptr, ErrorKind::Timeout, false},
      {"a grandchild inherits the parent's earlier deadline",
       [](const Context& r) {
         Context p = r.WithTimeout(20ms);
         return Made{p, p.WithCancel().WithTimeout(1h)};
       },
       nullptr, ErrorKind::Timeout, true},
      {"a child's earlier deadline leaves the parent live",
       [](const Context& r) {
         Context p = r.WithTimeout(1h);
         return Made{p, p.WithTimeout(20ms)};
       },
       nullptr, ErrorKind::Timeout, false},
      {"a deadline already passed",
       [&](const Context& r) {
         return Made{r, r.WithDeadline(past)};
       },
       nullptr, ErrorKind::Timeout, false},
      {"child of a cancelled parent starts ended",
       [](const Context& r) {
         Context p = r.WithCancel();
         p.Cancel();
         return Made{p, p.WithTimeout(1h)};
       },
       nullptr, ErrorKind::Cancelled, true},
      {"child of an expired parent starts ended",
       [&](const Context& r) {
         Context p = r.WithDeadline(past);
         return Made{p, p.WithCancel()};
       },
       nullptr, ErrorKind::Timeout, true},
      {"cancel before the deadline stays a cancel",
       [](const Context& r) {
         return Made{r, r.WithTimeout(1h)};
       },
       cancel_ctx, ErrorKind::Cancelled, false},
      {"a child's cancel leaves the parent live",
       [](const Context& r) {
         Context p = r.WithCancel();
         return Made{p, p.WithCancel()};
       },
       cancel_ctx, ErrorKind::Cancelled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context root;
    Made m = c.make(root);
    std::atomic<int> calls{0};
    std::atomic<ErrorKind> seen{ErrorKind::None};
    Notification fired, woke;
    auto handle = m.ctx.OnCancel([&] {
      seen = m.ctx.Err().kind();
      ++calls;
      fired.Notify();
    });
    std::jthread waiter([&] {
      m.ctx.Wait();
      woke.Notify();
    });
    if (c.act) c.act(m);
    ASSERT_TRUE(fired.Wait(guard())) << "callback never ran";
    ASSERT_TRUE(woke.Wait(guard())) << "waiter never woke";
    EXPECT_TRUE(m.ctx.Done());
    EXPECT_EQ(m.ctx.Err().kind(), c.want);
    EXPECT_EQ(seen.load(), c.want);
    EXPECT_EQ(m.parent.Done(), c.parent_ends);
    EXPECT_FALSE(root.Done());
    m.ctx.Cancel();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(m.ctx.Err().kind(), c.want) << "a later cancel changed the reason";
  }
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  Context soon = Context().WithTimeout(1h);
  EXPECT_EQ(soon.WithTimeout(2h).Deadline(), soon.Deadline());
  EXPECT_EQ(soon.WithCancel().Deadline(), soon.Deadline());
  EXPECT_LT(soon.WithTimeout(1min).Deadline(), soon.Deadline());
  EXPECT_EQ(Context().WithCancel().Deadline(), std::nullopt);
}

TEST(Context, SleepWakesOnCancelAndDeadline) {
  Context root;
  std::jthread canceller([&] { root.Cancel(); });
  EXPECT_FALSE(root.SleepFor(1h));  // returns because of the cancel, not after an hour

  Context timed = Context().WithTimeout(1ms);
  EXPECT_FALSE(timed.SleepFor(1h));
  EXPECT_TRUE(timed.Done());
  EXPECT_EQ(timed.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(Context().SleepFor(0ms));
}

TEST(Context, OnCancelRunsOnceAndHandleRemovesIt) {
  Context ctx;
  int calls = 0;
  {
    auto handle = ctx.OnCancel([&] { ++calls; });
  }
  auto kept = ctx.OnCancel([&] { calls += 10; });
  auto reset = ctx.OnCancel([&] { calls += 100; });
  reset.reset();
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(calls, 10);
  auto late = ctx.OnCancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 11);
}

// The callback uses memory that the resetting thread frees as soon as reset returns: were the
// reset not to wait for the running callback, the sanitizer would catch the late write.
TEST(Context, ResetWaitsForTheCallbackRunningOnAnotherThread) {
  Context ctx;
  Notification entered, release;
  auto data = std::make_unique<int>(0);
  std::atomic<bool> callback_done{false};
  auto handle = ctx.OnCancel([&, p = data.get()] {
    entered.Notify();
    release.Wait(guard());
    *p = 1;
    callback_done = true;
  });
  std::jthread canceller([&] { ctx.Cancel(); });
  ASSERT_TRUE(entered.Wait(guard()));

  std::atomic<pid_t> tid{0};
  std::atomic<bool> done_at_reset{false};
  std::jthread resetter([&] {
    tid = ::gettid();
    handle.reset();
    done_at_reset = callback_done.load();
    data.reset();
  });
  // Let the callback go only once the resetter blocks (or, were reset not to wait, is gone).
  Context limit = guard();
  for (;;) {
    pid_t t = tid.load();
    char state = t == 0 ? 'R' : threadState(t);
    if (state == 'S' || state == 0 || limit.Done()) break;
    std::this_thread::yield();
  }
  release.Notify();
  resetter.join();
  EXPECT_TRUE(done_at_reset.load());
}

TEST(Context, CallbackMayResetItsOwnHandle) {
  Context ctx;
  Context::CallbackHandle handle;
  bool ran = false;
  handle = ctx.OnCancel([&] {
    handle.reset();  // on the cancelling thread: must not wait for itself
    ran = true;
  });
  ctx.Cancel();
  EXPECT_TRUE(ran);
}

TEST(Context, CallbacksOfManyContextsRunAtTheirDeadlines) {
  // Deadlines out of order, and contexts dropped before theirs come, share one timer.
  constexpr int kLive = 8;
  // The timer first sleeps toward a far deadline; every nearer one must still wake it.
  Context far = Context().WithTimeout(std::chrono::hours(1));
  std::atomic<int> fired{0};
  Notification all;
  std::vector<Context> live;
  std::vector<Context::CallbackHandle> handles;
  for (int i = 0; i < kLive; ++i) {
    (void)Context().WithTimeout(1ms * (kLive - i));  // dropped at once
    live.push_back(Context().WithTimeout(1ms * (kLive - i)));
    handles.push_back(live.back().OnCancel([&] {
      if (++fired == kLive) all.Notify();
    }));
  }
  EXPECT_TRUE(all.Wait(guard()));
}

}  // namespace
}  // namespace vexa::core
