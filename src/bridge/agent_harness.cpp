#include "bridge/agent_harness.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "core/text.h"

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

void agentHarness::close() { requests_.close(); }

void agentHarness::run() {
  while (auto request = requests_.receive()) {
    kernelIPCResponse response;
    {
      std::lock_guard lock(kernelMu_);
      response =
          kernel_->Handle(runtime::Request{.Method = request->Method, .Params = request->Params});
      if (response.OK) captureCompletion();
    }
    request->Reply.set_value(std::move(response));
  }
}

kernelIPCResponse agentHarness::callKernel(std::string_view method, runtime::JsonValue params) {
  kernelCallRequest request{
      .Method = std::string(method), .Params = std::move(params), .Reply = {}};
  std::future<kernelIPCResponse> reply = request.Reply.get_future();
  if (!requests_.send(std::move(request))) {
    return ipcFailure("unknown_kernel_id", "unknown kernel_id: " + kernelID_);
  }
  return reply.get();
}

std::pair<std::string, bool> agentHarness::completed() const {
  std::lock_guard lock(kernelMu_);
  return {completionResult_, !core::trimView(completionResult_).empty()};
}

std::string agentHarness::completionSummary() const {
  std::lock_guard lock(kernelMu_);
  return completionSummary_;
}

void agentHarness::captureCompletion() {
  // Kernel kinds with a terminal decision are added with the concrete kernels.
}

core::Result<void> agentHarness::checkpoint() {
  std::lock_guard lock(kernelMu_);
  return core::fail("unsupported kernel type " + typeName(*kernel_));
}

void agentHarness::resetSubSessionKernelState() { std::lock_guard lock(kernelMu_); }

std::shared_ptr<agentHarness> newAgentHarness(std::string_view kernelID, std::string_view stage,
                                              std::string_view statePath,
                                              std::unique_ptr<runtime::Kernel> kernel) {
  return std::make_shared<agentHarness>(core::trim(kernelID), core::trim(stage),
                                        core::trim(statePath), std::move(kernel));
}

}  // namespace vexa::bridge
