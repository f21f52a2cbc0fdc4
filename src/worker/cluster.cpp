/*
 * Runs a worker that takes tasks from the server, executes several at once and reports refusals
 * through an outbox. Run's loop sleeps on a LoopInbox until a tick, an event from the server's
 * stream or an ending task wakes it, and then polls until the queue is empty or the slots are
 * full. Heartbeats bring back worker resets and update notices; an update runs on its own thread,
 * during which polling takes nothing. On the way out the loop stops first, running tasks drain
 * next, and only then are the kernel IPC and OpenCode servers closed.
 */
#include "worker/cluster.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "bridge/kernel_ipc.h"
#include "bridge/kernel_state_sync.h"
#include "core/build_info.h"
#include "core/config.h"
#include "core/console.h"
#include "core/env.h"
#include "core/files.h"
#include "core/json.h"
#include "core/reaper.h"
#include "core/sse.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "engines/local_llm/engine.h"
#include "engines/opencode/engine.h"
#include "engines/opencode/server.h"
#include "git/gitea.h"
#include "worker/internal/loop_inbox.h"
#include "worker/metrics.h"
#include "worker/role_runtime.h"
#include "worker/startup_cleanup.h"
#include "worker/task_text.h"
#include "worker/worker_reset.h"

namespace vexa::worker {

using namespace std::chrono_literals;
using internal::LoopInbox;

namespace {

// "LocalCluster: " + what + the error's text, escaped: errors carry text from the server.
void printClusterError(std::string_view what, const core::Error& err) {
  core::printErr("LocalCluster: " + std::string(what) + core::escapeControls(err.message(), true) +
                 "\n");
}

// Polling by the clock backs up the event stream: a task whose event was lost is still found at a
// later tick.
constexpr core::Duration kPollPeriod = 10s;
constexpr core::Duration kClientHeartbeatPeriod = 60s;
constexpr core::Duration kSSEReconnectDelay = 5s;
constexpr core::Duration kDrainReportPeriod = 2s;
// This is 65536 bytes. A longer line makes connectSSE give up the connection.
constexpr std::size_t kSSEMaxLine = 64u << 10;

std::string ownHome() { return core::homeDir().value_or(""); }

// An outbox clock given by the caller is kept. Otherwise the outbox shares the cluster's clock, so
// its due times and the loop's ticks move together. Only the address is stored, so the clock must
// outlive the outbox.
OutboxOptions withClock(OutboxOptions options, core::Clock& clock) {
  if (options.clock == nullptr) options.clock = &clock;
  return options;
}

}  // namespace

// Judges by the error's text, since no status code is at hand: "HTTP 503" is lowered and matches,
// "HTTP 404" does not. In this file the answer only chooses between a short notice and the full
// error; the retry happens either way.
bool isTransientWorkerNetError(const core::Error& err) {
  // The size has to equal the number of markers. A spare place would hold an empty marker, which a
  // substring search finds in every text, and every error would count as transient. Markers must
  // be in lower case, as the text is lowered first.
  static constexpr std::array<std::string_view, 11> kMarkers = {
      "http 500",           "http 502",
      "http 503",           "http 504",
      "connection refused", "connection reset by peer",
      "unexpected eof",     "server closed idle connection",
      "internal_error",     "context deadline exceeded",
      "stream error"};
  std::string text = core::asciiLower(err.message());
  for (std::string_view marker : kMarkers) {
    if (core::contains(text, marker)) return true;
  }
  return false;
}

bool allowServerMaxWorkersOverride() { return core::envBool("VT_ALLOW_SERVER_MAX_WORKERS"); }

// The outbox and the engines receive the raw client pointer, which the shared_ptr member keeps
// alive. The event stream's HTTP client has no overall time limit, since that connection is meant
// to stay open.
LocalCluster::LocalCluster(std::shared_ptr<api::Client> client_, std::int32_t maxWorkers_,
                           std::vector<std::string> providers_, bool noUpdate_,
                           std::string giteaURL_, std::string giteaToken_,
                           LocalClusterOptions options)
    : client(std::move(client_)),
      maxWorkers(maxWorkers_),
      providers(std::move(providers_)),
      noUpdate(noUpdate_),
      giteaURL(std::move(giteaURL_)),
      giteaToken(std::move(giteaToken_)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : core::realClock()),
      outbox_(client.get(), withClock(options_.outbox, clock_)),
      sseHTTP_(core::HttpClientOptions{.timeout = core::Duration::zero()}) {
  // Each engine module registers its own adapter.
  engines::ollama::registerOllamaEngine(engines_, options_.ollama);
  // Made before the registration below, which takes a reference to it.
  openCode_ = std::make_unique<engines::opencode::SharedOpenCodeServer>();
  engines::opencode::registerOpenCodeEngine(engines_, *this, client.get(), *openCode_);
  engines::local_llm::registerLocalLLMEngines(engines_, *this);
}

// The run thread goes first because it is the one that starts updates and tasks; once it has
// ended, nothing new appears while the rest is joined. It ends with its context, so the caller
// must have cancelled that context or this join waits. The servers go last, after the tasks that
// use them.
LocalCluster::~LocalCluster() {
  if (runThread_.joinable()) runThread_.join();
  updateCtx_.Cancel();
  if (updateThread_.joinable()) updateThread_.join();
  tasks_.JoinAll();
  closeKernelIPCServer();
  if (openCode_) openCode_->close();
}

std::unique_ptr<LocalCluster> NewLocalCluster(std::shared_ptr<api::Client> client,
                                              std::int32_t maxWorkers,
                                              std::vector<std::string> providers, bool noUpdate,
                                              LocalClusterOptions options) {
  // A non-empty token in the config file replaces this one. If the config cannot be loaded, the
  // environment's token and the default URL stand.
  std::string token = core::envText("VT_GITEA_TOKEN");
  std::string url(git::kDefaultGiteaURL);
  if (auto config = core::LoadConfig()) {
    if (auto u = core::trim(config->GiteaURL); !u.empty()) url = u;
    if (auto t = core::trim(config->GiteaToken); !t.empty()) token = t;
  }
  // The last resort, tried when neither the environment nor the config has a token. The limit of
  // 30 seconds keeps a slow git call from holding up the start for longer.
  if (token.empty()) token = git::extractTokenFromRemote(core::Context().WithTimeout(30s), url);
  if (!token.empty()) {
    // Prints the token's length only, so the token itself stays out of the log.
    core::printOut(fmt::format("LocalCluster: Gitea token configured ({} chars)\n", token.size()));
  } else {
    core::printErr("LocalCluster: WARNING — no Gitea token, PR creation will fail\n");
  }
  return std::make_unique<LocalCluster>(std::move(client), maxWorkers, std::move(providers),
                                        noUpdate, std::move(url), std::move(token),
                                        std::move(options));
}

// The returned function only sets stopping: no further tasks are taken, while running ones and the
// loop go on until ctx ends. The thread holds its own copy of ctx.
std::function<void()> LocalCluster::RunBackground(const core::Context& ctx) {
  runThread_ = std::jthread([this, ctx] { Run(ctx); });
  return [this] { stopping = true; };
}

// Only a missing git or rg prevents the run. The other steps print their failure and the worker
// starts regardless.
bool LocalCluster::prepareToRun(const core::Context& ctx) {
  std::vector<std::string> missing;
  for (const char* tool : {"git", "rg"}) {
    if (!core::lookPath(tool)) missing.emplace_back(tool);
  }
  if (!missing.empty()) {
    core::printErr(fmt::format(
        "LocalCluster: missing required worker runtime tools: {}; install git and ripgrep before "
        "starting the worker\n",
        core::join(missing, ", ")));
    return false;
  }
  // Jobs a task detaches re-parent to the worker, where the task's end finds and ends them.
  if (auto ok = core::becomeChildSubreaper(); !ok) {
    core::printErr("LocalCluster: " + ok.error().message() + "\n");
  }
  // ~/.vntrl is private before the clones, worktrees and state files go into it.
  if (auto ok = core::ensureConfigDir(); !ok) {
    core::printErr("LocalCluster: " + ok.error().message() + "\n");
  }
  // Comes before the first poll, while no task of this run has files of its own yet.
  if (auto left = cleanUpAfterEarlierWorkers(ctx, defaultWorkerLeftoverPaths()); left.any()) {
    core::printOut("LocalCluster: " + describe(left) + "\n");
  }
  core::printOut(
      fmt::format("LocalCluster: polling for tasks (max {} workers, available engines: {})\n",
                  maxWorkers.load(), core::formatList(providers)));
  for (const auto& line : roleRuntimeSummaryLines()) {
    core::printOut("LocalCluster role config: " + core::trim(line) + "\n");
  }
  // Announces at the start which roles cannot be served here; poll later refuses the tasks that
  // need them.
  for (const auto& line : refusedRoleLines(providers)) {
    core::printErr("LocalCluster: " + line + "\n");
  }
  return true;
}

void LocalCluster::Run(const core::Context& ctx) {
  if (!prepareToRun(ctx)) return;
  // Ends with ctx, or earlier under `once` or `exitWhenIdle`; running tasks keep ctx.
  const core::Context loop = ctx.WithCancel();
  // Set only when the loop ends by its own decision. It stays empty when ctx is cancelled, and
  // onLoopExit is then not called.
  std::optional<int> exitStatus;
  // Has to be set before the first heartbeat, because an update started by that heartbeat derives
  // its context from it.
  runCtx_ = loop;
  // Idle time counts from here until a first task is taken, so a worker that never gets one can
  // still end through exitWhenIdle.
  lastBusy_ = clock_.Now();
  if (options_.metrics != nullptr) options_.metrics->setLoopRunning(true);
  sendClientHeartbeat();
  outbox_.flush();  // what an earlier run of the worker left

  LoopInbox inbox(clock_, kPollPeriod, kClientHeartbeatPeriod);
  {
    // taskEnded reads this pointer on the tasks' threads under the same mutex. The inbox lives on
    // this function's stack, so the pointer must be cleared before the function returns.
    std::lock_guard lock(drainMu_);
    loopInbox_ = &inbox;
  }
  {
    // Set by each (re)connection of the event stream, whose wake-up then also re-sends the
    // waiting reports: events and answers may have been lost while it was down.
    std::atomic<bool> connected{false};
    // The reader ends with the loop; it is joined before the shutdown goes on.
    std::jthread reader([&] {
      watchSSE(
          loop, [&] { inbox.postWake(); },
          [&] {
            // Set before the wake-up, so that the loop finds the flag when it looks.
            connected = true;
            inbox.postWake();
          });
    });

    while (auto signal = inbox.Wait(loop)) {
      if (*signal == LoopInbox::Signal::HeartbeatTick) {
        sendClientHeartbeat();
        continue;
      }
      // Reading and clearing in one step gives one full flush per connection. Other wake-ups send
      // only the reports whose time has come.
      if (connected.exchange(false)) {
        outbox_.flush();
      } else {
        outbox_.flushIfDue();
      }
      // A burst of tasks wakes the loop once: they are taken while there is room. One announced
      // while every slot is taken is looked for as soon as a slot frees, not at the next tick.
      bool took = false;
      while (!ctx.Done() && poll(ctx)) took = true;
      // Stopped for want of a slot after a wake-up or after taking tasks: the queue may hold
      // more, so the next task to end wakes the loop.
      if ((*signal == LoopInbox::Signal::Wake || took) && pollFoundNoRoom_) {
        // A task that ended after poll saw full slots but before this line found the flag unset
        // and posted nothing, hence the second look below. With 2 slots, both taken at the poll
        // and one freed since, active is 1 and the loop wakes itself. The exchange lets either
        // this thread or taskEnded claim the wake-up, not both.
        roomWanted_ = true;
        // A slot freed meanwhile would wake no one.
        if (active.load() < maxWorkers.load() && roomWanted_.exchange(false)) inbox.postWake();
      }
      // Tests whether a status is present and not its value, so a status of 0 ends the loop too.
      // The cancel makes the next Wait return nothing.
      if ((exitStatus = loopExitStatus())) loop.Cancel();
    }

    shutDown();
  }
  {
    // The count can reach zero while the last task is still inside taskEnded, so the pointer is
    // cleared under the mutex that taskEnded holds while it uses the inbox.
    std::lock_guard lock(drainMu_);
    loopInbox_ = nullptr;
  }
  if (options_.metrics != nullptr) options_.metrics->setLoopRunning(false);
  // An active count of zero means that the tasks have given back their slots, not that their
  // threads are done. They are joined before the servers they use are closed.
  tasks_.JoinAll();
  closeKernelIPCServer();
  if (openCode_) openCode_->close();
  // Called last, when tasks and servers are gone, so a callback that ends the process cuts nothing
  // short.
  if (exitStatus && options_.onLoopExit) options_.onLoopExit(*exitStatus);
}

void LocalCluster::shutDown() {
  core::printOut("\nLocalCluster: shutting down...\n");
  stopping = true;
  if (updateThread_.joinable()) updateThread_.join();  // ctx has ended: it returns promptly
  // There is no upper limit: this waits as long as a task runs, and prints the remaining count
  // every two seconds.
  while (active.load() > 0) {
    core::printOut(
        fmt::format("LocalCluster: waiting for {} worker(s) to finish...\n", active.load()));
    waitForDrain(kDrainReportPeriod);
  }
  core::printOut("LocalCluster: all workers stopped.\n");
}

// No status is given while a task runs. Under once, a taken task gives 1 if it could be neither
// run nor reported, else 0. Idle time is looked at only when the loop wakes: with a limit of 15 s
// and ticks every 10 s, an otherwise quiet worker ends at about 20 s.
std::optional<int> LocalCluster::loopExitStatus() {
  if (active.load() > 0) return std::nullopt;
  if (options_.once && tasksTaken_.load() > 0) return onceUnreported_.load() ? 1 : 0;
  if (options_.exitWhenIdle > core::Duration::zero() &&
      clock_.Now() - lastBusy_.load() >= options_.exitWhenIdle) {
    core::printOut(fmt::format("LocalCluster: idle for {}; exiting\n",
                               core::formatDuration(options_.exitWhenIdle)));
    return 0;
  }
  return std::nullopt;
}

// Returns true when the count has reached zero, false when the period ran out first. The predicate
// is checked again after each wake-up, so a notification with tasks still running does not end the
// wait.
bool LocalCluster::waitForDrain(core::Duration period) {
  std::unique_lock lock(drainMu_);
  return drainCv_.wait_for(lock, period, [this] { return active.load() <= 0; });
}

// Must be called exactly once for each increment in poll: by the task's Done guard, or by poll
// itself when the task could not be started.
void LocalCluster::taskEnded() {
  {
    // Under the mutex, so a drain wait cannot miss the last decrement.
    std::lock_guard lock(drainMu_);
    --active;
    lastBusy_ = clock_.Now();
    // Time to end (once), or to take what waited for a free slot.
    const bool wanted = roomWanted_.exchange(false);
    // Under once the loop has to wake to see that its task is over, even when nothing waits for a
    // slot.
    if ((options_.once || wanted) && loopInbox_ != nullptr) loopInbox_->postWake();
  }
  drainCv_.notify_all();
}

// The answer leads to one of three states: up to date clears the update flags; outdated with
// updates disabled blocks new work; outdated otherwise marks an update as pending and starts it at
// once if no task is active.
void LocalCluster::sendClientHeartbeat() {
  // The heartbeat's body is fixed by the server's interface: the count is printed instead.
  if (const std::size_t waiting = outbox_.waiting(); waiting > 0) {
    core::printErr(fmt::format("LocalCluster: {} task report(s) wait in {} for the server\n",
                               waiting, outbox_.dir()));
  }
  auto resp = client->ClientHeartbeat(core::currentUserName(), providers, !noUpdate);
  if (options_.metrics != nullptr) {
    options_.metrics->setMaxWorkers(maxWorkers.load());
    if (resp) options_.metrics->serverContact();
    if (!resp) options_.metrics->serverRequestFailed("client_heartbeat");
  }
  if (!resp) {
    printClusterError("client heartbeat error: ", resp.error());
    // The flags keep their last values, so a worker blocked as outdated stays blocked when the
    // server cannot be reached.
    return;
  }
  // Done before the update is considered, so a reset takes effect even if the worker is outdated
  // or refuses to update.
  applyWorkerReset(resp->WorkerResetGeneration);
  if (!resp->UpdateNeeded) {
    updateBlocked = false;
    updatePending = false;
    updateWarned = false;
    return;
  }
  if (noUpdate) {
    updateBlocked = true;
    // The exchange prints this once and not at every heartbeat. The flag is cleared when the
    // server reports the client as current.
    if (!updateWarned.exchange(true)) {
      core::printErr(fmt::format(
          "LocalCluster: client is outdated (current={}/{} latest={}/{}) and auto-update is "
          "disabled; refusing new work until updated\n",
          core::Version, core::CommitHash, core::escapeControls(core::trim(resp->LatestVersion)),
          core::escapeControls(core::trim(resp->LatestCommit))));
    }
    return;
  }
  // When tasks are active the flag is all that is kept. poll comes back to it once the active
  // count is zero.
  updatePending = true;
  if (active.load() > 0) {
    core::printOut(fmt::format(
        "LocalCluster: update pending (current={}/{} latest={}/{}); will update after active "
        "work drains\n",
        core::Version, core::CommitHash, core::escapeControls(core::trim(resp->LatestVersion)),
        core::escapeControls(core::trim(resp->LatestCommit))));
    return;
  }
  (void)applyHeartbeatUpdate(*resp);
}

// Returns true when an update is running or has just been started, so that the caller takes no
// work; false when there is nothing to wait for, which includes a worker that has no updater.
bool LocalCluster::applyHeartbeatUpdate(const api::ClientHeartbeatResponse& response) {
  if (noUpdate || !response.UpdateNeeded) return false;
  if (updateRunning_) return true;  // one at a time: the running one decides
  // A heartbeat answered while the worker stops starts nothing: the download would end at once.
  if (runCtx_.Done()) return false;
  if (!options_.updateFromDownload) {
    updateFailed(
        core::Error("this worker was started without an updater; install the new version by hand"));
    return false;
  }
  core::printOut(
      fmt::format("Update available: version={} commit={} → version={} commit={}. Updating...\n",
                  core::Version, core::CommitHash, core::escapeControls(response.LatestVersion),
                  core::escapeControls(response.LatestCommit)));
  // A download can take long; the loop goes on polling and heartbeating meanwhile.
  if (updateThread_.joinable()) updateThread_.join();  // the last one has ended
  // Set before the thread exists, because the thread clears it: set afterwards, it could overwrite
  // that and stop polling for good.
  updateRunning_ = true;
  // Derived from the loop's context, so the download ends when the loop does. The destructor can
  // also cancel it by itself.
  updateCtx_ = runCtx_.WithCancel();
  // The URL and the context are copied into the thread, since response belongs to a caller that
  // returns at once.
  updateThread_ = std::jthread([this, ctx = updateCtx_, url = response.DownloadURL] {
    if (auto updated = options_.updateFromDownload(ctx, url); !updated) {
      updateFailed(updated.error());
    }
    // Comes after updateFailed, so when polling resumes it no longer sees the failed update as
    // pending.
    updateRunning_ = false;
  });
  return true;
}

// Clearing the flags lets the worker go on with tasks on its present build. The next heartbeat
// that still reports an update starts another attempt.
void LocalCluster::updateFailed(const core::Error& err) {
  core::printErr("Auto-update failed: " + core::escapeControls(err.message()) + "\n");
  updatePending = false;
  updateWarned = false;
}

// Asks the server again, because the answer that set updatePending may be old by the time the
// tasks have drained. True means that poll may take work; false means that the request failed or
// an update is under way.
bool LocalCluster::refreshPendingUpdate() {
  auto resp = client->ClientHeartbeat("", providers, !noUpdate);
  if (!resp) {
    printClusterError("update refresh heartbeat error: ", resp.error());
    return false;
  }
  applyWorkerReset(resp->WorkerResetGeneration);
  if (applyHeartbeatUpdate(*resp)) return false;
  updatePending = false;
  updateWarned = false;
  return true;
}

// Returns true only if a task was started, which makes Run call it again at once. After an empty
// queue, an error, a refusal or a failed start, Run waits for the next signal.
bool LocalCluster::poll(const core::Context& ctx) {
  // Reset first, so that another reason for returning false is not taken for full slots by Run.
  pollFoundNoRoom_ = false;
  if (stopping || updateBlocked || updateRunning_) return false;
  if (options_.once && tasksTaken_.load() > 0) return false;
  if (updatePending && active.load() == 0 && !refreshPendingUpdate()) return false;
  pollFoundNoRoom_ = active.load() >= maxWorkers.load();
  if (pollFoundNoRoom_) return false;

  auto dequeued = client->DequeueTask(providers);
  if (options_.metrics != nullptr) {
    if (dequeued) options_.metrics->serverContact();
    if (!dequeued) options_.metrics->serverRequestFailed("dequeue");
  }
  if (!dequeued) {
    if (isTransientWorkerNetError(dequeued.error())) {
      core::printErr("LocalCluster: server unavailable; retrying...\n");
    } else {
      printClusterError("dequeue error: ", dequeued.error());
    }
    return false;
  }
  if (!dequeued->has_value()) return false;
  const std::int64_t id = (*dequeued)->ID;
  // Counted as soon as the server has handed the task out. Under once this stops further dequeues
  // even if the task is refused or cannot be fetched.
  ++tasksTaken_;
  lastBusy_ = clock_.Now();
  // The dequeue answer may be partial.
  auto task = client->GetTask(id);
  // The task has left the queue but its details are not known, so nothing is reported; under once
  // the worker then exits with 1.
  if (!task) {
    if (options_.metrics != nullptr) options_.metrics->serverRequestFailed("get_task");
    onceUnreported_ = true;  // taken, and neither run nor reported
    printClusterError(fmt::format("get task {} error: ", id), task.error());
    return false;
  }

  std::string engine = executionEngineForStage(task->Stage);
  // A task whose configured engine is missing here is reported as failed and not run elsewhere
  // under another engine. Under once a delivered refusal gives exit status 0, an undelivered one
  // 1.
  if (auto gap = roleEngineGapForStage(task->Stage, providers)) {
    const std::string kind = gap->inference ? "inference engine" : "engine";
    core::printErr(
        fmt::format("LocalCluster: refused task {}: configured {} {} is unavailable "
                    "(set {})\n",
                    task->ID, kind, gap->engine, gap->variable));
    const std::string failure =
        fmt::format("configured {} {} is unavailable on worker", kind, gap->engine);
    if (auto ok = outbox_.deliver({.taskID = task->ID, .text = failure, .gitStatus = "failed"});
        !ok) {
      onceUnreported_ = true;
      printClusterError(fmt::format("failed to report refusal of task {}: ", task->ID), ok.error());
    }
    return false;
  }

  // Counted before the start, because a quick task could otherwise give its slot back before it
  // was counted.
  ++active;
  // The task runs under the ctx passed to poll and ignores the one offered by tasks_. That is
  // Run's outer context, so a loop that ends by itself does not cancel running tasks. The engine
  // and the task are held by the closure, as poll's locals are gone by then.
  auto started = tasks_.Start([this, ctx, t = std::move(*task), engine](const core::Context&) {
    // The count is given back however the task ends.
    struct Done {
      LocalCluster* self;
      ~Done() { self->taskEnded(); }
    } done{this};
    executeTask(ctx, t, engine);
  });
  if (!started) {
    // The closure never ran, so no Done guard will give the slot back; it is done by hand here.
    taskEnded();
    core::printErr(
        fmt::format("LocalCluster: cannot start task {}: {}\n", id, started.error().message()));
    if (!outbox_.deliver({.taskID = id,
                          .text = fmt::format("[{}] {}", engine, started.error().message()),
                          .gitStatus = "failed"})) {
      onceUnreported_ = true;
    }
    return false;
  }
  return true;
}

// Three outcomes: an error, an empty optional when there was nothing to apply, and otherwise the
// number of files changed.
void LocalCluster::applyWorkerReset(std::string_view generation) {
  auto applied = applyWorkerResetGeneration(ownHome(), generation);
  if (!applied) {
    printClusterError("worker reset failed: ", applied.error());
    return;
  }
  if (!applied->has_value()) return;
  core::printOut(fmt::format(
      "LocalCluster: applied worker reset generation {} ({} kernel state file(s) changed)\n",
      core::escapeControls(core::trim(generation)), **applied));
}

void LocalCluster::applyServerMaxWorkers(const api::WorkerHeartbeatResp& response,
                                         std::string_view workerID) {
  // A missing, zero or negative limit leaves the current one alone, so the server cannot set the
  // worker to no slots.
  if (!response.MaxWorkers || *response.MaxWorkers <= 0) return;
  auto value = static_cast<std::int32_t>(*response.MaxWorkers);
  if (value == maxWorkers.load()) return;
  if (allowServerMaxWorkersOverride()) {
    core::printOut(fmt::format("LocalCluster: server updated max_workers to {}\n", value));
    // A lower limit stops no running task. With 4 active and a new limit of 2, poll takes nothing
    // until fewer than 2 are left.
    maxWorkers = value;
  } else {
    core::printOut(
        fmt::format("LocalCluster: ignoring server max_workers={} for ephemeral task worker {}\n",
                    value, workerID));
  }
}

// Starts the one server that all tasks share on first use and returns it to later callers. The
// cluster owns it: the pointer holds until closeKernelIPCServer or until a later call replaces the
// server.
core::Result<bridge::kernelIPCServer*> LocalCluster::ensureKernelIPCServer(
    const core::Context& ctx) {
  // A caller that has ended, a cancelled task, starts nothing that would outlive it.
  if (ctx.Done()) return core::fail(ctx.Err());
  // Held to the end, so two tasks asking at the same time do not each start a server.
  std::lock_guard lock(kernelIPCMu);
  if (kernelIPC) {
    // With its socket file gone the server can no longer be reached by path, so it is closed and a
    // new one takes its place.
    if (core::pathExists(kernelIPC->socketPath())) return kernelIPC.get();
    (void)kernelIPC->close();
    // The thread uses the raw server pointer, so it has to end before the reset below frees the
    // object.
    if (kernelIPCThread.joinable()) kernelIPCThread.join();
    kernelIPC.reset();
  }
  bridge::KernelIPCServerOptions ipcOptions;
  if (auto* metrics = options_.metrics) {
    // The callback outlives this function, so it captures the metrics pointer by value. The
    // metrics object must therefore outlive the server.
    ipcOptions.on_call = [metrics](std::string_view stage, std::string_view method,
                                   core::Duration took) {
      metrics->kernelCall(stage, method, took);
    };
  }
  auto server = bridge::newKernelIPCServer(ipcOptions);
  if (!server) return core::fail(server.error());
  kernelIPC = std::move(*server);
  // The server lives until closeKernelIPCServer, not with any one task.
  kernelIPCThread = std::jthread([s = kernelIPC.get()] { (void)s->serve(core::Context()); });
  return kernelIPC.get();
}

// Run and the destructor both call this; the second call finds no server and returns. The close
// comes before the join so that serve can return, and the reset comes after it because the thread
// still uses the object.
void LocalCluster::closeKernelIPCServer() {
  std::lock_guard lock(kernelIPCMu);
  if (!kernelIPC) return;
  (void)kernelIPC->close();
  if (kernelIPCThread.joinable()) kernelIPCThread.join();
  kernelIPC.reset();
}

core::Result<bridge::kernelIPCServer*> LocalCluster::kernelSocket(const core::Context& ctx) {
  return ensureKernelIPCServer(ctx);
}

core::Result<std::shared_ptr<runtime::PlannerKernel>> LocalCluster::plannerKernel(
    const core::Context& ctx, std::string_view projectKey, const runtime::PlannerInit& init) {
  return kernelManager.Planner(ctx, projectKey, init);
}

// Each field is loaded by itself, so the values may come from slightly different moments while
// tasks start and end.
LocalClusterState LocalCluster::state() const {
  return {.maxWorkers = maxWorkers.load(),
          .active = active.load(),
          .updatePending = updatePending.load(),
          .updateBlocked = updateBlocked.load(),
          .updateWarned = updateWarned.load(),
          .stopping = stopping.load()};
}

// Reconnects until ctx ends, with the same pause after a failure and after a stream that ended
// normally. The sleep returns false when ctx ends during it.
void LocalCluster::watchSSE(const core::Context& ctx, const std::function<void()>& wake,
                            const std::function<void()>& connected) {
  while (!ctx.Done()) {
    connectSSE(ctx, wake, connected);
    if (ctx.Done()) return;
    if (options_.metrics != nullptr) options_.metrics->eventStreamReconnect();
    if (!clock_.SleepFor(ctx, kSSEReconnectDelay)) return;
  }
}

// Holds one connection until it ends. The outcome is only printed, because watchSSE reconnects in
// any case and the loop keeps polling by its own tick meanwhile.
void LocalCluster::connectSSE(const core::Context& ctx, const std::function<void()>& wake,
                              const std::function<void()>& connected) {
  core::HttpRequest req;
  req.method = "GET";
  req.url = client->BaseURL + "/api/events";
  req.headers = {{"Accept", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  if (!client->APIKey.empty()) req.headers.emplace_back("X-API-Key", client->APIKey);
  req.timeout = core::Duration::zero();

  int status = 0;
  core::SseParser events(kSSEMaxLine);
  // An event is only a hint to poll: its data is checked for the action "created" and not used
  // further. Other types, empty data and anything that is not a JSON object are passed over
  // without a message.
  auto on_event = [&](const core::SseEvent& event) {
    // A stream with an overlong line is given up; nothing of it counts from there on.
    if (event.truncated || events.lineOverlong() || core::trim(event.type) != "task") return;
    std::string data = core::trim(event.data);
    if (data.empty()) return;
    auto parsed = core::parseJson(data);
    if (!parsed || !parsed->is_object()) return;
    auto action = parsed->find("action");
    if (action != parsed->end() && action->is_string() && *action == "created") wake();
  };
  req.on_response = [&](const core::HttpResponse& head) {
    // Kept outside the response, because a transfer stopped by the false below may come back as an
    // error; the status still tells then whether the stream was ever accepted.
    status = head.status;
    if (status != 200) return false;
    core::printOut("LocalCluster: SSE connected to /api/events\n");
    if (connected) connected();
    return true;
  };
  req.on_body = [&](std::string_view piece) {
    events.Feed(piece, on_event);
    // A false result stops the transfer. The parser remembers the overlong line, so the cause can
    // be named below.
    return !events.lineOverlong();
  };

  auto resp = sseHTTP_.Do(ctx, req);
  // A shutdown also ends the transfer with an error, which is not worth a message.
  if (ctx.Done()) return;
  if (!resp && status != 200) {
    core::printErr("LocalCluster: SSE disconnected; reconnecting...\n");
    return;
  }
  if (status != 200) {
    if (status < 500) {
      core::printErr(fmt::format("LocalCluster: SSE unexpected status {}\n", status));
    } else {
      core::printErr("LocalCluster: SSE unavailable; reconnecting...\n");
    }
    return;
  }
  core::Error read_error;
  // Asked before resp, since this side stopped the transfer and resp's error would speak of the
  // stop and not of the long line.
  if (events.lineOverlong()) {
    read_error = core::Error(fmt::format("event stream line exceeds {} bytes", kSSEMaxLine));
  } else if (!resp) {
    read_error = resp.error();
    // libcurl's words for a body cut off before its end: the server went away mid-stream,
    // which is an unexpected end of the stream like any other.
    if (core::contains(read_error.message(), "transfer closed with outstanding read data")) {
      // Lowered, the added words match a marker of isTransientWorkerNetError, so this case gets
      // the short reconnect notice.
      read_error = core::wrap(read_error.message(), core::Error("unexpected EOF"));
    }
  } else {
    return;  // end of stream
  }
  if (isTransientWorkerNetError(read_error)) {
    core::printErr("LocalCluster: SSE disconnected; reconnecting...\n");
  } else {
    printClusterError("SSE read error: ", read_error);
  }
}

runtime::PlannerInit LocalCluster::plannerInitForTask(const api::Task& task,
                                                      std::string_view rootDir) {
  return bridge::plannerInitForTask(client.get(), &task, rootDir);
}

void LocalCluster::registerEngine(std::string name, EngineFunc run) {
  engines_.add(std::move(name), std::move(run));
}

}  // namespace vexa::worker
