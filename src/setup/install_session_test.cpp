#include "setup/internal/install_session.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vexa::setup::internal {
namespace {

std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Everything a stream delivers until its end, as texts; the end is "done:<error>".
std::vector<std::string> drain(LineQueue& q) {
  std::vector<std::string> out;
  while (auto item = q.take(core::Context())) {
    out.push_back(item->done ? "done:" + item->text : item->text);
    if (item->done) break;
  }
  return out;
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A stream opens after `before` lines, `after` more are logged before it takes anything, then
// the installation ends: the stream sees the whole backlog, then at most 64 later lines.
TEST(InstallSession, StreamGetsTheWholeBacklogThenLiveLinesUpToItsCapacity) {
  struct Case {
    const char* name;
    int before, after;
    bool subscribe_after_finish;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"backlog beyond the capacity keeps the live lines after it", 102, 5, false,
       concat({numbered("b", 1, 102), numbered("l", 1, 5), {"done:boom"}})},
      {"a slow reader misses live lines past the capacity", 3, 70, false,
       concat({numbered("b", 1, 3), numbered("l", 1, 64), {"done:boom"}})},
      {"opened after the end gets the log and the end", 100, 0, true,
       concat({numbered("b", 1, 100), {"done:boom"}})},
      {"nothing logged", 0, 0, false, {"done:boom"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallSession session;
    for (const auto& line : numbered("b", 1, c.before)) session.addLine(line);
    if (c.subscribe_after_finish) session.finish("boom");
    auto q = session.subscribe();
    for (const auto& line : numbered("l", 1, c.after)) session.addLine(line);
    session.finish("boom");
    EXPECT_EQ(drain(*q), c.want);
  }
}

// Lines taken make room again: a reader that catches up gets what comes after.
TEST(InstallSession, ReaderThatCatchesUpGetsLaterLines) {
  InstallSession session;
  for (const auto& line : numbered("b", 1, 80)) session.addLine(line);
  auto q = session.subscribe();
  for (const auto& line : numbered("l", 1, 64)) session.addLine(line);
  session.addLine("missed");
  for (int i = 0; i < 80 + 64; ++i) ASSERT_TRUE(q->take(core::Context()));
  session.addLine("after catching up");
  session.finish("");
  EXPECT_EQ(drain(*q), (std::vector<std::string>{"after catching up", "done:"}));
}

// A session holds a bounded number of open streams; one whose holder let go stops counting at
// once, so abandoned streams neither keep their queues nor lock later readers out.
TEST(InstallSession, WatchersAreCappedAndDroppedWhenTheirStreamEnds) {
  InstallSession session(SessionLimits{.max_watchers = 2});
  session.addLine("a");
  auto first = session.subscribe();
  std::weak_ptr<LineQueue> first_queue = first;
  auto second = session.subscribe();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(session.subscribe(), nullptr);
  EXPECT_EQ(session.watchers(), 2u);

  first.reset();  // its stream ended
  EXPECT_TRUE(first_queue.expired());
  EXPECT_EQ(session.watchers(), 1u);
  auto third = session.subscribe();
  ASSERT_TRUE(third);
  session.addLine("b");
  session.finish("");
  EXPECT_EQ(drain(*third), (std::vector<std::string>{"a", "b", "done:"}));
  // Once done, anyone may read the log: the queue ends right after it.
  EXPECT_TRUE(session.subscribe() && session.subscribe() && session.subscribe());
}

// The kept log has a size: the oldest lines give way, and a stream learns how many it missed.
TEST(InstallSession, KeptLogIsBounded) {
  struct Case {
    const char* name;
    int lines;
    std::vector<std::string> want;
  };
  // Each "lineNN" costs 6 + kLineOverhead bytes; five of them fit.
  const std::size_t budget = 5 * (6 + kLineOverhead);
  const Case cases[] = {
      {"within the budget", 5, concat({numbered("line", 10, 14), {"done:"}})},
      {"past the budget", 30,
       concat({{"[25 earlier lines not kept]"}, numbered("line", 35, 39), {"done:"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallSession session(SessionLimits{.max_log_bytes = budget});
    for (const auto& line : numbered("line", 10, 10 + c.lines - 1)) session.addLine(line);
    session.finish("");
    EXPECT_EQ(drain(*session.subscribe()), c.want);
  }
}

// A reader waiting for the next line wakes for a line from another thread, and gives up when
// its context ends.
TEST(InstallSession, TakeWaitsForALineOrItsContext) {
  InstallSession session;
  auto q = session.subscribe();
  std::jthread writer([&] { session.addLine("late"); });
  auto item = q->take(core::Context());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->text, "late");
  EXPECT_FALSE(item->done);

  core::Context stopped;
  stopped.Cancel();
  EXPECT_FALSE(q->take(stopped));
}

}  // namespace
}  // namespace vexa::setup::internal
