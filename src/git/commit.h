// Finishing a coding task's git work: commit what the agent changed, detect a branch with
// nothing new, push the branch with a lease, open the pull request on Gitea and remove the
// worktree. Progress lines go to standard output and problems to standard error, prefixed
// "commitTaskGit: "; the Gitea token is never printed, only its length.
//   auto done = commitTaskGit(ctx, task, wt, giteaURL, giteaToken, commitMessage);
//   if (!done && isKind(done.error(), ErrorKind::EmptyBranch)) ...   // report "no_changes"
#pragma once

#include <string>
#include <string_view>

#include "api/records/records.h"
#include "core/context.h"
#include "core/error.h"
#include "git/worktree.h"

namespace vexa::git {

// "no changes committed", of kind core::ErrorKind::EmptyBranch: the task branch holds nothing
// new. Callers test the kind (isKind), which survives wrapping.
extern const core::Error errEmptyBranch;

// The message trimmed, every run of white space collapsed into one blank, trailing "." removed.
[[nodiscard]] std::string normalizeCommitMessage(std::string_view message);

// Commits all changes in wt.WorktreePath with the normalised message (or "task #<id>: <title>"),
// then fetches, pushes and opens the pull request (pushAndCreatePR) and removes the worktree.
// With nothing to commit and no commits ahead of the remote task branch (or, when that is not
// on the remote, of the parent branch) errEmptyBranch is returned and the worktree is left for
// the caller to remove (cleanupWorktree) once the task is reported. Succeeds at once without a
// worktree. After any other failure the worktree stays on disk.
[[nodiscard]] core::Result<void> commitTaskGit(const core::Context& ctx, const api::Task& task,
                                               const worktreeResult& wt, std::string_view giteaURL,
                                               std::string_view giteaToken,
                                               std::string_view commitMessage,
                                               const core::SleepFunc& sleep = core::realSleep());

// Pushes wt.Branch to wt.Remote ("gitea" when empty) with --force-with-lease, then asks Gitea
// (createPullRequest, git/gitea.h) for a pull request into the workstream branch or the base
// branch, titled as the default commit message. Only git failures are
// errors; every pull request outcome (created, already exists, refused, unreachable) is printed
// and the call succeeds. Blocks for at most 30 s on Gitea.
[[nodiscard]] core::Result<void> pushAndCreatePR(const core::Context& ctx, const api::Task& task,
                                                 const worktreeResult& wt,
                                                 std::string_view giteaURL,
                                                 std::string_view giteaToken);

}  // namespace vexa::git
