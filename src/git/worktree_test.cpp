#include "git/worktree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/files.h"
#include "core/text.h"
#include "tests/support/console_capture.h"
#include "tests/support/git_sandbox.h"

namespace vexa::git {
namespace {

using namespace std::chrono_literals;
using testing::GitSandbox;
using testing::RecordedSleep;

class TaskGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = sandbox_.makeRemote("acme/widgets",
                                  {{"README.md", "line one\n"}, {"CLAUDE.md", "legacy\n"}});
    project_ = sandbox_.clone(remote_, "project");
    upstream_ = sandbox_.clone(remote_, "upstream");
    plain_ = sandbox_.path("plain");
    ASSERT_TRUE(core::makeDirs(plain_, 0755));
  }

  static api::Task codeTask(std::int64_t id, std::string title) {
    api::Task t;
    t.ID = id;
    t.Title = std::move(title);
    t.Stage = "code";
    t.ProjectID = "Acme/Widgets";
    return t;
  }

  // Another developer pushes a commit with file to branch.
  void pushUpstream(const std::string& branch, const std::string& file,
                    const std::string& content) {
    sandbox_.pushCommit(upstream_, branch, file, content);
  }

  // A retry of task id whose first attempt pushed branch.
  static api::Task reworkTask(std::int64_t id, const std::string& branch) {
    api::Task task = codeTask(id, "Fix");
    task.GitBranch = branch;
    task.RetryOfTaskID = id - 1;
    return task;
  }

  std::string remoteTip(const std::string& branch) const {
    return sandbox_.run(remote_, {"rev-parse", "refs/heads/" + branch});
  }
  std::string head(const std::string& dir) const {
    return sandbox_.run(dir, {"rev-parse", "HEAD"});
  }
  std::string workspace(std::int64_t id) const {
    return sandbox_.home() + "/.vntrl/workspace/task-" + std::to_string(id);
  }
  bool exists(const std::string& path) const { return core::pathExists(path); }

  core::Result<worktreeResult> prepare(const api::Task& task, std::string_view stage) {
    return prepareTaskGit(ctx_, task, project_, stage, sleep_.func());
  }

  GitSandbox sandbox_;
  core::Context ctx_;
  RecordedSleep sleep_;
  std::string remote_, project_, upstream_;
  std::string plain_;  // a directory outside any repository
};

TEST_F(TaskGitTest, FreshCodeTaskBranchesFromFetchedRemoteMain) {
  pushUpstream("main", "b.txt", "b\n");  // the project clone has not seen this commit yet
  sandbox_.writeFile(workspace(7), "stale.txt", "left by an earlier run\n");

  auto wt = prepare(codeTask(7, "Add feature"), "code");
  ASSERT_TRUE(wt) << wt.error().message();
  EXPECT_EQ(wt->WorktreePath, workspace(7));
  EXPECT_EQ(wt->Branch, "task/7-add-feature");
  EXPECT_EQ(wt->ProjectPath, project_);
  EXPECT_EQ(wt->Remote, "origin");
  EXPECT_EQ(head(wt->WorktreePath), remoteTip("main"));
  EXPECT_EQ(sandbox_.run(wt->WorktreePath, {"symbolic-ref", "--short", "HEAD"}),
            "task/7-add-feature");
  EXPECT_TRUE(exists(wt->WorktreePath + "/b.txt"));
  EXPECT_FALSE(exists(wt->WorktreePath + "/stale.txt"));
  EXPECT_EQ(core::readFile(wt->WorktreePath + "/CLAUDE.md").value_or(""), "legacy\n")
      << "a CLAUDE.md the project commits is its own";
  EXPECT_TRUE(sleep_.waits.empty());
}

