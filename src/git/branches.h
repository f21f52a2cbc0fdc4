// Branch names of a task: the slug of a title, and the task, workstream, source, base and
// parent branches chosen from the task record and its branch policy. Every candidate is
// trimmed and skipped when empty; the first one left wins, else a fixed fallback.
//   sanitizeBranchComponent("Fix: Login page (v2)!") == "fix-login-page-v2"
//   taskBranchName(task) == "task/42-fix-login-page-v2"   // without policy or git_branch
#pragma once

#include <string>
#include <string_view>

#include "api/records/records.h"

namespace vexa::git {

// A slug of at most 40 bytes made of a-z, 0-9 and single inner "-": the text is lower-cased
// (Unicode), every other character becomes "-"; "task" when nothing is left.
[[nodiscard]] std::string sanitizeBranchComponent(std::string_view title);

// A branch chosen from the task record, with the record field it came from ("git_branch",
// "branch_policy.task_branch", "workstream.parent_branch", ...; "default" for the fallback),
// so that a refused name can be reported against its field.
struct BranchChoice {
  std::string name;
  std::string_view field;
};

// Policy task branch; `git_branch`; else "task/<id>-<slug of title>".
[[nodiscard]] BranchChoice taskBranchChoice(const api::Task& task);
// Policy workstream branch; workstream `branch_name`; else empty.
[[nodiscard]] BranchChoice workstreamBranchChoice(const api::Task& task);
// Policy source branch; workstream parent branch; else "main".
[[nodiscard]] BranchChoice sourceBranchChoice(const api::Task& task);
// Policy target branch; workstream target branch; workstream parent branch; else "main".
[[nodiscard]] BranchChoice baseBranchChoice(const api::Task& task);
// The workstream branch; policy source branch; workstream parent branch; policy target
// branch; workstream target branch; else "main".
[[nodiscard]] BranchChoice parentBranchChoice(const api::Task& task);

// The names alone: the task branch, the workstream branch (possibly empty), the branch a new
// workstream starts from, the branch a review compares against, the branch the work merges into.
[[nodiscard]] std::string taskBranchName(const api::Task& task);
[[nodiscard]] std::string workstreamBranchForTask(const api::Task& task);
[[nodiscard]] std::string sourceBranchForTask(const api::Task& task);
[[nodiscard]] std::string baseBranchForTask(const api::Task& task);
[[nodiscard]] std::string parentBranchForTask(const api::Task& task);

}  // namespace vexa::git
