// Task workspaces: the cached clone of a project under ~/.vntrl/repos and one git worktree per
// task under ~/.vntrl/workspace ("task-<id>"), on the task branch for `code` and on the remote
// task branch for `review`; removal afterwards, and the review instructions.
//   auto repo = ensureLocalProjectRepo(ctx, task, cwd);
//   auto wt = prepareTaskGit(ctx, task, *repo, "code");   // wt->WorktreePath, wt->Branch, ...
//   ... the agent works in wt->WorktreePath ...
//   (void)cleanupWorktree(ctx, wt->ProjectPath, wt->WorktreePath);
// Tasks of one project run these concurrently in one repository; only git's own locks order them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/records/records.h"
#include "core/context.h"
#include "core/error.h"

namespace vexa::git {

// The git workspace of a task; all empty when the task runs without a worktree.
struct worktreeResult {
  std::string WorktreePath;  // the task worktree directory
  std::string Branch;        // the branch checked out in it
  std::string ProjectPath;   // the repository the worktree belongs to
  std::string Remote;        // the git remote used
};

// ~/.vntrl/workspace and ~/.vntrl/repos; the home directory is HOME, else the user database,
// else TMPDIR, else "/tmp".
[[nodiscard]] std::string worktreeBase();
[[nodiscard]] std::string repoCacheBase();

// The repository to work in: cwd when it is a git repository or the task has no `git_url`;
// else the project's clone under repoCacheBase(), cloned on first use (`git clone -- URL PATH`)
// and fetched on later ones (fetchShared: a fetch of it that started at or after `since` is
// taken instead). A failed fetch prints a line to standard error and the cached state is used.
// Clone and fetch retry transient failures, waiting through `sleep`.
[[nodiscard]] core::Result<std::string> ensureLocalProjectRepo(
    const core::Context& ctx, const api::Task& task, std::string_view cwd,
    const core::SleepFunc& sleep = core::realSleep(),
    std::optional<core::SteadyClock::time_point> since = std::nullopt);

// Prepares the task's worktree in worktreeBase()/task-<id> for the stage:
//   code:   a fresh task branch from REMOTE/<workstream branch> (REMOTE/<source branch> when the
//           workstream branch is not pushed yet) or REMOTE/main; a retried task whose branch
//           is on the remote continues that branch rebased onto the same parent;
//   review: the remote branch `git_branch`, detached;
//   plan:   no worktree.
// A cwd outside any git repository gives an empty result and no error. Branch names from the
// task record are refused unless git accepts them as branch names and they do not begin with
// "-"; the error names the record field. On error the result is empty and a worktree may stay
// on disk until the next task with the same id replaces it. The remote is fetched first
// (fetchShared; a fetch that started at or after `since` is taken instead).
[[nodiscard]] core::Result<worktreeResult> prepareTaskGit(
    const core::Context& ctx, const api::Task& task, std::string_view cwd, std::string_view stage,
    const core::SleepFunc& sleep = core::realSleep(),
    std::optional<core::SteadyClock::time_point> since = std::nullopt);

// Removes every linked worktree of repo_path that has refs/heads/<branch> checked out, so the
// branch can be deleted and created again. The repository's main worktree and detached
// worktrees are left alone. Failures are ignored.
void removeExistingBranchWorktrees(const core::Context& ctx, std::string_view repo_path,
                                   std::string_view branch);

// Removes the worktree wt_path of repo_path (forced); when git no longer knows it as a
// worktree, deletes the directory instead. Nothing to do for an empty or missing path.
[[nodiscard]] core::Result<void> cleanupWorktree(const core::Context& ctx,
                                                 std::string_view repo_path,
                                                 std::string_view wt_path);

// Deletes CLAUDE.md at the top of the worktree when git does not track it there; a missing
// file, and one the repository keeps, are left alone. The error is
// "remove legacy CLAUDE.md: ..." (also when git cannot tell whether it tracks the file).
[[nodiscard]] core::Result<void> purgeLegacyClaudeFile(const core::Context& ctx,
                                                       std::string_view worktree);

// Two lines telling a reviewer to look only at the changes of HEAD relative to the task's base
// (REMOTE/<base> when that ref exists in cwd, else the bare base name).
[[nodiscard]] std::string reviewDiffContext(const core::Context& ctx, std::string_view cwd,
                                            const api::Task& task);

}  // namespace vexa::git
