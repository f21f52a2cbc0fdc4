// The planner kernel: what a planning agent sees and decides through. It offers a read-only
// view of the planning context (design docs, active tasks and workstreams, loop events, the
// plan and failure handed over by earlier sessions) and of the repository (a summarised tree
// plus file reads), a list of candidate files, and action methods that queue the decisions
// the worker reports. submit_complete validates the queue into a PlannerCompletionResult;
// finishing without any action needs an explicit submit_bool(true).
//   auto planner = NewPlannerKernel(ctx, init);              // scans and saves the repo state
//   if (!planner) return failWrap("planner", planner.error());
//   Response r = (*planner)->Handle(ctx, {.Method = "list_repo_tree"});
//   if (auto done = (*planner)->CompletionResult()) report(*done);
// Calls into one kernel are serialised by the kernel itself, so a kernel shared across tasks
// (Manager) is never driven by two threads at once; the planning pass itself is not
// isolated: an UpdateState starts a new pass for every holder.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "runtime/kernel/kernel.h"
#include "runtime/kernel/kernel_protocol.h"
#include "runtime/memory/memory.h"
#include "runtime/planner/repo_state.h"

namespace vexa::runtime {

struct TaskState {
  std::int64_t ID = 0;
  std::string Title;
  std::string Stage;
  std::string Status;
  std::string Branch;  // left out of the JSON form when empty
  std::int64_t WorkstreamID = 0;

  friend bool operator==(const TaskState&, const TaskState&) = default;
};

struct WorkstreamState {
  std::int64_t ID = 0;
  std::string Title;
  std::string Status;
  std::string Branch;

  friend bool operator==(const WorkstreamState&, const WorkstreamState&) = default;
};

struct LoopEvent {
  std::string Type;
  std::string Summary;  // left out of the JSON form when empty
  JsonValue Fields;     // an object of any further values; left out when absent or empty
};

// The context a planner kernel is built or refreshed from.
struct PlannerInit {
  std::string RootDir;  // project directory
  std::vector<std::string> DesignDocs;
  std::vector<TaskState> ActiveTasks;
  std::vector<WorkstreamState> ActiveWorkstreams;
  std::vector<LoopEvent> LoopEvents;
  std::string Notes;        // the plan handed over by the previous planning session
  std::string LastFailure;  // why the previous planning attempt failed
  bool AllowWorkstreams = false;
  KernelMemoryState Memory;
};

// The kernel's view of its context.
struct PlannerState {
  std::vector<std::string> DesignDocs;
  std::vector<TaskState> ActiveTasks;
  std::vector<WorkstreamState> ActiveWorkstreams;
  std::vector<LoopEvent> LoopEvents;
  std::string Notes;
  std::string LastFailure;
  bool AllowWorkstreams = false;
  runtime::RepoTree RepoTree;
};

struct plannerCandidateFile {
  std::int64_t ID = 0;  // position in the candidate list, from 0
  std::string Path;     // normalised node path
  std::string Kind;     // "existing" or "new"
};

// A validated scope entry of a create_task action.
struct plannerScopeEntry {
  std::string Path;
  std::string From;
  std::string To;
  std::string Kind;  // "existing", "new", "move" or "directory"
  std::vector<std::string> Ops;
};

// The planner's terminal result. Each action is an object whose `type` names it; its members
// are kept in ascending key order.
struct PlannerCompletionResult {
  std::string Summary;
  std::string Notes;  // left out of the JSON form when empty
  std::vector<JsonValue> Actions;
};

class PlannerKernel : public Kernel {
 public:
  PlannerKernel(const PlannerKernel&) = delete;
  PlannerKernel& operator=(const PlannerKernel&) = delete;

  // The base kernel's Handle, serialised against every other call into this kernel.
  Response Handle(const core::Context& ctx, const Request& request) override;
  void HandleThen(const core::Context& ctx, const Request& request,
                  const std::function<void(Response)>& answer) override;
  [[nodiscard]] runtime::Role Role() const override { return base_->Role(); }
  [[nodiscard]] std::string RootDir() const override { return base_->RootDir(); }

  // Starts a new planning pass: keeps the root and the repository state (no new scan), takes
  // the lists, notes, last failure and workstream flag from init, rebuilds the tree, clears
  // queued actions, candidates, pending confirmation and completion, and replaces the memory
  // by one built from init.Memory (the old memory stays when that cannot be built).
  void UpdateState(const PlannerInit& init);

