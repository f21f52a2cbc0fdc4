// executeTask: one task's run (task_run.h) on its task thread, with the heartbeat thread that
// carries the task's output to the server and stops the task when the server asks.
#include <atomic>
#include <thread>

#include "core/env.h"
#include "core/log.h"
#include "core/reaper.h"
#include "worker/cluster.h"
#include "worker/metrics.h"
#include "worker/task_run.h"

namespace vexa::worker {

using namespace std::chrono_literals;

namespace {

// The period of a running task's heartbeat: VT_TASK_HEARTBEAT_SECONDS (whole seconds above 0),
// else 30 s. The server's cancellation of a task reaches the worker with the next beat.
core::Duration taskHeartbeatPeriod() {
  const std::int64_t seconds = core::envInt("VT_TASK_HEARTBEAT_SECONDS", 0);
  return seconds > 0 ? core::Duration(std::chrono::seconds(seconds)) : core::Duration(30s);
}

// A metrics label for an engine's error.
const char* engineErrorKind(const core::Error& err) {
  if (core::isKind(err, core::ErrorKind::Cancelled)) return "cancelled";
  if (core::isKind(err, core::ErrorKind::Timeout)) return "timeout";
  return "error";
}

}  // namespace

void LocalCluster::executeTask(const core::Context& ctx, api::Task task,
                               const std::string& engine) {
  const core::ScopedLogTask logTask(task.ID);  // this thread's lines name the task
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
    const core::ScopedLogTask heartbeatLogTask(run.taskID());
    core::Ticker ticker(clock_, taskHeartbeatPeriod());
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

  const auto started = clock_.Now();
  if (options_.metrics != nullptr) options_.metrics->taskStarted(engine, run.stage());
  run.prepareWorkspace(taskCtx);
  run.runEngine(taskCtx);
  run.finaliseGit(taskCtx);
  heartbeatStop.Cancel();
  heartbeat.join();

  const bool reported = run.report(cancelledByServer.load());
  run.cleanUp();
  if (options_.once && !reported) onceUnreported_ = true;
  if (options_.metrics != nullptr) {
    if (const auto& err = run.engineError()) {
      options_.metrics->engineError(engine, engineErrorKind(*err));
    }
    const char* outcome = cancelledByServer ? "cancelled" : run.failed() ? "failed" : "done";
    options_.metrics->taskEnded(engine, run.stage(), outcome, clock_.Now() - started);
  }
  dropTaskOutput(run.taskID());
  taskCtx.Cancel();
}

}  // namespace vexa::worker
