// One task stage run on OpenCode. executeOpenCode writes the stage's kernel state file, hosts
// the kernel in a harness registered on the worker's kernel socket, registers the worktree's
// MCP servers in the shared OpenCode server and hands over to an agentSession, which prompts
// the role agent turn after turn in one OpenCode session until the kernel has accepted
// submit_complete. Long runs are split into sub-sessions separated by compactions whose
// carryover notes the worker asks for (through the compaction plugin) and feeds forward.
//   EngineOutcome r = executeOpenCode(host, taskCtx, {.Output = output, .Task = &task,
//       .Prompt = text, .Cwd = worktree, .SystemPrompt = rolePrompt, .Stage = "code",
//       .ProjectDir = projectDir, .TaskBranch = branch, .ScopeFiles = scope,
//       .Client = &client, .Server = &sharedServer});
//   if (r.Err) fail(*r.Err, r.SessionRef); else complete(r.resultText(), r.CostUSD, ...);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/records/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "engines/engine.h"
#include "engines/opencode/answer.h"
#include "engines/opencode/carryover.h"
#include "engines/opencode/server.h"
#include "engines/task_host.h"
#include "runtime/prompts/role_prompt.h"

namespace vexa::api {
class Client;
}
namespace vexa::bridge {
class agentHarness;
}

namespace vexa::engines::opencode {

// Waits of the session driver; tests shorten them.
struct openCodeRunOptions {
  core::Duration compactionPollTimeout = std::chrono::seconds(120);
  core::Duration compactionPollEvery = std::chrono::milliseconds(200);
  core::Duration noCompactionGrace = std::chrono::milliseconds(750);
  core::Duration stopTimeout = std::chrono::seconds(5);
  core::Duration mcpSetupTimeout = std::chrono::seconds(30);
  std::string executable;  // program OpenCode runs for MCP servers; "" for this one
};

struct openCodeRunInput {
  TaskOutput Output;                // the task's output lines
  const api::Task* Task = nullptr;  // may be null
  std::string Prompt;
  std::string Cwd;  // the worktree
  std::string SystemPrompt;
  std::string Model;  // "" for VT_OPENCODE_MODEL, else opencode/big-pickle
  std::string Stage;
  std::string ProjectDir;
  std::string TaskBranch;
  std::vector<api::ScopeFileEntry> ScopeFiles;  // the coder kernel's scope (code stage)
  const api::Client* Client = nullptr;          // for the planner input; may be null
  SharedOpenCodeServer* Server = nullptr;       // required
};

// The run's outcome: the harness's completion once the kernel has accepted one; turns, cost and
// the session reference of the last answer also when the run fails.
[[nodiscard]] EngineOutcome executeOpenCode(TaskHost& host, const core::Context& ctx,
                                            const openCodeRunInput& in,
                                            const openCodeRunOptions& options = {});

[[nodiscard]] std::string openCodePromptForStage(std::string_view systemPrompt,
                                                 std::string_view prompt, std::string_view stage,
                                                 std::string_view plannerNotes,
                                                 bool allowWorkstreams,
                                                 std::string_view plannerLastFailure);

// HTTP operations on a session.
[[nodiscard]] core::Result<std::string> createOpenCodeRoleSession(const core::Context& ctx,
                                                                  const openCodeClient& client,
                                                                  std::string_view baseURL,
                                                                  std::string_view cwd);
[[nodiscard]] core::Result<core::OJson> openCodeSendPrompt(
    const core::Context& ctx, const openCodeClient& client, std::string_view baseURL,
    std::string_view sessionID, std::string_view cwd, std::string_view agent,
    std::string_view model, std::string_view text);
// Aborts whatever the session runs (POST /session/{id}/abort).
[[nodiscard]] core::Result<void> stopOpenCodeSession(const core::Context& ctx,
                                                     const openCodeClient& client,
                                                     std::string_view baseURL,
                                                     std::string_view sessionID);
[[nodiscard]] core::Result<std::vector<core::OJson>> fetchOpenCodeSessionMessages(
    const core::Context& ctx, const openCodeClient& client, std::string_view baseURL,
    std::string_view sessionID);
// {"diff","messages" (compaction pair filtered out),"parts":null,"session","todo"}; "" for a
// blank session id.
[[nodiscard]] core::Result<std::string> fetchOpenCodeSessionSnapshot(const core::Context& ctx,
                                                                     const openCodeClient& client,
                                                                     std::string_view baseURL,
                                                                     std::string_view sessionID,
                                                                     std::string_view messageID);

// One task run's session driver; used by one thread.
class agentSession {
 public:
  TaskOutput output;
  core::Context ctx;
  const api::Task* task = nullptr;
  openCodeClient client;
  std::string baseURL;
  std::string cwd;
  std::string systemPrompt;
  std::string prompt;
  std::string model;
  std::string stage;
  std::string projectDir;
  std::string plannerStatePath;
  std::string coderStatePath;
  std::string reviewerStatePath;
  std::string plannerLastFailure;
  bool allowWorkstreams = true;
  std::optional<runtime::RolePromptDefinition> def;
  std::string agent;
  std::shared_ptr<bridge::agentHarness> harness;
  openCodeRunOptions options;

