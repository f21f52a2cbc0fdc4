// Role kernels: the Kernel interface hosts drive, and BaseKernel, the method table and memory
// plumbing that the planner, coder and reviewer kernels share. A concrete kernel registers the
// memory methods first, then its own, and answers every call through Handle, which records
// each non-memory call (refused ones too) in the kernel memory. Each call runs under a Context
// of its own with the kernel's time limit; handlers that block (child processes) take it.
//   auto base = NewBaseKernel("reviewer", root, state.Memory);
//   if (!base) return std::unexpected(base.error());
//   (*base)->RegisterBaseHandlers();
//   (*base)->Register("submit_complete", [&](const JsonValue& raw) { ... });
//   (*base)->Register("grep_repo", [&](const core::Context& call, const JsonValue& raw) { ... });
//   Response r = (*base)->Handle(ctx, {.Method = "add_note", .Params = core::OJson{{"text",
//   "x"}}});
// A kernel is driven by one thread at a time; only the method table is locked.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "runtime/kernel/kernel_protocol.h"
#include "runtime/memory/memory.h"

namespace vexa::runtime {

// How long one kernel call may run unless the kernel is told otherwise. It stays below the
// socket relay's 120-second connection limit, so a call that runs out still gets its answer to
// the agent.
inline constexpr std::chrono::seconds kDefaultKernelCallTimeout{100};

// A handler that blocks: it receives the call's Context (cancelled with the caller, ended at the
// call's time limit) and passes it to every child process it runs.
using ContextHandlerFunc =
    std::function<HandlerResult(const core::Context& call, const JsonValue& params)>;

// The answer to a call whose Context ended: "call_cancelled" or "call_timeout", with the
// context's error text as details.
[[nodiscard]] KernelError callEndedError(const core::Context& call);

// The answer to a call that threw: "internal_error", naming the method and the exception.
[[nodiscard]] KernelError internalError(std::string_view method, std::string_view what);

// What hosts use to run calls on a kernel of any role.
class Kernel {
 public:
  virtual ~Kernel() = default;
  // Executes one call under ctx; never fails past this point: every request gets a Response,
  // also when a handler throws ("internal_error") or ctx ends first (callEndedError). Returns
  // promptly when ctx ends while a child process runs.
  virtual Response Handle(const core::Context& ctx, const Request& request) = 0;
  // Handle, with the response handed to answer as soon as it is known; the call's bookkeeping
  // (its memory record) is finished after that, before this returns. A host that answers its
  // caller from answer does not keep it waiting for the record, and the next call on the
  // kernel still sees it.
  virtual void HandleThen(const core::Context& ctx, const Request& request,
                          const std::function<void(Response)>& answer) {
    answer(Handle(ctx, request));
  }
  [[nodiscard]] virtual runtime::Role Role() const = 0;
  // The worktree (absolute) for coder and reviewer, the project directory as given for the
  // planner.
  [[nodiscard]] virtual std::string RootDir() const = 0;
};

class BaseKernel : public Kernel {
 public:
  BaseKernel(runtime::Role role, std::string root_dir, KernelMemory memory);
  BaseKernel(const BaseKernel&) = delete;
  BaseKernel& operator=(const BaseKernel&) = delete;

  // Stores handler under the method name with surrounding white space removed, replacing
  // any handler of that name. Takes the table's writer lock.
  void Register(std::string_view method, HandlerFunc handler);
  void Register(std::string_view method, ContextHandlerFunc handler);
  // Registers add_note, annotate_tool_call and search_memory on this kernel's memory.
  void RegisterBaseHandlers();

  // Trims the method name; an empty one gives "invalid_method", one without a handler
  // "unknown_method" (the name quoted); otherwise the handler runs with no lock held, under a
  // child of ctx that ends after CallTimeout(). An exception from the handler becomes
  // "internal_error". Every call but the three memory methods is then recorded in memory,
  // refused ones included.
  Response Handle(const core::Context& ctx, const Request& request) override;
  void HandleThen(const core::Context& ctx, const Request& request,
                  const std::function<void(Response)>& answer) override;

  // The time limit of each call; the default is kDefaultKernelCallTimeout. Set it before calls
  // run (tests shorten it).
  void SetCallTimeout(core::Duration timeout) { call_timeout_ = timeout; }
  [[nodiscard]] core::Duration CallTimeout() const { return call_timeout_; }
  [[nodiscard]] runtime::Role Role() const override { return role_; }
  [[nodiscard]] std::string RootDir() const override { return root_dir_; }

  // A copy of the memory state (empty when the kernel has no memory); hosts persist it.
  [[nodiscard]] KernelMemoryState MemoryState() const;
  // The memory's prompt section; "" without memory.
  [[nodiscard]] std::string MemoryPromptSection() const;
  [[nodiscard]] KernelMemory& Memory() { return memory_; }
  [[nodiscard]] const KernelMemory& Memory() const { return memory_; }
  // Replaces the memory, for kernels restored from a state file after construction.
  void SetMemory(KernelMemory memory) { memory_ = std::move(memory); }

 private:
  const runtime::Role role_;
  const std::string root_dir_;
  mutable std::shared_mutex mu_;  // guards handlers_
  std::map<std::string, ContextHandlerFunc, std::less<>> handlers_;
  KernelMemory memory_;
  core::Duration call_timeout_ = kDefaultKernelCallTimeout;
};

// A base kernel with a memory built from memory_state (an empty state for a fresh kernel) and
// an empty method table. The only error is a failure to build the memory's search index.
[[nodiscard]] core::Result<std::unique_ptr<BaseKernel>> NewBaseKernel(
    runtime::Role role, std::string root_dir, const KernelMemoryState& memory_state);

// ~/.vntrl/state: HOME trimmed, else the user database's home directory (trimmed); "" when
// neither gives a directory, and callers report their own error.
[[nodiscard]] std::string vntrlStateDir();

}  // namespace vexa::runtime
