/*
 * Gives each task a git worktree of its own, finds or clones the repository it comes from, and
 * clears up afterwards. prepareTaskGit empties the task's fixed directory and then branches on the
 * stage; the code and review paths both check branch names, fetch through fetchShared, add the
 * worktree and drop an untracked CLAUDE.md, in that order. ensureLocalProjectRepo supplies a
 * cached clone when the given directory is no repository. The state shared between tasks is on
 * disk, in the repository and the two base directories, and only fetches and clones are
 * serialized.
 */
#include "git/worktree.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/console.h"
#include "core/files.h"
#include "core/text.h"
#include "core/url.h"
#include "git/branches.h"
#include "git/gitea.h"
#include "git/run_git.h"
#include "git/shared_repo.h"

namespace vexa::git {

namespace {

namespace fs = std::filesystem;

std::string homeOrTemp() { return core::homeDir().value_or(core::tempDir()); }

// Does not follow symbolic links, so a dangling link counts as present and gets cleared. A lookup
// that ends in an error counts as absent.
bool pathPresent(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Errors are dropped here: if something is left at a path that is about to be used, git worktree
// add refuses the non-empty directory and reports it.
void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Either field is enough: RetryOfTaskID 0 with RetryCount 1 is a retry.
bool isRetry(const api::Task& task) { return task.RetryOfTaskID > 0 || task.RetryCount > 0; }

// Creates the task's branch in a new worktree at path. A first run starts the branch at
// parent_ref; a retry whose branch was pushed continues from the pushed commits, rebased onto
// parent_ref.
core::Result<worktreeResult> prepareCode(const core::Context& ctx, const api::Task& task,
                                         const std::string& cwd, const std::string& remote,
                                         const std::string& path, const SharedFetchOptions& fetch) {
  // Names are checked before anything else, so a bad one costs no fetch and never reaches the
  // `branch -D` below.
  BranchChoice branch = taskBranchChoice(task);
  BranchChoice workstream = workstreamBranchChoice(task);
  if (auto ok = checkBranchName(ctx, branch.name, branch.field); !ok) return core::fail(ok.error());
  if (!workstream.name.empty()) {
    if (auto ok = checkBranchName(ctx, workstream.name, workstream.field); !ok) {
      return core::fail(ok.error());
    }
  }

  // Must come before the branchExistsOnRemote calls, which only look at remote-tracking refs and
  // would otherwise answer from an older fetch.
  if (auto fetched = fetchShared(ctx, cwd, remote, fetch); !fetched) {
    return core::failWrap(fmt::format("fetch {}", remote), fetched.error());
  }

  // With remote "origin": no workstream gives origin/main, a pushed workstream "ws" gives
  // origin/ws, and an unpushed one with source branch "dev" gives origin/dev.
  std::string parent_ref = remote + "/main";
  if (!workstream.name.empty()) {
    if (branchExistsOnRemote(ctx, cwd, remote, workstream.name)) {
      parent_ref = remote + "/" + workstream.name;
    } else {
      // The workstream branch is not pushed yet: start from the branch the workstream forks.
      BranchChoice source = sourceBranchChoice(task);
      // Checked only here because the source branch is used in this case alone; an empty name is
      // refused too.
      if (auto ok = checkBranchName(ctx, source.name, source.field); !ok) {
        return core::fail(ok.error());
      }
      parent_ref = remote + "/" + source.name;
    }
  }

  // Stale state of the branch from earlier runs; git worktree add reports any real problem.
  // --no-track: an upstream setting is a write to the shared config file, which tasks adding
  // their worktrees at the same moment would race for (and every push names its branch).
  (void)runGit(ctx, cwd, {"worktree", "prune"});
  // Has to precede the deletion: git refuses to delete a branch that is checked out in a worktree.
  removeExistingBranchWorktrees(ctx, cwd, branch.name);
  (void)runGit(ctx, cwd, {"branch", "-D", branch.name});

  // A retry whose branch never reached the remote falls through to the other case and starts
  // afresh from parent_ref.
  if (isRetry(task) && branchExistsOnRemote(ctx, cwd, remote, branch.name)) {
    std::string remote_branch = remote + "/" + branch.name;
    // -B resets the branch if the deletion above left it in place, whereas the -b of a first run
    // fails on an existing branch.
    if (auto added = runGit(
            ctx, cwd, {"worktree", "add", "--no-track", path, "-B", branch.name, remote_branch});
        !added) {
      return core::failWrap(
          fmt::format("git worktree add (rework branch {}/{})", remote, branch.name),
          added.error());
    }
    // Runs in the new worktree, where the branch is checked out. On a conflict the abort puts the
    // branch back on its pushed commit, and its own result is ignored so that the caller sees the
    // rebase error. The directory stays until the next prepareTaskGit for this ID or a
    // cleanupWorktree.
    if (auto rebased = runGit(ctx, path, {"rebase", parent_ref}); !rebased) {
      (void)runGit(ctx, path, {"rebase", "--abort"});
      return core::failWrap(fmt::format("rebase rework branch {} onto {}", branch.name, parent_ref),
                            rebased.error());
    }
  } else if (auto added = runGit(
                 ctx, cwd, {"worktree", "add", "--no-track", path, "-b", branch.name, parent_ref});
             !added) {
    return core::failWrap(fmt::format("git worktree add (task branch from {})", parent_ref),
                          added.error());
  }

  // Needs the finished checkout, since it asks this worktree's index whether the file is tracked.
  if (auto ok = purgeLegacyClaudeFile(ctx, path); !ok) return core::fail(ok.error());
  return worktreeResult{path, branch.name, cwd, remote};
}

// Checks out the pushed state of the branch without creating or deleting a local one.
core::Result<worktreeResult> prepareReview(const core::Context& ctx, const api::Task& task,
                                           const std::string& cwd, const std::string& remote,
                                           const std::string& path,
                                           const SharedFetchOptions& fetch) {
  // The branch under review is the task's own, never one chosen by the branch policy.
  std::string branch = core::trim(task.GitBranch);
  if (branch.empty()) return core::fail("no git branch set for review stage");
  if (auto ok = checkBranchName(ctx, branch, "git_branch"); !ok) return core::fail(ok.error());

  if (auto fetched = fetchShared(ctx, cwd, remote, fetch); !fetched) {
    return core::failWrap(fmt::format("fetch {}", remote), fetched.error());
  }
  // Naming the remote-tracking ref leaves HEAD detached, so this works even while the local branch
  // of that name is checked out in another worktree. A branch missing on the remote shows up as
  // this command's error.
  if (auto added = runGit(ctx, cwd, {"worktree", "add", path, remote + "/" + branch}); !added) {
    return core::failWrap(fmt::format("git worktree add (remote branch {}/{})", remote, branch),
                          added.error());
  }
  if (auto ok = purgeLegacyClaudeFile(ctx, path); !ok) return core::fail(ok.error());
  return worktreeResult{path, branch, cwd, remote};
}

}  // namespace

std::string worktreeBase() { return core::joinPath(homeOrTemp(), ".vntrl/workspace"); }

std::string repoCacheBase() { return core::joinPath(homeOrTemp(), ".vntrl/repos"); }

// Gives cwd back when it is a repository or the task has no URL to clone, otherwise the project's
// cached clone. Failing to create the directory or to clone is an error; failing to refresh an
// existing clone is not.
core::Result<std::string> ensureLocalProjectRepo(
    const core::Context& ctx, const api::Task& task, std::string_view cwd,
    const core::SleepFunc& sleep, std::optional<core::SteadyClock::time_point> since) {
  if (isGitRepo(ctx, cwd)) return std::string(cwd);
  std::string url = core::trim(task.GitURL);
  if (url.empty()) return std::string(cwd);

  // The path depends on the project ID alone, so tasks of one project meet at the same clone. A
  // repository already there is used as it is; GitURL matters only for the first clone.
  std::string path = core::joinPath(repoCacheBase(), sanitizeBranchComponent(task.ProjectID));
  std::string parent = core::dirName(path);
  if (auto made = core::makeDirs(parent, 0755); !made) {
    return core::failWrap("create repo cache dir", made.error());
  }
  // A quick look without waiting at the gate. cloneOnce repeats it once it holds the gate, so a
  // task that lost the race finds the clone made and does not clone again.
  if (!isGitRepo(ctx, path)) {
    if (auto cloned = cloneOnce(ctx, url, path, sleep); !cloned) {
      return core::failWrap(fmt::format("git clone {} -> {}", core::redactURL(url), path),
                            cloned.error());
    }
  }
  std::string remote = detectGitRemote(ctx, path).value_or("origin");
  // A stale clone is still usable, so the error is printed and the path returned. The message may
  // carry a URL with a token, hence the redaction.
  if (auto fetched = fetchShared(ctx, path, remote, {.since = since, .sleep = sleep}); !fetched) {
    core::printErr(
        fmt::format("ensureLocalProjectRepo: fetch {} in {} failed, using cached repo: {}\n",
                    core::escapeControls(remote), core::escapeControls(path),
                    core::escapeControls(core::redactURL(fetched.error().message()), true)));
  }
  return path;
}

// An empty worktreeResult without an error means that the task gets no worktree: cwd is no
// repository, or the stage is "plan".
core::Result<worktreeResult> prepareTaskGit(const core::Context& ctx, const api::Task& task,
                                            std::string_view cwd_view, std::string_view stage,
                                            const core::SleepFunc& sleep,
                                            std::optional<core::SteadyClock::time_point> since) {
  std::string cwd(cwd_view);
  if (!isGitRepo(ctx, cwd)) return worktreeResult{};

  auto remote = detectGitRemote(ctx, cwd);
  if (!remote) return core::failWrap("detect remote", remote.error());

  // Task 42 gets task-42 on every run, so a rerun meets the directory its earlier run left.
  std::string path = core::joinPath(worktreeBase(), fmt::format("task-{}", task.ID));
  // Git goes first so that its record of the worktree disappears with the directory; removeTree
  // then takes what git did not know or would not remove. This happens before the stage is looked
  // at, so a "plan" task clears its old directory as well.
  if (pathPresent(path)) {
    (void)runGit(ctx, cwd, {"worktree", "remove", "--force", path});
    removeTree(path);
  }
  // Only the parent is made; git worktree add creates the last component itself.
  if (auto made = core::makeDirs(core::dirName(path), 0755); !made) {
    return core::failWrap("create workspace dir", made.error());
  }

  // With the same `since`, a successful fetch that ensureLocalProjectRepo made in this repository
  // is taken here instead of running a second one.
  const SharedFetchOptions fetch{.since = since, .sleep = sleep};
  if (stage == "code") return prepareCode(ctx, task, cwd, *remote, path, fetch);
  if (stage == "review") return prepareReview(ctx, task, cwd, *remote, path, fetch);
  if (stage == "plan") return worktreeResult{};
  return core::fail(fmt::format("unknown stage: {}", stage));
}

// Removes the linked worktrees that have the branch checked out, so that it can be deleted or
// created again. When git cannot list them, nothing is removed.
void removeExistingBranchWorktrees(const core::Context& ctx, std::string_view repo_path,
                                   std::string_view branch) {
  auto listed = runGit(ctx, repo_path, {"worktree", "list", "--porcelain"});
  if (!listed) return;
  // The listing prints full refs, and the comparison is exact: "fix" looks for refs/heads/fix and
  // leaves refs/heads/fix-2 alone.
  const std::string want = "refs/heads/" + std::string(branch);
  const std::string repo = core::cleanPath(repo_path);

  struct Record {
    std::string path, ref;
  };
  // Starts with one empty record for the lines to fill. A blank line opens the next only if the
  // current one holds something; the last record has no blank line after it, because runGit trims
  // the output.
  std::vector<Record> records(1);
  for (const auto& line : core::split(*listed, "\n")) {
    std::string_view l = core::trimView(line);
    if (l.empty()) {
      if (!records.back().path.empty() || !records.back().ref.empty()) records.emplace_back();
    } else if (core::startsWith(line, "worktree ")) {
      // 9 is the length of "worktree ", as 7 is that of "branch " below; the rest of the line is
      // taken whole, so paths with spaces survive.
      records.back().path = core::trim(std::string_view(line).substr(9));
    } else if (core::startsWith(line, "branch ")) {
      // A worktree with a detached HEAD has no such line; its ref stays empty and never matches.
      records.back().ref = core::trim(std::string_view(line).substr(7));
    }
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The comparison with repo covers a repo_path that is itself a linked worktree and so not
    // first in the list.
    const Record& r = records[i];
    // git lists the main worktree first: it is the repository itself and is never removed.
    if (i == 0 || r.path.empty() || r.ref != want || core::cleanPath(r.path) == repo) continue;
    (void)runGit(ctx, repo_path, {"worktree", "remove", "--force", r.path});
    removeTree(r.path);
  }
}

// Succeeds when the path is empty or already gone, so calling it twice does no harm.
core::Result<void> cleanupWorktree(const core::Context& ctx, std::string_view repo_path,
                                   std::string_view wt_path_view) {
  std::string wt_path(wt_path_view);
  if (wt_path.empty() || !pathPresent(wt_path)) return {};
  auto removed = runGit(ctx, repo_path, {"worktree", "remove", "--force", wt_path});
  if (removed) return {};
  // runGit puts git's own output into the message. These two texts mean that git has no worktree
  // to remove there, so the directory is deleted directly; after any other failure, such as a
  // locked worktree, it is left untouched and the error returned.
  const std::string& msg = removed.error().message();
  if (!core::contains(msg, "is not a working tree") &&
      !core::contains(msg, "No such file or directory")) {
    return core::fail(removed.error());
  }
  std::error_code ec;
  fs::remove_all(wt_path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return core::fail(core::errnoError("remove " + wt_path, ec.value()));
  }
  return {};
}

core::Result<void> purgeLegacyClaudeFile(const core::Context& ctx, std::string_view worktree) {
  if (worktree.empty()) return {};
  std::string file = core::joinPath(worktree, "CLAUDE.md");
  struct stat st {};
  // lstat looks at the entry itself, so a dangling link is found too, and the unlink below removes
  // the link and not its target.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return core::failWrap("remove legacy CLAUDE.md", core::errnoError("stat " + file, errno));
  }
  // A file the repository keeps is the project's own: removing it would put its deletion into
  // the task's commit.
  auto tracked = runGit(ctx, worktree, {"ls-files", "-z", "--", ":(literal)CLAUDE.md"});
  // If git cannot tell whether the file is tracked, it is kept and the error returned.
  if (!tracked) return core::failWrap("remove legacy CLAUDE.md", tracked.error());
  if (!tracked->empty()) return {};
  // ENOENT means that the file vanished since the lstat, which is the wanted outcome.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return core::failWrap("remove legacy CLAUDE.md", core::errnoError("remove " + file, errno));
  }
  return {};
}

