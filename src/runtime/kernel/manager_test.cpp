/*
 * Checks that Manager keeps one PlannerKernel per trimmed project key, across repeated calls and
 * across threads, with a sandbox directory as project root. Identity is judged by comparing the
 * raw pointers behind the returned shared_ptrs.
 */
#include "runtime/kernel/manager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "tests/support/git_sandbox.h"

namespace vexa::runtime {
namespace {

TEST(ManagerPlanner, KeepsOneKernelPerProjectAndRefreshesIt) {
  testing::GitSandbox sandbox;
  std::string root = sandbox.path("project");
  sandbox.writeFile(root, "a.txt", "a\n");
  Manager manager;

  auto blank = manager.Planner(core::Context(), " \t", PlannerInit{.RootDir = root});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "project key is required");

  // An init without RootDir fails. The next call for the same project succeeds, so the failure was
  // not kept.
  auto failed = manager.Planner(core::Context(), "p1", PlannerInit{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "planner kernel rootDir is required");

  auto first =
      manager.Planner(core::Context(), " p1 ", PlannerInit{.RootDir = root, .Notes = "one"});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ((*first)->Handle(core::Context(), {.Method = "no_action"}).OK, true);

  // The refresh takes the new Notes but not the new RootDir, so "/elsewhere" need not exist.
  auto second =
      manager.Planner(core::Context(), "p1", PlannerInit{.RootDir = "/elsewhere", .Notes = "two"});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->get(), first->get());
  EXPECT_EQ((*second)->State().Notes, "two");
  EXPECT_EQ((*second)->RootDir(), root) << "the root is kept";
  // The refresh started a new pass: the queued action is gone.
  EXPECT_EQ((*second)
                ->Handle(core::Context(),
                         {.Method = "submit_complete", .Params = core::OJson{{"summary", "s"}}})
                .Error->Code,
            "confirmation_required");

  auto other = manager.Planner(core::Context(), "p2", PlannerInit{.RootDir = root});
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->get(), first->get());
}

TEST(ManagerPlanner, ConcurrentCallersShareOneKernel) {
  testing::GitSandbox sandbox;
  std::string root = sandbox.path("project");
  sandbox.writeFile(root, "a.txt", "a\n");
  Manager manager;
  constexpr int kThreads = 4;
  // Each thread writes its own element, so no lock is needed. A failed call leaves null, which the
  // checks after the threads find.
  std::vector<PlannerKernel*> got(kThreads, nullptr);
  {
    // The jthreads join when this block ends, so got is read after the last write.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto k = manager.Planner(core::Context(), "shared", PlannerInit{.RootDir = root});
        if (!k) return;
        got[static_cast<std::size_t>(i)] = k->get();
        // Calls from several threads into the shared kernel are serialised by it.
        for (int j = 0; j < 20; ++j)
          (void)(*k)->Handle(core::Context(), {.Method = "list_repo_tree"});
      });
    }
  }
  for (PlannerKernel* k : got) EXPECT_EQ(k, got[0]);
  ASSERT_NE(got[0], nullptr);
  // Each refresh starts an empty memory; the last refresher's own calls all came after it.
  std::size_t calls = got[0]->MemoryState().ToolCalls.size();
  EXPECT_GE(calls, 20u);
  // At most 4 * 20 = 80 calls remain, when none of them ran before the last refresh.
  EXPECT_LE(calls, static_cast<std::size_t>(kThreads * 20));
}

}  // namespace
}  // namespace vexa::runtime