TEST_F(TaskGitTest, WorkstreamTaskStartsFromItsPushedBranchElseItsSource) {
  pushUpstream("ws/search", "search.txt", "s\n");
  pushUpstream("develop", "develop.txt", "d\n");
  struct Case {
    const char* name;
    std::int64_t id;
    std::string workstream_branch, parent_branch;
    std::string want_from;
  };
  const Case cases[] = {
      {"pushed workstream branch", 20, "ws/search", "develop", "ws/search"},
      {"workstream branch not pushed yet", 21, "ws/new", "develop", "develop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Task task = codeTask(c.id, "Search");
    task.Workstream = api::Workstream{};
    task.Workstream->BranchName = c.workstream_branch;
    task.Workstream->ParentBranch = c.parent_branch;
    auto wt = prepare(task, "code");
    ASSERT_TRUE(wt) << wt.error().message();
    EXPECT_EQ(head(wt->WorktreePath), remoteTip(c.want_from));
    EXPECT_EQ(wt->Branch, "task/" + std::to_string(c.id) + "-search");
  }
}

TEST_F(TaskGitTest, ReworkContinuesTheRemoteBranchRebasedOntoItsParent) {
  pushUpstream("task/9-fix", "b.txt", "b\n");
  pushUpstream("main", "c.txt", "c\n");

  auto wt = prepare(reworkTask(9, "task/9-fix"), "code");
  ASSERT_TRUE(wt) << wt.error().message();
  EXPECT_EQ(wt->Branch, "task/9-fix");
  EXPECT_EQ(sandbox_.run(wt->WorktreePath, {"rev-parse", "HEAD^"}), remoteTip("main"));
  EXPECT_TRUE(exists(wt->WorktreePath + "/b.txt")) << "the earlier attempt's work is kept";
  EXPECT_TRUE(exists(wt->WorktreePath + "/c.txt"));
  EXPECT_EQ(sandbox_.run(wt->WorktreePath, {"log", "-1", "--format=%cn"}), "Ventrel");
}

TEST_F(TaskGitTest, ReworkRebaseConflictIsAbortedAndFailsTheTask) {
  pushUpstream("task/9-fix", "README.md", "line from the task\n");
  pushUpstream("main", "README.md", "line from main\n");
  api::Task task = reworkTask(9, "task/9-fix");
  task.RetryOfTaskID = 0;
  task.RetryCount = 1;  // either mark makes a retry

  auto wt = prepare(task, "code");
  ASSERT_FALSE(wt);
  EXPECT_TRUE(
      core::startsWith(wt.error().message(), "rebase rework branch task/9-fix onto origin/main: "))
      << wt.error().message();
  for (const char* state : {"rebase-merge", "rebase-apply"}) {
    std::string p =
        sandbox_.run(workspace(9), {"rev-parse", "--path-format=absolute", "--git-path", state});
    EXPECT_FALSE(exists(p)) << "rebase left in progress: " << p;
  }
  EXPECT_EQ(head(workspace(9)), remoteTip("task/9-fix"));
}

TEST_F(TaskGitTest, ReviewChecksOutTheRemoteBranchDetached) {
  pushUpstream("task/5-y", "y.txt", "y\n");
  api::Task task = codeTask(5, "Y");
  task.Stage = "review";
  task.GitBranch = "task/5-y";
  task.BranchPolicy = api::BranchPolicy{.TaskBranch = "policy/ignored"};

  auto wt = prepare(task, "review");
  ASSERT_TRUE(wt) << wt.error().message();
  EXPECT_EQ(wt->Branch, "task/5-y");
  EXPECT_EQ(wt->Remote, "origin");
  EXPECT_EQ(head(wt->WorktreePath), remoteTip("task/5-y"));
  EXPECT_FALSE(sandbox_.tryRun(wt->WorktreePath, {"symbolic-ref", "-q", "HEAD"}))
      << "HEAD is detached";
  EXPECT_FALSE(sandbox_.tryRun(project_, {"rev-parse", "--verify", "refs/heads/task/5-y"}))
      << "no local branch is created";
  EXPECT_TRUE(exists(wt->WorktreePath + "/CLAUDE.md")) << "the project commits it";

  task.GitBranch = "  ";
  auto missing = prepare(task, "review");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no git branch set for review stage");
}

TEST_F(TaskGitTest, PlanStageAndPlainDirectoriesGetNoWorktree) {
  auto plan = prepare(codeTask(3, "Plan"), "plan");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->WorktreePath.empty() && plan->Branch.empty() && plan->Remote.empty());
  EXPECT_FALSE(exists(workspace(3)));

  auto unknown = prepare(codeTask(3, "Plan"), "deploy");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown stage: deploy");

  auto outside = prepareTaskGit(ctx_, codeTask(3, "Plan"), plain_, "code", sleep_.func());
  ASSERT_TRUE(outside) << outside.error().message();
  EXPECT_TRUE(outside->WorktreePath.empty() && outside->ProjectPath.empty());
}

