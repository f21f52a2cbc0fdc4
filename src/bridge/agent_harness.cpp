#include "bridge/agent_harness.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <typeinfo>

#include "core/json.h"
#include "core/sync.h"
#include "core/text.h"
#include "runtime/coder/coder_kernel.h"
#include "runtime/coder/coder_state.h"
#include "runtime/planner/planner_kernel.h"
#include "runtime/planner/planner_state.h"
#include "runtime/reviewer/reviewer_kernel.h"

namespace vexa::bridge {
namespace {

// The kernel's dynamic type as a readable name, for error messages.
std::string typeName(const runtime::Kernel& kernel) {
  const char* mangled = typeid(kernel).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

}  // namespace

agentHarness::agentHarness(std::string kernelID, std::string stage, std::string statePath,
                           std::unique_ptr<runtime::Kernel> kernel)
    : kernelID_(std::move(kernelID)),
      stage_(std::move(stage)),
      statePath_(std::move(statePath)),
      kernel_(std::move(kernel)),
      thread_([this] { run(); }) {}

agentHarness::~agentHarness() {
  close();
  // thread_ joins here, before the members it uses go away.
}

void agentHarness::close() {
  requests_.close();
  // A call offered while the thread was busy, and never taken, is answered here.
  if (auto left = requests_.takeLeft()) {
    {
      std::lock_guard lock(left->Reply->mu);
      left->Reply->value = closedAnswer();
    }
    left->Reply->cv.notify_all();
  }
}

void agentHarness::run() {
  while (auto request = requests_.receive()) {
    bool answered = false;
    auto answer = [&](kernelIPCResponse response) {
      kernelCallReply& reply = *request->Reply;
      {
        std::unique_lock lock(reply.mu);
        if (reply.early && !reply.abandoned) {
          // Unlocked while it runs: a caller that stops waiting meanwhile waits for it instead.
          reply.delivering = true;
          lock.unlock();
          std::size_t passed = reply.early(response);
          lock.lock();
          reply.delivering = false;
          reply.early_result = passed;
        }
        reply.value = std::move(response);
      }
      reply.cv.notify_all();
      answered = true;
    };
    if (request->Ctx.Done()) {
      // The caller has stopped waiting; the call never starts.
      answer(kernelIPCResponse{.Error = runtime::callEndedError(request->Ctx)});
      continue;
    }
    // Kernels answer every call themselves; this catches what escapes a kernel that does not,
    // so one call fails instead of the whole worker. The caller has its answer before the
    // kernel records the call; the lock held until then keeps every reader of the kernel, and
    // the next call, behind the record.
    try {
      std::lock_guard lock(kernelMu_);
      kernel_->HandleThen(request->Ctx,
                          runtime::Request{.Method = request->Method, .Params = request->Params},
                          [&](runtime::Response response) {
                            if (response.OK) captureCompletion();
                            answer(std::move(response));
                          });
    } catch (const std::exception& e) {
      if (!answered) {
        answer(kernelIPCResponse{.Error = runtime::internalError(request->Method, e.what())});
      }
    } catch (...) {
      if (!answered) {
        answer(kernelIPCResponse{.Error =
                                     runtime::internalError(request->Method, "unknown exception")});
      }
    }
  }
}

kernelIPCResponse agentHarness::callKernel(const core::Context& ctx, std::string_view method,
                                           runtime::JsonValue params) {
  return callKernel(ctx, method, std::move(params), {}, nullptr);
}

kernelIPCResponse agentHarness::callKernel(const core::Context& ctx, std::string_view method,
                                           runtime::JsonValue params, kernelEarlyAnswer early,
                                           std::optional<std::size_t>* early_result) {
  auto reply = std::make_shared<kernelCallReply>();
  reply->early = std::move(early);
  kernelCallRequest request{
      .Method = std::string(method), .Params = std::move(params), .Ctx = ctx, .Reply = reply};
  // Offered, not sent: the caller sleeps once, until the answer, instead of also waking when
  // the harness thread takes the call. Every wake-up is a context switch on the call's path.
  auto ticket = requests_.offer(std::move(request), ctx);
  if (!ticket) {
    if (ctx.Done()) return kernelIPCResponse{.Error = runtime::callEndedError(ctx)};
    return closedAnswer();
  }
  auto answered = core::waitWithContext(
      ctx, reply->mu, reply->cv, [&] { return reply->value.has_value(); },
      [&] { return std::exchange(reply->value, std::nullopt); });
  if (!answered) {
    // Not taken yet: it never runs. Taken: it runs on, and its answer is dropped with the slot.
    (void)requests_.withdraw(*ticket);
    std::unique_lock lock(reply->mu);
    reply->abandoned = true;
    // An early answer under way is a single write that does not block: it is let finish, and
    // then the answer it gave is the one that counts.
    reply->cv.wait(lock, [&] { return !reply->delivering; });
    if (!reply->early_result) return kernelIPCResponse{.Error = runtime::callEndedError(ctx)};
    answered = std::exchange(reply->value, std::nullopt);
  }
  if (early_result != nullptr) {
    std::lock_guard lock(reply->mu);
    *early_result = reply->early_result;
  }
  return std::move(*answered);
}

kernelIPCResponse agentHarness::closedAnswer() const {
  return ipcFailure("unknown_kernel_id", "unknown kernel_id: " + kernelID_);
}

std::optional<CompletionRecord> agentHarness::completion() const {
  std::lock_guard lock(kernelMu_);
  return completion_;
}

void agentHarness::captureCompletion() {
  // Coder and reviewer: their completion record is the action; the planner's decision travels
  // to the server as it is.
  auto action = [this](const core::OJson& record, const std::string& summary) {
    completion_ = CompletionRecord{.Action = core::encode(record), .Summary = summary};
  };
  if (auto* coder = dynamic_cast<runtime::CoderKernel*>(kernel_.get())) {
    if (auto done = coder->CompletionResult()) action(runtime::toJson(*done), done->Summary);
  } else if (auto* reviewer = dynamic_cast<runtime::ReviewerKernel*>(kernel_.get())) {
    if (auto done = reviewer->CompletionResult()) action(runtime::toJson(*done), done->Summary);
  } else if (auto* planner = dynamic_cast<runtime::PlannerKernel*>(kernel_.get())) {
    if (auto done = planner->CompletionResult()) {
      core::OJson out = core::OJson::object();
      core::OJson actions = nullptr;
      for (const runtime::JsonValue& a : done->Actions) actions.push_back(*a);
      out["actions"] = std::move(actions);
      out["notes"] = done->Notes;
      out["summary"] = done->Summary;
      completion_ = CompletionRecord{
          .Action = core::encode(out), .Summary = done->Summary, .Envelope = false};
    }
  }
}

core::Result<void> agentHarness::checkpoint() {
  std::lock_guard lock(kernelMu_);
  if (auto* planner = dynamic_cast<runtime::PlannerKernel*>(kernel_.get())) {
    return runtime::SavePlannerKernelRuntimeState(statePath_, planner);
  }
  if (auto* reviewer = dynamic_cast<runtime::ReviewerKernel*>(kernel_.get())) {
    return reviewer->SaveState(statePath_);
  }
  if (auto* coder = dynamic_cast<runtime::CoderKernel*>(kernel_.get())) {
    return coder->SaveState(statePath_);
  }
  return core::fail("unsupported kernel type " + typeName(*kernel_));
}

void agentHarness::resetSubSessionKernelState() {
  std::lock_guard lock(kernelMu_);
  if (stage_ != "code") return;
  if (auto* coder = dynamic_cast<runtime::CoderKernel*>(kernel_.get())) coder->ResetIOBudget();
}

core::Result<std::shared_ptr<agentHarness>> newAgentHarness(
    std::string_view kernelID, std::string_view stage, std::string_view statePath,
    std::unique_ptr<runtime::Kernel> kernel) {
  try {
    return std::make_shared<agentHarness>(core::trim(kernelID), core::trim(stage),
                                          core::trim(statePath), std::move(kernel));
  } catch (const std::system_error& e) {
    return core::fail(std::string("start agent harness: ") + e.what());
  }
}

core::Result<std::shared_ptr<agentHarness>> newAgentHarnessFromState(const core::Context& ctx,
                                                                     std::string_view kernelID,
                                                                     std::string_view stage,
                                                                     std::string_view statePath,
                                                                     std::string_view rootDir) {
  const std::string kind = core::trim(stage);
  const std::string path = core::trim(statePath);
  std::unique_ptr<runtime::Kernel> kernel;
  if (kind == "code") {
    auto coder = runtime::NewCoderKernelFromStateFile(path);
    if (!coder) return std::unexpected(coder.error());
    kernel = std::move(*coder);
  } else if (kind == "plan") {
    auto loaded = runtime::LoadPlannerKernelInitFromState(path, rootDir);
    if (!loaded) return std::unexpected(loaded.error());
    auto planner = runtime::NewPlannerKernel(ctx, loaded->Init);
    if (!planner) return std::unexpected(planner.error());
    kernel = std::move(*planner);
  } else if (kind == "review") {
    auto reviewer = runtime::NewReviewerKernelFromStateFile(path);
    if (!reviewer) return std::unexpected(reviewer.error());
    kernel = std::move(*reviewer);
  } else {
    return core::fail("unsupported agent stage " + core::quote(kind));
  }
  return newAgentHarness(kernelID, stage, statePath, std::move(kernel));
}

}  // namespace vexa::bridge
