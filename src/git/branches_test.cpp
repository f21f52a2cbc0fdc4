/*
 * Checks the slug rules and the precedence of the branch choices with tables of named cases. The
 * precedence table fills one task per row and asks for all five branch names from it, so a row
 * shows how a single set of fields resolves differently for each purpose. Only the task branch
 * also has its field label checked.
 */
#include "git/branches.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::git {
namespace {

TEST(SanitizeBranchComponent, Slugs) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Lower-casing comes before the a-z test, which is why the kelvin sign survives as "k" while
  // fullwidth letters do not. In "Café Ünïcode" the é, the blank and the Ü form one run and give
  // one dash. The invalid UTF-8 literal is split in two because "b" is a hex digit and would
  // otherwise be read as part of the escape before it.
  const Case cases[] = {
      {"title", "Fix: Login page (v2)!", "fix-login-page-v2"},
      {"punctuation only", "!!! ... ???", "task"},
      {"empty", "", "task"},
      {"60 letters keep 40", std::string(60, 'A'), std::string(40, 'a')},
      {"cut on a dash drops it", std::string(39, 'b') + " tail", std::string(39, 'b')},
      {"dashes trimmed at both ends", "--Hello--World--", "hello-world"},
      {"non-ASCII letters become one dash each run", "Café Ünïcode", "caf-n-code"},
      {"non-ASCII at the start leads no dash", "Ñandú rápido", "and-r-pido"},
      {"kelvin sign lower-cases to k", "\u212Aelvin", "kelvin"},
      {"dotted capital I lower-cases to i", "\u0130stanbul", "istanbul"},
      {"Greek capitals lower-case to non-ASCII", "\u0391\u0392\u0393 abc", "abc"},
      {"fullwidth letters stay non-ASCII", "\uFF21\uFF22\uFF23", "task"},
      {"invalid UTF-8 is one character",
       "a\xff\xfe"
       "b",
       "a-b"},
      {"digits kept", "Release 2.0.1", "release-2-0-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeBranchComponent(c.in), c.want);
  }
}

TEST(BranchChoice, Precedence) {
  struct Case {
    const char* name;
    std::optional<api::BranchPolicy> policy;
    std::optional<api::Workstream> workstream;
    std::string git_branch;
    std::string task, task_field, ws, source, base, parent;
  };
  // Fills the record by position, so the arguments must follow its member order; all four are
  // strings, and a swapped pair would still compile.
  auto policy = [](std::string ws, std::string source, std::string target, std::string task) {
    return api::BranchPolicy{std::move(ws), std::move(source), std::move(target), std::move(task)};
  };
  auto workstream = [](std::string branch, std::string parent, std::string target) {
    api::Workstream w;
    w.BranchName = std::move(branch);
    w.ParentBranch = std::move(parent);
    w.TargetBranch = std::move(target);
    return w;
  };
  // Blank strings stand for unset fields. In "workstream parent alone" the branch name " " trims
  // to nothing and the target is empty, so "par/w" wins for source, base and parent, while the
  // workstream branch, which has no further candidate, stays empty.
  const Case cases[] = {
      // name; policy; workstream; git_branch; want task branch and its field, workstream,
      // source, base and parent branch.
      {"nothing set", std::nullopt, std::nullopt, "", "task/7-fix-it", "default", "", "main",
       "main", "main"},
      {"blank policy task branch falls to git_branch", policy("", "", "", "  "), std::nullopt,
       " feature/x ", "feature/x", "git_branch", "", "main", "main", "main"},
      {"policy beats workstream and git_branch", policy("ws/p", "src/p", "tgt/p", "task/p"),
       workstream("ws/w", "par/w", "tgt/w"), "g", "task/p", "branch_policy.task_branch", "ws/p",
       "src/p", "tgt/p", "ws/p"},
      {"workstream alone", std::nullopt, workstream("ws/w", "par/w", "tgt/w"), "", "task/7-fix-it",
       "default", "ws/w", "par/w", "tgt/w", "ws/w"},
      {"workstream without branch", std::nullopt, workstream("", "par/w", "tgt/w"), "",
       "task/7-fix-it", "default", "", "par/w", "tgt/w", "par/w"},
      {"workstream parent alone", std::nullopt, workstream(" ", "par/w", ""), "", "task/7-fix-it",
       "default", "", "par/w", "par/w", "par/w"},
      {"policy target alone", policy("", "", "tgt/p", ""), std::nullopt, "", "task/7-fix-it",
       "default", "", "main", "tgt/p", "tgt/p"},
      {"policy source before workstream target", policy("", "src/p", "", ""),
       workstream("", "", "tgt/w"), "", "task/7-fix-it", "default", "", "src/p", "tgt/w", "src/p"},
      {"workstream target last before main", std::nullopt, workstream("", "", "tgt/w"), "",
       "task/7-fix-it", "default", "", "main", "tgt/w", "tgt/w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Task task;
    task.ID = 7;
    // With ID 7 this title gives the fallback "task/7-fix-it" that the rows expect.
    task.Title = "Fix it";
    task.GitBranch = c.git_branch;
    task.BranchPolicy = c.policy;
    task.Workstream = c.workstream;
    EXPECT_EQ(taskBranchName(task), c.task);
    EXPECT_EQ(taskBranchChoice(task).field, c.task_field);
    EXPECT_EQ(workstreamBranchForTask(task), c.ws);
    EXPECT_EQ(sourceBranchForTask(task), c.source);
    EXPECT_EQ(baseBranchForTask(task), c.base);
    EXPECT_EQ(parentBranchForTask(task), c.parent);
  }
}

// A title without letters or digits still gives a usable name, because the slug falls back to
// "task" before it is joined to the ID.
TEST(BranchChoice, PunctuationTitleGivesTaskSlug) {
  api::Task task;
  task.ID = 31;
  task.Title = "?!";
  EXPECT_EQ(taskBranchName(task), "task/31-task");
}

}  // namespace
}  // namespace vexa::git
