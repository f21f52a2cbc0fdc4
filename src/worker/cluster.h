// The worker. A LocalCluster keeps the server informed with client heartbeats, listens to the
// server's event stream for new tasks, takes tasks while it has room under its concurrency limit
// and runs each on a task thread of its own (executeTask). It refuses new work while a client
// update is pending or required, applies the server's worker reset generations, and owns what all
// task threads share: the output buffers, the kernel Manager and the kernel IPC server.
//   auto cluster = NewLocalCluster(client, 1, {"ollama"}, /*noUpdate=*/false,
//                                  {.updateFromDownload = update});  // the program's updater
//   cluster->RunBackground(root);   // returns at once
//   ...                             // root cancelled: the loop drains its tasks and returns
//   cluster.reset();                // joins the loop
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/client.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/redact.h"
#include "core/thread_group.h"
#include "engines/engine.h"
#include "engines/ollama/engine.h"
#include "engines/task_host.h"
#include "runtime/kernel/manager.h"
#include "worker/outbox.h"

namespace vexa::bridge {
class kernelIPCServer;
}

namespace vexa::engines::opencode {
class SharedOpenCodeServer;
}  // namespace vexa::engines::opencode

namespace vexa::worker {

class WorkerMetrics;

namespace internal {
class LoopInbox;
}

using engines::EngineFunc;
using engines::EngineOutcome;
using engines::EngineRun;

// Seams for tests and benchmarks; the defaults are what the worker uses, except the updater,
// which the entry point passes in.
struct LocalClusterOptions {
  core::Clock* clock = nullptr;  // tickers, heartbeats and reconnect waits; null: realClock()
  engines::ollama::ollamaOptions ollama;  // the Ollama engine's endpoint and answer bound
  // Replaces the running program with the download, on the cluster's update thread; it returns
  // promptly once ctx ends. Null: this worker cannot update itself, and says so when the server
  // asks it to.
  std::function<core::Result<void>(const core::Context& ctx, std::string_view downloadURL)>
      updateFromDownload;
  std::string workingDir;  // the client's working directory; empty: the current one
  core::SleepFunc gitSleep = core::realSleep();  // waits between git retries
  OutboxOptions outbox;  // where task reports wait for the server; its clock: the one above
  // Counts what the loop and its tasks do; null: nothing is counted. Outlives the cluster.
  WorkerMetrics* metrics = nullptr;
  // Take one task, and end the loop once it has ended and been reported.
  bool once = false;
  // Above zero: end the loop after this long with nothing running and nothing taken (checked at
  // each poll).
  core::Duration exitWhenIdle{};
  // Called on the loop thread as the loop ends because of `once` or `exitWhenIdle`, after its
  // tasks have drained: 0, or 1 when the one task could not be reported.
  std::function<void(int status)> onLoopExit;
};

// A snapshot of the cluster's counters and update flags.
struct LocalClusterState {
  std::int32_t maxWorkers = 0;
  std::int32_t active = 0;  // running tasks
  bool updatePending = false;
  bool updateBlocked = false;
  bool updateWarned = false;
  bool stopping = false;
};

class LocalCluster final : public engines::TaskHost {
 public:
  LocalCluster(std::shared_ptr<api::Client> client, std::int32_t maxWorkers,
               std::vector<std::string> providers, bool noUpdate, std::string giteaURL,
               std::string giteaToken, LocalClusterOptions options = {});
  // Waits for a loop started by RunBackground; it ends once its context has ended.
  ~LocalCluster() override;
  LocalCluster(const LocalCluster&) = delete;
  LocalCluster& operator=(const LocalCluster&) = delete;

