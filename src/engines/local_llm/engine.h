// The engine that runs one task stage on a served chat model (llama.cpp or vLLM) through the
// OpenAI-compatible chat-completions interface: it sends the conversation, runs the tools the
// model calls (tools.h), feeds the results back and repeats for at most twelve turns until the
// model finishes. Plan runs use the project's planner kernel through the TaskHost; code runs
// use file and shell tools confined to the task's scope; review runs get no tools.
//   EngineOutcome r = executeLocalLLM(host, taskCtx, {.WorkerID = id, .Output = output,
//       .Task = &task, .Provider = "vllm", .Prompt = text, .Cwd = worktree,
//       .SystemPrompt = rolePrompt, .Stage = "code", .ScopeFiles = scope});
//   if (r.Err) fail(*r.Err, r.Turns); else complete(r.resultText(), r.Turns);
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "engines/engine.h"
#include "engines/task_host.h"

namespace vexa::api {
struct Task;
}
namespace vexa::runtime {
class PlannerKernel;
}

namespace vexa::engines::local_llm {

inline constexpr int kLocalLLMMaxTurns = 12;
inline constexpr std::chrono::seconds kServedRetryWait{2};
inline constexpr std::int64_t kDefaultVLLMMaxTokens = 4096;
// Bounds of one run: the tool calls one reply may hold, and the conversation as sent (the
// request body). A run past either fails.
inline constexpr std::size_t kMaxToolCallsPerReply = 64;
inline constexpr std::size_t kMaxConversationBytes = std::size_t{16} << 20;

// Whether a failed chat-completions call is worth one more attempt: a 502, 503 or 504 status,
// or an error that is a time-out ("client.timeout", "awaiting headers", "context deadline
// exceeded" in its text). err may be null (no error).
[[nodiscard]] bool shouldRetryServedLLM(const core::Error* err, int statusCode);

// The system message of a run: the stage's role prompt composed for a served model worker of
// the provider, with the planner's notes and last failure.
[[nodiscard]] std::string localLLMSystemPrompt(
    std::string_view provider, std::string_view systemPrompt, std::string_view stage,
    std::string_view plannerNotes, std::string_view plannerLastFailure, bool allowWorkstreams);

// True for the stages whose requests carry tools: code and plan (trimmed, any case).
[[nodiscard]] bool localLLMShouldUseTools(std::string_view stage);

// Whether the worktree holds a change: uncommitted changes, or commits no remote has (only
// counted when a remote is configured), or git's error when it cannot read the worktree (a full
// disk, not a repository). Runs git under ctx.
[[nodiscard]] core::Result<bool> localLLMHasCodeProgress(const core::Context& ctx,
                                                         std::string_view worktree);

// The planner kernel of the task's project from the host, or null without a task or when the
// host cannot give one (the failure is printed to standard error). ctx bounds building it.
[[nodiscard]] std::shared_ptr<runtime::PlannerKernel> plannerKernelForTask(
    TaskHost& host, const core::Context& ctx, const api::Task* task, std::string_view rootDir);

struct localLLMRunInput {
  std::string WorkerID;             // for progress lines
  TaskOutput Output;                // the task's output lines
  const api::Task* Task = nullptr;  // may be null; then no planner kernel is available
  std::string Provider;             // llama.cpp or vllm
  std::string Prompt;               // the task prompt
  std::string Cwd;                  // the task's worktree, or the project directory
  std::string SystemPrompt;         // the role prompt file text of the stage
  std::string Model;                // may be blank: the provider's settings or server decide
  std::string Stage;                // plan, code or review
  std::vector<std::string> ScopeFiles;
};

struct localLLMRunOptions {
  // Waits before the second attempt of a transiently failed request; returns false when ctx
  // ended first. Empty means a real sleep.
  core::SleepFunc Sleep;
  core::Duration RetryWait = kServedRetryWait;
  std::size_t MaxToolCallsPerReply = kMaxToolCallsPerReply;
  std::size_t MaxConversationBytes = kMaxConversationBytes;
};

// Runs the stage. The outcome holds the model's completion (a final JSON answer or completion
// tool call that names an action), else its final text; Turns is the turn that produced the
// result or the "no final message" failure, 12 when the turn budget ran out, 0 for every other
// failure; the cost is 0. Blocks on the task's thread until the model finishes, the turn budget
// runs out, a request fails, a bound of the options is passed or ctx ends (every request and wait
// returns promptly then). A tool call naming a tool the turn did not offer is answered with a
// refusal instead of being run. Progress lines go to standard output and to the task's output
// buffer, with the model's text escaped. Starts no threads. The bash tool's time limit is
// VT_LOCAL_LLM_BASH_TIMEOUT (a duration, 10m by default).
[[nodiscard]] EngineOutcome executeLocalLLM(TaskHost& host, const core::Context& ctx,
                                            const localLLMRunInput& input,
                                            const localLLMRunOptions& options = {});

// Registers "llama.cpp" and "vllm". The host must outlive the registry's use of them.
void registerLocalLLMEngines(EngineRegistry& registry, TaskHost& host);

}  // namespace vexa::engines::local_llm