TEST_F(TaskGitTest, AbandonedWorktreeOfTheBranchIsRemovedDetachedOneKept) {
  std::string old = sandbox_.path("old");
  std::string detached = sandbox_.path("detached");
  sandbox_.run(project_,
               {"worktree", "add", "--quiet", old, "-b", "task/7-add-feature", "origin/main"});
  sandbox_.run(project_, {"worktree", "add", "--quiet", "--detach", detached, "origin/main"});

  auto wt = prepare(codeTask(7, "Add feature"), "code");
  ASSERT_TRUE(wt) << wt.error().message();
  EXPECT_FALSE(exists(old));
  EXPECT_TRUE(exists(detached + "/README.md"));
  EXPECT_TRUE(core::contains(sandbox_.run(project_, {"worktree", "list"}), detached));
}

TEST_F(TaskGitTest, TheMainWorktreeIsNeverRemoved) {
  // The repository itself has the branch checked out: it is not an abandoned worktree.
  removeExistingBranchWorktrees(ctx_, project_, "main");
  EXPECT_TRUE(exists(project_ + "/README.md"));
  EXPECT_EQ(sandbox_.run(project_, {"symbolic-ref", "--short", "HEAD"}), "main");
}

TEST_F(TaskGitTest, BranchNamesThatGitWouldReadAsOptionsAreRefused) {
  std::string marker = sandbox_.path("PWNED");
  struct Case {
    const char* name;
    std::string stage;
    std::string git_branch;
    std::optional<api::BranchPolicy> policy;
    std::optional<api::Workstream> workstream;
    std::string want;
  };
  api::Workstream bad_ws;
  bad_ws.BranchName = "ws..x";
  api::Workstream unpushed_ws;
  unpushed_ws.BranchName = "ws/unpushed";
  const Case cases[] = {
      {"git_branch as an option", "code", "--receive-pack=touch " + marker, std::nullopt,
       std::nullopt,
       "invalid git_branch \"--receive-pack=touch " + marker + "\": must not begin with \"-\""},
      {"policy task branch", "code", "", api::BranchPolicy{.TaskBranch = "-D"}, std::nullopt,
       R"(invalid branch_policy.task_branch "-D": must not begin with "-")"},
      {"workstream branch", "code", "", std::nullopt, bad_ws,
       R"(invalid workstream.branch_name "ws..x": not a valid branch name)"},
      {"source of an unpushed workstream", "code", "",
       api::BranchPolicy{.SourceBranch = "--orphan"}, unpushed_ws,
       R"(invalid branch_policy.source_branch "--orphan": must not begin with "-")"},
      {"review branch", "review", "-q", std::nullopt, std::nullopt,
       R"(invalid git_branch "-q": must not begin with "-")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Task task = codeTask(40, "Injected");
    task.GitBranch = c.git_branch;
    task.BranchPolicy = c.policy;
    task.Workstream = c.workstream;
    auto wt = prepare(task, c.stage);
    ASSERT_FALSE(wt);
    EXPECT_EQ(wt.error().message(), c.want);
    EXPECT_FALSE(exists(workspace(40)));
  }
  EXPECT_FALSE(exists(marker));
}

TEST_F(TaskGitTest, ProjectCloneIsCachedFetchedAndUsedWhenFetchFails) {
  api::Task task = codeTask(1, "Clone");
  EXPECT_EQ(ensureLocalProjectRepo(ctx_, task, project_, sleep_.func()).value_or(""), project_)
      << "a repository working directory is used as it is";
  EXPECT_EQ(ensureLocalProjectRepo(ctx_, task, plain_, sleep_.func()).value_or(""), plain_)
      << "without git_url the working directory is used";

  task.GitURL = " " + remote_ + " ";
  const std::string cache = sandbox_.home() + "/.vntrl/repos/acme-widgets";
  auto first = ensureLocalProjectRepo(ctx_, task, plain_, sleep_.func());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, cache);
  EXPECT_EQ(sandbox_.run(cache, {"rev-parse", "origin/main"}), remoteTip("main"));

  pushUpstream("main", "later.txt", "later\n");
  ASSERT_TRUE(ensureLocalProjectRepo(ctx_, task, plain_, sleep_.func()));
  EXPECT_EQ(sandbox_.run(cache, {"rev-parse", "origin/main"}), remoteTip("main"))
      << "the cached clone is fetched";

  sandbox_.run(cache, {"remote", "set-url", "origin", sandbox_.path("gone.git")});
  testing::ConsoleCapture console;
  auto cached = ensureLocalProjectRepo(ctx_, task, plain_, sleep_.func());
  std::string err = console.err();
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(*cached, cache);
  EXPECT_TRUE(core::startsWith(
      err, "ensureLocalProjectRepo: fetch origin in " + cache + " failed, using cached repo: "))
      << err;
  EXPECT_TRUE(core::endsWith(err, ": exit status 128\n")) << err;
  EXPECT_TRUE(sleep_.waits.empty()) << "a missing repository is not retried";

  // git names the remote's URL in its error: its credentials are never printed.
  testing::RefusingPort port;
  sandbox_.run(cache, {"remote", "set-url", "origin",
                       "http://bot:s3cret@127.0.0.1:" + std::to_string(port.port()) + "/w.git"});
  testing::ConsoleCapture refused;
  ASSERT_TRUE(ensureLocalProjectRepo(ctx_, task, plain_, sleep_.func()));
  EXPECT_THAT(refused.err(), ::testing::HasSubstr("failed, using cached repo: "));
  EXPECT_THAT(refused.err(), ::testing::Not(::testing::HasSubstr("s3cret"))) << refused.err();
}

