// What a worker that ended without its own clean-up (killed with SIGKILL, a crash, a power cut)
// left behind, removed when the next worker of the same home starts: the process groups it had
// started and the jobs marked with its task runs, its task worktrees, and kernel sockets nobody
// listens on any more. A running worker of the same home is never disturbed: each worker holds
// a shared lock on <run>/worker.lock for its whole life, and worktrees are removed only by a
// worker that finds no other holder.
//   auto cleaned = cleanUpAfterEarlierWorkers(ctx, defaultWorkerLeftoverPaths());
//   if (cleaned.any()) print(describe(cleaned));
#pragma once

#include <cstddef>
#include <string>

#include "core/context.h"

namespace vexa::worker {

struct WorkerLeftoverPaths {
  std::string runDir;        // the worker lock and children/, the child group records
  std::string worktreeBase;  // the task worktrees, "task-<id>"
  std::string socketDir;     // the kernel sockets, "vexa-<pid>.sock"
};

// ~/.vntrl/run, ~/.vntrl/workspace and the kernel socket directory.
[[nodiscard]] WorkerLeftoverPaths defaultWorkerLeftoverPaths();

struct WorkerLeftovers {
  std::size_t processes = 0;  // process groups and marked jobs killed
  std::size_t worktrees = 0;  // task worktrees removed
  std::size_t sockets = 0;    // kernel socket files removed

  [[nodiscard]] bool any() const { return processes + worktrees + sockets > 0; }
};

// Takes this process's shared worker lock (kept until the process ends; a later call replaces
// it), kills what owners that are gone left running (core::killLeftoverChildGroups), removes
// socket files that refuse connections, and, when no other worker holds the lock, every task
// worktree with its git registration (`git worktree remove --force`, then `git worktree prune`
// in its repository; the directory alone when the repository is gone). From then on the child
// groups this process starts are recorded under runDir/children. Problems are skipped: the
// worker starts whatever is left. Blocks while git runs; ctx bounds it.
WorkerLeftovers cleanUpAfterEarlierWorkers(const core::Context& ctx,
                                           const WorkerLeftoverPaths& paths);

// "cleaned up after an earlier worker: N process(es), N worktree(s), N socket(s)".
[[nodiscard]] std::string describe(const WorkerLeftovers& cleaned);

}  // namespace vexa::worker
