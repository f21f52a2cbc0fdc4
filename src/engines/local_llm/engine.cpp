/*
 * Runs one task stage as a conversation with a served chat model. A Run object holds the state:
 * prepare() fills it, then execute() loops, with exchange() sending one request and runToolCalls()
 * appending results to the history that the next request carries. Code runs are also steered by
 * git: whether the worktree has changed decides which tools are offered, whether a text answer is
 * accepted and how an exhausted turn budget ends. Failures travel as EngineOutcome values, so a
 * step ends the run early by returning one.
 */
#include "engines/local_llm/engine.h"

#include <fmt/format.h>

#include "api/records/records.h"
#include "bridge/kernel_state_sync.h"
#include "core/console.h"
#include "core/http.h"
#include "core/text.h"
#include "engines/local_llm/chat_wire.h"
#include "engines/local_llm/final_answer.h"
#include "engines/local_llm/served_config.h"
#include "engines/local_llm/tools.h"
#include "git/run_git.h"
#include "runtime/planner/planner_kernel.h"
#include "runtime/prompts/role_prompt.h"

namespace vexa::engines::local_llm {

namespace {

// Bytes of a tool result shown in a progress line; the model still receives the full result.
constexpr std::size_t kToolLogLimit = 300;
constexpr std::string_view kRuntimeName = "served model worker";
// Sent as a user message after a tool round from turn 6 on that leaves the worktree unchanged.
constexpr std::string_view kNoChangeAfterTools =
    "You have enough context. Stop exploring. In your next response, make a concrete edit_file "
    "change in the relevant existing source file, then return the final JSON only after git "
    "shows a real change. Do not use bash for more discovery and do not replace the whole file.";
// Sent when a code run answers with text while git shows no change; the answer is dropped and the
// loop goes on.
constexpr std::string_view kNoChangeFinal =
    "No file changes were detected in the git worktree. Tool use is mandatory right now. Read "
    "the scoped files, edit them with edit_file/write_file or bash, verify the change exists, "
    "and only then return the final JSON summary.";
// Stands in for the model's own summary when the turn budget runs out but the worktree did change.
constexpr std::string_view kAppliedChanges =
    R"({"summary":"Applied requested changes in the git worktree."})";

// Turns stays 0 unless the caller passes a count, so setup and request failures report no turns.
EngineOutcome failed(core::Error err, int turns = 0) {
  return {.Turns = turns, .Err = std::move(err)};
}

EngineOutcome finished(std::string result, int turns) {
  return {.Result = std::move(result), .Turns = turns};
}

// A completion without an action is the summary as plain text.
EngineOutcome completed(bridge::CompletionRecord completion, int turns) {
  if (completion.Action.empty()) return finished(std::move(completion.Summary), turns);
  return {.Completion = std::move(completion), .Turns = turns};
}

// One run: its inputs, the resolved settings and the conversation so far.
class Run {
 public:
  // Keeps references, not copies: host, context, input and options must outlive execute().
  Run(TaskHost& host, const core::Context& ctx, const localLLMRunInput& in,
      const localLLMRunOptions& options)
      : host_(host), ctx_(ctx), in_(in), options_(options) {}

  EngineOutcome execute();

 private:
  // Progress of the task: standard output and the task's output buffer.
  void progress(const std::string& line) {
    // The line goes out as given, so callers pass model and server text through
    // core::escapeControls first.
    core::printOut(line);
    in_.Output.emit(line, "system");
  }
  // Whether a code run has changed the worktree; a git failure counts as no change here, and
  // the run's end names it (finalProgress).
  [[nodiscard]] bool codeProgress() const { return finalProgress().value_or(false); }
  // Stages other than code answer false without running git. The git error is kept here so that
  // the end of the run can tell "no change" from "unknown".
  [[nodiscard]] core::Result<bool> finalProgress() const {
    if (stage_ != "code") return false;
    return localLLMHasCodeProgress(ctx_, in_.Cwd);
  }
  localChatCompletionRequest request(int turn, bool hasChanges) const;
  // Sends the body with at most two attempts; the response body or the run's failure.
  std::expected<std::string, EngineOutcome> send(const std::string& body);
  // Resolves model, endpoint, tools and the opening messages; the run's failure, if any.
  std::optional<EngineOutcome> prepare();
  // One request of the turn and its reply's first choice, within the run's bounds; offered
  // receives the tools the request carried.
  std::expected<localResponseMessage, EngineOutcome> exchange(int turn, bool hasChanges,
                                                              std::vector<localToolSpec>& offered);
  // Runs the calls of a reply in order; the run's end when one of them finishes it.
  std::optional<EngineOutcome> runToolCalls(int turn, const localResponseMessage& reply,
                                            const std::vector<localToolSpec>& offered);
  // The result of one call: a refusal when the turn did not offer its tool.
  std::string toolResult(const localToolCall& call, const std::vector<localToolSpec>& offered);
  void appendUser(std::string_view text) {
    messages_.push_back({.Role = "user", .Content = std::string(text)});
  }

