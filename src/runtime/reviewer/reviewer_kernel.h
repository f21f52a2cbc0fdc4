// The reviewer kernel and its state file. A reviewer inspects the task branch with the
// engine's own tools; the kernel offers only the memory methods and submit_complete, which
// records the verdict. Memory and verdict live in ~/.vntrl/state/reviewer-kernel/<key>.json.
//   auto path = ReviewerKernelStatePath("p7-task-42-review");
//   WriteReviewerKernelState(*path, init);                 // keeps the old file's memory
//   auto kernel = NewReviewerKernelFromStateFile(*path);
//   (*kernel)->Handle(ctx, {.Method = "submit_complete", .Params = ...});
//   (*kernel)->SaveState(*path);
// A kernel is driven by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "runtime/kernel/kernel.h"
#include "runtime/memory/memory.h"

namespace vexa::runtime {

struct ReviewerInit {
  std::string RootDir;  // worktree of the task branch, kept absolute
  std::int64_t TaskID = 0;
  std::string TaskTitle;
  std::string TaskBranch;
  std::string Worktree;  // defaults to the absolute root
  KernelMemoryState Memory;
};

struct ReviewerCompletionResult {
  std::string Verdict;  // "APPROVED", "REJECTED", "NEEDS_REWORK" or "OBSOLETE"
  std::string Summary;
  std::string Reason;  // left out of the JSON form when empty

  friend bool operator==(const ReviewerCompletionResult&,
                         const ReviewerCompletionResult&) = default;
};

// The members of ReviewerInit followed by the completion, if any.
struct ReviewerStateFile {
  ReviewerInit Init;
  std::optional<ReviewerCompletionResult> Completion;
};

class ReviewerKernel : public Kernel {
 public:
  ReviewerKernel(const ReviewerKernel&) = delete;
  ReviewerKernel& operator=(const ReviewerKernel&) = delete;

  Response Handle(const core::Context& ctx, const Request& request) override {
    return base_->Handle(ctx, request);
  }
  void HandleThen(const core::Context& ctx, const Request& request,
                  const std::function<void(Response)>& answer) override {
    base_->HandleThen(ctx, request, answer);
  }
  [[nodiscard]] runtime::Role Role() const override { return base_->Role(); }
  [[nodiscard]] std::string RootDir() const override { return base_->RootDir(); }

  [[nodiscard]] KernelMemoryState MemoryState() const { return base_->MemoryState(); }
  [[nodiscard]] std::string MemoryPromptSection() const { return base_->MemoryPromptSection(); }
  // A copy of the recorded verdict, or nullopt before one.
  [[nodiscard]] std::optional<ReviewerCompletionResult> CompletionResult() const {
    return completion_;
  }
  // The state this kernel would save: its init members (absolute root, defaulted worktree).
  [[nodiscard]] const ReviewerInit& Init() const { return init_; }

  // Writes the init members with the current memory and the completion to path (mode 0644,
  // atomically). The directory must exist.
  [[nodiscard]] core::Result<void> SaveState(const std::string& path) const;

 private:
  friend core::Result<std::unique_ptr<ReviewerKernel>> NewReviewerKernel(const ReviewerInit& init);
  friend core::Result<std::unique_ptr<ReviewerKernel>> NewReviewerKernelFromStateFile(
      const std::string& path);
  ReviewerKernel(std::unique_ptr<BaseKernel> base, ReviewerInit init);
  HandlerResult submitComplete(const JsonValue& raw);

  std::unique_ptr<BaseKernel> base_;
  ReviewerInit init_;
  std::optional<ReviewerCompletionResult> completion_;
};

// A reviewer kernel rooted at the absolute form of init.RootDir (trimmed); a blank worktree
// becomes that root. Fails with "reviewer kernel rootDir is required", or passes through an
// error making the root absolute or building the memory index.
[[nodiscard]] core::Result<std::unique_ptr<ReviewerKernel>> NewReviewerKernel(
    const ReviewerInit& init);

// ~/.vntrl/state/reviewer-kernel/<key>.json, the key trimmed with each "/", "\" and blank
// replaced by "_". Fails with "home directory is unavailable" or "project task key is
// required".
[[nodiscard]] core::Result<std::string> ReviewerKernelStatePath(std::string_view projectTaskKey);

// Writes init (without completion) to path for a new review session. An existing file that
// loads gives its memory in place of init's; its completion is dropped. Creates the directory
// (0755). Fails with "reviewer state path is required" for a blank path.
[[nodiscard]] core::Result<void> WriteReviewerKernelState(const std::string& path,
                                                          const ReviewerInit& init);

// Reads and decodes the file; errors as they are.
[[nodiscard]] core::Result<ReviewerStateFile> LoadReviewerKernelStateFile(const std::string& path);

// A kernel built from the file's init members (memory included) with the file's completion.
[[nodiscard]] core::Result<std::unique_ptr<ReviewerKernel>> NewReviewerKernelFromStateFile(
    const std::string& path);

// JSON forms, members in declared order; an init always writes memory.
[[nodiscard]] core::OJson toJson(const ReviewerCompletionResult& result);
[[nodiscard]] core::OJson toJson(const ReviewerStateFile& file);
[[nodiscard]] core::Result<ReviewerStateFile> decodeReviewerStateFile(const core::OJson& value);

}  // namespace vexa::runtime
