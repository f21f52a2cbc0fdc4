// Git finalisation of a task run: a coder's reported failure, then the worktree.
#include <fmt/format.h>

#include "core/text.h"
#include "git/commit.h"
#include "git/run_git.h"
#include "git/shared_repo.h"
#include "worker/task_report.h"
#include "worker/task_run.h"

namespace vexa::worker {

using namespace std::chrono_literals;

namespace {

// Git clean-up after a task must still run when the task's own context has ended.
constexpr core::Duration kCleanupTimeout = 60s;

}  // namespace

// The order matters: failOnCoderFailure may set err_, and the checks below then discard the
// worktree instead of committing it. A run without a worktree has nothing to commit or remove.
void TaskRun::finaliseGit(const core::Context& taskCtx) {
  gitStatus_ = err_ ? "failed" : "success";
  if (stage_ == "code") failOnCoderFailure(taskCtx);
  if (worktree_.WorktreePath.empty()) return;
  if (stage_ != "code" || err_) {
    removeWorktree_ = true;
  } else if (extractVerdictFromAction(action_, "code", false) == "no_changes") {
    // The coder's own "no_changes" skips the commit. emptyBranch_ makes reportCompletion send that
    // verdict too.
    removeWorktree_ = true;
    gitStatus_ = "no_changes";
    emptyBranch_ = true;
  } else {
    commitWorktree(taskCtx);
  }
}

void TaskRun::cleanUp() {
  // One limit of 60 seconds covers both the worktree removal and the maintenance.
  const core::Context cleanupCtx = core::Context().WithTimeout(kCleanupTimeout);
  if (removeWorktree_ && !worktree_.WorktreePath.empty()) {
    (void)git::cleanupWorktree(cleanupCtx, worktree_.ProjectPath, worktree_.WorktreePath);
  }
  // The task's fetches left the repository's upkeep for now.
  if (!worktree_.ProjectPath.empty()) {
    git::runRepoMaintenance(cleanupCtx, worktree_.ProjectPath);
  } else if (!core::trim(task_.GitURL).empty() && !projectDir_.empty()) {
    git::runRepoMaintenance(cleanupCtx, projectDir_);
  }
}

// Turns a coder's "failed" status into the run's error. An error that is already set stays, as it
// came first.
void TaskRun::failOnCoderFailure(const core::Context& taskCtx) {
  const CodeCompletion completion = extractCodeCompletionFromAction(action_);
  if (completion.Status != "failed" || err_) return;
  std::string state;
  if (!worktree_.WorktreePath.empty()) {
    auto status = git::runGit(taskCtx, worktree_.WorktreePath, {"status", "--short"});
    // The output of git status, or the reason it failed, goes into the error text, so the report
    // shows what was left uncommitted.
    state = status ? core::trim(*status)
                   : fmt::format("git status failed: {}", status.error().message());
  }
  err_ = state.empty()
             ? core::Error("coder reported failure: " + completion.Summary)
             : core::Error(fmt::format("coder reported failure with dirty worktree: {}\n{}",
                                       completion.Summary, state));
  gitStatus_ = "failed";
}

void TaskRun::commitWorktree(const core::Context& taskCtx) {
  const std::string message = extractCommitMessageFromAction(action_);
  auto done = git::commitTaskGit(taskCtx, task_, worktree_, env_.giteaURL, env_.giteaToken, message,
                                 env_.gitSleep);
  // An empty branch is not a failure: err_ stays unset, so the run is reported as a completion
  // with "no_changes".
  if (!done && core::isKind(done.error(), core::ErrorKind::EmptyBranch)) {
    gitStatus_ = "no_changes";
    emptyBranch_ = true;
    removeWorktree_ = true;
  } else if (!done) {
    // Other commit errors leave removeWorktree_ untouched, unlike the empty branch above.
    err_ = core::wrap("git finalize", done.error());
    gitStatus_ = "failed";
  }
}

}  // namespace vexa::worker