  TaskHost& host_;
  const core::Context& ctx_;
  const localLLMRunInput& in_;
  const localLLMRunOptions& options_;
  servedLLMConfig cfg_;
  std::string model_;
  std::string stage_;  // trimmed
  std::string url_;
  std::unique_ptr<core::HttpClient> http_;
  // Parsed role prompt; it decides which tool calls count as the end of the run.
  runtime::RolePromptDefinition definition_;
  localLLMToolContext tools_;
  // Append-only history, sent in full with each request. An assistant message with tool calls must
  // be followed by their tool messages.
  std::vector<localChatMessage> messages_;
};

localChatCompletionRequest Run::request(int turn, bool hasChanges) const {
  localChatCompletionRequest req{.Model = model_, .Messages = messages_, .Temperature = 0.1};
  if (cfg_.Provider == "vllm") {
    // Read from the environment for each request; a missing or non-positive value gives 4096.
    req.MaxTokens = parseIntEnv("VT_VLLM_MAX_TOKENS", kDefaultVLLMMaxTokens);
    req.DisableThinking = true;
  }
  // A review request leaves here without tools, so the model can only answer in text.
  if (!localLLMShouldUseTools(stage_)) return req;
  const bool code = stage_ == "code";
  if (stage_ == "plan") {
    req.Tools = localLLMPlannerToolSpecs();
  } else {
    // Narrows the tools while a code run has changed nothing. With scope files, turns 1 to 4 offer
    // all but write_file, turns 5 to 7 offer read_file, edit_file and replace_lines, and turn 8
    // onwards offers replace_lines alone. Without scope files write_file is offered too and
    // narrowing starts at turn 7. A detected change lifts the restriction on the next request.
    const int restrictAfterTurn = code && !in_.ScopeFiles.empty() ? 5 : 7;
    const bool restricted = code && !hasChanges && turn >= restrictAfterTurn;
    const bool late = restricted && turn >= 8;
    req.Tools =
        localLLMToolSpecs(!restricted, !late, !restricted && in_.ScopeFiles.empty(), !late, true);
  }
  // "required" makes the model call a tool instead of stopping with prose. A code run gets "auto"
  // once a change exists, because then a final text answer is acceptable; a plan run stays on
  // "required".
  req.ToolChoice = code && hasChanges ? "auto" : "required";
  return req;
}

std::expected<std::string, EngineOutcome> Run::send(const std::string& body) {
  const core::HttpRequest req{.method = "POST",
                              .url = url_,
                              .headers = {{"Content-Type", "application/json"}},
                              .body = body};
  // Stays 0 when no HTTP response arrived, so the retry decision then rests on the error text
  // alone.
  int lastStatus = 0;
  for (int attempt = 1;; ++attempt) {
    std::optional<core::Error> err;
    auto resp = http_->Do(ctx_, req);
    if (!resp) {
      err = resp.error();
    } else {
      lastStatus = resp->status;
      if (resp->status == 200) return std::move(resp->body);
      // The response body becomes part of the error text, which shouldRetryServedLLM searches, so
      // a time-out phrase in the body also earns a retry.
      err = core::Error(fmt::format("local LLM HTTP {}: {}", resp->status, resp->body));
    }
    // A 503 on attempt 1 waits RetryWait and tries again; a second 503 fails the run. A 400
    // without a time-out phrase fails at once.
    if (attempt >= 2 || !shouldRetryServedLLM(&*err, lastStatus)) {
      return std::unexpected(failed(core::wrap("local LLM API error", *err)));
    }
    progress(
        fmt::format("Worker {}: retrying {} request after transient local model failure ({})\n",
                    in_.WorkerID, cfg_.Provider, core::escapeControls(err->message())));
    const core::SleepFunc& sleep = options_.Sleep ? options_.Sleep : core::realSleep();
    // A false return means the context ended during the wait, so its error is reported instead of
    // the server's.
    if (!sleep(ctx_, options_.RetryWait)) return std::unexpected(failed(ctx_.Err()));
  }
}

// Checks the call against the tools this turn's request carried, since a model can name others.
// For example, bash called on a restricted turn 5 is answered with "tool bash is not offered on
// this turn; offered tools: read_file, edit_file, replace_lines", which lets the model correct
// itself.
std::string Run::toolResult(const localToolCall& call, const std::vector<localToolSpec>& offered) {
  std::vector<std::string> names;
  for (const localToolSpec& spec : offered) {
    if (spec.Name == call.Function.Name) return localLLMExecuteTool(ctx_, in_.Cwd, tools_, call);
    names.push_back(spec.Name);
  }
  return fmt::format("tool {} is not offered on this turn; offered tools: {}", call.Function.Name,
                     names.empty() ? "none" : core::join(names, ", "));
}

std::optional<EngineOutcome> Run::runToolCalls(int turn, const localResponseMessage& reply,
                                               const std::vector<localToolSpec>& offered) {
  for (const localToolCall& call : reply.Message.ToolCalls) {
    const std::string shownName = core::escapeControls(call.Function.Name);
    progress(fmt::format("Worker {}: local LLM tool call {} on turn {}\n", in_.WorkerID, shownName,
                         turn));
    // Runs before the completion check because a planner completion is judged by the kernel's
    // reply. Once a call ends the run, later calls in the same reply are not executed.
    std::string result = toolResult(call, offered);
    // Gives the model an explicit marker instead of a blank tool message, for instance after a
    // shell command that prints nothing.
    if (core::trimView(result).empty()) result = "(no output)";
    if (auto done = localLLMTerminalActionFromToolCall(definition_, call, result)) {
      return completed(std::move(*done), turn);
    }
    if (stage_ == "code") {
      std::string shown = result.size() > kToolLogLimit
                              ? result.substr(0, kToolLogLimit) + "... [truncated]"
                              : result;
      progress(fmt::format("Worker {}: tool {} result: {}\n", in_.WorkerID, shownName,
                           core::escapeControls(shown, true)));
    }
    // ToolCallID ties the result to its call, as the chat interface requires. The move comes last
    // because the log text above still reads result.
    messages_.push_back({.Role = "tool", .Content = std::move(result), .ToolCallID = call.ID});
  }
  return std::nullopt;
}

std::optional<EngineOutcome> Run::prepare() {
  cfg_ = servedLLMConfigFromProvider(in_.Provider);
  // The model is picked in order: the task's own, the configured one, then the first the server
  // lists. The server is probed only when the first two are blank, so a configured run skips that
  // wait.
  model_ = core::trim(in_.Model);
  if (model_.empty()) model_ = core::trim(cfg_.Model);
  if (model_.empty()) {
    ProviderStatus status = detectServedLLM(cfg_.Provider, ctx_);
    if (!status.Models.empty()) model_ = status.Models.front();
  }
  if (model_.empty()) {
    return failed(core::Error(fmt::format(
        "{} model is not configured; set the provider model env or expose a model server",
        cfg_.Provider)));
  }
  http_ = std::make_unique<core::HttpClient>(core::HttpClientOptions{.timeout = cfg_.Timeout});
  url_ = localLLMChatCompletionsURL(cfg_.BaseURL);

  stage_ = core::trim(in_.Stage);
  tools_ = newLocalLLMToolContext(in_.Cwd, in_.ScopeFiles);
  tools_.Stage = stage_;
  tools_.BashTimeout = parseDurationEnv("VT_LOCAL_LLM_BASH_TIMEOUT", kDefaultBashTimeout);
  std::string notes;
  if (stage_ == "plan") {
    // A null planner does not stop the run: the prompt then has no notes, and planner tool calls
    // are answered with an error text. The notes are read before the pointer is moved into tools_.
    std::shared_ptr<runtime::PlannerKernel> planner =
        plannerKernelForTask(host_, ctx_, in_.Task, in_.Cwd);
    if (planner) notes = core::trim(planner->State().Notes);
    tools_.PlannerKernel = std::move(planner);
  }
  definition_ = runtime::ParseRolePrompt(in_.SystemPrompt, in_.Stage);
  messages_ = {
      {.Role = "system",
       .Content =
           localLLMSystemPrompt(cfg_.Provider, in_.SystemPrompt, in_.Stage, notes, "", true)},
      {.Role = "user", .Content = in_.Prompt},
  };
  return std::nullopt;
}

std::expected<localResponseMessage, EngineOutcome> Run::exchange(
    int turn, bool hasChanges, std::vector<localToolSpec>& offered) {
  std::string body;
  {
    // The inner scope frees the request's copy of the conversation before the blocking send. Tools
    // are moved out only after encoding, which still needs them.
    localChatCompletionRequest req = request(turn, hasChanges);
    body = encodeLocalChatCompletionRequest(req);
    offered = std::move(req.Tools);
  }
  // Measures the encoded body, tool definitions included, before anything is sent. A body of
  // exactly the limit still passes.
  if (body.size() > options_.MaxConversationBytes) {
    return std::unexpected(failed(core::Error(
        fmt::format("local LLM conversation exceeds {} bytes", options_.MaxConversationBytes))));
  }
  auto sent = send(body);
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto decoded = decodeLocalChatCompletionResponse(*sent);
  if (!decoded) {
    return std::unexpected(failed(core::wrap("decode local LLM response", decoded.error())));
  }
  if (decoded->Choices.empty()) {
    return std::unexpected(failed(core::Error("local LLM returned no choices")));
  }
  localResponseMessage& reply = decoded->Choices.front();
  // Checked before the reply reaches the history or the tool runner, so an oversized reply has
  // none of its calls executed.
  if (reply.Message.ToolCalls.size() > options_.MaxToolCallsPerReply) {
    return std::unexpected(failed(
        core::Error(fmt::format("local LLM reply holds {} tool calls; at most {} are allowed",
                                reply.Message.ToolCalls.size(), options_.MaxToolCallsPerReply))));
  }
  // reply refers into the local decoded value, so the explicit move avoids copying the message on
  // return.
  return std::move(reply);
}

EngineOutcome Run::execute() {
  if (auto failure = prepare()) return std::move(*failure);

  // The worktree only changes while tools run, so progress seen after the last tool call of a
  // turn still holds at the start of the next one; asking git again would only cost time.
  std::optional<bool> knownProgress;
  for (int turn = 1; turn <= kLocalLLMMaxTurns; ++turn) {
    const bool hasChanges = knownProgress ? *knownProgress : codeProgress();
    // A remembered answer serves one turn only, because the tools of this turn may change the
    // worktree.
    knownProgress.reset();
    std::vector<localToolSpec> offered;
    auto exchanged = exchange(turn, hasChanges, offered);
    if (!exchanged) return std::move(exchanged.error());
    const localResponseMessage& reply = *exchanged;
    // The assistant message must enter the history before the tool messages that answer it.
    messages_.push_back(reply.Message);

    if (!reply.Message.ToolCalls.empty()) {
      if (auto done = runToolCalls(turn, reply, offered)) return std::move(*done);
      // Example: turn 6 ends without a change, so the reminder is appended and turn 7 starts with
      // hasChanges false without asking git again. Before turn 6 nothing is remembered and the
      // next turn runs the check itself.
      if (stage_ == "code" && turn >= 6) {
        knownProgress = codeProgress();
        if (!*knownProgress) {
          progress(fmt::format(
              "Worker {}: no file changes after turn {}; restricting to direct file edits\n",
              in_.WorkerID, turn));
          appendUser(kNoChangeAfterTools);
        }
      }
      continue;
    }

    std::string text = core::trim(reply.Message.Content);
    // Some servers put the text in a reasoning field and leave the content blank, so both fields
    // are tried before the run fails.
    if (text.empty()) text = core::trim(reply.ReasoningContent);
    if (text.empty()) text = core::trim(reply.Reasoning);
    if (text.empty()) return failed(core::Error("local LLM produced no final message"), turn);
    // Text alone does not finish a code run: without a visible change the model is sent back to
    // work, at the cost of a turn.
    if (stage_ == "code" && !codeProgress()) {
      knownProgress = false;
      progress(fmt::format(
          "Worker {}: local LLM returned final text without file changes on turn {}; forcing "
          "another tool round\n",
          in_.WorkerID, turn));
      appendUser(kNoChangeFinal);
      continue;
    }
    std::string normalized = normalizeFinalJSON(in_.SystemPrompt, in_.Stage, text);
    if (auto env = codexActionEnvelope(in_.SystemPrompt, in_.Stage, normalized)) {
      return completed(std::move(*env), turn);
    }
    // No valid completion record could be built. Other stages accept the text as their result, but
    // a review needs its verdict, so the model is asked again until the turns run out.
    if (stage_ != "review") return finished(std::move(normalized), turn);
    appendUser(fmt::format(
        "Your last response was invalid because it did not include the required {} completion "
        "fields. Reply with JSON only, exactly as required for this role.",
        in_.Stage));
  }

  if (stage_ == "code") {
    // Uses finalProgress() rather than codeProgress(), so a git failure is reported as such and
    // not as missing changes.
    auto progressed = finalProgress();
    if (!progressed) {
      return failed(core::Error("cannot tell whether the local LLM changed any file: " +
                                progressed.error().message()),
                    kLocalLLMMaxTurns);
    }
    if (*progressed) return finished(std::string(kAppliedChanges), kLocalLLMMaxTurns);
    return failed(core::Error("local LLM did not produce any file changes"), kLocalLLMMaxTurns);
  }
  return failed(core::Error("local LLM exceeded maximum tool turns"), kLocalLLMMaxTurns);
}

}  // namespace

bool shouldRetryServedLLM(const core::Error* err, int statusCode) {
  // The status decides first, even when err is null.
  if (statusCode == 502 || statusCode == 503 || statusCode == 504) return true;
  if (err == nullptr) return false;
  // Lower-casing lets "Context Deadline Exceeded" match the lower-case phrases below.
  const std::string text = core::asciiLower(err->message());
  for (std::string_view part :
       {"client.timeout", "awaiting headers", "context deadline exceeded"}) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string localLLMSystemPrompt(std::string_view provider, std::string_view systemPrompt,
                                 std::string_view stage, std::string_view plannerNotes,
                                 std::string_view plannerLastFailure, bool allowWorkstreams) {
  const runtime::RolePromptDefinition def = runtime::ParseRolePrompt(systemPrompt, stage);
  return runtime::RolePromptWithAdapter(def.Body, "", kRuntimeName, provider, def, plannerNotes,
                                        plannerLastFailure, allowWorkstreams);
}

bool localLLMShouldUseTools(std::string_view stage) {
  const std::string s = core::asciiLower(core::trim(stage));
  return s == "code" || s == "plan";
}

core::Result<bool> localLLMHasCodeProgress(const core::Context& ctx, std::string_view worktree) {
  // Porcelain output has a line for each changed or untracked file and is empty for a clean
  // worktree. This is the only git call whose failure is returned; failures of the two below count
  // as no progress.
  auto status = git::runGit(ctx, worktree, {"status", "--porcelain"});
  if (!status) return std::unexpected(status.error());
  if (!core::trimView(*status).empty()) return true;
  auto remotes = git::runGit(ctx, worktree, {"remote"});
  // Without a remote, the count below would exclude nothing and take in the whole history, so old
  // commits would look like progress.
  if (!remotes || core::trimView(*remotes).empty()) return false;
  // Counts commits reachable from HEAD but from no remote-tracking branch: "2" means committed
  // work not yet pushed, "0" means none.
  auto ahead = git::runGit(ctx, worktree, {"rev-list", "--count", "HEAD", "--not", "--remotes"});
  return ahead && core::trim(*ahead) != "0";
}

std::shared_ptr<runtime::PlannerKernel> plannerKernelForTask(TaskHost& host,
                                                             const core::Context& ctx,
                                                             const api::Task* task,
                                                             std::string_view rootDir) {
  if (task == nullptr) return nullptr;
  const std::string key = bridge::plannerProjectKey(task, rootDir);
  auto kernel = host.plannerKernel(ctx, key, host.plannerInitForTask(*task, rootDir));
  if (!kernel) {
    // The failure is printed and turned into null, so a planning run goes on without its kernel.
    core::printErr(fmt::format("LocalCluster: planner kernel init failed for project {}: {}\n", key,
                               core::escapeControls(kernel.error().message(), true)));
    return nullptr;
  }
  return *kernel;
}

EngineOutcome executeLocalLLM(TaskHost& host, const core::Context& ctx,
                              const localLLMRunInput& input, const localLLMRunOptions& options) {
  // The temporary Run lives until execute() returns, within the lifetime of the arguments it
  // refers to.
  return Run(host, ctx, input, options).execute();
}

void registerLocalLLMEngines(EngineRegistry& registry, TaskHost& host) {
  for (std::string name : {"llama.cpp", "vllm"}) {
    // name is captured by value because the loop variable is gone when the engine runs; host is
    // captured by reference. The run uses the default options.
    registry.add(name, [&host, name](const EngineRun& run) {
      return executeLocalLLM(host, run.ctx,
                             {.WorkerID = run.workerID,
                              .Output = run.output,
                              .Task = run.task,
                              .Provider = name,
                              .Prompt = run.visiblePrompt,
                              .Cwd = run.execDir,
                              .SystemPrompt = run.rolePrompt,
                              .Model = run.model,
                              .Stage = run.stage,
                              .ScopeFiles = run.scopePaths});
    });
  }
}

}  // namespace vexa::engines::local_llm