  // Starts Run(ctx) on a thread of its own and returns at once with a function that sets
  // `stopping` (no new work after it). Call at most once.
  std::function<void()> RunBackground(const core::Context& ctx);
  // The loop: returns after ctx has ended and the running tasks have drained, or at once when
  // git or rg is missing. Blocks.
  void Run(const core::Context& ctx);
  // Tries to start one task; true when it took one (the queue may hold more). Called by the
  // loop thread only; the loop polls again at once while this gives true.
  bool poll(const core::Context& ctx);
  // Posts a client heartbeat and acts on the answer (worker reset, update gating).
  void sendClientHeartbeat();
  // Gives true when an update was started, or one is still running: auto-update on and the
  // answer asks for one. The update runs on a thread the cluster owns, never on the caller's,
  // and ends with the loop's context; a failure is printed there and clears updatePending.
  bool applyHeartbeatUpdate(const api::ClientHeartbeatResponse& response);
  // Whether an update started by applyHeartbeatUpdate is still running; no task starts meanwhile.
  [[nodiscard]] bool updateRunning() const { return updateRunning_.load(); }
  // Applies a worker reset generation and prints the outcome. Thread-safe.
  void applyWorkerReset(std::string_view generation);
  // The max_workers of a worker heartbeat: stored when the override is allowed, else reported.
  void applyServerMaxWorkers(const api::WorkerHeartbeatResp& response, std::string_view workerID);

  // The running kernel IPC server, started when there is none or its socket file is gone; an
  // error, and no new server, once ctx has ended. The server outlives ctx.
  [[nodiscard]] core::Result<bridge::kernelIPCServer*> ensureKernelIPCServer(
      const core::Context& ctx);
  void closeKernelIPCServer();

  // Reads the event stream until ctx ends, reconnecting 5 s after each disconnection; calls wake
  // for every "task" event whose action is "created", and connected each time the stream is
  // answered 200 (what was announced while it was down is caught up on then).
  void watchSSE(const core::Context& ctx, const std::function<void()>& wake,
                const std::function<void()>& connected = {});
  // One connection of the event stream, until it ends.
  void connectSSE(const core::Context& ctx, const std::function<void()>& wake,
                  const std::function<void()>& connected = {});

  // Carries one task from start to report (task_run.h) with the named engine. Blocks.
  void executeTask(const core::Context& ctx, api::Task task, const std::string& engine);
  // Engines are looked up by name at dispatch; the engine modules register theirs at
  // construction, and a later registration under the same name replaces it.
  void registerEngine(std::string name, EngineFunc run);

  // engines::TaskHost.
  void emitTaskOutput(std::int64_t taskID, std::string_view text, std::string_view stream) override;
  [[nodiscard]] core::Result<bridge::kernelIPCServer*> kernelSocket(
      const core::Context& ctx) override;
  [[nodiscard]] core::Result<std::shared_ptr<runtime::PlannerKernel>> plannerKernel(
      const core::Context& ctx, std::string_view projectKey,
      const runtime::PlannerInit& init) override;
  // With this worker's server client: the server's view of the project joins the input.
  [[nodiscard]] runtime::PlannerInit plannerInitForTask(const api::Task& task,
                                                        std::string_view rootDir) override;
  // The task's buffered output entries joined with "\n"; "" when none.
  [[nodiscard]] std::string getOutputTail(std::int64_t taskID);

  // Thread-safe; each member is read on its own, so two of them may be of different moments.
  [[nodiscard]] LocalClusterState state() const;
  [[nodiscard]] const std::string& giteaHostURL() const { return giteaURL; }
  [[nodiscard]] const std::string& giteaAccessToken() const { return giteaToken; }

 private:
  // With an update waiting and no task running: one heartbeat asks the server again. True when
  // the poll may go on to dequeue.
  bool refreshPendingUpdate();
  std::shared_ptr<api::Client> client;
  std::atomic<std::int32_t> maxWorkers;
  std::atomic<std::int32_t> active{0};
  std::atomic<bool> updatePending{false};
  std::atomic<bool> updateBlocked{false};
  std::atomic<bool> updateWarned{false};
  const std::vector<std::string> providers;
  const bool noUpdate;
  std::atomic<bool> stopping{false};
  const std::string giteaURL;
  const std::string giteaToken;