TEST_F(TaskGitTest, CloneRetriesARefusedConnection) {
  testing::RefusingPort port;
  api::Task task = codeTask(1, "Clone");
  task.ProjectID = "acme";
  const std::string host = "127.0.0.1:" + std::to_string(port.port());
  task.GitURL = "http://bot:s3cret@" + host + "/acme/widgets.git";
  const std::string shown = "http://xxxxx@" + host + "/acme/widgets.git";

  testing::ConsoleCapture console;
  auto repo = ensureLocalProjectRepo(ctx_, task, plain_, sleep_.func());
  std::string err = console.err();
  ASSERT_FALSE(repo);
  const std::string cache = sandbox_.home() + "/.vntrl/repos/acme";
  EXPECT_TRUE(
      core::startsWith(repo.error().message(), "git clone " + shown + " -> " + cache + ": "))
      << repo.error().message();
  EXPECT_EQ(sleep_.waits, (std::vector<core::Duration>{1s, 2s}));
  EXPECT_TRUE(core::startsWith(
      err, "git clone -- " + shown + " " + cache + " failed transiently; retrying in 1s: "))
      << err;
  EXPECT_FALSE(core::contains(repo.error().message() + err, "s3cret")) << "the token is shown";
}

TEST_F(TaskGitTest, CloneTakesAnOptionLikeURLAsARepository) {
  std::string marker = sandbox_.path("PWNED");
  api::Task task = codeTask(1, "Clone");
  task.GitURL = "--upload-pack=touch " + marker + ";";

  auto repo = ensureLocalProjectRepo(ctx_, task, plain_, sleep_.func());
  ASSERT_FALSE(repo);
  EXPECT_TRUE(core::contains(repo.error().message(), "repository '" + task.GitURL + "'"))
      << repo.error().message();
  EXPECT_FALSE(exists(marker));
}

TEST_F(TaskGitTest, CleanupWorktree) {
  auto wt = prepare(codeTask(2, "Clean"), "code");
  ASSERT_TRUE(wt) << wt.error().message();
  std::string unknown = sandbox_.path("not-a-worktree");
  sandbox_.writeFile(unknown, "file.txt", "x\n");

  struct Case {
    const char* name;
    std::string repo, path;
    bool ok, gone;
  };
  const Case cases[] = {
      {"task worktree", project_, wt->WorktreePath, true, true},
      {"directory git does not know", project_, unknown, true, true},
      {"empty path", project_, "", true, true},
      {"missing path", project_, sandbox_.path("missing"), true, true},
      {"repository path is no repository", plain_, sandbox_.path("old-files"), false, false},
  };
  sandbox_.writeFile(sandbox_.path("old-files"), "keep.txt", "x\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = cleanupWorktree(ctx_, c.repo, c.path);
    EXPECT_EQ(done.has_value(), c.ok) << (done ? "" : done.error().message());
    if (!c.path.empty()) {
      EXPECT_EQ(!exists(c.path), c.gone);
    }
  }
  EXPECT_FALSE(core::contains(sandbox_.run(project_, {"worktree", "list"}), wt->WorktreePath));
}

