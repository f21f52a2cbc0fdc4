#include "git/commit.h"

#include <fmt/format.h>

#include "core/console.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "git/branches.h"
#include "git/gitea.h"
#include "git/run_git.h"
#include "git/shared_repo.h"

namespace vexa::git {

const core::Error errEmptyBranch("no changes committed", core::ErrorKind::EmptyBranch);

namespace {

template <typename... Args>
void printOut(fmt::format_string<Args...> format, Args&&... args) {
  core::printOut(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void printErr(fmt::format_string<Args...> format, Args&&... args) {
  core::printErr(fmt::format(format, std::forward<Args>(args)...));
}

std::string remoteOrDefault(const worktreeResult& wt) {
  return wt.Remote.empty() ? "gitea" : wt.Remote;
}

std::string taskTitle(const api::Task& task) {
  std::string title = core::trim(task.Title);
  return fmt::format("task #{}: {}", task.ID, title.empty() ? "untitled" : title);
}

// Commits with the task identity set as configuration overrides, in the inherited environment.
core::Result<void> commitAll(const core::Context& ctx, const std::string& worktree,
                             const std::string& message) {
  core::Command cmd{.program = "git",
                    .args = {"-c", fmt::format("user.name={}", kGitUserName), "-c",
                             fmt::format("user.email={}", kGitUserEmail), "commit", "-m", message},
                    .dir = worktree,
                    .env = gitNoPromptEnv()};
  auto res = core::runProcess(ctx, std::move(cmd));
  if (!res) return core::failWrap("git commit", res.error());
  if (res->ok()) return {};
  std::string out = core::trim(res->output);
  if (out.empty()) return core::failWrap("git commit", res->error());
  return core::failWrap(out, res->error());
}

// True when HEAD has no commits beyond the remote task branch, or beyond the parent branch when
// the task branch was never pushed.
bool branchHasNothingNew(const core::Context& ctx, const api::Task& task, const worktreeResult& wt,
                         const std::string& remote) {
  std::string compare = branchExistsOnRemote(ctx, wt.ProjectPath, remote, wt.Branch)
                            ? remote + "/" + wt.Branch
                            : remote + "/" + parentBranchForTask(task);
  auto count = runGit(ctx, wt.WorktreePath, {"rev-list", "--count", compare + "..HEAD"});
  // A failed count proves nothing: the push that follows reports any real problem.
  return count && (count->empty() || *count == "0");
}

}  // namespace

std::string normalizeCommitMessage(std::string_view message) {
  std::string out = core::join(core::fields(message), " ");
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

core::Result<void> commitTaskGit(const core::Context& ctx, const api::Task& task,
                                 const worktreeResult& wt, std::string_view giteaURL,
                                 std::string_view giteaToken, std::string_view commitMessage,
                                 const core::SleepFunc& sleep) {
  if (wt.WorktreePath.empty()) return {};
  if (auto added = runGit(ctx, wt.WorktreePath, {"add", "-A"}); !added) {
    return core::failWrap("git add", added.error());
  }
  std::string status = runGit(ctx, wt.WorktreePath, {"status", "--porcelain"}).value_or("");
  const std::string remote = remoteOrDefault(wt);

  if (!core::trimView(status).empty()) {
    std::string message = normalizeCommitMessage(commitMessage);
    if (message.empty()) message = taskTitle(task);
    if (auto committed = commitAll(ctx, wt.WorktreePath, message); !committed) {
      return core::fail(committed.error());
    }
  } else if (branchHasNothingNew(ctx, task, wt, remote)) {
    return core::fail(errEmptyBranch);
  }

  // Into the repository the worktree belongs to: it holds the remote-tracking refs, and other
  // tasks of the repository fetch there too.
  if (auto fetched = fetchShared(ctx, wt.ProjectPath, remote, {.sleep = sleep}); !fetched) {
    return core::failWrap(fmt::format("git fetch {}", remote), fetched.error());
  }
  if (auto pushed = pushAndCreatePR(ctx, task, wt, giteaURL, giteaToken); !pushed) {
    return pushed;
  }
  if (auto removed = cleanupWorktree(ctx, wt.ProjectPath, wt.WorktreePath); !removed) {
    return core::failWrap("worktree remove", removed.error());
  }
  return {};
}

core::Result<void> pushAndCreatePR(const core::Context& ctx, const api::Task& task,
                                   const worktreeResult& wt, std::string_view giteaURL,
                                   std::string_view giteaToken) {
  const std::string remote = remoteOrDefault(wt);
  if (!runGit(ctx, wt.WorktreePath, {"remote", "get-url", remote})) {
    return core::fail(fmt::format("no {} remote configured", remote));
  }
  // The branch goes to git push as a plain argument: one that looks like an option
  // (--receive-pack=...) would run a command.
  if (auto ok = checkBranchName(ctx, wt.Branch, "task branch"); !ok) return core::fail(ok.error());
  if (auto pushed = runGit(ctx, wt.WorktreePath, {"push", "--force-with-lease", remote, wt.Branch});
      !pushed) {
    return core::failWrap(fmt::format("push branch {} to {}", wt.Branch, remote), pushed.error());
  }
  printOut("commitTaskGit: pushed {} to {}\n", core::escapeControls(wt.Branch), remote);

  std::string repo = giteaRepoFromRemote(ctx, wt.WorktreePath);
  if (repo.empty()) repo = giteaRepoFromRemote(ctx, wt.ProjectPath);
  if (repo.empty()) {
    printErr("commitTaskGit: cannot determine repo from gitea remote\n");
    return {};
  }
  // The pair becomes part of the API path that carries the token: "../.." would send it
  // elsewhere on the Gitea host.
  if (auto plain = checkGiteaRepo(repo); !plain) {
    printErr("commitTaskGit: not opening a pull request: {}\n", plain.error().message());
    return {};
  }
  std::string base = workstreamBranchForTask(task);
  if (base.empty()) base = baseBranchForTask(task);
  createPullRequest(ctx, giteaURL, giteaToken, repo,
                    {.Base = std::move(base), .Head = wt.Branch, .Title = taskTitle(task)});
  return {};
}

}  // namespace vexa::git
