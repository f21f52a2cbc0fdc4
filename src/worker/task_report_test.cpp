/*
 * Checks how a result text turns into a verdict, a commit message, a coder's status and the git
 * lines of a report. The action tests go through actionOf, so they cover the envelope parsing of
 * bridge/completion.h together with the extract functions.
 */
#include "worker/task_report.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::worker {
namespace {

// The action a result text begins with, read as the report reads it.
std::optional<bridge::CompletionAction> actionOf(std::string_view result) {
  // Either step can come back empty, for a text without an envelope or an envelope without a
  // usable action; both reach the extract functions as nullopt.
  auto completion = bridge::readCompletion(result);
  return completion ? bridge::completionAction(*completion) : std::nullopt;
}

TEST(ExtractVerdictFromAction, ReadsKnownVerdictsAndFallsBackByStage) {
  struct Case {
    const char* name;
    std::string result;
    std::string stage;
    bool emptyBranch;
    std::string want;
  };
  // The cases that want "" use a stage other than review, whose default would hide whether a
  // verdict was read. A verdict of 3 wants "" although the result names a known verdict: a wrong
  // type must not count as an empty verdict.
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
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractVerdictFromAction(actionOf(c.result), c.stage, c.emptyBranch), c.want);
  }
}

TEST(ExtractFromAction, CommitMessageAndCodeCompletion) {
  // The escaped \\n belongs to the JSON string, so the envelope stays on one line; the plain \n
  // before "rest" ends it. The commit message then has its inner blanks and line break folded into
  // single blanks and loses its final full stop.
  std::string result =
      "ACTION:{\"status\":\" FAILED \",\"summary\":\"  could not build \","
      "\"commit_message\":\"  Fix   the\\nparser. \"}\nrest";
  EXPECT_EQ(extractCommitMessageFromAction(actionOf(result)), "Fix the parser");
  CodeCompletion c = extractCodeCompletionFromAction(actionOf(result));
  EXPECT_EQ(c.Status, "failed");
  EXPECT_EQ(c.Summary, "could not build");

  // No envelope, and a prefix followed by something that is not JSON, both give empty texts rather
  // than an error.
  EXPECT_EQ(extractCommitMessageFromAction(actionOf("no envelope")), "");
  EXPECT_EQ(extractCodeCompletionFromAction(actionOf("ACTION:nope")).Status, "");
}

TEST(AppendGitMetadata, Forms) {
  struct Case {
    const char* name;
    std::string text, branch, status, want;
  };
  // Without a branch the status is dropped as well. Blank text is replaced by the block, with no
  // empty lines left in front.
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

}  // namespace
}  // namespace vexa::worker
