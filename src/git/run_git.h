// Running the git program for task work. Every call carries the fixed task identity in its
// environment and gives git's combined output trimmed; network commands can be retried on
// passing failures with waits that tests replace. Also the small repository probes built on it.
//   auto out = runGit(ctx, worktree, {"status", "--porcelain"});
//   if (!out) return failWrap("git status", out.error());   // "<git's output>: exit status 128"
//   auto fetched = runGitWithTransientRetry(ctx, repo, {"fetch", remote});
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vexa::git {

// The identity of every commit a task makes, whatever the user's git configuration says.
inline constexpr std::string_view kGitUserName = "Ventrel";
inline constexpr std::string_view kGitUserEmail = "ventrel@localhost";

// GIT_AUTHOR_NAME, GIT_AUTHOR_EMAIL, GIT_COMMITTER_NAME and GIT_COMMITTER_EMAIL, added on top
// of the process environment of every git command run here.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> gitIdentityEnv();

// Keeps git from waiting for a person: GIT_TERMINAL_PROMPT=0, GCM_INTERACTIVE=never and, unless
// our environment sets one, GIT_SSH_COMMAND="ssh -o BatchMode=yes". A fetch that needs
// credentials nobody stored then fails at once with git's own message.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> gitNoPromptEnv();

// gitIdentityEnv and gitNoPromptEnv together: the overrides of every git command run here.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> gitEnv();

// Runs git with args in cwd and gives its combined output trimmed. On failure the error is
// "<output>: <process error>" ("exit status 128"), or the process error alone when git printed
// nothing. Blocks until git ends; cancelling ctx kills it (the error then has kind Cancelled).
[[nodiscard]] core::Result<std::string> runGit(const core::Context& ctx, std::string_view cwd,
                                               const std::vector<std::string>& args);

// runGit with up to three attempts: after a transient failure (isTransientGitError) it prints
// "git <args> failed transiently; retrying in <wait>: <error>" to standard error and waits 1s,
// then 2s, through `sleep`. Other failures return at once; so does a cancelled ctx.
[[nodiscard]] core::Result<std::string> runGitWithTransientRetry(
    const core::Context& ctx, std::string_view cwd, const std::vector<std::string>& args,
    const core::SleepFunc& sleep = core::realSleep());

// True when the error text names a passing network condition (host resolution, refused or
// reset connections, time-outs, "unable to access", an early end of the stream).
[[nodiscard]] bool isTransientGitError(const core::Error& err);

// The remote to work with in cwd: the first whose URL names the default Gitea host or
// contains "vntrl", else "origin", else "gitea", else the first listed. The error is
// "no git remotes configured" when git lists none (or cannot list them).
[[nodiscard]] core::Result<std::string> detectGitRemote(const core::Context& ctx,
                                                        std::string_view cwd);

// Whether git finds a work tree at or above dir; false for an empty path.
[[nodiscard]] bool isGitRepo(const core::Context& ctx, std::string_view dir);
// Whether dir names an existing directory; false for an empty path.
[[nodiscard]] bool dirExists(std::string_view dir);

// Whether the remote-tracking ref REMOTE/BRANCH exists in cwd (as of the last fetch); false for
// an empty branch.
[[nodiscard]] bool branchExistsOnRemote(const core::Context& ctx, std::string_view cwd,
                                        std::string_view remote, std::string_view branch);

// Refuses a branch name that git would not accept as a branch, that begins with "-" (and could
// pass for an option), or that git would expand to another name ("@{-1}"). `field` names where
// the value came from for the error: `invalid git_branch "-x": must not begin with "-"`.
[[nodiscard]] core::Result<void> checkBranchName(const core::Context& ctx, std::string_view name,
                                                 std::string_view field);

}  // namespace vexa::git
