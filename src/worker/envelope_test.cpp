/*
 * Checks the envelope functions on literal inputs, mostly as tables with one row per rule. The
 * functions under test keep no state, so rows and tests don't depend on one another. The expected
 * strings are compared whole, which fixes the wording, blank lines and member order that the texts
 * and actions must have.
 */
#include "worker/envelope.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::worker {
namespace {

TEST(ExtractVerdictFromAction, ReadsKnownVerdictsAndFallsBackByStage) {
  struct Case {
    const char* name;
    std::string result;
    std::string stage;
    bool emptyBranch;
    std::string want;
  };
  // Stage is part of what a row proves: with code, a refused envelope shows as "", while with
  // review the same refusal shows as needs_rework. The first row pairs an approved verdict with
  // the empty-branch mark to show which of the two wins.
  const Case cases[] = {
      {"empty branch wins over the envelope", R"(ACTION:{"verdict":"approved"})", "code", true,
       "no_changes"},
      {"verdict upper-cased", R"(ACTION:{"verdict":"approved"})", "review", false, "approved"},
      {"blank instead of underscore", "ACTION:{\"verdict\":\"needs rework\"}\nwhy", "review", false,
       "needs_rework"},
      {"result when verdict is empty", R"(ACTION:{"verdict":"","result":"MERGED"})", "code", false,
       "merged"},
      {"no_changes from a coder", R"(ACTION:{"verdict":"NO_CHANGES","status":"done"})", "code",
       false, "no_changes"},
      {"unknown verdict, review", R"(ACTION:{"verdict":"maybe"})", "review", false, "needs_rework"},
      {"unknown verdict, code", R"(ACTION:{"verdict":"maybe"})", "code", false, ""},
      {"no envelope, review", "looks fine to me", "review", false, "needs_rework"},
      {"no envelope, plan", "planned", "plan", false, ""},
      {"prefix not at the start", " ACTION:{\"verdict\":\"approved\"}", "code", false, ""},
      {"envelope not an object", "ACTION:[1]", "review", false, "needs_rework"},
      {"broken JSON", "ACTION:{\"verdict\":", "code", false, ""},
      {"verdict of the wrong type", R"(ACTION:{"verdict":3,"result":"merged"})", "code", false, ""},
      {"second line ignored", "ACTION:{}\n{\"verdict\":\"approved\"}", "code", false, ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, as the assertion below is the same line for the whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractVerdictFromAction(c.result, c.stage, c.emptyBranch), c.want);
  }
}

TEST(ExtractFromAction, CommitMessageAndCodeCompletion) {
  // The \\n inside commit_message is a JSON escape and doesn't end the envelope's line; the real
  // line feed before rest does. Normalising then removes the outer blanks, the inner runs, the
  // break and the final full stop.
  std::string result =
      "ACTION:{\"status\":\" FAILED \",\"summary\":\"  could not build \","
      "\"commit_message\":\"  Fix   the\\nparser. \"}\nrest";
  EXPECT_EQ(extractCommitMessageFromAction(result), "Fix the parser");
  CodeCompletion c = extractCodeCompletionFromAction(result);
  EXPECT_EQ(c.Status, "failed");
  EXPECT_EQ(c.Summary, "could not build");

  EXPECT_EQ(extractCommitMessageFromAction("no envelope"), "");
  // The prefix alone is not enough: nope is not JSON, so the result counts as having no envelope.
  EXPECT_EQ(extractCodeCompletionFromAction("ACTION:nope").Status, "");
}

TEST(AppendGitMetadata, Forms) {
  struct Case {
    const char* name;
    std::string text, branch, status, want;
  };
  // The blank text " \n" is dropped altogether, so the block doesn't start with empty lines.
  const Case cases[] = {
      {"no branch", "done", "", "success", "done"},
      {"after text", "done", "task/7-x", "success",
       "done\n\nGit branch: task/7-x\nGit status: success"},
      {"blank text", " \n", "task/7-x", "failed", "Git branch: task/7-x\nGit status: failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(appendGitMetadata(c.text, c.branch, c.status), c.want);
  }
}

TEST(CodeTaskKernelContext, NamesScopeBranchWorktreeAndRetry) {
  api::Task task;
  task.ID = 42;
  task.Title = "  Fix login ";
  // The scope comes from the meta comment inside the description. Kind and path are joined to
  // edit:src/a.go, and the blank second symbol is dropped.
  task.Description =
      "Do it\n<!-- meta: {\"scope_files\":[{\"path\":\"src/a.go\",\"kind\":\"edit\"}],"
      "\"scope_symbols\":[\"Login\",\" \"]} -->";
  task.RetryCount = 2;
  task.RetryOfTaskID = 40;
  git::worktreeResult wt;
  wt.Branch = "task/42-fix-login";
  EXPECT_EQ(codeTaskKernelContext(task, wt, "/w/task-42"),
            "Ventrel coder kernel:\n"
            "- Task id: 42\n"
            "- Task title: Fix login\n"
            "- Allowed files: edit:src/a.go\n"
            "- Preferred functions/classes: Login\n"
            "- Task branch: task/42-fix-login\n"
            "- Worktree: /w/task-42\n"
            "- This is retry 2 of task 40; inspect the current worktree before editing.");

  // Without scope, branch, directory or retry the optional lines vanish, and no line feed is left
  // at the end.
  api::Task bare;
  bare.ID = 1;
  bare.Title = "t";
  EXPECT_EQ(codeTaskKernelContext(bare, {}, ""),
            "Ventrel coder kernel:\n- Task id: 1\n- Task title: t");
}

TEST(CodexActionEnvelope, ByCompletionKind) {
  // The front matter carries the completion kind, which alone selects the branch in
  // codexActionEnvelope.
  auto prompt = [](const std::string& kind) {
    return "---\nstage: x\ncompletion:\n  kind: " + kind + "\n---\nbody";
  };
  struct Case {
    const char* name;
    std::string kind;
    std::string message;
    // A non-empty error means the call must fail with exactly this message; action and summary are
    // then not looked at.
    std::string action, summary, error;
  };
  // The planner row without a summary expects the raw message back, and the custom kind drops its
  // verdict because it has no action.
  const Case cases[] = {
      {"review", "review", R"({"summary":" ok ","verdict":" approved "})",
       R"({"reason":"ok","verdict":"approved"})", "ok", ""},
      {"review without verdict", "review", R"({"summary":"ok","verdict":" "})", "", "",
       "missing review verdict"},
      {"planner with summary", "planner", R"({"summary":" planned "})", "", "planned", ""},
      {"planner without summary", "planner", R"({"other":1})", "", R"({"other":1})", ""},
      {"summary kind", "summary", R"({"summary":"did <it>"})", R"({"summary":"did <it>"})",
       "did <it>", ""},
      {"other kind", "custom", R"({"summary":"s","verdict":"v"})", "", "s", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = codexActionEnvelope(prompt(c.kind), "review", c.message);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      // A failed result holds no value, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ActionJSON, c.action);
    EXPECT_EQ(got->Summary, c.summary);
  }
  // Text that doesn't parse is an error for any kind; review merely serves as an example.
  EXPECT_FALSE(codexActionEnvelope(prompt("review"), "review", "not json"));
}

TEST(ExtractTaskIDFromWorkerID, Forms) {
  struct Case {
    std::string id;
    std::int64_t want;
  };
  // local-x has too few parts, a-b-c has enough but no digits, and a-b-c-99 shows that the last
  // part counts, not the third.
  const Case cases[] = {{"local-4242-17", 17}, {"local-x", 0},   {"a-b-12abc", 12},
                        {"a-b-c", 0},          {"a-b-c-99", 99}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(extractTaskIDFromWorkerID(c.id), c.want);
  }
}

}  // namespace
}  // namespace vexa::worker
