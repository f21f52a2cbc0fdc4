// One task's way from dequeue to report, in named steps. executeTask (execute_task.cpp) calls
// them in order on the task thread, with the heartbeat running from the workspace to the end of
// the git work:
//   TaskRun run(env, task, "opencode");      // the worker id is made here, once
//   run.preparePrompt();                     // start line, prompt         (task_run.cpp)
//   run.locateRepository(ctx); run.registerWorker();
//   run.prepareWorkspace(taskCtx);           // worktree, role prompt      (task_run.cpp)
//   run.runEngine(taskCtx);                  // the engine's outcome       (task_run.cpp)
//   run.finaliseGit(taskCtx);                // coder failure, commit/push (task_git.cpp)
//   run.report(cancelledByServer);           // CompleteTask or FailTask   (task_report.cpp),
//                                            // through the outbox (outbox.h)
//   run.cleanUp();                           // worktree removal, upkeep   (task_git.cpp)
// A TaskRun is used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/client.h"
#include "bridge/completion.h"
#include "core/context.h"
#include "core/error.h"
#include "engines/engine.h"
#include "git/worktree.h"
#include "worker/outbox.h"
#include "worker/task_text.h"

namespace vexa::worker {

// What a task run needs from the worker that runs it; everything outlives the run.
struct TaskRunEnv {
  api::Client& client;
  Outbox& outbox;           // where the report is kept until the server has it
  engines::TaskHost& host;  // the task's output buffer
  const engines::EngineRegistry& engines;
  const std::string& giteaURL;
  const std::string& giteaToken;
  std::string workingDir;  // the client's working directory; empty: the current one
  core::SleepFunc gitSleep;
};

class TaskRun {
 public:
  TaskRun(TaskRunEnv env, api::Task task, std::string engine);

  [[nodiscard]] const std::string& workerID() const { return workerID_; }
  [[nodiscard]] std::int64_t taskID() const { return task_.ID; }
  [[nodiscard]] const std::string& stage() const { return stage_; }
  // Whether the run has failed so far, and the engine's own error, if it gave one.
  [[nodiscard]] bool failed() const { return err_.has_value(); }
  [[nodiscard]] const std::optional<core::Error>& engineError() const { return outcome_.Err; }

  // Prints the start line and builds the prompt: the visible description (or the title), the
  // review prompt for a review, the scope of the meta block and the workstream context.
  void preparePrompt();
  // The project repository: the task's project path when it is a directory, else the working
  // directory, materialised from the task's remote when that works (printed when not).
  void locateRepository(const core::Context& ctx);
  // Registers the worker with the server (printed on error) and emits the task's first line.
  void registerWorker();
  // Prepares the task's worktree, adds the review diff or the coder's context to the prompt and
  // loads the stage's role prompt; a failure becomes the task's error.
  void prepareWorkspace(const core::Context& taskCtx);
  // Runs the engine unless there is an error already; keeps its whole outcome, failed or not,
  // and reads its completion once.
  void runEngine(const core::Context& taskCtx);
  // A coder's reported failure, then the worktree: committed, pushed and offered as a pull
  // request, or (nothing to commit, a failure, not a code task) left for cleanUp to remove.
  void finaliseGit(const core::Context& taskCtx);
  // Reports the task through the outbox (nothing but a line when the server cancelled it: no
  // report is kept or sent) and removes the worker; false when the server did not take the
  // report.
  bool report(bool cancelledByServer);
  // After the report: removes a worktree finaliseGit left (a worker that stops first leaves it
  // to the next one's start-up clean-up) and runs the repository's upkeep the task's fetches
  // skipped. Blocks for git, at most a minute.
  void cleanUp();

 private:
  void failOnCoderFailure(const core::Context& taskCtx);
  void commitWorktree(const core::Context& taskCtx);
  bool reportFailure();
  bool reportCompletion();
  void removeWorker(const char* what);

  TaskRunEnv env_;
  api::Task task_;
  const std::string engine_;
  const std::string workerID_;
  const std::string stage_;  // the task's stage, "code" when empty
  const taskMeta meta_;      // the description's meta block, read once
  std::string prompt_;
  std::string projectDir_;  // cwd: the project repository
  git::worktreeResult worktree_;
  std::string execDir_;  // the worktree, or projectDir_ without one
  std::optional<core::Error> err_;
  engines::EngineOutcome outcome_;
  std::optional<bridge::CompletionAction> action_;  // of the outcome's completion
  std::string gitStatus_;
  bool emptyBranch_ = false;
  bool removeWorktree_ = false;  // by cleanUp, after the report
  // The run's start: a fetch of the project that began since then is fresh enough for it.
  const core::SteadyClock::time_point started_ = core::SteadyClock::now();
};

}  // namespace vexa::worker
