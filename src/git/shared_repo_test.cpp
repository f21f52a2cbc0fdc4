/*
 * Drives fetchShared, prepareTaskGit and ensureLocalProjectRepo against real repositories in a
 * GitSandbox. A second clone pushes commits, so the first clone's origin/main shows whether a
 * fetch really ran. The concurrent tests size their results before starting threads, give each
 * thread its own element, and let the jthread destructors join at the end of an inner block,
 * before any result is read.
 */
#include "git/shared_repo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "git/worktree.h"
#include "tests/support/console_capture.h"
#include "tests/support/git_sandbox.h"

namespace vexa::git {
namespace {

using testing::GitSandbox;

TEST(FetchShared, TakesAFetchSinceTheGivenMomentAndFetchesAnewOtherwise) {
  GitSandbox git;
  const std::string remote = git.makeRemote("acme/widgets", {{"README.md", "hello\n"}});
  const std::string repo = git.clone(remote, "project");
  const std::string other = git.clone(remote, "other");
  core::Context ctx;

  // Taken before the first fetch, so that fetch's start counts as "at or after" this moment.
  const auto taskStart = core::SteadyClock::now();
  ASSERT_TRUE(fetchShared(ctx, repo, "origin"));
  const std::string fetched = git.run(repo, {"rev-parse", "origin/main"});
  git.pushCommit(other, "main", "b.txt", "b\n");
  const std::string pushed = git.run(other, {"rev-parse", "HEAD"});

  // A second step of the same task: the fetch it made is recent enough.
  ASSERT_TRUE(fetchShared(ctx, repo, "origin", {.since = taskStart}));
  // The ref still lags behind the push, which proves that the earlier result was handed back; a
  // new fetch would have moved it to `pushed`.
  EXPECT_EQ(git.run(repo, {"rev-parse", "origin/main"}), fetched);
  // A task that started after that fetch, and a caller that names no moment, fetch anew.
  ASSERT_TRUE(fetchShared(ctx, repo, "origin", {.since = core::SteadyClock::now()}));
  EXPECT_EQ(git.run(repo, {"rev-parse", "origin/main"}), pushed);
  git.pushCommit(other, "main", "c.txt", "c\n");
  ASSERT_TRUE(fetchShared(ctx, repo, "origin"));
  EXPECT_EQ(git.run(repo, {"rev-parse", "origin/main"}), git.run(other, {"rev-parse", "HEAD"}));
}

// The failed fetch also starts after taskStart, so only the check that the last outcome succeeded
// keeps fetchShared from returning it again.
TEST(FetchShared, AFailedFetchIsNotTakenLater) {
  GitSandbox git;
  const std::string remote = git.makeRemote("acme/widgets", {{"README.md", "hello\n"}});
  const std::string repo = git.clone(remote, "project");
  core::Context ctx;
  const auto taskStart = core::SteadyClock::now();
  git.run(repo, {"remote", "set-url", "origin", git.path("missing.git")});
  EXPECT_FALSE(fetchShared(ctx, repo, "origin"));
  git.run(repo, {"remote", "set-url", "origin", remote});
  EXPECT_TRUE(fetchShared(ctx, repo, "origin", {.since = taskStart}));
}

// Tasks of one project fetch into one clone at the same moment while the remote has moved on:
// each of them succeeds and sees what was pushed before it asked.
TEST(FetchShared, ConcurrentCallersInOneCloneAllSucceed) {
  GitSandbox git;
  const std::string remote = git.makeRemote("acme/widgets", {{"README.md", "hello\n"}});
  const std::string repo = git.clone(remote, "project");
  const std::string other = git.clone(remote, "other");
  // The gate for this clone outlives a round, so rounds two and three begin with a finished,
  // successful fetch that callers without a moment must not take.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    git.pushCommit(other, "main", "r" + std::to_string(round) + ".txt", "x\n");
    for (int b = 0; b < 4; ++b) {
      git.pushCommit(other, "b" + std::to_string(round) + "-" + std::to_string(b), "f.txt", "y\n");
    }
    // Sized up front: the threads hold references to elements, which a growing vector would
    // invalidate.
    std::vector<core::Result<std::string>> results(8);
    {
      std::vector<std::jthread> threads;
      for (auto& result : results) {
        // With no `since`, each caller wants a fetch that starts after it asked. In round one the
        // first caller wants generation 1 and runs it; those arriving meanwhile want 2, one of
        // them runs it and the rest share it, so two fetches may serve all eight.
        threads.emplace_back([&] { result = fetchShared(core::Context(), repo, "origin"); });
      }
    }
    for (const auto& result : results) {
      EXPECT_TRUE(result) << (result ? "" : result.error().message());
    }
    EXPECT_EQ(git.run(repo, {"rev-parse", "origin/main"}), git.run(other, {"rev-parse", "main"}));
  }
}

// Eight code tasks of one project prepare their worktrees in one repository at the same moment.
TEST(PrepareTaskGit, ConcurrentTasksOfOneRepositoryAllGetTheirWorktree) {
  GitSandbox git;
  const std::string repo =
      git.clone(git.makeRemote("acme/widgets", {{"README.md", "hello\n"}}), "project");
  std::vector<core::Result<worktreeResult>> results(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // `i` is captured by value because the loop changes it while the thread may still be
      // starting.
      threads.emplace_back([&, i] {
        api::Task task;
        // IDs 1 to 8 give each task its own directory, task-1 to task-8, under worktreeBase().
        task.ID = static_cast<std::int64_t>(i) + 1;
        task.Title = "Task";
        results[i] = prepareTaskGit(core::Context(), task, repo, "code");
      });
    }
  }
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(core::pathExists(result->WorktreePath + "/README.md"));
  }
}

TEST(EnsureLocalProjectRepo, ConcurrentTasksOfAProjectShareOneClone) {
  GitSandbox git;
  const std::string remote = git.makeRemote("acme/widgets", {{"README.md", "hello\n"}});
  // A directory that is no repository, so ensureLocalProjectRepo has to go to the shared cache.
  const std::string plain = git.path("plain");
  ASSERT_TRUE(core::makeDirs(plain, 0755));
  api::Task task;
  task.ProjectID = "widgets";
  task.GitURL = remote;
  testing::ConsoleCapture console;
  std::vector<core::Result<std::string>> results(4);
  {
    std::vector<std::jthread> threads;
    for (auto& result : results) {
      threads.emplace_back([&] { result = ensureLocalProjectRepo(core::Context(), task, plain); });
    }
  }
  const std::string want = repoCacheBase() + "/widgets";
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, want);
  }
  EXPECT_EQ(git.run(want, {"rev-parse", "origin/main"}), git.run(remote, {"rev-parse", "main"}));
  // A failed fetch would still return the path and only print a message, so the empty error stream
  // is what shows that each fetch succeeded, and without a retry.
  EXPECT_EQ(console.err(), "");
}

}  // namespace
}  // namespace vexa::git
