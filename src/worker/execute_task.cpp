// executeTask: one task's run (task_run.h) on its task thread, with the heartbeat thread that
// carries the task's output to the server and stops the task when the server asks.
#include <atomic>
#include <thread>

#include "core/reaper.h"
#include "worker/cluster.h"
#include "worker/task_run.h"

namespace vexa::worker {

using namespace std::chrono_literals;

namespace {

constexpr core::Duration kTaskHeartbeatPeriod = 30s;

}  // namespace

void LocalCluster::executeTask(const core::Context& ctx, api::Task task,
                               const std::string& engine) {
  TaskRun run({.client = *client,
               .outbox = outbox_,
               .host = *this,
               .engines = engines_,
               .giteaURL = giteaURL,
               .giteaToken = giteaToken,
               .workingDir = options_.workingDir,
               .gitSleep = options_.gitSleep},
              std::move(task), engine);
  // What the task's children leave running (detached jobs too) is ended when this returns.
  core::TaskProcesses processes(run.workerID());
  run.preparePrompt();
  run.locateRepository(ctx);
  run.registerWorker();

  // Task context and the heartbeat thread, which may cancel it on the server's request.
  const core::Context taskCtx = ctx.WithCancel();
  std::atomic<bool> cancelledByServer{false};
  const core::Context heartbeatStop;
  std::jthread heartbeat([&] {
    core::Ticker ticker(clock_, kTaskHeartbeatPeriod);
    while (ticker.Next(heartbeatStop)) {
      auto resp = client->WorkerHeartbeat(run.workerID(), getOutputTail(run.taskID()));
      if (!resp) continue;  // tried again at the next beat
      if (resp->CancelTask && !cancelledByServer.exchange(true)) {
        emitTaskOutput(run.taskID(), "server requested cancellation; stopping task\n", "system");
        taskCtx.Cancel();
      }
      applyWorkerReset(resp->WorkerResetGeneration);
      applyServerMaxWorkers(*resp, run.workerID());
    }
  });

  run.prepareWorkspace(taskCtx);
  run.runEngine(taskCtx);
  run.finaliseGit(taskCtx);
  heartbeatStop.Cancel();
  heartbeat.join();

  run.report(cancelledByServer.load());
  dropTaskOutput(run.taskID());
  taskCtx.Cancel();
}

}  // namespace vexa::worker
