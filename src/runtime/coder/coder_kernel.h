// The coder kernel: an agent's only access to the worktree of a coding task. Reads reach any
// path inside the worktree; edits, creation, deletion and moves need the task's file scope.
// Every path passes the path rules (coder_paths.h) and every file operation is opened through a
// handle on the worktree root, so nothing is read or written outside it; edits and new files
// are written atomically. Each successful file result is charged against an I/O budget.
//   auto kernel = NewCoderKernel({.RootDir = worktree, .Scope = scope});
//   Response r = (*kernel)->Handle(ctx, {.Method = "read_file",
//                                   .Params = core::OJson{{"path", "a.go"}, {"start_line", 1},
//                                                         {"end_line", 40}}});
//   if (auto done = (*kernel)->CompletionResult()) ...
// A kernel is driven by one thread at a time (see kernel.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "runtime/coder/coder_paths.h"
#include "runtime/kernel/kernel.h"

namespace vexa::runtime {

class WorktreeDir;

inline constexpr std::int64_t kDefaultCoderIOBudgetBytes = 262144;
inline constexpr std::int64_t kReadFileMaxLines = 220;
inline constexpr std::int64_t kReadFileMaxBytes = 24576;
inline constexpr std::int64_t kGrepMaxMatches = 80;
inline constexpr std::size_t kGrepMaxTextBytes = 500;
inline constexpr std::int64_t kReadDiffMaxBytes = 24576;
inline constexpr std::int64_t kListDirDefaultEntries = 80;
inline constexpr std::int64_t kListDirMaxEntries = 200;
inline constexpr std::size_t kMaxEditBytes = 65536;
// Line edits read the whole file; a larger one is refused ("file_too_large").
inline constexpr std::size_t kMaxEditFileBytes = std::size_t{64} << 20;

// One entry of a task's file scope. Kind is "existing", "new", "move" or "directory" (other
// texts are kept); Ops name what the entry permits: "read", "edit", "create", "delete",
// "move", "delete_empty".
struct CoderScopeEntry {
  std::string Path;
  std::string Kind;
  std::vector<std::string> Ops;
  std::string From;  // kind "move": the source
  std::string To;    // kind "move": the target

  friend bool operator==(const CoderScopeEntry&, const CoderScopeEntry&) = default;
};

// The task-level settings of a coder kernel; also the head of its state file.
struct CoderInit {
  std::string RootDir;
  std::int64_t TaskID = 0;
  std::string TaskTitle;
  std::string TaskBranch;
  std::string Worktree;  // shown to the agent; the absolute root when blank
  std::vector<CoderScopeEntry> Scope;
  std::int64_t IOBudgetBytes = 0;  // 0 or less: kDefaultCoderIOBudgetBytes

  friend bool operator==(const CoderInit&, const CoderInit&) = default;
};

// The repository a coder kernel's git commands use, fixed when the kernel is made so that the
// worktree's content (its .git file) cannot point them elsewhere. Empty outside a repository.
struct CoderGitLocation {
  std::string Dir;       // absolute git directory
  std::string WorkTree;  // top of the work tree
};

// The coder's terminal decision.
struct CoderCompletionResult {
  std::string Status;  // "done" or "failed"
  std::string Summary;
  std::string CommitMessage;  // present for "done"

  friend bool operator==(const CoderCompletionResult&, const CoderCompletionResult&) = default;
};

// Settings of a kernel that are not part of its state file.
struct CoderOptions {
  // Runs just before each file operation opens a path beneath the root, after the path rules
  // and the scope accepted it, with that path ("." for the root). Lets a test change the tree
  // at exactly that moment; runs on the calling thread.
  std::function<void(std::string_view beneath)> BeforeOpen;
};

// Cleans path, from and to (cleanRelPath), lower-cases and trims kind ("" becomes "existing")
// and every op; empty ops get the defaults of the kind: "new" ["create", "edit"], "move" and
// "directory" none, any other ["read", "edit"]. Order is kept.
[[nodiscard]] std::vector<CoderScopeEntry> normalizeCoderScope(std::vector<CoderScopeEntry> scope);

class CoderKernel : public Kernel {
 public:
  CoderKernel(std::unique_ptr<BaseKernel> base, CoderInit init, CoderOptions options = {});
  CoderKernel(const CoderKernel&) = delete;
  CoderKernel& operator=(const CoderKernel&) = delete;

  Response Handle(const core::Context& ctx, const Request& request) override {
    return base_->Handle(ctx, request);
  }
  void HandleThen(const core::Context& ctx, const Request& request,
                  const std::function<void(Response)>& answer) override {
    base_->HandleThen(ctx, request, answer);
  }
  [[nodiscard]] runtime::Role Role() const override { return base_->Role(); }
  [[nodiscard]] std::string RootDir() const override { return base_->RootDir(); }
  [[nodiscard]] BaseKernel& Base() { return *base_; }
  [[nodiscard]] const BaseKernel& Base() const { return *base_; }

