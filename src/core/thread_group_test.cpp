#include "core/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/sync.h"

namespace vexa::core {
namespace {

using namespace std::chrono_literals;

Context guard() { return Context().WithTimeout(10s); }

TEST(ThreadGroup, DestructionCancelsAndJoinsEveryThread) {
  std::atomic<int> ended{0};
  Notification all_running;
  std::atomic<int> running{0};
  {
    ThreadGroup group;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(group
                      .Start([&](const Context& ctx) {
                        if (++running == 4) all_running.Notify();
                        ctx.Wait();
                        ++ended;
                      })
                      .has_value());
    }
    ASSERT_TRUE(all_running.Wait(guard()));
    EXPECT_EQ(group.size(), 4u);
  }
  EXPECT_EQ(ended.load(), 4);
}

TEST(ThreadGroup, ThreadsEndWithTheParentContext) {
  Context parent;
  ThreadGroup group(parent);
  Notification ended;
  ASSERT_TRUE(group
                  .Start([&](const Context& ctx) {
                    ctx.Wait();
                    ended.Notify();
                  })
                  .has_value());
  parent.Cancel();
  EXPECT_TRUE(ended.Wait(guard()));
}

TEST(ThreadGroup, FinishedThreadsAreJoinedAsItGoes) {
  ThreadGroup group;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(group.Start([](const Context&) {}).has_value());
  Context limit = guard();
  while (group.size() > 0 && !limit.Done()) {
    group.Reap();
    std::this_thread::yield();
  }
  EXPECT_EQ(group.size(), 0u);
}

TEST(ThreadGroup, AFailedStartIsAnError) {
  ThreadGroup group(Context(), [](std::function<void()>) -> std::jthread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  bool ran = false;
  auto started = group.Start([&](const Context&) { ran = true; });
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "start thread: Resource temporarily unavailable");
  EXPECT_EQ(group.size(), 0u);
  EXPECT_FALSE(ran);
}

TEST(ThreadGroup, AnExceptionEndsOnlyItsThread) {
  std::string logged;
  std::mutex mu;
  LogSink previous = setLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged += line;
  });
  {
    ThreadGroup group;
    ASSERT_TRUE(group.Start([](const Context&) { throw std::runtime_error("boom"); }).has_value());
    group.JoinAll();
    Notification ran;
    ASSERT_TRUE(group.Start([&](const Context&) { ran.Notify(); }).has_value());
    EXPECT_TRUE(ran.Wait(guard()));
  }
  setLogSink(previous);
  EXPECT_NE(logged.find("thread ended by an exception: boom"), std::string::npos) << logged;
}

}  // namespace
}  // namespace vexa::core