  void dropTaskOutput(std::int64_t taskID);
  void taskEnded();
  // The status the loop ends with under `once` or `exitWhenIdle`, when it is time; loop thread.
  // Checks the tools a task needs, cleans up after an earlier worker and prints the start
  // lines; false when a needed tool is missing (said in a line).
  bool prepareToRun(const core::Context& ctx);
  // The loop has ended: waits for the update thread and the running tasks, saying so.
  void shutDown();
  std::optional<int> loopExitStatus();
  // Prints why an update did not happen and clears updatePending, so work goes on.
  void updateFailed(const core::Error& err);
  // Waits up to `period` for the running count to reach 0; true when it has.
  bool waitForDrain(core::Duration period);

  LocalClusterOptions options_;
  core::Clock& clock_;
  Outbox outbox_;  // task reports until the server has them

  std::mutex outputMu;  // guards outputBufs and outputRedactors
  std::map<std::int64_t, std::deque<std::string>> outputBufs;
  // Per task: output pieces pass through it, so a secret split between pieces is masked too.
  std::map<std::int64_t, core::StreamRedactor> outputRedactors;

  // The OpenCode server shared by the tasks that run on it; closed when the cluster stops.
  std::unique_ptr<engines::opencode::SharedOpenCodeServer> openCode_;

  runtime::Manager kernelManager;

  std::mutex kernelIPCMu;  // guards kernelIPC and kernelIPCThread
  std::unique_ptr<bridge::kernelIPCServer> kernelIPC;
  std::jthread kernelIPCThread;

  engines::EngineRegistry engines_;

  core::HttpClient sseHTTP_;  // no time limit: the stream stays open

  std::mutex drainMu_;  // pairs with drainCv_, notified when a task thread ends
  std::condition_variable drainCv_;
  internal::LoopInbox* loopInbox_ = nullptr;  // guarded by drainMu_; woken as a `once` task ends

  std::atomic<int> tasksTaken_{0};           // tasks dequeued
  std::atomic<bool> onceUnreported_{false};  // the `once` task's report did not reach the server
  // Tasks may wait in the queue while no slot is free: the next task to end wakes the loop.
  std::atomic<bool> roomWanted_{false};
  bool pollFoundNoRoom_ = false;  // the last poll stopped for want of a slot (loop thread only)
  std::atomic<core::SteadyClock::time_point> lastBusy_{};  // last task taken or ended

  core::ThreadGroup tasks_;  // one thread per running task

  // The loop's context, set by Run before its first heartbeat; an update ends with it.
  core::Context runCtx_;
  core::Context updateCtx_;  // of the running or last update; cancelled by the destructor
  std::atomic<bool> updateRunning_{false};
  std::jthread updateThread_;  // started and joined by the loop thread only

  std::jthread runThread_;  // last: joined before the members its loop uses go
};

// Creates the cluster. The Gitea token is VT_GITEA_TOKEN, replaced by a non-empty `gitea_token`
// of the configuration file, else the password of a local checkout's remote URL; the URL is the
// configuration's `gitea_url` or the built-in one. Prints the token's length (never the token)
// or a warning that pull requests will fail.
[[nodiscard]] std::unique_ptr<LocalCluster> NewLocalCluster(std::shared_ptr<api::Client> client,
                                                            std::int32_t maxWorkers,
                                                            std::vector<std::string> providers,
                                                            bool noUpdate,
                                                            LocalClusterOptions options = {});

// Whether an error is a passing network or server condition (HTTP 5xx, refused or reset
// connections, an early end of stream, a deadline).
[[nodiscard]] bool isTransientWorkerNetError(const core::Error& err);

// VT_ALLOW_SERVER_MAX_WORKERS is "1", "on", "yes" or "true" (trimmed, any case).
[[nodiscard]] bool allowServerMaxWorkersOverride();

}  // namespace vexa::worker
