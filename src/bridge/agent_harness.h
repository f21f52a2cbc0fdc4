// The agentHarness hosts one role kernel for one agent task run. A thread of its own takes the
// kernel calls from an unbuffered hand-off queue and runs them one after another, so the
// kernel is only ever driven by that thread; an exception out of a kernel answers that call with
// "internal_error" and the thread goes on. After each accepted call the harness captures
// the kernel's terminal decision as the completion record the task executor reports.
//   auto harness = newAgentHarnessFromState(ctx, "acme-task-7-code", "code", statePath, worktree);
//   if (!harness) return failWrap("prepare live agent kernel", harness.error());
//   kernelIPCResponse r = (*harness)->callKernel("list_scope", {});
//   if (auto done = (*harness)->completion()) ...
//   (void)(*harness)->checkpoint();   // writes the kernel's state file
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "bridge/completion.h"
#include "bridge/internal/hand_off.h"
#include "bridge/kernel_ipc.h"
#include "core/context.h"
#include "core/error.h"
#include "runtime/kernel/kernel.h"

namespace vexa::bridge {

// Takes an answer on the harness thread as soon as it is known; must not block. Its result
// goes back to the caller with the answer.
using kernelEarlyAnswer = std::function<std::size_t(const kernelIPCResponse&)>;

// Where the harness thread leaves the answer to one call. The caller may have stopped waiting
// (its Context ended); the answer is then dropped with the slot.
struct kernelCallReply {
  std::mutex mu;  // guards the members below
  std::condition_variable cv;
  std::optional<kernelIPCResponse> value;
  kernelEarlyAnswer early;  // set before the call is offered; may be empty
  bool abandoned = false;   // the caller has stopped waiting: early does not run any more
  bool delivering = false;  // early is running on the harness thread
  std::optional<std::size_t> early_result;
};

// One queued kernel call and the Context it runs under.
struct kernelCallRequest {
  std::string Method;
  runtime::JsonValue Params;
  core::Context Ctx;
  std::shared_ptr<kernelCallReply> Reply;
};

class agentHarness {
 public:
  agentHarness(std::string kernelID, std::string stage, std::string statePath,
               std::unique_ptr<runtime::Kernel> kernel);
  // Closes the queue and joins the thread (after the call in progress, if any).
  ~agentHarness();
  agentHarness(const agentHarness&) = delete;
  agentHarness& operator=(const agentHarness&) = delete;

  [[nodiscard]] const std::string& kernelID() const { return kernelID_; }
  [[nodiscard]] const std::string& stage() const { return stage_; }
  [[nodiscard]] const std::string& statePath() const { return statePath_; }

  // Hands the call to the harness thread and waits for the kernel's answer, member for member.
  // The kernel runs the call under ctx (and its own time limit). When ctx ends first the wait
  // stops at once with the kernel's call_cancelled or call_timeout answer; a call not yet
  // started is dropped, a running one is cut short where it blocks (child processes). After
  // close() the answer is ok false, "unknown_kernel_id". Thread-safe; blocks.
  kernelIPCResponse callKernel(const core::Context& ctx, std::string_view method,
                               runtime::JsonValue params);
  // The same, and the answer is also given to early on the harness thread the moment it is
  // known, before the kernel's bookkeeping, unless the caller has stopped waiting by then.
  // *early_result is what early returned, or nullopt when it did not run.
  kernelIPCResponse callKernel(const core::Context& ctx, std::string_view method,
                               runtime::JsonValue params, kernelEarlyAnswer early,
                               std::optional<std::size_t>* early_result);
  // The same without a caller's Context: waits as long as the kernel's time limit lets the
  // call run.
  kernelIPCResponse callKernel(std::string_view method, runtime::JsonValue params) {
    return callKernel(core::Context(), method, std::move(params));
  }

  // Writes the kernel's current state to statePath. A kernel type without a state file fails
  // with "unsupported kernel type <type>"; the save's own error is returned as it is.
  // Waits for a kernel call in progress; no call runs while it writes.
  [[nodiscard]] core::Result<void> checkpoint();
  // The kernel's terminal decision once it has accepted one: coder and reviewer as an envelope,
  // the planner's decision as a record sent as it is. nullopt until then.
  [[nodiscard]] std::optional<CompletionRecord> completion() const;
  // For a coder kernel on stage "code": the consumed I/O budget goes back to zero. Otherwise
  // nothing happens. Serialised with kernel calls like checkpoint().
  void resetSubSessionKernelState();

  // Ends the harness thread once the call in progress (if any) is answered; calls waiting for
  // the thread and later calls get "unknown_kernel_id". Does not block. Idempotent.
  void close();

 private:
  void run();
  [[nodiscard]] kernelIPCResponse closedAnswer() const;
  void captureCompletion();  // requires kernelMu_

  const std::string kernelID_;
  const std::string stage_;
  const std::string statePath_;

  // Held by the harness thread around every kernel call and completion capture, and by
  // checkpoint, completion and resetSubSessionKernelState: it guards kernel_ and completion_.
  mutable std::mutex kernelMu_;
  std::unique_ptr<runtime::Kernel> kernel_;
  std::optional<CompletionRecord> completion_;

  internal::HandOff<kernelCallRequest> requests_;
  std::jthread thread_;  // last member: started after everything it uses exists
};

// Trims the three texts and starts the harness thread. Fails only when the system cannot
// start a thread.
[[nodiscard]] core::Result<std::shared_ptr<agentHarness>> newAgentHarness(
    std::string_view kernelID, std::string_view stage, std::string_view statePath,
    std::unique_ptr<runtime::Kernel> kernel);

// Builds the kernel for the trimmed stage from its state file ("code": coder state file;
// "plan": planner state file with rootDir as the project directory; "review": reviewer state
// file; its repository scan runs under ctx) and starts a harness for it. Any other stage fails with
// "unsupported agent stage <quoted stage>"; a constructor's error is returned as it is.
[[nodiscard]] core::Result<std::shared_ptr<agentHarness>> newAgentHarnessFromState(
    const core::Context& ctx, std::string_view kernelID, std::string_view stage,
    std::string_view statePath, std::string_view rootDir);

}  // namespace vexa::bridge