  [[nodiscard]] EngineOutcome run();

  [[nodiscard]] std::string buildPrompt(std::string_view notes);
  [[nodiscard]] std::string memoryPromptSection() const;
  void emit(std::string_view text);

  [[nodiscard]] std::string buildCarryoverRequestPrompt(std::string_view cause);
  [[nodiscard]] core::Result<void> prepareCompactionRequest(std::string_view sessionID,
                                                            std::string_view cause);
  [[nodiscard]] core::Result<std::string> triggerCarryoverReset(const core::Context& c,
                                                                std::string_view sessionID,
                                                                std::string_view cause);
  [[nodiscard]] core::Result<std::string> consumeCompactionCarryover(const core::Context& c,
                                                                     std::string_view sessionID);
  [[nodiscard]] core::Result<std::optional<std::string>> pollCompactionCarryover(
      const core::Context& c, std::string_view sessionID, core::Duration timeout);
  [[nodiscard]] core::Result<std::string> startCarryoverSubSession(std::string_view notes);
  [[nodiscard]] std::string buildContinuationPrompt(std::string_view notes);
  [[nodiscard]] std::string initialCarryoverNotes() const;
  [[nodiscard]] core::Result<void> persistCarryoverNotes(std::string_view notes) const;

 private:
  // What a run has gathered so far; its outcome goes back on every way out.
  struct runState {
    std::string sessionID;
    std::string lastMessageID;
    EngineOutcome out;
  };
  // How a prompt's turn ends: prompt again, continue in a fresh sub-session, or done.
  enum class turnEnd { again, nextSubSession, completed };

  // One prompt of sub-session sub and what its answer asks for; prompt becomes the next one.
  [[nodiscard]] core::Result<turnEnd> promptTurn(runState& st, std::int64_t sub,
                                                 std::string& prompt);
  [[nodiscard]] core::Result<turnEnd> afterAnswer(runState& st, std::int64_t sub,
                                                  const core::OJson& answer, std::string& prompt);
  [[nodiscard]] core::Result<turnEnd> resetAfterOverflow(const core::Context& c, runState& st,
                                                         std::int64_t sub, std::string_view cause,
                                                         std::string& prompt);
  [[nodiscard]] core::Result<turnEnd> continueInSubSession(std::string_view notes,
                                                           std::string& prompt);
  // The session reference of the last answer, with the session's snapshot.
  void snapshot(runState& st);
  void resetLine(const char* what, std::int64_t next);
  [[nodiscard]] std::string statePath() const;
  [[nodiscard]] core::Result<std::string> finishCarryover(std::string_view notes);
  [[nodiscard]] core::Result<void> checkpoint();
};

}  // namespace vexa::engines::opencode