  [[nodiscard]] PlannerState State() const;
  // A copy of the accepted completion, or nullopt before one.
  [[nodiscard]] std::optional<PlannerCompletionResult> CompletionResult() const;
  [[nodiscard]] KernelMemoryState MemoryState() const;
  [[nodiscard]] std::string MemoryPromptSection() const;
  // A copy of the repository state the tree is built from (planned files included).
  [[nodiscard]] runtime::RepoState RepoState() const;

 private:
  friend core::Result<std::unique_ptr<PlannerKernel>> NewPlannerKernel(const core::Context& ctx,
                                                                       const PlannerInit& init);
  PlannerKernel(std::unique_ptr<BaseKernel> base, runtime::RepoState repo);
  void registerHandlers();
  void applyInit(const PlannerInit& init);
  // The parameters of the node methods; start_line and end_line are read so that a value of
  // the wrong type is still refused.
  struct NodeParams {
    std::string path;
    std::int64_t start_line = 0;
    std::int64_t end_line = 0;
  };
  // Decodes the parameters and finds the node of their normalised path ("not_found" if none).
  [[nodiscard]] std::expected<const RepoNode*, KernelError> lookupNode(const JsonValue& raw,
                                                                       NodeParams& params) const;

  HandlerResult stateOverview() const;
  HandlerResult expandTreeNode(const JsonValue& raw) const;
  HandlerResult fileSummary(const JsonValue& raw) const;
  HandlerResult readFile(const JsonValue& raw) const;
  HandlerResult addCandidateFile(const JsonValue& raw);
  HandlerResult queueAction(std::string_view type, const JsonValue& raw);
  HandlerResult submitComplete(const JsonValue& raw);
  HandlerResult submitBool(const JsonValue& raw);
  HandlerResult completeWith(std::string summary, std::vector<JsonValue> actions);

  mutable std::mutex call_mu_;  // serialises Handle, UpdateState and the readers below
  std::unique_ptr<BaseKernel> base_;
  PlannerState state_;
  runtime::RepoState repo_;
  std::vector<JsonValue> completionActions;
  std::vector<plannerCandidateFile> candidateFiles;
  std::optional<PlannerCompletionResult> pendingEmptyCompletion;
  bool awaitingBool = false;
  std::optional<PlannerCompletionResult> completionResult;
};

// Builds a planner kernel rooted at init.RootDir (trimmed, used as given): scans and saves the
// repository state, builds the tree and the memory, copies the context and registers the
// memory methods and the planner methods. Fails with "planner kernel rootDir is required", a
// scan or save error, or a memory index error.
// The repository scan runs under ctx.
[[nodiscard]] core::Result<std::unique_ptr<PlannerKernel>> NewPlannerKernel(
    const core::Context& ctx, const PlannerInit& init);

// The scope entries of a create_task action made from candidate ids: one {path, kind} object per
// element of files_list, in order. Fails with "invalid_completion" for a missing, empty or
// non-list files_list, a non-number element, or an id (truncated toward zero) outside the
// candidate list.
[[nodiscard]] std::expected<core::OJson, KernelError> scopeFilesFromCandidateIDs(
    const core::OJson& filesList, const std::vector<plannerCandidateFile>& candidates);

// Checks the scope_files of a create_task action and gives its entries normalised: paths
// trimmed, ops trimmed, lower-cased and without empty ones. Fails with "invalid_completion".
[[nodiscard]] std::expected<std::vector<plannerScopeEntry>, KernelError> validateScopedTask(
    const core::OJson& action);

// Lines startLine..endLine (1-based, clamped) of text; the whole text when both are below 1.
// A final line feed ends the last line rather than starting an empty one.
[[nodiscard]] std::string excerptLines(std::string_view text, std::int64_t startLine,
                                       std::int64_t endLine);

// JSON forms, members in declared order.
[[nodiscard]] core::OJson toJson(const TaskState& task);
[[nodiscard]] core::OJson toJson(const WorkstreamState& workstream);
[[nodiscard]] core::OJson toJson(const LoopEvent& event);
[[nodiscard]] core::OJson toJson(const PlannerState& state);
[[nodiscard]] core::OJson toJson(const plannerCandidateFile& candidate);
[[nodiscard]] core::OJson toJson(const PlannerCompletionResult& result);
[[nodiscard]] core::Result<TaskState> decodeTaskState(const core::OJson& value);
[[nodiscard]] core::Result<WorkstreamState> decodeWorkstreamState(const core::OJson& value);
[[nodiscard]] core::Result<LoopEvent> decodeLoopEvent(const core::OJson& value);
// Accepts null for the action list; each action must be an object.
[[nodiscard]] core::Result<PlannerCompletionResult> decodePlannerCompletionResult(
    const core::OJson& value);

}  // namespace vexa::runtime
