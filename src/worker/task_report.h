// What a task's report says about its completion: the verdict, the commit message and the
// coder's status read from the agent's action (bridge/completion.h), and the git lines
// appended to the result text.
//   auto action = bridge::completionAction(*completion);
//   std::string verdict = extractVerdictFromAction(action, "review", false);  // "needs_rework"
//   std::string report = appendGitMetadata(result, "task/7-x", "success");
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/completion.h"

namespace vexa::worker {

// The action's `commit_message`, normalised like every commit message; "" without one.
[[nodiscard]] std::string extractCommitMessageFromAction(
    const std::optional<bridge::CompletionAction>& action);

struct CodeCompletion {
  std::string Status;   // `status`, lower-cased and trimmed
  std::string Summary;  // `summary`, trimmed
};
[[nodiscard]] CodeCompletion extractCodeCompletionFromAction(
    const std::optional<bridge::CompletionAction>& action);

// "no_changes" with the empty-branch mark; else the action's `verdict` (or `result` when that
// is empty) when it names a known verdict, written with "_" or a blank ("needs rework"), in
// lower case; else "needs_rework" for a review and "" (no verdict) for any other stage.
[[nodiscard]] std::string extractVerdictFromAction(
    const std::optional<bridge::CompletionAction>& action, std::string_view stage,
    bool emptyBranch);

// text with "Git branch: B\nGit status: S" appended after a blank line (alone when text is blank);
// text unchanged for an empty branch.
[[nodiscard]] std::string appendGitMetadata(std::string_view text, std::string_view branch,
                                            std::string_view status);

}  // namespace vexa::worker
