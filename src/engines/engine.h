// The one contract between the worker and every engine. The worker fills an EngineRun for a
// task and calls the engine registered under the task's engine name; the engine gives back an
// EngineOutcome, which keeps what the run produced (turns, cost, session reference) whether it
// succeeded or failed, with the error beside it. Each engine module registers its own adapter.
//   EngineRegistry engines;
//   engines::ollama::registerOllamaEngine(engines, {});
//   EngineOutcome out = engines.find("ollama")(run);
//   if (out.Err) fail(*out.Err, out.SessionRef); else complete(out.resultText(), out.Turns);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records/records.h"
#include "bridge/completion.h"
#include "core/context.h"
#include "core/error.h"
#include "engines/task_host.h"

namespace vexa::engines {

// Where an engine writes the output lines of one task: the task's buffer in the worker. A
// default-constructed sink drops everything. Cheap to copy; thread-safe as the host is.
class TaskOutput {
 public:
  TaskOutput() = default;
  TaskOutput(TaskHost& host, std::int64_t taskID) : host_(&host), taskID_(taskID) {}

  // stream is a label ("system", "stdout", "stderr").
  void emit(std::string_view text, std::string_view stream) const {
    if (host_ != nullptr) host_->emitTaskOutput(taskID_, text, stream);
  }
  [[nodiscard]] std::int64_t taskID() const { return taskID_; }

 private:
  TaskHost* host_ = nullptr;
  std::int64_t taskID_ = 0;
};

// What an engine is given to run one task.
struct EngineRun {
  core::Context ctx;  // the task context: an engine returns promptly once it ends
  std::int64_t taskID = 0;
  std::string workerID;             // "local-<pid>-<task id>", for progress lines
  const api::Task* task = nullptr;  // the task as dequeued, its role prompt loaded
  std::string engine;
  std::string prompt;         // the full prompt
  std::string visiblePrompt;  // the prompt an agent sees (empty for plan)
  std::string execDir;        // the task worktree, or projectDir
  std::string projectDir;     // the project repository
  std::string rolePrompt;     // the stage's role prompt
  std::string model;
  std::string stage;
  std::string taskBranch;                       // the worktree's branch, may be empty
  std::vector<api::ScopeFileEntry> scopeFiles;  // the meta block's scope
  std::vector<std::string> scopePaths;          // the trimmed non-empty paths of scopeFiles
  TaskOutput output;                            // the task's output lines
};

// What a run gave, on success and on failure alike.
struct EngineOutcome {
  std::string Result;  // the result text when the agent submitted no completion
  std::optional<bridge::CompletionRecord> Completion;  // the agent's submitted completion
  std::int64_t Turns = 0;
  double CostUSD = 0;
  std::optional<api::TaskSessionRef> SessionRef;
  std::optional<core::Error> Err;

  // The result as the report gives it: the completion's text when there is one, else Result.
  [[nodiscard]] std::string resultText() const;
};

// Runs one task; blocks on the task thread until the engine is done or run.ctx ends.
using EngineFunc = std::function<EngineOutcome(const EngineRun& run)>;

// Engines by name. Thread-safe: tasks look engines up while tests register fakes.
class EngineRegistry {
 public:
  // Registers run under name, replacing an engine registered before under it.
  void add(std::string name, EngineFunc run);
  // The engine registered under name; an empty function when there is none.
  [[nodiscard]] EngineFunc find(std::string_view name) const;

 private:
  mutable std::mutex mu_;  // guards engines_
  std::map<std::string, EngineFunc, std::less<>> engines_;
};

}  // namespace vexa::engines
