/*
 * Runs the finishing step of a task against real git repositories in a sandbox and a fake Gitea
 * server. A typical test prepares a worktree, changes or commits something in it, calls
 * commitTaskGit through the fixture, then looks at the remote branch, the worktree, the recorded
 * requests and the captured console text. Tests about the lease, a missing remote and an
 * option-like branch also call pushAndCreatePR directly, which skips the commit and the fetch. The
 * last tests need no repository.
 */
#include "git/commit.h"

#include <gtest/gtest.h>

#include <string>

#include "core/files.h"
#include "core/text.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_server.h"
#include "tests/support/git_sandbox.h"

namespace vexa::git {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::GitSandbox;
using testing::RecordedSleep;

// Twelve characters long, which is the length the expected "PR API" line prints in place of the
// token.
constexpr const char* kToken = "secret-token";
// Must name the same owner and repository as the remote made in SetUp, since the request path is
// derived from that remote.
constexpr const char* kPullsPath = "/api/v1/repos/acme/widgets/pulls";

// What commitTaskGit printed while it ran.
struct Printed {
  std::string out, err;
};

class CommitTaskGitTest : public ::testing::Test {
 protected:
  // Both clones share one remote. Tasks are prepared from project_, while upstream_ plays another
  // user: what it pushes stays unknown to project_ until the next fetch there.
  void SetUp() override {
    remote_ = sandbox_.makeRemote("acme/widgets", {{"README.md", "line one\n"}});
    project_ = sandbox_.clone(remote_, "project");
    upstream_ = sandbox_.clone(remote_, "upstream");
    // The default answer is a created pull request; a test that needs another one registers the
    // same route again.
    gitea_.On("POST", kPullsPath, [](const FakeRequest&) {
      return FakeResponse{201,
                          R"({"number":5,"html_url":"https://gitea.test/acme/widgets/pulls/5"})"};
    });
  }

  static api::Task task(std::int64_t id, std::string title) {
    api::Task t;
    t.ID = id;
    t.Title = std::move(title);
    t.Stage = "code";
    return t;
  }

  // A failed preparation is recorded but does not stop the test. The empty result returned then
  // has no worktree path, and commitTaskGit succeeds at once on such a value.
  worktreeResult prepare(const api::Task& t) {
    auto wt = prepareTaskGit(ctx_, t, project_, "code", sleep_.func());
    EXPECT_TRUE(wt) << wt.error().message();
    return wt.value_or(worktreeResult{});
  }

  core::Result<void> commit(const api::Task& t, const worktreeResult& wt, std::string_view message,
                            std::string_view token = kToken, std::string gitea_url = "") {
    // The added slash checks that the base URL and the API path are joined with a single one, as
    // the expected "PR API" line shows.
    if (gitea_url.empty()) gitea_url = gitea_.url() + "/";
    testing::ConsoleCapture console;
    auto done = commitTaskGit(ctx_, t, wt, gitea_url, token, message, sleep_.func());
    // Overwritten by each call, so a test must check printed_ before it commits again.
    printed_.out = console.out();
    printed_.err = console.err();
    return done;
  }

  // The worktree of a retry of task id, whose first attempt pushed a commit to branch.
  worktreeResult prepareRework(std::int64_t id, const std::string& branch) {
    // Pushed before the worktree is prepared, so that the retry finds its branch on the remote.
    sandbox_.pushCommit(upstream_, branch, "first.txt", "first attempt\n");
    api::Task t = task(id, "Rework");
    t.GitBranch = branch;
    t.RetryCount = 1;
    return prepare(t);
  }

  // The tip commit of a branch on the remote, or "" when the branch is not there; tests use the
  // empty value to show that nothing was pushed.
  std::string remoteTip(const std::string& branch) const {
    auto tip = sandbox_.tryRun(remote_, {"rev-parse", "--verify", "refs/heads/" + branch});
    return tip.value_or("");
  }

  GitSandbox sandbox_;
  testing::FakeServer gitea_;
  core::Context ctx_;
  RecordedSleep sleep_;
  Printed printed_;
  std::string remote_, project_, upstream_;
};

TEST_F(CommitTaskGitTest, CommitsPushesAndOpensThePullRequest) {
  api::Task t = task(11, " Add search ");
  worktreeResult wt = prepare(t);
  // The file is untracked, so it reaches the commit only through the "git add -A" that runs before
  // the status check.
  sandbox_.writeFile(wt.WorktreePath, "search.txt", "search\n");

  // White space collapses first, giving "Add search box. With tests...", then the trailing periods
  // go; the period inside the line stays.
  auto done = commit(t, wt, "  Add search box.\n\n  With   tests...\n");
  ASSERT_TRUE(done) << done.error().message();

  std::string branch = "task/11-add-search";
  // Author and committer are both checked, because the identity is given to git as configuration
  // for this one commit.
  EXPECT_EQ(sandbox_.run(remote_, {"log", "-1", "--format=%s|%an <%ae>|%cn", branch}),
            "Add search box. With tests|Ventrel <ventrel@localhost>|Ventrel");
  EXPECT_FALSE(core::pathExists(wt.WorktreePath)) << "the worktree is removed";

  auto requests = gitea_.requests("POST", kPullsPath);
  ASSERT_EQ(requests.size(), 1u);
  // The task has neither policy nor workstream, so the workstream branch is empty and the base
  // falls through to "main". The title comes from the task, not from the commit message.
  EXPECT_EQ(requests[0].body,
            R"({"base":"main","head":"task/11-add-search","title":"task #11: Add search"})");
  EXPECT_EQ(requests[0].header("Authorization"), "token secret-token");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

  EXPECT_EQ(printed_.out,
            "commitTaskGit: pushed task/11-add-search to origin\n"
            "commitTaskGit: PR API: " +
                gitea_.url() + kPullsPath +
                " (token=12 chars, repo=acme/widgets)\n"
                "commitTaskGit: created PR #5: https://gitea.test/acme/widgets/pulls/5\n");
  EXPECT_EQ(printed_.err, "");
  EXPECT_FALSE(core::contains(printed_.out + printed_.err, kToken));
}

TEST_F(CommitTaskGitTest, EmptyMessageFallsBackToTheTaskTitle) {
  struct Case {
    std::int64_t id;
    std::string title, want;
  };
  const Case cases[] = {{12, "Tidy up", "task #12: Tidy up"}, {13, "  ", "task #13: untitled"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    api::Task t = task(c.id, c.title);
    worktreeResult wt = prepare(t);
    sandbox_.writeFile(wt.WorktreePath, "tidy.txt", c.want);
    // The message normalises to an empty string, which selects the task title; a blank title in
    // turn becomes "untitled".
    ASSERT_TRUE(commit(t, wt, " \n "));
    EXPECT_EQ(sandbox_.run(remote_, {"log", "-1", "--format=%s", wt.Branch}), c.want);
  }
}

// The branch was never pushed, so HEAD is compared with the parent branch, here main on the
// remote. The count is 0 and the call returns before it fetches or pushes.
TEST_F(CommitTaskGitTest, NothingChangedOnAFreshBranchIsTheEmptyBranchError) {
  api::Task t = task(14, "Nothing");
  worktreeResult wt = prepare(t);

  auto done = commit(t, wt, "nothing");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "no changes committed");
  // Wrapping changes the message but keeps the kind, which is what callers test.
  EXPECT_TRUE(isKind(core::wrap("git finalize", done.error()), core::ErrorKind::EmptyBranch));
  // Left for the caller, which removes it once the task is reported.
  EXPECT_TRUE(core::pathExists(wt.WorktreePath));
  EXPECT_EQ(remoteTip(wt.Branch), "") << "nothing is pushed";
  EXPECT_TRUE(gitea_.requests().empty());
}

// A committed CLAUDE.md is the project's: preparing the task keeps it, so a task that changed
// nothing has nothing to commit and no deletion reaches the remote.
TEST_F(CommitTaskGitTest, ACommittedClaudeFileIsNoChange) {
  // Pushed after project_ was cloned, so the file can appear in the worktree only if preparing the
  // task fetches main.
  sandbox_.pushCommit(upstream_, "main", "CLAUDE.md", "project notes\n");
  api::Task t = task(15, "Nothing");
  worktreeResult wt = prepare(t);
  EXPECT_TRUE(core::pathExists(wt.WorktreePath + "/CLAUDE.md"));

  auto done = commit(t, wt, "nothing");
  ASSERT_FALSE(done);
  EXPECT_TRUE(isKind(done.error(), core::ErrorKind::EmptyBranch)) << done.error().message();
  EXPECT_EQ(remoteTip(wt.Branch), "") << "nothing is pushed";
}

TEST_F(CommitTaskGitTest, CommitsOfTheAgentArePushedWithoutANewCommit) {
  api::Task t = task(15, "Self commit");
  worktreeResult wt = prepare(t);
  sandbox_.commitFile(wt.WorktreePath, "agent.txt", "agent\n", "agent made this");
  // Read before the commit call, because a successful call removes the worktree.
  std::string agent_head = sandbox_.run(wt.WorktreePath, {"rev-parse", "HEAD"});

  auto done = commit(t, wt, "unused message");
  ASSERT_TRUE(done) << done.error().message();
  // An equal hash shows that the agent's commit was pushed as it was, with none added on top. The
  // clean status skipped the commit step, and the branch was one commit ahead of main.
  EXPECT_EQ(remoteTip(wt.Branch), agent_head);
  EXPECT_EQ(gitea_.requests("POST", kPullsPath).size(), 1u);
}

TEST_F(CommitTaskGitTest, ReworkBranchIsComparedWithItsRemoteBranch) {
  // An earlier attempt pushed one commit; the retry adds nothing to it.
  worktreeResult wt = prepareRework(16, "task/16-rework");
  // Without this check a failed preparation would show up below as an unexpected success, since an
  // empty worktree path returns at once.
  ASSERT_FALSE(wt.WorktreePath.empty());

  // This task carries no GitBranch; the comparison takes the branch from wt. Measured against main
  // the count would be 1 and the push would go ahead.
  auto done = commit(task(16, "Rework"), wt, "nothing new");
  ASSERT_FALSE(done) << "one commit ahead of main, none ahead of the remote task branch";
  EXPECT_TRUE(isKind(done.error(), core::ErrorKind::EmptyBranch)) << done.error().message();
  EXPECT_TRUE(gitea_.requests().empty());
}

// What Gitea answers is only printed (each answer's line: CreatePullRequest.OutcomesArePrinted
// in gitea_test.cpp): the branch is pushed and the worktree removed whatever it is.
TEST_F(CommitTaskGitTest, PullRequestOutcomesNeverFailTheTask) {
  testing::RefusingPort refused;
  struct Case {
    const char* name;
    int status;
    std::string gitea_url;  // empty: the fake Gitea
    std::string want_err;
  };
  // The expected texts are prefixes, as the end of a network error can vary. The last two rows
  // never reach the fake server, so their status is unused.
  const Case cases[] = {
      {"already exists", 409, "", ""},
      {"server error", 500, "", "commitTaskGit: Gitea PR creation failed (HTTP 500): boom\n"},
      {"not answering", 0, "http://127.0.0.1:" + std::to_string(refused.port()),
       "commitTaskGit: Gitea API error: "},
      {"request cannot be built", 0, "gitea.test", "commitTaskGit: create PR request failed: "},
  };
  std::int64_t id = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gitea_.On("POST", kPullsPath, [&](const FakeRequest&) {
      return FakeResponse{c.status, "boom"};
    });
    // A new ID for each row gives it a branch and worktree of its own.
    api::Task t = task(++id, "Outcome");
    worktreeResult wt = prepare(t);
    sandbox_.writeFile(wt.WorktreePath, "outcome.txt", c.name);

    auto done = commit(t, wt, "outcome", kToken, c.gitea_url);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_NE(remoteTip(wt.Branch), "");
    EXPECT_FALSE(core::pathExists(wt.WorktreePath));
    EXPECT_TRUE(core::startsWith(printed_.err, c.want_err)) << printed_.err;
    // Every string starts with an empty prefix, so the check above passes for any output in the
    // 409 row; this one demands that nothing was printed to standard error.
    EXPECT_EQ(printed_.err.empty(), c.want_err.empty()) << printed_.err;
  }
}

// The owner and repository named by the remote become part of the API path the token goes to;
// a remote that makes them anything but two plain names gets no pull request, and Gitea sees no
// request at all.
TEST_F(CommitTaskGitTest, RemoteNamingNoPlainRepositoryOpensNoPullRequest) {
  struct Case {
    const char* name;
    std::string remote_url;  // a path to the real remote, spelled so it still works for git
    std::string repo;        // what the remote names
  };
  // The first three URLs lead back to the same repository when git resolves the path, but their
  // last two parts, such as "objects/..", are what the repository name is read from. The other two
  // are repositories whose own names hold the unusual characters.
  const Case cases[] = {
      {"dot-dot segments", remote_ + "/objects/info/../..", "../.."},
      {"one dot-dot segment", remote_ + "/objects/..", "objects/.."},
      {"trailing dot segment", remote_ + "/.", "widgets.git/."},
      {"query in the name", sandbox_.makeRemote("acme/wid?gets", {{"a", "a\n"}}), "acme/wid?gets"},
      {"encoded dots", sandbox_.makeRemote("acme/%2e%2e", {{"a", "a\n"}}), "acme/%2e%2e"},
  };
  std::int64_t id = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string project = sandbox_.clone(c.remote_url, "hostile-" + std::to_string(id));
    // prepare() works from project_, so each row must put its own clone there first.
    project_ = project;
    api::Task t = task(++id, "Hostile");
    worktreeResult wt = prepare(t);
    sandbox_.writeFile(wt.WorktreePath, "change.txt", c.name);

    auto done = commit(t, wt, "change");
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(gitea_.requests().empty());
    // The push line is expected in full: the repository name is checked only after the push, so a
    // refused name costs the pull request but not the work.
    EXPECT_EQ(printed_.out, "commitTaskGit: pushed " + wt.Branch + " to origin\n");
    EXPECT_EQ(printed_.err, "commitTaskGit: not opening a pull request: repository \"" + c.repo +
                                "\" is not owner/name of letters, digits, '-', '_' and '.'\n");
  }
}

// A plain --force-with-lease expects the remote branch to be where the local remote-tracking ref
// says it is. The test calls pushAndCreatePR directly because the fetch in commitTaskGit would
// refresh that ref first.
TEST_F(CommitTaskGitTest, PushIsRejectedWhenTheLeaseNoLongerMatches) {
  api::Task t = task(17, "Lease");
  worktreeResult wt = prepare(t);
  sandbox_.commitFile(wt.WorktreePath, "mine.txt", "mine\n", "mine");
  {
    testing::ConsoleCapture quiet;
    // The first push creates the remote branch and leaves its tip in the remote-tracking ref,
    // which the second push then relies on.
    ASSERT_TRUE(pushAndCreatePR(ctx_, t, wt, gitea_.url(), kToken));
  }

  // Someone else pushes to the task branch after our last look at it.
  sandbox_.pushCommit(upstream_, wt.Branch, "theirs.txt", "theirs\n");
  std::string theirs = remoteTip(wt.Branch);

  sandbox_.commitFile(wt.WorktreePath, "mine2.txt", "mine\n", "mine again");
  auto pushed = pushAndCreatePR(ctx_, t, wt, gitea_.url(), kToken);
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(core::startsWith(pushed.error().message(), "push branch task/17-lease to origin: "))
      << pushed.error().message();
  // Git's own wording for a failed lease, which tells this rejection from other push failures.
  EXPECT_TRUE(core::contains(pushed.error().message(), "stale info")) << pushed.error().message();
  EXPECT_EQ(remoteTip(wt.Branch), theirs) << "their work is not overwritten";
}

TEST_F(CommitTaskGitTest, MissingRemoteFailsThePush) {
  api::Task t = task(18, "No remote");
  worktreeResult wt = prepare(t);
  sandbox_.commitFile(wt.WorktreePath, "x.txt", "x\n", "x");
  // An empty remote name means "gitea", and the clone only knows "origin".
  wt.Remote = "";
  auto pushed = pushAndCreatePR(ctx_, t, wt, gitea_.url(), kToken);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(), "no gitea remote configured");