std::string reviewDiffContext(const core::Context& ctx, std::string_view cwd,
                              const api::Task& task) {
  // In the review stage a workstream branch takes precedence over the task's base branch, and
  // "main" stands in when neither gives a name.
  std::string base = baseBranchForTask(task);
  if (core::trim(task.Stage) == "review") {
    if (std::string ws = workstreamBranchForTask(task); !ws.empty()) base = ws;
  }
  if (base.empty()) base = "main";

  std::string base_ref = base;
  // No fetch happens here: the remote-tracking ref is used if an earlier fetch left one, so "main"
  // becomes "origin/main"; otherwise the bare name stays and git resolves it locally.
  if (auto remote = detectGitRemote(ctx, cwd);
      remote && branchExistsOnRemote(ctx, cwd, *remote, base)) {
    base_ref = *remote + "/" + base;
  }
  // The three-dot form compares HEAD with its merge base, so commits added to the base since the
  // branch forked do not show up in the review.
  return fmt::format(
      "Review only the changes introduced by this branch relative to {0}. Do not inspect "
      "unrelated repository state.\n"
      "Use the git interface to inspect the review surface as needed, for example with `git "
      "diff --stat {0}...HEAD` or focused `git diff {0}...HEAD -- <path>` commands.\n",
      base_ref);
}

}  // namespace vexa::git
