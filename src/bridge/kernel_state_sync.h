// The kernel state files written before an agent task run and read back by its session: the
// keys that name a task's kernels, the planner input assembled from the task, the server and
// the previous planner state, and the three per-role sync operations.
//   std::string id = roleTaskKernelKey(&task, projectDir, "code");   // "p7-task-42-code"
//   auto path = syncCoderKernelState(&task, scope, projectDir, worktree, branch);
//   if (!path) return failWrap("prepare coder kernel state", path.error());
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "runtime/planner/planner_kernel.h"

namespace vexa::api {
class Client;
struct Task;
struct Workstream;
struct ScopeFileEntry;
}  // namespace vexa::api

namespace vexa::bridge {

// The task's project id trimmed; without a task or with a blank id, the last element of the
// trimmed root directory.
[[nodiscard]] std::string plannerProjectKey(const api::Task* task, std::string_view rootDir);

// "<project key>-task-<task id>-<trimmed role>"; the task id is 0 without a task.
[[nodiscard]] std::string roleTaskKernelKey(const api::Task* task, std::string_view projectDir,
                                            std::string_view role);

// The planning-cycle events of a task description: the JSON object lines after the
// "Planning-cycle updates (JSONL):" heading (the whole text without it), up to the hidden
// metadata block. Lines that are not JSON objects and events without a type are skipped.
[[nodiscard]] std::vector<runtime::LoopEvent> parsePlannerLoopEvents(std::string_view prompt);

// The server's workstreams that are still open (not merged or cancelled), in order.
[[nodiscard]] std::vector<runtime::WorkstreamState> convertWorkstreamsToPlannerState(
    const std::vector<api::Workstream>& workstreams);

// The planner input of a plan task run in rootDir: the task's loop events; with a client the
// project's workstream setting, its running then queued tasks (each id once, the task itself
// left out) and its open workstreams, else the task's own workstream; and the notes, memory and
// last failure of the project's previous planner state file. Failed queries leave their part
// empty. Never fails; blocks on the server.
[[nodiscard]] runtime::PlannerInit plannerInitForTask(const api::Client* client,
                                                      const api::Task* task,
                                                      std::string_view rootDir);

// Rebuilds the repository state of rootDir under ctx and writes the project's planner state
// file from plannerInitForTask; gives its path. Errors: "task is required",
// "rebuild repo state: <cause>", the writer's own.
[[nodiscard]] core::Result<std::string> syncPlannerKernelState(const core::Context& ctx,
                                                               const api::Client* client,
                                                               const api::Task* task,
                                                               std::string_view rootDir);

// Writes the coder state file of the task (key from projectDir, stage "code") for a fresh run
// in the worktree rootDir with the task's scope and the default I/O budget; keeps only the
// memory of an earlier file. Gives its path; "task is required" or the writer's error.
[[nodiscard]] core::Result<std::string> syncCoderKernelState(
    const api::Task* task, const std::vector<api::ScopeFileEntry>& scope,
    std::string_view projectDir, std::string_view rootDir, std::string_view taskBranch);

// The same for the reviewer state file (stage "review").
[[nodiscard]] core::Result<std::string> syncReviewerKernelState(const api::Task* task,
                                                                std::string_view projectDir,
                                                                std::string_view rootDir,
                                                                std::string_view taskBranch);

// The memory section for prompts from the stage's state file; "" for another stage or a file
// that does not load.
[[nodiscard]] std::string kernelMemoryPromptFromStatePath(std::string_view stage,
                                                          const std::string& statePath);

// The planner input stored at statePath, with the root taken from VT_PLANNER_ROOT_DIR (trimmed;
// blank means none).
[[nodiscard]] core::Result<runtime::PlannerInit> loadPlannerKernelInitFromState(
    const std::string& statePath);

}  // namespace vexa::bridge