  // The tree is clean, so the branch is checked for new commits first. That count fails because no
  // ref exists under "gitea/", and a failed count is not taken as an empty branch, so the fetch is
  // what reports the problem.
  auto done = commit(t, wt, "x");
  ASSERT_FALSE(done);
  EXPECT_TRUE(core::startsWith(done.error().message(), "git fetch gitea: "))
      << done.error().message();
  EXPECT_TRUE(core::pathExists(wt.WorktreePath)) << "the worktree stays after a failure";
}

TEST_F(CommitTaskGitTest, BranchThatLooksLikeAnOptionIsNeverPushed) {
  // A rework worktree tracks its same-named remote branch, so a bare `git push` from it would
  // push: handing git a branch "--receive-pack=<cmd>" would have run <cmd>.
  worktreeResult wt = prepareRework(19, "task/19-inject");
  api::Task t = task(19, "Rework");
  sandbox_.commitFile(wt.WorktreePath, "b.txt", "b\n", "b");

  // This file would exist only if git had run the command in the branch name, so its absence is
  // checked before the error itself.
  std::string marker = sandbox_.path("PWNED");
  wt.Branch = "--receive-pack=touch " + marker + "; git-receive-pack";
  // The remote lookup succeeds here, so the refusal comes from the branch name check, which stands
  // before the push and the pull request.
  auto pushed = pushAndCreatePR(ctx_, t, wt, gitea_.url(), kToken);
  EXPECT_FALSE(core::pathExists(marker)) << "the injected command ran";
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(),
            "invalid task branch \"" + wt.Branch + "\": must not begin with \"-\"");
  EXPECT_TRUE(gitea_.requests().empty());
}

// The default result has an empty worktree path, so the call returns before any git command runs.
TEST(CommitTaskGit, WithoutWorktreeThereIsNothingToDo) {
  core::Context ctx;
  EXPECT_TRUE(commitTaskGit(ctx, api::Task{}, worktreeResult{}, "", "", ""));
}

TEST(NormalizeCommitMessage, OneLine) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Periods are removed after the words are joined, so a line break behind the last one does not
  // protect it. A message of only periods ends up empty, and commitTaskGit then uses the task
  // title.
  const Case cases[] = {
      {"several lines ending in a period", "Fix login.\n\nAlso tests.\n", "Fix login. Also tests"},
      {"runs of blanks and tabs", "  a \t b  ", "a b"},
      {"trailing periods", "done...", "done"},
      {"only periods", "...", ""},
      {"blank", " \n\t ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeCommitMessage(c.in), c.want);
  }
}

}  // namespace
}  // namespace vexa::git
