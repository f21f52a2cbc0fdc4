#include "core/error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/context.h"

namespace vexa::core {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrapAddsContextAndKeepsSentinel) {
  Error base("nothing to commit", ErrorKind::EmptyBranch);
  Error outer = wrap("finalize", wrap("git commit", base));
  EXPECT_EQ(outer.message(), "finalize: git commit: nothing to commit");
  EXPECT_TRUE(isKind(outer, ErrorKind::EmptyBranch));
  EXPECT_FALSE(isKind(wrap("x", Error("plain")), ErrorKind::EmptyBranch));
  EXPECT_EQ(errnoError("open f", ENOENT).kind(), ErrorKind::NotFound);
}

TEST(Context, CancellationReachesChildrenNotParents) {
  Context root;
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_EQ(grandchild.Err().kind(), ErrorKind::Cancelled);
  root.Cancel();
  EXPECT_TRUE(root.WithCancel().Done());  // born cancelled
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
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(calls, 10);
  auto late = ctx.OnCancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 11);
}

}  // namespace
}  // namespace vexa::core
