// What an engine needs from the worker that runs it, and nothing more: the task's output
// buffer, the kernel IPC socket that hosts the task's kernels, and the planner kernel of a
// project with the planner input of a task. The worker implements it; engines never include the
// worker.
//   void run(TaskHost& host, std::int64_t taskID) {
//     host.emitTaskOutput(taskID, "OpenCode session started\n", "system");
//   }
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vexa::api {
struct Task;
}
namespace vexa::bridge {
class kernelIPCServer;
}
namespace vexa::runtime {
class PlannerKernel;
struct PlannerInit;
}  // namespace vexa::runtime

namespace vexa::engines {

class TaskHost {
 public:
  virtual ~TaskHost() = default;

  // Appends engine output to the task's buffer; stream is a label ("system", "stdout",
  // "stderr"). Thread-safe; never blocks on the network.
  virtual void emitTaskOutput(std::int64_t taskID, std::string_view text,
                              std::string_view stream) = 0;

  // The worker's kernel IPC server, started on first use; an error when it cannot listen.
  [[nodiscard]] virtual core::Result<bridge::kernelIPCServer*> kernelSocket() = 0;

  // The planner kernel kept for the project, refreshed with init.
  [[nodiscard]] virtual core::Result<std::shared_ptr<runtime::PlannerKernel>> plannerKernel(
      std::string_view projectKey, const runtime::PlannerInit& init) = 0;

  // The planner input for a plan task run in rootDir. This default has no server client: it
  // knows the task (loop events, its own workstream) and the project's previous planner state.
  // The worker, which owns the server client, overrides it with
  // bridge::plannerInitForTask(&client, &task, rootDir). Never fails.
  [[nodiscard]] virtual runtime::PlannerInit plannerInitForTask(const api::Task& task,
                                                                std::string_view rootDir);
};

}  // namespace vexa::engines
