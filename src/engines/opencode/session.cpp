/*
 * Runs one stage of a task as an OpenCode session over HTTP. executeOpenCode writes the stage's
 * kernel state file, takes a shared server, registers a harness on the kernel IPC socket and sets
 * up the MCPs, in that order, before it fills an agentSession and calls run(). run() creates one
 * server session and prompts it in two nested loops, turns within sub-sessions, until the harness
 * reports completion, a step fails or a limit is reached. The turns share a runState, which
 * gathers cost, turn count, last message id and snapshot, and one prompt string, which a turn
 * rewrites for the one after it. When the context overflows, is compacted or is given up by the
 * assistant, carryover notes become the prompt that opens the next sub-session, while the server
 * session id stays the same.
 */
#include "engines/opencode/session.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "bridge/agent_harness.h"
#include "bridge/kernel_ipc.h"
#include "bridge/kernel_state_sync.h"
#include "core/env.h"
#include "core/files.h"
#include "core/text.h"
#include "engines/opencode/internal/answer_json.h"
#include "engines/opencode/server.h"
#include "runtime/planner/planner_state.h"

namespace vexa::engines::opencode {

namespace {

// A prompt the server failed names the log where it wrote why (its UnknownError only says "Check
// server logs"). A cancelled or timed-out prompt is left as it is; an error the model's provider
// gave in the answer is the model's own and is not touched.
core::Error withLogToRead(const core::Error& err) {
  // An error that carries a kind goes back as it came; only a plain one is rebuilt below from its
  // message text.
  if (err.kind() != core::ErrorKind::None) return err;
  std::string log = openCodeLogToRead();
  if (log.empty()) return err;
  return core::Error(err.message() + " (OpenCode's log: " + log + ")");
}

}  // namespace

using core::Json;
using core::OJson;
using internal::member;
using internal::textOf;
using internal::trimURL;

// Only the parsed body of the system prompt goes in as the role text; the whole definition is
// passed as well, next to the planner's notes and last failure. buildPrompt uses this for the
// first prompt of a run.
std::string openCodePromptForStage(std::string_view systemPrompt, std::string_view prompt,
                                   std::string_view stage, std::string_view plannerNotes,
                                   bool allowWorkstreams, std::string_view plannerLastFailure) {
  auto def = runtime::ParseRolePrompt(systemPrompt, stage);
  return runtime::RolePromptWithAdapter(def.Body, prompt, "OpenCode worker", "", def, plannerNotes,
                                        plannerLastFailure, allowWorkstreams);
}

// ---- session HTTP ----

core::Result<std::string> createOpenCodeRoleSession(const core::Context& ctx,
                                                    const openCodeClient& client,
                                                    std::string_view baseURL,
                                                    std::string_view cwd) {
  Json body = Json::object();
  OJson out;
  // The directory is escaped because a path may hold characters such as '&' or a space, which
  // would otherwise cut or break the query.
  auto ok = openCodeDoJSON(
      ctx, client, "POST",
      trimURL(baseURL) + "/session?directory=" + core::escapeQueryComponent(cwd), &body, &out);
  if (!ok) return std::unexpected(ok.error());
  // The id is not checked here; run() trims it and treats an empty one as a failure.
  return textOf(member(out, "id"));
}

// Sends one text prompt and returns the decoded answer. Success here only means that the HTTP
// exchange worked: the answer may still be empty or carry an error of its own, which afterAnswer
// sorts out.
core::Result<OJson> openCodeSendPrompt(const core::Context& ctx, const openCodeClient& client,
                                       std::string_view baseURL, std::string_view sessionID,
                                       std::string_view cwd, std::string_view agent,
                                       std::string_view model, std::string_view text) {
  Json body = Json::object();
  // The agent and model keys are left out, not sent blank, when there is no agent name or the
  // model text does not parse.
  if (!agent.empty()) body["agent"] = agent;
  if (auto ref = parseOpenCodeModel(model)) {
    body["model"] = {{"modelID", ref->modelID}, {"providerID", ref->providerID}};
  }
  body["parts"] = Json::array({Json{{"text", text}, {"type", "text"}}});
  OJson out;
  auto ok = openCodeDoJSON(ctx, client, "POST",
                           fmt::format("{}/session/{}/message?directory={}", trimURL(baseURL),
                                       sessionID, core::escapeQueryComponent(cwd)),
                           &body, &out);
  if (!ok) return std::unexpected(ok.error());
  return out;
}

core::Result<void> stopOpenCodeSession(const core::Context& ctx, const openCodeClient& client,
                                       std::string_view baseURL, std::string_view sessionID) {
  return openCodeDoJSON(ctx, client, "POST",
                        fmt::format("{}/session/{}/abort", trimURL(baseURL), sessionID), nullptr,
                        nullptr);
}

// A reply that is not an array gives an empty list, not an error, so callers cannot tell it from a
// session without messages.
core::Result<std::vector<OJson>> fetchOpenCodeSessionMessages(const core::Context& ctx,
                                                              const openCodeClient& client,
                                                              std::string_view baseURL,
                                                              std::string_view sessionID) {
  OJson out;
  auto ok = openCodeDoJSON(ctx, client, "GET",
                           fmt::format("{}/session/{}/message", trimURL(baseURL), sessionID),
                           nullptr, &out);
  if (!ok) return std::unexpected(ok.error());
  std::vector<OJson> messages;
  if (out.is_array()) {
    // Moving the elements out is fine because the decoded reply is local and is not read again.
    for (auto& m : out) messages.push_back(std::move(m));
  }
  return messages;
}

core::Result<std::string> fetchOpenCodeSessionSnapshot(const core::Context& ctx,
                                                       const openCodeClient& client,
                                                       std::string_view baseURL,
                                                       std::string_view sessionID,
                                                       std::string_view messageID) {
  if (core::trim(sessionID).empty()) return std::string();
  const std::string base = fmt::format("{}/session/{}", trimURL(baseURL), sessionID);
  OJson session;
  if (auto ok = openCodeDoJSON(ctx, client, "GET", base, nullptr, &session); !ok) {
    return std::unexpected(ok.error());
  }
  auto messages = fetchOpenCodeSessionMessages(ctx, client, baseURL, sessionID);
  if (!messages) return std::unexpected(messages.error());
  OJson todo = OJson::array();
  if (OJson got;
      openCodeDoJSON(ctx, client, "GET", base + "/todo", nullptr, &got) && got.is_array()) {
    todo = std::move(got);
  }
  std::string diff_url = base + "/diff";
  // With message id "m1" the address ends in "/diff?messageID=m1"; with a blank id the query is
  // left off.
  if (!core::trim(messageID).empty()) {
    diff_url += "?messageID=" + core::escapeQueryComponent(messageID);
  }
  OJson diff = OJson::array();
  if (OJson got; openCodeDoJSON(ctx, client, "GET", diff_url, nullptr, &got) && got.is_array()) {
    diff = std::move(got);
  }
  OJson list = OJson::array();
  for (auto& m : filterOpenCodeCompactionMessages(*messages)) list.push_back(std::move(m));
  OJson snapshot = OJson::object();
  snapshot["diff"] = std::move(diff);
  snapshot["messages"] = std::move(list);
  snapshot["parts"] = nullptr;
  snapshot["session"] = std::move(session);
  snapshot["todo"] = std::move(todo);
  return core::encode(snapshot);
}
// ---- agentSession ----

std::string agentSession::statePath() const {
  // The trimmed stage must match exactly; any other stage has no state file and gets an empty
  // path. The three path fields are filled by writeStageKernelState before run() starts.
  std::string s = core::trim(stage);
  if (s == "plan") return plannerStatePath;
  if (s == "code") return coderStatePath;
  if (s == "review") return reviewerStatePath;
  return "";
}

void agentSession::emit(std::string_view text) { output.emit(text, "system"); }

std::string agentSession::memoryPromptSection() const {
  // Accepts the same three stages as statePath(), so the bridge is not asked about a stage that
  // has no state file.
  std::string s = core::trim(stage);
  if (s != "plan" && s != "code" && s != "review") return "";
  return bridge::kernelMemoryPromptFromStatePath(s, statePath());
}

// Joins the task prompt and the kernel memory with a blank line, but only when both have text:
// "fix it" and "notes" give "fix it\n\nnotes", while an empty prompt gives just "notes". The notes
// argument takes a separate way, as planner notes.
std::string agentSession::buildPrompt(std::string_view notes) {
  std::string text = core::trim(prompt);
  std::string memory = core::trim(memoryPromptSection());
  if (!memory.empty()) text += (text.empty() ? "" : "\n\n") + memory;
  return openCodePromptForStage(systemPrompt, text, stage, notes, allowWorkstreams,
                                plannerLastFailure);
}
core::Result<void> agentSession::checkpoint() {
  // A session without a harness has nothing to save, which counts as success.
  if (!harness) return {};
  return harness->checkpoint();
}

// Records where the session stands in st.out.SessionRef, replacing the earlier record. It uses its
// own context with a 30 second limit, so the data can still be fetched after the task was
// cancelled. If the fetch fails, the session and message ids are kept and SessionData stays empty.
void agentSession::snapshot(runState& st) {
  core::Context detached = core::Context().WithTimeout(std::chrono::seconds(30));
  api::TaskSessionRef ref{.ProviderName = "opencode",
                          .SessionID = st.sessionID,
                          .MessageID = st.lastMessageID,
                          .SessionData = ""};
  if (auto data =
          fetchOpenCodeSessionSnapshot(detached, client, baseURL, st.sessionID, st.lastMessageID)) {
    ref.SessionData = *data;
  }
  st.out.SessionRef = ref;
}

void agentSession::resetLine(const char* what, std::int64_t next) {
  emit(fmt::format("OpenCode {}: {}; reset OpenCode context for VT sub-session {}\n", stage, what,
                   next));
}

// Turns carryover notes into the next prompt and tells run() to leave the inner loop. The prompt
// is overwritten only on success.
core::Result<agentSession::turnEnd> agentSession::continueInSubSession(std::string_view notes,
                                                                       std::string& prompt) {
  auto next = startCarryoverSubSession(notes);
  if (!next) return std::unexpected(next.error());
  prompt = *next;
  return turnEnd::nextSubSession;
}

// Handles an overflow whether it came as a failed request or as an error inside the answer. The
// context is a parameter because the two callers differ: promptTurn passes a fresh one,
// afterAnswer the task's. The reset is announced only after the notes were obtained, with sub + 1
// as the number of the sub-session about to start.
core::Result<agentSession::turnEnd> agentSession::resetAfterOverflow(const core::Context& c,
                                                                     runState& st, std::int64_t sub,
                                                                     std::string_view cause,
                                                                     std::string& prompt) {
  auto notes = triggerCarryoverReset(c, st.sessionID, cause);
  if (!notes) return std::unexpected(notes.error());
  resetLine("context overflow", sub + 1);
  return continueInSubSession(*notes, prompt);
}

// Does one prompt and answer, and tells the loop in run() how to go on. An error result ends the
// whole run, whereas a context overflow is turned into a new sub-session.
core::Result<agentSession::turnEnd> agentSession::promptTurn(runState& st, std::int64_t sub,
                                                             std::string& prompt) {
  // This comes before the prompt is sent because the answer handling may look for compaction notes
  // under the same session id. The cleanup in run() removes the request again.
  if (auto ok = prepareCompactionRequest(st.sessionID, ""); !ok) {
    return std::unexpected(ok.error());
  }
  auto answer = openCodeSendPrompt(ctx, client, baseURL, st.sessionID, cwd, agent, model, prompt);
  if (!answer) {
    // The snapshot is taken before the cause is examined, so a run that ends here still returns a
    // session reference.
    snapshot(st);
    std::string cause = answer.error().message();
    if (!isOpenCodeContextOverflow(cause)) {
      return std::unexpected(withLogToRead(core::wrap("opencode prompt", answer.error())));
    }
    // The task's context may be what ended; the reset still runs.
    return resetAfterOverflow(core::Context(), st, sub, cause, prompt);
  }
  const OJson& info = member(*answer, "info");
  // An answer without an id leaves the last known one in place, so later snapshots still have a
  // message to ask the diff for.
  if (std::string id = textOf(member(info, "id")); !id.empty()) st.lastMessageID = id;
  std::vector<OJson> messages;
  // A failed message fetch does not fail the turn; the totals are then worked out from the answer
  // and an empty list.
  if (auto all = fetchOpenCodeSessionMessages(ctx, client, baseURL, st.sessionID)) messages = *all;
  auto [cost, turns] = openCodePromptTotals(*answer, messages);
  st.out.CostUSD += cost;
  st.out.Turns += turns;
  return afterAnswer(st, sub, *answer, prompt);
}

// Decides what an answer means, and the order of the checks matters: empty answer, error,
// compaction summary, completion, requested boundary, and last an ordinary turn. Because
// completion is tested before the boundary, an answer that finishes the work and also asks for a
// new budget ends the run.
core::Result<agentSession::turnEnd> agentSession::afterAnswer(runState& st, std::int64_t sub,
                                                              const OJson& answer,
                                                              std::string& prompt) {
  if (openCodePromptResponseIsEmpty(answer)) {
    // An empty answer may mean that the server compacted the session, so carryover notes are
    // awaited up to the poll timeout. Finding none is not an error: the session is just told to
    // continue, which uses up one turn.
    auto notes = pollCompactionCarryover(ctx, st.sessionID, options.compactionPollTimeout);
    if (!notes) return std::unexpected(notes.error());
    if (!notes->has_value()) {
      prompt = "continue";
      return turnEnd::again;
    }
    snapshot(st);
    resetLine("native compaction boundary", sub + 1);
    return continueInSubSession(**notes, prompt);
  }
  if (auto err = openCodeResponseError(answer)) {
    snapshot(st);
    // An error from the answer is returned as it stands, without the log hint that promptTurn adds
    // to failed requests.
    if (!isOpenCodeContextOverflow(*err)) return core::fail(core::Error(*err));
    return resetAfterOverflow(ctx, st, sub, *err, prompt);
  }
  if (isOpenCodeSummaryTrue(member(answer, "info"))) {
    snapshot(st);
    // A summary answer shows that compaction took place, so the notes are consumed directly and
    // not polled for as above.
    auto notes = consumeCompactionCarryover(ctx, st.sessionID);
    if (!notes) return std::unexpected(notes.error());
    resetLine("native compaction boundary", sub + 1);
    return continueInSubSession(*notes, prompt);
  }
  // Taken before the completion check, so that a completed run's session reference covers the
  // final answer.
  snapshot(st);
  if (auto done = harness ? harness->completion() : std::nullopt) {
    // The checkpoint must succeed before the completion is recorded; if it fails, the run ends
    // with that error and st.out.Completion stays unset.
    if (auto ok = checkpoint(); !ok) return std::unexpected(ok.error());
    st.out.Completion = std::move(*done);
    return turnEnd::completed;
  }
  if (auto notes = assistantRequestedSubSessionBoundary(answer)) {
    emit(fmt::format(
        "OpenCode {}: assistant requested fresh kernel IO budget for VT sub-session {}\n", stage,
        sub + 1));
    return continueInSubSession(*notes, prompt);
  }
  prompt = "continue";
  return turnEnd::again;
}

// Drives the session from creation to its end. The outer loop counts sub-sessions and the inner
// one turns, with the turn count starting again in each sub-session: limits of 8 and 24 allow at
// most 8 * 24 = 192 prompts.
EngineOutcome agentSession::run() {
  if (!def) def = runtime::ParseRolePrompt(systemPrompt, stage);
  if (agent.empty()) agent = openCodeAgentNameForStage(stage);
  const std::int64_t max_sub = openCodeEnvInt("VT_OPENCODE_MAX_SUBSESSIONS", 8);
  const std::int64_t max_turns = openCodeEnvInt("VT_OPENCODE_MAX_TURNS_PER_SUBSESSION", 24);
  runState st;
  // Adds the error to what has been gathered so far, so a failed run still reports its cost, turns
  // and last session reference.
  auto failed = [&st](core::Error err) {
    st.out.Err = std::move(err);
    return st.out;
  };

  const std::string initial_notes = initialCarryoverNotes();
  auto created = createOpenCodeRoleSession(ctx, client, baseURL, cwd);
  if (!created) return failed(wrap("opencode create session", created.error()));
  const std::string sessionID = core::trim(*created);
  if (sessionID.empty()) return failed(core::Error("opencode create session returned empty id"));
  if (core::trim(stage) == "plan") {
    emit(fmt::format("OpenCode planner: created local session {}\n", sessionID));
  } else {
    emit(fmt::format("OpenCode {}: created local session {}\n", stage, sessionID));
  }

  // Clean-up on every way out, independent of the task's cancellation.
  struct Cleanup {
    agentSession& s;
    const std::string& id;
    // Runs only once a session with a usable id exists, since the guard is declared after those
    // checks. A failed stop is just emitted, because the outcome has already been decided and a
    // destructor cannot return an error.
    ~Cleanup() {
      removeOpenCodeCompactionRequest(id);
      core::Context stop = core::Context().WithTimeout(s.options.stopTimeout);
      if (auto ok = stopOpenCodeSession(stop, s.client, s.baseURL, id); !ok) {
        s.emit(fmt::format("OpenCode session stop failed for {}: {}\n", id, ok.error().message()));
      }
    }
  } cleanup{*this, sessionID};

  st.sessionID = sessionID;
  // The full role prompt is built once. Later turns send either "continue" or the text made from
  // carryover notes, written into this same string.
  std::string prompt = buildPrompt(initial_notes);
  for (std::int64_t s = 1; s <= max_sub; ++s) {
    turnEnd end = turnEnd::again;
    for (std::int64_t t = 1; t <= max_turns && end == turnEnd::again; ++t) {
      auto turn = promptTurn(st, s, prompt);
      if (!turn) return failed(turn.error());
      end = *turn;
    }
    if (end == turnEnd::completed) return st.out;
    // Still being at "again" here means that the turns ran out. With a limit of 24, the 24th
    // ordinary answer ends the run with this error, even if sub-sessions are left.
    if (end != turnEnd::nextSubSession) {
      return failed(core::Error(fmt::format(
          "OpenCode KernelHarness exceeded {} turns in sub-session {} without completion or "
          "carryover",
          max_turns, sessionID)));
    }
  }
  return failed(core::Error(
      fmt::format("OpenCode KernelHarness exceeded {} sub-sessions without completion", max_sub)));
}

// ---- task setup ----

namespace {

// Writes the stage's kernel state file and names it in the session; "" for a stage without one.
core::Result<std::string> writeStageKernelState(const core::Context& ctx,
                                                const openCodeRunInput& in,
                                                const std::string& stage, agentSession& session) {
  if (stage == "plan") {
    auto path = bridge::syncPlannerKernelState(ctx, in.Client, in.Task, in.ProjectDir);
    if (!path) return core::failWrap("prepare planner kernel state", path.error());
    // The assignment stores the path in the session, where statePath() finds it, and its value is
    // also what the caller gets.
    return session.plannerStatePath = *path;
  }
  if (stage == "code") {
    auto path =
        bridge::syncCoderKernelState(in.Task, in.ScopeFiles, in.ProjectDir, in.Cwd, in.TaskBranch);
    if (!path) return core::failWrap("prepare coder kernel state", path.error());
    return session.coderStatePath = *path;
  }
  // A review without a task falls through to the empty path instead of failing.
  if (stage == "review" && in.Task != nullptr) {
    auto path = bridge::syncReviewerKernelState(in.Task, in.ProjectDir, in.Cwd, in.TaskBranch);
    if (!path) return core::failWrap("prepare reviewer kernel state", path.error());
    return session.reviewerStatePath = *path;
  }
  return std::string();
}

// Copies the run's input and the shared server's address into the session. It leaves the state
// paths, plannerLastFailure and allowWorkstreams alone, so the values executeOpenCode put there
// earlier survive; harness and options are set after it.
void configureSession(agentSession& session, const core::Context& ctx, const openCodeRunInput& in,
                      const SharedOpenCodeServer::Handle& shared, const std::string& model,
                      const std::string& stage) {
  session.output = in.Output;
  session.ctx = ctx;
  session.task = in.Task;
  session.client = shared.client;
  session.baseURL = shared.server->baseURL;
  session.cwd = in.Cwd;
  session.systemPrompt = in.SystemPrompt;
  session.prompt = in.Prompt;
  session.model = model;
  session.stage = stage;
  session.projectDir = in.ProjectDir;
  session.def = runtime::ParseRolePrompt(in.SystemPrompt, stage);
  session.agent = openCodeAgentNameForStage(stage);
}

}  // namespace

// Prepares what a stage needs, runs it and returns the outcome. Each setup step returns at once on
// failure, so a session is created on the server only when all of them have succeeded.
EngineOutcome executeOpenCode(TaskHost& host, const core::Context& ctx, const openCodeRunInput& in,
                              const openCodeRunOptions& options) {
  EngineOutcome out;
  auto failed = [&](core::Error err) {
    out.Err = std::move(err);
    return out;
  };
  // The model is chosen in three steps: the input, then the environment variable, then the
  // built-in name. Blank text counts as unset, so an input of "  " with no variable set ends at
  // "opencode/big-pickle".
  std::string model = core::trim(in.Model).empty() ? core::envText("VT_OPENCODE_MODEL") : in.Model;
  if (core::trim(model).empty()) model = "opencode/big-pickle";
  const std::string stage = core::trim(in.Stage);

  agentSession session;
  auto state = writeStageKernelState(ctx, in, stage, session);
  if (!state) return failed(state.error());
  const std::string state_path = *state;
  if (in.Server == nullptr) return failed(core::Error("OpenCode server is not available"));
  auto shared = in.Server->get(in.ProjectDir, bridge::plannerProjectKey(in.Task, in.ProjectDir));
  if (!shared) return failed(shared.error());

  const std::string kernel_id = bridge::roleTaskKernelKey(in.Task, in.ProjectDir, stage);
  auto harness = bridge::newAgentHarnessFromState(ctx, kernel_id, stage, state_path, in.ProjectDir);
  if (!harness) return failed(wrap("prepare live agent kernel", harness.error()));
  auto socket = host.kernelSocket(ctx);
  if (!socket) return failed(wrap("start kernel IPC server", socket.error()));
  // Registered before the MCP setup, which is given this kernel id and the socket path to work
  // with.
  if (auto ok = (*socket)->Register(*harness); !ok) return failed(ok.error());
  // Undoes the registration on the ways out from here on; the earlier returns have nothing to
  // undo. The harness is taken off the server before it is closed, so the server no longer lists
  // it by then, and the shared pointer keeps it alive until both steps are done. This happens
  // after run() has returned, its own cleanup included.
  struct Unregister {
    bridge::kernelIPCServer* server;
    std::shared_ptr<bridge::agentHarness> harness;
    ~Unregister() {
      server->unregister(harness->kernelID());
      harness->close();
    }
  } unregister{*socket, *harness};

  // An executable named in the run options wins over the one the shared server was set up with.
  std::string exe = options.executable;
  if (exe.empty()) exe = in.Server->options().executable;
  // The timeout bounds only this setup; the session itself runs on the plain ctx.
  if (auto ok = ensureOpenCodeSharedMCPs(ctx.WithTimeout(options.mcpSetupTimeout), shared->client,
                                         shared->server->baseURL, in.Cwd, stage, kernel_id,
                                         (*socket)->socketPath(), exe);
      !ok) {
    return failed(wrap("prepare OpenCode MCPs for worktree", ok.error()));
  }

  if (stage == "plan" && !session.plannerStatePath.empty()) {
    // Read from the state file written at the start of this function. If it cannot be loaded,
    // planning goes on with the session's default values.
    if (auto init = bridge::loadPlannerKernelInitFromState(session.plannerStatePath)) {
      session.plannerLastFailure = core::trim(init->LastFailure);
      session.allowWorkstreams = init->AllowWorkstreams;
    }
  }
  configureSession(session, ctx, in, *shared, model, stage);
  session.harness = *harness;
  session.options = options;
  out = session.run();
  // Only failures from run() are stored, as setup errors have returned earlier. The result of
  // storing is dropped so that the caller still sees the run's own error.
  if (out.Err && stage == "plan" && !session.plannerStatePath.empty()) {
    (void)runtime::PersistPlannerFailure(session.plannerStatePath, out.Err->message());
  }
  return out;
}

}  // namespace vexa::engines::opencode
