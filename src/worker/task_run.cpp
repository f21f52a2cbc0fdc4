// The steps of a task run up to the engine's outcome: prompt, repository, workspace, engine.
#include "worker/task_run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "core/console.h"
#include "core/text.h"
#include "core/url.h"
#include "runtime/prompts/role_prompt.h"
#include "worker/role_runtime.h"
#include "worker/worker_id.h"

namespace vexa::worker {

namespace {

// An empty path or a failed lookup counts as no directory; the error code keeps is_directory from
// throwing.
bool isDir(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

// Falls back to "." when the current directory cannot be named, for example because it was
// removed.
std::string currentDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string(".") : p.string();
}

}  // namespace

// The later members read task_, since the parameter has been moved from. Members are initialised
// in the order the class declares them, so task_ has to be declared before workerID_, stage_ and
// meta_. An empty stage counts as "code" in stage_, while task_.Stage stays empty.
TaskRun::TaskRun(TaskRunEnv env, api::Task task, std::string engine)
    : env_(std::move(env)),
      task_(std::move(task)),
      engine_(std::move(engine)),
      workerID_(workerIDForTask(task_.ID)),
      stage_(task_.Stage.empty() ? "code" : task_.Stage),
      meta_(extractTaskMeta(task_.Description)) {}

// Sets prompt_ afresh, so it has to run before prepareWorkspace, which appends the diff or the
// code context to it.
void TaskRun::preparePrompt() {
  core::printOut(fmt::format("Worker {}: starting task {} [{}/{}] — {}\n", workerID_, task_.ID,
                             engine_, core::escapeControls(task_.Stage),
                             core::escapeControls(task_.Title)));
  const std::string visible = visibleTaskDescription(task_.Description);
  prompt_ = visible.empty() ? task_.Title : visible;
  // Replaces the prompt chosen above, so it comes before the scope and PR texts are appended;
  // later it would drop them.
  if (stage_ == "review") prompt_ = reviewTaskPrompt(task_, visible);
  if (auto scope = scopeTextForMeta(meta_); !scope.empty()) prompt_ += "\n\n" + scope;
  if (auto ws = workstreamText(task_.Workstream); !ws.empty()) prompt_ += "\n\nPR context:\n" + ws;
}

// Looks for a starting directory in this order: the task's own path if it exists, the configured
// working directory, the current one. ensureLocalProjectRepo may then replace it with the
// repository it finds or makes.
void TaskRun::locateRepository(const core::Context& ctx) {
  projectDir_ = core::trim(task_.ProjectPath);
  if (!isDir(projectDir_)) {
    projectDir_ = env_.workingDir.empty() ? currentDir() : env_.workingDir;
  }
  if (auto repo = git::ensureLocalProjectRepo(ctx, task_, projectDir_, env_.gitSleep, started_)) {
    projectDir_ = *repo;
  } else {
    // Not fatal: err_ stays unset and projectDir_ keeps the starting directory, so the run goes on
    // from there.
    core::printErr(
        fmt::format("Worker {}: repo materialization error: {}\n", workerID_,
                    core::escapeControls(core::redactURL(repo.error().message()), true)));
  }
}

// A failed registration is printed and the run continues.
void TaskRun::registerWorker() {
  if (auto ok = env_.client.RegisterWorkerWithProvider(workerID_, task_.ProjectID, task_.ID,
                                                       ::getpid(), engine_);
      !ok) {
    core::printErr(fmt::format("Worker {}: register error: {}\n", workerID_,
                               core::escapeControls(ok.error().message(), true)));
  }
  env_.host.emitTaskOutput(
      task_.ID, fmt::format("$ {} task #{}: {}\n", engine_, task_.ID, task_.Title), "system");
}

// Needs projectDir_ from locateRepository. A failure here is kept in err_, which makes runEngine
// return without starting the engine.
void TaskRun::prepareWorkspace(const core::Context& taskCtx) {
  auto wt = git::prepareTaskGit(taskCtx, task_, projectDir_, stage_, env_.gitSleep, started_);
  if (!wt) {
    env_.host.emitTaskOutput(task_.ID, fmt::format("git setup failed: {}\n", wt.error().message()),
                             "stderr");
    err_ = core::wrap("git setup", wt.error());
  } else {
    worktree_ = *wt;
  }
  // Without a worktree of its own the task works directly in the project directory.
  execDir_ = worktree_.WorktreePath.empty() ? projectDir_ : worktree_.WorktreePath;
  if (err_) return;

  if (stage_ == "review" && !execDir_.empty()) {
    if (auto diff = git::reviewDiffContext(taskCtx, execDir_, task_); !core::trim(diff).empty()) {
      prompt_ += "\n\n" + diff;
    }
  } else if (stage_ == "code") {
    if (auto context = codeTaskKernelContext(task_, meta_, worktree_, execDir_);
        !core::trim(context).empty()) {
      prompt_ += "\n\n" + context;
    }
  }
  // Looked up from the project directory, not the task's worktree, and by stage_, so a task
  // without a stage gets the "code" role. A failed load ends the run before the engine starts.
  if (auto role = runtime::LoadRolePromptFile(projectDir_, stage_)) {
    task_.SystemPrompt = *role;
  } else {
    err_ = core::wrap(fmt::format("load local role prompt for {}", stage_), role.error());
  }
}

void TaskRun::runEngine(const core::Context& taskCtx) {
  // An error from an earlier step stays as it is, for reportFailure to send.
  if (err_) return;
  engines::EngineFunc engine = env_.engines.find(engine_);
  if (!engine) {
    err_ = core::Error("unknown provider: " + engine_);
    return;
  }
  // The engine gets a pointer to task_ itself, whose SystemPrompt prepareWorkspace has replaced by
  // then, and both directories: execDir to work in and projectDir for the repository.
  outcome_ = engine({.ctx = taskCtx,
                     .taskID = task_.ID,
                     .workerID = workerID_,
                     .task = &task_,
                     .engine = engine_,
                     .prompt = prompt_,
                     .visiblePrompt = runtimeVisiblePrompt(stage_, prompt_),
                     .execDir = execDir_,
                     .projectDir = projectDir_,
                     .rolePrompt = task_.SystemPrompt,
                     .model = chooseModelForStage(stage_, meta_),
                     .stage = stage_,
                     .taskBranch = worktree_.Branch,
                     .scopeFiles = meta_.ScopeFiles,
                     .scopePaths = scopeEntryPaths(meta_.ScopeFiles),
                     .output = engines::TaskOutput(env_.host, task_.ID)});
  // The action is still read below after an engine error, but failOnCoderFailure then leaves that
  // error in place.
  if (outcome_.Err) err_ = outcome_.Err;
  // An engine that only gives text may still begin it with the envelope.
  auto completion =
      outcome_.Completion ? outcome_.Completion : bridge::readCompletion(outcome_.Result);
  // finaliseGit and reportCompletion take the coder's status, commit message and verdict from this
  // action.
  if (completion) action_ = bridge::completionAction(*completion);
}

}  // namespace vexa::worker
