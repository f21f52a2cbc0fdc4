// The text an agent sees for a server task: the description without its hidden meta block,
// the scope the meta block carries, the workstream context, the review prompt and the coder's
// kernel context. Pure text logic.
//   taskMeta meta = extractTaskMeta(task.Description);
//   std::string prompt = visibleTaskDescription(task.Description);
//   if (auto scope = scopeTextForMeta(meta); !scope.empty()) prompt += "\n\n" + scope;
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records/records.h"
#include "git/worktree.h"

namespace vexa::worker {

// The JSON object of a "<!-- meta: {...} -->" comment inside a task description.
struct taskMeta {
  std::string Provider;                         // `provider`: read, not used
  std::string Model;                            // `model`
  std::vector<api::ScopeFileEntry> ScopeFiles;  // `scope_files`, read like the server's entries
  std::vector<std::string> ScopeSymbols;        // `scope_symbols`
};

// The first meta block of the description. A missing marker, object or closing brace gives an
// empty taskMeta; members that do not decode stay empty while the others are kept.
[[nodiscard]] taskMeta extractTaskMeta(std::string_view description);

// The trimmed description with every meta block cut out; an unterminated block hides
// everything after its marker.
[[nodiscard]] std::string visibleTaskDescription(std::string_view description);

// "Task scope:\n- Allowed files: ...\n- Preferred functions/classes: ...", or empty when the
// block names neither files nor symbols.
[[nodiscard]] std::string scopeTextForMeta(const taskMeta& meta);

// One line per non-empty workstream field ("Workstream: ", "Goal: ", ...), joined with line
// feeds; empty for an absent workstream or one without fields.
[[nodiscard]] std::string workstreamText(const std::optional<api::Workstream>& ws);

// "kind:path" per entry (the path alone when the kind is empty); entries without a path are
// skipped.
[[nodiscard]] std::vector<std::string> scopeEntryTexts(
    const std::vector<api::ScopeFileEntry>& entries);

// The trimmed non-empty paths, in order.
[[nodiscard]] std::vector<std::string> scopeEntryPaths(
    const std::vector<api::ScopeFileEntry>& entries);

// The prompt of a review task: "Review task #<id>: <title>", the task and workstream branches,
// what to review, and the original (visible) description, possibly empty.
[[nodiscard]] std::string reviewTaskPrompt(const api::Task& task, std::string_view visible);

// The paragraph that tells a coder which task, files (the task's meta block), branch and
// worktree it works on.
[[nodiscard]] std::string codeTaskKernelContext(const api::Task& task, const taskMeta& meta,
                                                const git::worktreeResult& wt,
                                                std::string_view execCwd);

}  // namespace vexa::worker