  // The settings with the root absolute, the scope normalised and the budget defaulted.
  [[nodiscard]] const CoderInit& Init() const { return init_; }
  [[nodiscard]] const CoderGitLocation& Git() const { return git_; }
  [[nodiscard]] std::int64_t ConsumedBytes() const { return consumed_bytes_; }
  [[nodiscard]] std::int64_t remainingBudget() const {
    return init_.IOBudgetBytes - consumed_bytes_;
  }
  // A copy of the accepted completion; nullopt before submit_complete succeeded.
  [[nodiscard]] std::optional<CoderCompletionResult> CompletionResult() const {
    return completion_;
  }
  // Sets the consumed bytes back to 0, for a new sub-session.
  void ResetIOBudget() { consumed_bytes_ = 0; }
  // Budget use and completion of a kernel rebuilt from its state file.
  void Restore(std::int64_t consumed_bytes, std::optional<CoderCompletionResult> completion);
  // Writes the whole state, memory included, to path (mode 0644, atomically); the directory
  // must exist.
  [[nodiscard]] core::Result<void> SaveState(const std::string& path) const;

  // The path rules bound to this kernel's root.
  [[nodiscard]] PathResult resolveExistingPath(std::string_view path) const;
  [[nodiscard]] PathResult resolveNewPath(std::string_view path) const;
  // The kind and ops of the first scope entry whose path equals path cleaned; "" and none
  // when no entry matches.
  [[nodiscard]] std::pair<std::string, std::vector<std::string>> scopeOpsForPath(
      std::string_view path) const;
  [[nodiscard]] bool hasPathOp(std::string_view path, std::string_view op) const;
  // The entry for path has the kind and the op.
  [[nodiscard]] bool hasKindOp(std::string_view path, std::string_view kind,
                               std::string_view op) const;
  // True when a "move" entry with op "move" has from and to equal to the cleaned paths.
  [[nodiscard]] bool hasMoveOp(std::string_view from, std::string_view to) const;
  // Charges the compact JSON length of result and returns it; when the budget left is
  // smaller, "io_budget_exhausted" with {needed_bytes, remaining_bytes} and nothing charged.
  [[nodiscard]] HandlerResult budgetResult(core::OJson result);
  // The same for a result already encoded (JsonValue::fromEncoded).
  [[nodiscard]] HandlerResult budgetResult(JsonValue result);

 private:
  friend core::Result<std::unique_ptr<CoderKernel>> NewCoderKernel(CoderInit init,
                                                                   CoderOptions options);
  void registerHandlers();
  [[nodiscard]] const CoderScopeEntry* scopeEntry(std::string_view path) const;
  // Decodes parameters holding only `path` and resolves it as existing.
  [[nodiscard]] PathResult resolveExistingPathParam(const JsonValue& raw,
                                                    std::string_view type_name) const;
  // The handle on the resolved root of path; "invalid_root" when it cannot be opened.
  [[nodiscard]] std::expected<WorktreeDir, KernelError> openWorktree(
      const ResolvedPath& path) const;

  HandlerResult listScope(const JsonValue& raw);
  HandlerResult fileInfo(const JsonValue& raw);
  HandlerResult listDir(const JsonValue& raw);
  // The two that run child processes take the call's Context: they end with it.
  HandlerResult grepRepo(const core::Context& call, const JsonValue& raw);
  HandlerResult readFile(const JsonValue& raw);
  HandlerResult readDiff(const core::Context& call, const JsonValue& raw);
  // coder_edit.cpp
  HandlerResult replaceLineRange(std::string_view path, std::int64_t start, std::int64_t end,
                                 const std::vector<std::string_view>& replacement,
                                 std::string_view operation);
  HandlerResult replaceLines(const JsonValue& raw);
  HandlerResult insertLines(const JsonValue& raw);
  HandlerResult deleteLines(const JsonValue& raw);
  HandlerResult createFile(const JsonValue& raw);
  HandlerResult deleteFile(const JsonValue& raw);
  HandlerResult moveFile(const JsonValue& raw);
  HandlerResult deleteEmptyDir(const JsonValue& raw);
  HandlerResult submitComplete(const JsonValue& raw);

  std::unique_ptr<BaseKernel> base_;
  CoderInit init_;
  CoderOptions options_;
  CoderGitLocation git_;
  std::int64_t consumed_bytes_ = 0;
  std::optional<CoderCompletionResult> completion_;
};

// Trims the root ("coder kernel rootDir is required" when blank) and makes it absolute,
// defaults the worktree and the budget, normalises the scope, and registers the memory methods
// followed by list_scope, file_info, list_dir, grep_repo, read_file, read_diff, replace_lines,
// insert_lines, delete_lines, create_file, delete_file, move_file, delete_empty_dir and
// submit_complete. Asks git once for the worktree's repository (CoderGitLocation). Logs once per
// kernel when the system cannot confine opens beneath the root.
[[nodiscard]] core::Result<std::unique_ptr<CoderKernel>> NewCoderKernel(CoderInit init,
                                                                        CoderOptions options = {});

// JSON forms in declared member order; empty optional members (path, ops, from, to of a scope
// entry; commit_message) are left out.
[[nodiscard]] core::OJson toJson(const CoderScopeEntry& entry);
[[nodiscard]] core::OJson toJson(const std::vector<CoderScopeEntry>& scope);
[[nodiscard]] core::OJson toJson(const CoderCompletionResult& completion);
[[nodiscard]] core::Result<CoderScopeEntry> decodeCoderScopeEntry(const core::OJson& value);
[[nodiscard]] core::Result<std::vector<CoderScopeEntry>> decodeCoderScope(const core::OJson& value);
[[nodiscard]] core::Result<CoderCompletionResult> decodeCoderCompletionResult(
    const core::OJson& value);

}  // namespace vexa::runtime