// Only a CLAUDE.md that git does not track is a leftover; a committed one belongs to the
// project, changed or not.
TEST(PurgeLegacyClaudeFile, RemovesOnlyAnUntrackedFile) {
  GitSandbox sandbox;
  core::Context ctx;
  struct Case {
    const char* name;
    bool committed;
    std::string content;  // written after the commit; "" leaves the file as committed
    bool kept;
  };
  const Case cases[] = {
      {"untracked", false, "left behind\n", false},
      {"committed", true, "", true},
      {"committed and changed", true, "changed\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string repo = sandbox.initRepo(std::string("repo-") + std::to_string(&c - cases));
    sandbox.commitFile(repo, "README.md", "r\n", "readme");
    if (c.committed) sandbox.commitFile(repo, "CLAUDE.md", "project notes\n", "notes");
    if (!c.content.empty()) sandbox.writeFile(repo, "CLAUDE.md", c.content);
    ASSERT_TRUE(purgeLegacyClaudeFile(ctx, repo));
    EXPECT_EQ(core::pathExists(repo + "/CLAUDE.md"), c.kept);
    EXPECT_EQ(sandbox.run(repo, {"status", "--porcelain"}),
              c.committed && !c.content.empty() ? "M CLAUDE.md" : "");
  }
}

TEST(PurgeLegacyClaudeFile, ReportsWhatItCannotRemove) {
  GitSandbox sandbox;
  core::Context ctx;
  std::string repo = sandbox.initRepo("repo");
  EXPECT_TRUE(purgeLegacyClaudeFile(ctx, repo)) << "a missing file is fine";
  EXPECT_TRUE(purgeLegacyClaudeFile(ctx, ""));
  sandbox.writeFile(repo, "CLAUDE.md/inside.txt", "x");
  auto failed = purgeLegacyClaudeFile(ctx, repo);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "remove legacy CLAUDE.md: remove " + repo + "/CLAUDE.md: Is a directory");
  testing::TempDir plain;
  plain.file("CLAUDE.md", "x");
  failed = purgeLegacyClaudeFile(ctx, plain.path());
  ASSERT_FALSE(failed) << "without git nobody can tell whether the file is the project's";
  EXPECT_TRUE(core::contains(failed.error().message(), "remove legacy CLAUDE.md: "));
  EXPECT_TRUE(core::pathExists(plain.path() + "/CLAUDE.md"));
}

TEST_F(TaskGitTest, ReviewDiffContextNamesTheBaseRef) {
  pushUpstream("ws/search", "s.txt", "s\n");
  sandbox_.run(project_, {"fetch", "--quiet", "origin"});

  struct Case {
    const char* name;
    std::string cwd, stage;
    std::optional<api::BranchPolicy> policy;
    std::optional<api::Workstream> workstream;
    std::string want_ref;
  };
  api::Workstream ws;
  ws.BranchName = "ws/search";
  ws.TargetBranch = "main";
  const Case cases[] = {
      {"remote base", project_, "review", std::nullopt, std::nullopt, "origin/main"},
      {"base not on the remote",
       project_,
       "review",
       api::BranchPolicy{.TargetBranch = "release"},
       {},
       "release"},
      {"review of a workstream task", project_, " review ", std::nullopt, ws, "origin/ws/search"},
      {"code stage keeps the target", project_, "code", std::nullopt, ws, "origin/main"},
      {"no repository", plain_, "review", std::nullopt, std::nullopt, "main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Task task = codeTask(4, "Review");
    task.Stage = c.stage;
    task.BranchPolicy = c.policy;
    task.Workstream = c.workstream;
    const std::string& r = c.want_ref;
    EXPECT_EQ(reviewDiffContext(ctx_, c.cwd, task),
              "Review only the changes introduced by this branch relative to " + r +
                  ". Do not inspect unrelated repository state.\n"
                  "Use the git interface to inspect the review surface as needed, for example "
                  "with `git diff --stat " +
                  r + "...HEAD` or focused `git diff " + r + "...HEAD -- <path>` commands.\n");
  }
}

TEST(WorkspaceDirs, FollowHomeElseTemp) {
  testing::ScopedEnv home("HOME", " /home/someone ");
  EXPECT_EQ(worktreeBase(), "/home/someone/.vntrl/workspace");
  EXPECT_EQ(repoCacheBase(), "/home/someone/.vntrl/repos");
}

}  // namespace
}  // namespace vexa::git
