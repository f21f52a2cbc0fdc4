// Fixtures for tests of kernel hosts. A small role kernel: a BaseKernel with the memory methods and
// a few methods whose results cover every shape a kernel answers with. Every handler counts the
// calls that run at the same time, so a test can tell whether the host ever overlapped two.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bridge/agent_harness.h"
#include "bridge/kernel_ipc.h"
#include "core/context.h"
#include "core/files.h"
#include "core/json.h"
#include "runtime/coder/coder_state.h"
#include "runtime/kernel/kernel.h"
#include "tests/support/test_env.h"

namespace vexa::testing {

struct KernelProbe {
  std::atomic<int> calls{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
};

// Methods: "echo" (its params, absent when it had none), "strings" (["a","b"]), "number" (42),
// "nothing" (no result), "html" ({"text":"<a&b>"}), "refuse" (code "nope", message
// "refused by test", details {"n":1}), "busy" (sleeps about a millisecond, result {}).
inline std::unique_ptr<runtime::BaseKernel> makeTestKernel(
    std::shared_ptr<KernelProbe> probe = std::make_shared<KernelProbe>(),
    runtime::Role role = "coder") {
  auto made = runtime::NewBaseKernel(role, "/tmp/test-root", runtime::KernelMemoryState{});
  if (!made) return nullptr;
  std::unique_ptr<runtime::BaseKernel> kernel = std::move(*made);
  kernel->RegisterBaseHandlers();
  auto add = [&](const char* name,
                 std::function<runtime::HandlerResult(const runtime::JsonValue&)> fn) {
    kernel->Register(name, [probe, fn](const runtime::JsonValue& params) {
      probe->calls++;
      int now = ++probe->in_flight;
      int seen = probe->max_in_flight.load();
      while (now > seen && !probe->max_in_flight.compare_exchange_weak(seen, now)) {
      }
      auto result = fn(params);
      probe->in_flight--;
      return result;
    });
  };
  add("echo", [](const runtime::JsonValue& p) -> runtime::HandlerResult { return p; });
  add("strings", [](const runtime::JsonValue&) -> runtime::HandlerResult {
    return core::OJson::array({"a", "b"});
  });
  add("number",
      [](const runtime::JsonValue&) -> runtime::HandlerResult { return core::OJson(42); });
  add("nothing",
      [](const runtime::JsonValue&) -> runtime::HandlerResult { return runtime::JsonValue(); });
  add("html", [](const runtime::JsonValue&) -> runtime::HandlerResult {
    return core::OJson{{"text", "<a&b>"}};
  });
  add("refuse", [](const runtime::JsonValue&) -> runtime::HandlerResult {
    return runtime::kernelFail("nope", "refused by test", core::OJson{{"n", 1}});
  });
  add("busy", [](const runtime::JsonValue&) -> runtime::HandlerResult {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    return core::OJson::object();
  });
  return kernel;
}

// A started harness for kernel; the test fails when none can be started.
inline std::shared_ptr<bridge::agentHarness> startHarness(std::string_view kernelID,
                                                          std::unique_ptr<runtime::Kernel> kernel,
                                                          std::string_view stage = "code",
                                                          std::string_view statePath = "") {
  auto harness = bridge::newAgentHarness(kernelID, stage, statePath, std::move(kernel));
  if (!harness) {
    ADD_FAILURE() << harness.error().message();
    return nullptr;
  }
  return *harness;
}

// Serves a kernel IPC server on a thread of its own until destroyed, also when a test ends
// early.
class ServeThread {
 public:
  explicit ServeThread(bridge::kernelIPCServer& server)
      : loop_([&server, ctx = ctx_] { (void)server.serve(ctx); }) {}
  ~ServeThread() { ctx_.Cancel(); }  // loop_ joins after this

 private:
  core::Context ctx_;
  std::jthread loop_;
};

// A coding task on disk: a worktree holding hello.txt ("hello\nworld\n", scoped for edits) and
// secret.txt (outside the scope), and its coder state file written as a worker prepares it.
struct CoderTask {
  TempDir tmp;
  std::string worktree = tmp.path() + "/tree";
  std::string statePath = tmp.path() + "/state/coder.json";

  explicit CoderTask(std::int64_t budget = 0) {
    tmp.file("tree/hello.txt", "hello\nworld\n");
    tmp.file("tree/secret.txt", "keep out\n");
    (void)core::makeDirs(tmp.path() + "/state", 0755);
    auto ok = runtime::WriteCoderKernelState(
        statePath, runtime::CoderInit{.RootDir = worktree,
                                      .TaskID = 7,
                                      .TaskTitle = "Greet",
                                      .TaskBranch = "task/7-greet",
                                      .Scope = {{.Path = "hello.txt", .Kind = "existing"}},
                                      .IOBudgetBytes = budget});
    if (!ok) ADD_FAILURE() << ok.error().message();
  }
};

}  // namespace vexa::testing
