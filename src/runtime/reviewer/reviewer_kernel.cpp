/*
 * Runs the reviewer's side of a task: it accepts a verdict through the submit_complete handler,
 * keeps the latest accepted one and saves it with the task data and memory as JSON. Construction
 * makes the root absolute, creates the base kernel and registers the handlers. State can be
 * written before a kernel exists, loaded into a new kernel and saved again from it. The JSON
 * writer and decoder at the end have to agree on their keys, since each reads or writes what the
 * other expects.
 */
#include "runtime/reviewer/reviewer_kernel.h"

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "runtime/kernel/internal/state_json.h"

namespace vexa::runtime {
namespace {

using core::OJson;

// Compares case-sensitively, so the input has to go through upper() first.
bool validVerdict(std::string_view verdict) {
  return verdict == "APPROVED" || verdict == "REJECTED" || verdict == "NEEDS_REWORK" ||
         verdict == "OBSOLETE";
}

// Changes a to z only, independent of locale: "needs_rework" becomes "NEEDS_REWORK", while "needs
// rework" keeps its space and is refused later.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

ReviewerKernel::ReviewerKernel(std::unique_ptr<BaseKernel> base, ReviewerInit init)
    : base_(std::move(base)), init_(std::move(init)) {}

core::Result<std::unique_ptr<ReviewerKernel>> NewReviewerKernel(const ReviewerInit& init) {
  std::string root = core::trim(init.RootDir);
  if (root.empty()) return core::fail("reviewer kernel rootDir is required");
  auto abs_root = core::absPath(root);
  if (!abs_root) return std::unexpected(abs_root.error());
  auto base = NewBaseKernel(std::string(kRoleReviewer), *abs_root, init.Memory);
  if (!base) return std::unexpected(base.error());
  ReviewerInit state = init;
  // The absolute path is stored so that a saved state doesn't depend on the working directory. A
  // blank Worktree falls back to it; any other value is kept as given.
  state.RootDir = *abs_root;
  if (core::trimView(state.Worktree).empty()) state.Worktree = *abs_root;
  std::unique_ptr<ReviewerKernel> kernel(new ReviewerKernel(std::move(*base), std::move(state)));
  kernel->base_->RegisterBaseHandlers();
  // The handler captures the kernel's address, which stays the same when the unique_ptr is moved
  // to the caller.
  kernel->base_->Register("submit_complete", [k = kernel.get()](const JsonValue& raw) {
    return k->submitComplete(raw);
  });
  return kernel;
}

HandlerResult ReviewerKernel::submitComplete(const JsonValue& raw) {
  std::string verdict, summary, reason;
  if (auto err = decodeParams(raw, "reviewerSubmitCompleteParams", [&](core::ObjectDecoder& d) {
        d.field("verdict", verdict).field("summary", summary).field("reason", reason);
      })) {
    return std::unexpected(*err);
  }
  verdict = upper(core::trim(verdict));
  if (!validVerdict(verdict)) {
    return kernelFail("invalid_verdict",
                      "verdict must be APPROVED, REJECTED, NEEDS_REWORK, or OBSOLETE");
  }
  reason = core::trim(reason);
  summary = core::trim(summary);
  // The built-in review prompt declares `verdict` and `reason` but no `summary`, so this copy is
  // the usual case: reason "Tests fail" alone also becomes the summary. It doesn't work the other
  // way; a lone summary leaves Reason empty.
  if (summary.empty()) summary = reason;
  if (summary.empty()) return kernelFail("invalid_completion", "summary or reason is required");
  // Assigned after all checks, so a refused call leaves an earlier verdict in place and a later
  // accepted one replaces it.
  completion_ = ReviewerCompletionResult{.Verdict = verdict, .Summary = summary, .Reason = reason};
  OJson out = OJson::object();
  out["accepted"] = true;
  out["reason"] = reason;
  out["summary"] = summary;
  out["verdict"] = verdict;
  return out;
}

core::Result<void> ReviewerKernel::SaveState(const std::string& path) const {
  ReviewerStateFile file{.Init = init_, .Completion = completion_};
  // init_ still holds the memory from construction, so the base kernel's current memory has to
  // replace it before writing.
  file.Init.Memory = base_->MemoryState();
  return internal::writeStateJson(path, toJson(file));
}

core::Result<std::string> ReviewerKernelStatePath(std::string_view projectTaskKey) {
  return internal::roleStateFilePath("reviewer-kernel", projectTaskKey,
                                     "project task key is required");
}

core::Result<void> WriteReviewerKernelState(const std::string& path, const ReviewerInit& init) {
  if (core::trimView(path).empty()) return core::fail("reviewer state path is required");
  // Starts without a completion, so a verdict left in the file by an earlier run is cleared.
  ReviewerStateFile file{.Init = init, .Completion = std::nullopt};
  // Has to run before the write below, which replaces the file. Memory already saved there wins
  // over init.Memory; if loading fails, as on a first run without a file, init.Memory is used.
  if (auto previous = LoadReviewerKernelStateFile(path)) {
    file.Init.Memory = std::move(previous->Init.Memory);
  }
  if (auto ok = core::makeDirs(core::dirName(path), 0755); !ok) return ok;
  return internal::writeStateJson(path, toJson(file));
}

core::Result<ReviewerStateFile> LoadReviewerKernelStateFile(const std::string& path) {
  auto value = internal::readStateJson(path);
  if (!value) return std::unexpected(value.error());
  return decodeReviewerStateFile(*value);
}

core::Result<std::unique_ptr<ReviewerKernel>> NewReviewerKernelFromStateFile(
    const std::string& path) {
  auto file = LoadReviewerKernelStateFile(path);
  if (!file) return std::unexpected(file.error());
  // Goes through the normal constructor function, so a stored root is checked again and the
  // handlers are registered. That function knows nothing of a completion, which is why it is
  // restored afterwards.
  auto kernel = NewReviewerKernel(file->Init);
  if (!kernel) return kernel;
  (*kernel)->completion_ = std::move(file->Completion);
  return kernel;
}

OJson toJson(const ReviewerCompletionResult& result) {
  OJson out = OJson::object();
  out["verdict"] = result.Verdict;
  out["summary"] = result.Summary;
  if (!result.Reason.empty()) out["reason"] = result.Reason;
  return out;
}

OJson toJson(const ReviewerStateFile& file) {
  OJson out = OJson::object();
  out["root_dir"] = file.Init.RootDir;
  out["task_id"] = file.Init.TaskID;
  out["task_title"] = file.Init.TaskTitle;
  out["task_branch"] = file.Init.TaskBranch;
  out["worktree"] = file.Init.Worktree;
  out["memory"] = toJson(file.Init.Memory);
  // The key is left out until a verdict has been accepted, which keeps "no verdict yet" distinct
  // from an empty one.
  if (file.Completion) out["completion"] = toJson(*file.Completion);
  return out;
}

core::Result<ReviewerStateFile> decodeReviewerStateFile(const OJson& value) {
  ReviewerStateFile f;
  core::ObjectDecoder d(value, "ReviewerStateFile");
  d.field("root_dir", f.Init.RootDir)
      .field("task_id", f.Init.TaskID)
      .field("task_title", f.Init.TaskTitle)
      .field("task_branch", f.Init.TaskBranch)
      .field("worktree", f.Init.Worktree)
      .with("memory",
            [&](const OJson& v) -> core::Result<void> {
              auto memory = decodeKernelMemoryState(v);
              if (!memory) return std::unexpected(memory.error());
              f.Init.Memory = std::move(*memory);
              return {};
            })
      .with("completion", [&](const OJson& v) -> core::Result<void> {
        ReviewerCompletionResult c;
        core::ObjectDecoder cd(v, "ReviewerCompletionResult");
        cd.field("verdict", c.Verdict).field("summary", c.Summary).field("reason", c.Reason);
        // Checked before f.Completion is set, so a malformed completion fails the whole decode and
        // isn't stored half filled.
        if (auto ok = cd.finish(); !ok) return ok;
        f.Completion = std::move(c);
        return {};
      });
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return f;
}

}  // namespace vexa::runtime
