#include "cli/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_env.h"

namespace vexa::cli {
namespace {

using namespace std::chrono_literals;

// What the watcher printed, and whether root was still live at the time.
struct Printed {
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  bool root_live_when_printed = false;
};

TEST(ShutdownWatcher, PrintsTheLineOnEveryFirstSignalBeforeCancellingRoot) {
  // The owner tears the watcher down the moment root ends, as the client's main thread does
  // when its tray returns; the line must be out every time, and only once.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    core::Context root, signal;
    Printed printed;
    std::atomic<int> exits{0};
    {
      ShutdownWatcher watcher(root, signal,
                              {.print =
                                   [&](std::string_view line) {
                                     std::lock_guard lock(printed.mu);
                                     printed.lines.emplace_back(line);
                                     printed.root_live_when_printed = !root.Done();
                                   },
                               .grace = 60s,
                               .force_exit = [&](int) { ++exits; }});
      std::jthread signaller([signal] { signal.Cancel(); });
      root.Wait();
    }
    std::lock_guard lock(printed.mu);
    EXPECT_EQ(printed.lines, std::vector<std::string>{"\nShutting down...\n"});
    EXPECT_TRUE(printed.root_live_when_printed);
    EXPECT_EQ(exits.load(), 0);
  }
}

TEST(ShutdownWatcher, WithoutASignalNothingHappens) {
  core::Context root, signal;
  int prints = 0;
  {
    ShutdownWatcher watcher(root, signal,
                            {.print = [&](std::string_view) { ++prints; }, .grace = 60s});
  }
  EXPECT_EQ(prints, 0);
  EXPECT_FALSE(root.Done());
}

TEST(ShutdownWatcher, EndsTheProcessWhenTheOwnerDoesNotReturnInTime) {
  core::Context root, signal;
  std::atomic<int> status{-1};
  ShutdownWatcher watcher(
      root, signal,
      {.print = [](std::string_view) {}, .grace = 10ms, .force_exit = [&](int s) { status = s; }});
  signal.Cancel();
  EXPECT_TRUE(testing::waitFor([&] { return status.load() == 0; }));
  EXPECT_TRUE(root.Done());
}

}  // namespace
}  // namespace vexa::cli
