// The planner state file of a project, ~/.vntrl/state/planner-kernel/<key>.json: the planning
// inputs fetched for the next planning task, the plan handed to the next session (`notes`),
// the last failure, the kernel memory and the last accepted completion. Written before each
// planning task, read to build the planner kernel, and updated at checkpoints.
//   auto path = WritePlannerKernelState(projectKey, init);   // keeps notes and memory
//   auto loaded = LoadPlannerKernelInitFromState(*path, root);
//   auto kernel = NewPlannerKernel(loaded->Init);
//   ... SavePlannerKernelRuntimeState(*path, kernel->get());
// Every write replaces the file atomically (two-space indentation, mode 0644).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "runtime/memory/memory.h"
#include "runtime/planner/planner_kernel.h"

namespace vexa::runtime {

struct PlannerCompletionState {
  bool Active = false;             // written false
  std::vector<JsonValue> Actions;  // written as an empty list
  bool EmptyWarned = false;        // written false
  std::optional<PlannerCompletionResult> LastResult;
};

struct PlannerStateFile {
  std::string RootDir;
  std::vector<std::string> DesignDocs;
  std::vector<TaskState> ActiveTasks;
  std::vector<WorkstreamState> ActiveWorkstreams;
  std::vector<LoopEvent> LoopEvents;
  std::string Notes;        // left out when empty
  std::string LastFailure;  // left out when empty
  bool AllowWorkstreams = false;
  KernelMemoryState Memory;
  PlannerCompletionState Completion;
};

// ~/.vntrl/state/planner-kernel/<key>.json with the key trimmed and each "/", "\" and blank
// replaced by "_". Fails with "home directory is unavailable" or "project key is required".
[[nodiscard]] core::Result<std::string> PlannerKernelStatePath(std::string_view projectKey);

// Writes the state file for a planning task and gives its path. From an existing file that
// loads, it keeps the notes and the last failure where init has none, and always its memory
// (init.Memory is then ignored); a previous last_result is dropped.
[[nodiscard]] core::Result<std::string> WritePlannerKernelState(std::string_view projectKey,
                                                                const PlannerInit& init);

// Reads and decodes a state file as it is; null lists read as empty.
[[nodiscard]] core::Result<PlannerStateFile> LoadPlannerKernelStateFile(const std::string& path);

struct LoadedPlannerInit {
  PlannerInit Init;
  std::chrono::system_clock::time_point ModTime;  // the epoch when there was no file
  std::string StatePath;                          // "" for a blank path
};

// The planner input stored at statePath. A blank path, or a file that does not exist, gives an
// init holding only rootDir (trimmed). Otherwise the file's root_dir when it is not blank,
// else rootDir, with the file's lists, trimmed notes and last failure, flag and memory, and
// the file's modification time. Status and load errors are returned.
[[nodiscard]] core::Result<LoadedPlannerInit> LoadPlannerKernelInitFromState(
    const std::string& statePath, std::string_view rootDir);

// Stores the kernel's memory and, when it has completed, its result as last_result with its
// notes (dropping last_failure). Nothing happens for a blank path or a null kernel; the
// planning inputs in the file stay as they are.
[[nodiscard]] core::Result<void> SavePlannerKernelRuntimeState(const std::string& statePath,
                                                               const PlannerKernel* kernel);

// Set last_failure, respectively notes, to the trimmed text (empty removes the member). A
// blank path does nothing; a file that does not load is an error.
[[nodiscard]] core::Result<void> PersistPlannerFailure(const std::string& statePath,
                                                       std::string_view failure);
[[nodiscard]] core::Result<void> PersistPlannerCarryover(const std::string& statePath,
                                                         std::string_view notes);

[[nodiscard]] core::OJson toJson(const PlannerStateFile& file);
[[nodiscard]] core::Result<PlannerStateFile> decodePlannerStateFile(const core::OJson& value);

}  // namespace vexa::runtime
