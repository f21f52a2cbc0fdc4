// The completion envelope an engine's result may start with, and the texts task execution builds
// around a result. An envelope is a first line "ACTION:" followed directly by a JSON object (the
// agent's terminal action as its role kernel recorded it); the rest of the result follows after a
// line feed.
//   std::string verdict = extractVerdictFromAction(result, "review", false);  // "needs_rework"
//   std::string report = appendGitMetadata(result, "task/7-x", "success");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/records/records.h"
#include "core/error.h"
#include "git/worktree.h"

namespace vexa::worker {

// The envelope's `commit_message`, normalised like every commit message; "" without one.
[[nodiscard]] std::string extractCommitMessageFromAction(std::string_view result);

struct CodeCompletion {
  std::string Status;   // `status`, lower-cased and trimmed
  std::string Summary;  // `summary`, trimmed
};
[[nodiscard]] CodeCompletion extractCodeCompletionFromAction(std::string_view result);

// "no_changes" with the empty-branch mark; else the envelope's `verdict` (or `result` when that
// is empty) when it names a known verdict, written with "_" or a blank ("needs rework"), in
// lower case; else "needs_rework" for a review and "" (no verdict) for any other stage.
[[nodiscard]] std::string extractVerdictFromAction(std::string_view result, std::string_view stage,
                                                   bool emptyBranch);

// text with "Git branch: B\nGit status: S" appended after a blank line (alone when text is blank);
// text unchanged for an empty branch.
[[nodiscard]] std::string appendGitMetadata(std::string_view text, std::string_view branch,
                                            std::string_view status);

// The paragraph that tells a coder which task, files, branch and worktree it works on.
[[nodiscard]] std::string codeTaskKernelContext(const api::Task& task,
                                                const git::worktreeResult& wt,
                                                std::string_view execCwd);

// Turns an engine's final JSON answer (`summary`, `verdict`) into an action for the role prompt's
// completion kind: a review gives {"reason","verdict"} (error "missing review verdict" without a
// verdict), a summary kind {"summary"}, the planner and other kinds no action. The action is
// compact JSON with members in ascending key order; "" when there is none. A final message that
// is not a JSON object is an error.
struct ActionEnvelope {
  std::string ActionJSON;
  std::string Summary;
};
[[nodiscard]] core::Result<ActionEnvelope> codexActionEnvelope(std::string_view systemPrompt,
                                                               std::string_view stage,
                                                               std::string_view finalMessage);

// The task id at the start of the last "-"-separated part of a worker id ("local-4242-17" -> 17);
// 0 for fewer than three parts or no leading digits.
[[nodiscard]] std::int64_t extractTaskIDFromWorkerID(std::string_view workerID);

}  // namespace vexa::worker
