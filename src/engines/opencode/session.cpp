#include "engines/opencode/session.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "api/client.h"
#include "bridge/agent_harness.h"
#include "bridge/kernel_ipc.h"
#include "bridge/kernel_state_sync.h"
#include "core/env.h"
#include "core/files.h"
#include "core/text.h"
#include "git/run_git.h"
#include "runtime/planner/planner_state.h"

namespace vexa::engines::opencode {
namespace {

using core::Json;
using core::OJson;

constexpr std::string_view kTruncated = "... [truncated]";
constexpr std::string_view kCarryoverHeader =
    "VENTREL CARRYOVER REQUEST.\nThe current OpenCode context window is ending.\nProduce "
    "future-looking carryover notes for the next context window.\n\nRules:\n- Be concise.\n- "
    "Include only the current goal, relevant files/scope, completed work, open issue or error, "
    "and next intended action.\n- Do not summarize the transcript retrospectively.\n- Use only "
    "the Ventrel kernel state, task prompt, and worktree facts below.\n- Do not refer to tools, "
    "agents, or systems outside the Ventrel kernel for this role.";
constexpr std::string_view kEmptySummaryNotes =
    "Carryover notes collection failed: OpenCode context reset completed but the carryover "
    "summary was empty. Recover from Ventrel kernel state and the current worktree.";
constexpr std::string_view kMissingNotes =
    "Carryover notes collection failed. Continue from Ventrel kernel state and the current "
    "worktree.";
constexpr std::string_view kBudgetBoundaryNotes =
    "Previous sub-session stopped because the coder kernel IO budget was exhausted. Continue "
    "from the current worktree and kernel state.";
constexpr std::string_view kCodingContinuation =
    "VENTREL KERNEL CONTINUATION.\nThis is a continuation of the same coding task. Do not "
    "restart from scratch.\nSome implementation work may already exist in the worktree.\nFirst "
    "inspect git status. If there are existing changes, inspect the relevant git diff before "
    "editing.\nCarryover notes are guidance; the worktree is authoritative.\nIf the "
    "implementation is complete, call submit_complete(status, summary, commit_message).\nIf it "
    "is not complete, keep working on the task.";

std::string trimURL(std::string_view url) {
  std::string out = core::trim(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string textOf(const OJson& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return core::trim(v.get<std::string>());
  return core::trim(core::encode(v));
}

const OJson& member(const OJson& object, const char* key) {
  static const OJson kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

double numberOf(const OJson& v) { return v.is_number() ? v.get<double>() : 0.0; }

std::string partsText(const OJson& message) {
  std::vector<std::string> texts;
  const OJson& parts = member(message, "parts");
  if (parts.is_array()) {
    for (const auto& p : parts) {
      const OJson& t = member(p, "text");
      if (!t.is_string()) continue;
      std::string s = core::trim(t.get<std::string>());
      if (!s.empty()) texts.push_back(std::move(s));
    }
  }
  return core::trim(core::join(texts, "\n"));
}

bool hasCompactionPart(const OJson& message) {
  const OJson& parts = member(message, "parts");
  if (!parts.is_array()) return false;
  for (const auto& p : parts) {
    if (core::asciiLower(textOf(member(p, "type"))) == "compaction") return true;
  }
  return false;
}

std::string joinSections(const std::vector<std::string>& sections) {
  std::vector<std::string> kept;
  for (const auto& s : sections) {
    if (!s.empty()) kept.push_back(s);
  }
  return core::join(kept, "\n\n");
}

}  // namespace

// ---- answer classification ----

std::int64_t countOpenCodeTurns(const OJson& answer) {
  std::int64_t n = 0;
  const OJson& parts = member(answer, "parts");
  if (parts.is_array()) {
    for (const auto& p : parts) {
      const OJson& type = member(p, "type");
      if (type.is_string() && type.get<std::string>() == "step-finish") ++n;
    }
  }
  return n == 0 ? 1 : n;
}

bool isOpenCodeSummaryTrue(const OJson& info) {
  const OJson& summary = member(info, "summary");
  return summary.is_boolean() && summary.get<bool>();
}

bool openCodePromptResponseIsEmpty(const OJson& answer) {
  const OJson& info = member(answer, "info");
  if (!member(info, "error").is_null() || isOpenCodeSummaryTrue(info)) return false;
  const OJson& parts = member(answer, "parts");
  if (parts.is_array() && !parts.empty()) return false;
  const OJson& tokens = member(info, "tokens");
  for (const char* k : {"input", "output", "total", "reasoning"}) {
    if (numberOf(member(tokens, k)) != 0) return false;
  }
  return true;
}

std::string openCodeErrorMessage(const OJson& error) {
  std::string msg = textOf(member(error, "message"));
  if (msg.empty()) msg = textOf(member(member(error, "data"), "message"));
  if (msg.empty()) msg = textOf(member(error, "name"));
  if (msg.empty()) msg = "unknown OpenCode structured output error";
  return msg;
}

std::optional<std::string> openCodeResponseError(const OJson& answer) {
  const OJson& error = member(member(answer, "info"), "error");
  if (error.is_null()) return std::nullopt;
  return openCodeErrorMessage(error);
}

bool isOpenCodeContextOverflow(std::string_view text) {
  std::string lower = core::asciiLower(text);
  for (const char* needle :
       {"contextoverflowerror", "exceed_context_size", "exceeds the available context size",
        "conversation history too large to compact"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string openCodePromptResponseText(const OJson& answer) { return partsText(answer); }

std::pair<double, std::int64_t> openCodePromptTotals(const OJson& answer,
                                                     const std::vector<OJson>& messages) {
  const OJson& info = member(answer, "info");
  std::string parent = textOf(member(info, "parentID"));
  double cost = 0;
  std::int64_t steps = 0;
  bool found = false;
  if (!parent.empty()) {
    for (const auto& m : messages) {
      const OJson& mi = member(m, "info");
      if (textOf(member(mi, "role")) != "assistant" || textOf(member(mi, "parentID")) != parent) {
        continue;
      }
      found = true;
      cost += numberOf(member(mi, "cost"));
      const OJson& parts = member(m, "parts");
      if (parts.is_array()) {
        for (const auto& p : parts) {
          if (textOf(member(p, "type")) == "step-finish") ++steps;
        }
      }
    }
  }
  if (!found) return {numberOf(member(info, "cost")), countOpenCodeTurns(answer)};
  return {cost, steps == 0 ? 1 : steps};
}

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
  auto ok = openCodeDoJSON(
      ctx, client, "POST",
      trimURL(baseURL) + "/session?directory=" + core::escapeQueryComponent(cwd), &body, &out);
  if (!ok) return std::unexpected(ok.error());
  return textOf(member(out, "id"));
}

core::Result<OJson> openCodeSendPrompt(const core::Context& ctx, const openCodeClient& client,
                                       std::string_view baseURL, std::string_view sessionID,
                                       std::string_view cwd, std::string_view agent,
                                       std::string_view model, std::string_view text) {
  Json body = Json::object();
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

// ---- carryover ----

std::int64_t openCodeCarryoverMaxChars() {
  std::int64_t reserved = openCodeCompactionReserved();
  return reserved <= 1000 ? 4 * reserved : 4 * (reserved - 1000);
}

core::Result<std::int64_t> openCodeCarryoverMaxOutputTokens() {
  std::int64_t tokens = openCodeCompactionReserved() / 2;
  if (tokens <= 0) return core::fail("OpenCode carryover max output tokens is non-positive");
  return tokens;
}

std::string truncateCarryover(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  return std::string(core::cutAtCharBoundary(text, maxBytes)) + std::string(kTruncated);
}

core::Result<std::string> openCodeCompactionRequestPath(std::string_view sessionID) {
  auto dir = openCodeCompactionRequestDir();
  if (!dir) return dir;
  return core::joinPath(*dir, core::trim(sessionID) + ".json");
}

core::Result<void> writeOpenCodeCompactionRequest(std::string_view sessionID,
                                                  std::string_view prompt,
                                                  std::int64_t maxOutputTokens) {
  std::string id = core::trim(sessionID);
  if (id.empty()) return core::fail("OpenCode compaction request requires session id");
  std::string text = core::trim(prompt);
  if (text.empty()) return core::fail("OpenCode compaction request requires prompt");
  auto dir = openCodeCompactionRequestDir();
  if (!dir) return std::unexpected(dir.error());
  if (auto ok = core::makeDirs(*dir, 0700); !ok) return ok;
  OJson request = OJson::object();
  request["maxOutputTokens"] = maxOutputTokens;
  request["prompt"] = text;
  // writeFileAtomic writes a temporary file beside the target and renames it over.
  return core::writeFileAtomic(core::joinPath(*dir, id + ".json"), core::encodeIndented(request),
                               0600);
}

void removeOpenCodeCompactionRequest(std::string_view sessionID) {
  if (core::trim(sessionID).empty()) return;
  if (auto path = openCodeCompactionRequestPath(sessionID)) (void)::unlink(path->c_str());
}

core::Result<void> openCodeSummarizeSession(const core::Context& ctx, const openCodeClient& client,
                                            std::string_view baseURL, std::string_view sessionID,
                                            std::string_view model) {
  auto ref = parseOpenCodeModel(model);
  if (!ref || core::trim(ref->providerID).empty() || core::trim(ref->modelID).empty()) {
    return core::fail("OpenCode summarize requires explicit provider and model");
  }
  Json body = {{"auto", false}, {"modelID", ref->modelID}, {"providerID", ref->providerID}};
  OJson out;
  auto ok = openCodeDoJSON(ctx, client, "POST",
                           fmt::format("{}/session/{}/summarize", trimURL(baseURL), sessionID),
                           &body, &out);
  if (!ok) return ok;
  if (out.is_boolean() && !out.get<bool>()) return core::fail("OpenCode summarize returned false");
  return {};
}

core::Result<std::optional<std::string>> extractOpenCodeCompactionCarryover(
    const std::vector<OJson>& messages) {
  std::string request_id;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const OJson& info = member(*it, "info");
    if (textOf(member(info, "role")) != "user" || !hasCompactionPart(*it)) continue;
    std::string id = textOf(member(info, "id"));
    if (id.empty()) continue;
    request_id = id;
    break;
  }
  if (request_id.empty()) return std::optional<std::string>();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const OJson& info = member(*it, "info");
    if (textOf(member(info, "role")) != "assistant" ||
        textOf(member(info, "parentID")) != request_id || !isOpenCodeSummaryTrue(info)) {
      continue;
    }
    const OJson& error = member(info, "error");
    if (!error.is_null()) {
      return core::fail("OpenCode compaction assistant errored: " + openCodeErrorMessage(error));
    }
    return std::optional<std::string>(partsText(*it));
  }
  return std::optional<std::string>();
}

bool hasOpenCodeCompactionRequest(const std::vector<OJson>& messages) {
  for (const auto& m : messages) {
    if (textOf(member(member(m, "info"), "role")) == "user" && hasCompactionPart(m)) return true;
  }
  return false;
}

std::vector<OJson> filterOpenCodeCompactionMessages(const std::vector<OJson>& messages) {
  std::set<std::string> collected;
  for (const auto& m : messages) {
    if (hasCompactionPart(m)) collected.insert(textOf(member(member(m, "info"), "id")));
  }
  if (collected.empty()) return messages;
  std::vector<OJson> kept;
  for (const auto& m : messages) {
    const OJson& info = member(m, "info");
    if (collected.contains(textOf(member(info, "id")))) continue;
    std::string parent = textOf(member(info, "parentID"));
    if (parent.empty()) parent = textOf(member(info, "parent_id"));
    const OJson& summary = member(info, "summary");
    bool is_summary = (summary.is_boolean() && summary.get<bool>()) ||
                      (summary.is_string() && core::asciiLower(textOf(summary)) == "true");
    if (is_summary && collected.contains(parent)) continue;
    kept.push_back(m);
  }
  return kept;
}

std::string buildOpenCodeContinuationPrompt(std::string_view stage) {
  std::string s = core::trim(stage);
  if (s == "code") return std::string(kCodingContinuation);
  return fmt::format(
      "VENTREL KERNEL CONTINUATION.\nContinue the same {} task in the current workspace.\nIf the "
      "task is complete, call submit_complete(summary).\nIf it is not complete, keep working on "
      "the task.",
      s.empty() ? "role" : s);
}

std::optional<std::string> assistantRequestedSubSessionBoundary(const OJson& answer) {
  std::string text = openCodePromptResponseText(answer);
  if (text.empty()) return std::nullopt;
  std::string lower = core::asciiLower(text);
  if (lower.find("io budget") == std::string::npos) return std::nullopt;
  if (lower.find("sub-session") == std::string::npos &&
      lower.find("fresh context") == std::string::npos &&
      lower.find("refresh the budget") == std::string::npos) {
    return std::nullopt;
  }
  return truncateCarryover(
      std::string(kBudgetBoundaryNotes) + "\n\nLast assistant message:\n" + text, 1200);
}

// ---- agentSession ----

std::string agentSession::statePath() const {
  std::string s = core::trim(stage);
  if (s == "plan") return plannerStatePath;
  if (s == "code") return coderStatePath;
  if (s == "review") return reviewerStatePath;
  return "";
}

void agentSession::emit(std::string_view text) { output.emit(text, "system"); }

std::string agentSession::memoryPromptSection() const {
  std::string s = core::trim(stage);
  if (s != "plan" && s != "code" && s != "review") return "";
  return bridge::kernelMemoryPromptFromStatePath(s, statePath());
}

std::string agentSession::buildPrompt(std::string_view notes) {
  std::string text = core::trim(prompt);
  std::string memory = core::trim(memoryPromptSection());
  if (!memory.empty()) text += (text.empty() ? "" : "\n\n") + memory;
  return openCodePromptForStage(systemPrompt, text, stage, notes, allowWorkstreams,
                                plannerLastFailure);
}

std::string agentSession::buildCarryoverRequestPrompt(std::string_view cause) {
  std::vector<std::string> sections = {std::string(kCarryoverHeader)};
  if (std::string c = core::trim(cause); !c.empty()) {
    sections.push_back("Previous context ended with error:\n" + c);
  }
  if (task != nullptr) {
    sections.push_back(fmt::format("Task:\n- id: {}\n- title: {}\n- stage: {}\n- worktree: {}",
                                   task->ID, core::trim(task->Title), core::trim(stage),
                                   core::trim(cwd)));
  } else {
    sections.push_back(
        fmt::format("Role:\n- stage: {}\n- worktree: {}", core::trim(stage), core::trim(cwd)));
  }
  sections.push_back("Kernel prompt:\n" + buildPrompt(""));
  if (core::trim(stage) == "code") {
    core::Context git_ctx = core::Context().WithTimeout(std::chrono::seconds(30));
    if (auto status = git::runGit(git_ctx, cwd, {"status", "--short"})) {
      std::string body = core::trim(*status);
      sections.push_back("Current git status --short:\n" + (body.empty() ? "(clean)" : body));
    }
    if (auto stat = git::runGit(git_ctx, cwd, {"diff", "--stat"})) {
      if (std::string body = core::trim(*stat); !body.empty()) {
        sections.push_back("Current git diff --stat:\n" + body);
      }
    }
  }
  return core::trim(truncateCarryover(joinSections(sections),
                                      static_cast<std::size_t>(openCodeCarryoverMaxChars())));
}

core::Result<void> agentSession::prepareCompactionRequest(std::string_view sessionID,
                                                          std::string_view cause) {
  auto tokens = openCodeCarryoverMaxOutputTokens();
  if (!tokens) return std::unexpected(tokens.error());
  return writeOpenCodeCompactionRequest(sessionID, buildCarryoverRequestPrompt(cause), *tokens);
}

core::Result<void> agentSession::checkpoint() {
  if (!harness) return {};
  return harness->checkpoint();
}

core::Result<std::string> agentSession::finishCarryover(std::string_view notes) {
  std::string out =
      core::trim(truncateCarryover(notes, static_cast<std::size_t>(openCodeCarryoverMaxChars())));
  if (out.empty()) out = kEmptySummaryNotes;
  if (auto ok = persistCarryoverNotes(out); !ok) return std::unexpected(ok.error());
  return out;
}

core::Result<std::string> agentSession::triggerCarryoverReset(const core::Context& c,
                                                              std::string_view sessionID,
                                                              std::string_view cause) {
  if (auto ok = checkpoint(); !ok) return std::unexpected(ok.error());
  if (auto ok = prepareCompactionRequest(sessionID, cause); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = openCodeSummarizeSession(c, client, baseURL, sessionID, model); !ok) {
    return std::unexpected(ok.error());
  }
  return consumeCompactionCarryover(c, sessionID);
}

core::Result<std::string> agentSession::consumeCompactionCarryover(const core::Context& c,
                                                                   std::string_view sessionID) {
  auto messages = fetchOpenCodeSessionMessages(c, client, baseURL, sessionID);
  if (!messages) return std::unexpected(messages.error());
  auto notes = extractOpenCodeCompactionCarryover(*messages);
  if (!notes) return std::unexpected(notes.error());
  if (!notes->has_value())
    return core::fail("OpenCode context reset was not confirmed after summarize");
  return finishCarryover(**notes);
}

core::Result<std::optional<std::string>> agentSession::pollCompactionCarryover(
    const core::Context& c, std::string_view sessionID, core::Duration timeout) {
  const auto start = core::SteadyClock::now();
  const auto deadline = start + timeout;
  std::optional<core::Error> last;
  while (true) {
    auto messages = fetchOpenCodeSessionMessages(c, client, baseURL, sessionID);
    if (!messages) {
      last = messages.error();
    } else {
      auto notes = extractOpenCodeCompactionCarryover(*messages);
      if (!notes) return std::unexpected(notes.error());
      if (notes->has_value()) {
        auto done = finishCarryover(**notes);
        if (!done) return std::unexpected(done.error());
        return std::optional<std::string>(*done);
      }
      if (!hasOpenCodeCompactionRequest(*messages) &&
          core::SteadyClock::now() - start >= options.noCompactionGrace) {
        return std::optional<std::string>();
      }
    }
    if (core::SteadyClock::now() >= deadline) {
      if (last) return std::unexpected(*last);
      return std::optional<std::string>();
    }
    if (!c.SleepFor(options.compactionPollEvery)) return std::unexpected(c.Err());
  }
}

core::Result<std::string> agentSession::startCarryoverSubSession(std::string_view notes) {
  if (harness) harness->resetSubSessionKernelState();
  if (auto ok = checkpoint(); !ok) return std::unexpected(ok.error());
  std::string n = core::trim(notes);
  return buildContinuationPrompt(n.empty() ? kMissingNotes : n);
}

std::string agentSession::buildContinuationPrompt(std::string_view notes) {
  std::vector<std::string> sections;
  sections.push_back(core::trim(prompt));
  if (std::string n = core::trim(notes); !n.empty()) {
    sections.push_back("SUB-SESSION CARRYOVER NOTES:\n" + n);
  }
  sections.push_back(core::trim(memoryPromptSection()));
  sections.push_back(buildOpenCodeContinuationPrompt(stage));
  return openCodePromptForStage(systemPrompt, core::trim(joinSections(sections)), stage, "",
                                allowWorkstreams, plannerLastFailure);
}

std::string agentSession::initialCarryoverNotes() const {
  if (core::trim(stage) != "plan" || core::trim(plannerStatePath).empty()) return "";
  auto init = bridge::loadPlannerKernelInitFromState(plannerStatePath);
  if (!init) return "";
  return core::trim(init->Notes);
}

core::Result<void> agentSession::persistCarryoverNotes(std::string_view notes) const {
  if (core::trim(stage) != "plan" || core::trim(plannerStatePath).empty()) return {};
  return runtime::PersistPlannerCarryover(plannerStatePath, core::trim(notes));
}

EngineOutcome agentSession::run() {
  EngineOutcome out;
  if (!def) def = runtime::ParseRolePrompt(systemPrompt, stage);
  if (agent.empty()) agent = openCodeAgentNameForStage(stage);
  const std::int64_t max_sub = openCodeEnvInt("VT_OPENCODE_MAX_SUBSESSIONS", 8);
  const std::int64_t max_turns = openCodeEnvInt("VT_OPENCODE_MAX_TURNS_PER_SUBSESSION", 24);
  auto failed = [&](core::Error err) {
    out.Err = std::move(err);
    return out;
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
    ~Cleanup() {
      removeOpenCodeCompactionRequest(id);
      core::Context stop = core::Context().WithTimeout(s.options.stopTimeout);
      if (auto ok = stopOpenCodeSession(stop, s.client, s.baseURL, id); !ok) {
        s.emit(fmt::format("OpenCode session stop failed for {}: {}\n", id, ok.error().message()));
      }
    }
  } cleanup{*this, sessionID};

  std::string last_message_id;
  auto snapshot = [&] {
    core::Context detached = core::Context().WithTimeout(std::chrono::seconds(30));
    api::TaskSessionRef ref{.ProviderName = "opencode",
                            .SessionID = sessionID,
                            .MessageID = last_message_id,
                            .SessionData = ""};
    if (auto data =
            fetchOpenCodeSessionSnapshot(detached, client, baseURL, sessionID, last_message_id)) {
      ref.SessionData = *data;
    }
    out.SessionRef = ref;
  };
  auto reset_line = [&](const char* what, std::int64_t next) {
    emit(fmt::format("OpenCode {}: {}; reset OpenCode context for VT sub-session {}\n", stage, what,
                     next));
  };

  std::string next_prompt = buildPrompt(initial_notes);
  for (std::int64_t s = 1; s <= max_sub; ++s) {
    bool next_sub = false;
    for (std::int64_t t = 1; t <= max_turns && !next_sub; ++t) {
      if (auto ok = prepareCompactionRequest(sessionID, ""); !ok) return failed(ok.error());
      auto answer =
          openCodeSendPrompt(ctx, client, baseURL, sessionID, cwd, agent, model, next_prompt);
      if (!answer) {
        snapshot();
        std::string cause = answer.error().message();
        if (!isOpenCodeContextOverflow(cause))
          return failed(wrap("opencode prompt", answer.error()));
        auto notes = triggerCarryoverReset(core::Context(), sessionID, cause);
        if (!notes) return failed(notes.error());
        reset_line("context overflow", s + 1);
        auto p = startCarryoverSubSession(*notes);
        if (!p) return failed(p.error());
        next_prompt = *p;
        next_sub = true;
        break;
      }
      const OJson& info = member(*answer, "info");
      if (std::string id = textOf(member(info, "id")); !id.empty()) last_message_id = id;
      std::vector<OJson> messages;
      if (auto all = fetchOpenCodeSessionMessages(ctx, client, baseURL, sessionID)) messages = *all;
      auto [cost, turns] = openCodePromptTotals(*answer, messages);
      out.CostUSD += cost;
      out.Turns += turns;

      if (openCodePromptResponseIsEmpty(*answer)) {
        auto notes = pollCompactionCarryover(ctx, sessionID, options.compactionPollTimeout);
        if (!notes) return failed(notes.error());
        if (notes->has_value()) {
          snapshot();
          reset_line("native compaction boundary", s + 1);
          auto p = startCarryoverSubSession(**notes);
          if (!p) return failed(p.error());
          next_prompt = *p;
          next_sub = true;
          break;
        }
        next_prompt = "continue";
        continue;
      }
      if (auto err = openCodeResponseError(*answer)) {
        snapshot();
        if (!isOpenCodeContextOverflow(*err)) return failed(core::Error(*err));
        auto notes = triggerCarryoverReset(ctx, sessionID, *err);
        if (!notes) return failed(notes.error());
        reset_line("context overflow", s + 1);
        auto p = startCarryoverSubSession(*notes);
        if (!p) return failed(p.error());
        next_prompt = *p;
        next_sub = true;
        break;
      }
      if (isOpenCodeSummaryTrue(info)) {
        snapshot();
        auto notes = consumeCompactionCarryover(ctx, sessionID);
        if (!notes) return failed(notes.error());
        reset_line("native compaction boundary", s + 1);
        auto p = startCarryoverSubSession(*notes);
        if (!p) return failed(p.error());
        next_prompt = *p;
        next_sub = true;
        break;
      }
      snapshot();
      if (harness) {
        if (auto done = harness->completion()) {
          if (auto ok = checkpoint(); !ok) return failed(ok.error());
          out.Completion = std::move(*done);
          return out;
        }
      }
      if (auto notes = assistantRequestedSubSessionBoundary(*answer)) {
        emit(fmt::format(
            "OpenCode {}: assistant requested fresh kernel IO budget for VT sub-session {}\n",
            stage, s + 1));
        auto p = startCarryoverSubSession(*notes);
        if (!p) return failed(p.error());
        next_prompt = *p;
        next_sub = true;
        break;
      }
      next_prompt = "continue";
    }
    if (!next_sub) {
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

EngineOutcome executeOpenCode(TaskHost& host, const core::Context& ctx, const openCodeRunInput& in,
                              const openCodeRunOptions& options) {
  EngineOutcome out;
  auto failed = [&](core::Error err) {
    out.Err = std::move(err);
    return out;
  };
  std::string model = core::trim(in.Model).empty() ? core::envText("VT_OPENCODE_MODEL") : in.Model;
  if (core::trim(model).empty()) model = "opencode/big-pickle";
  const std::string stage = core::trim(in.Stage);

  agentSession session;
  std::string state_path;
  if (stage == "plan") {
    auto path = bridge::syncPlannerKernelState(ctx, in.Client, in.Task, in.ProjectDir);
    if (!path) return failed(wrap("prepare planner kernel state", path.error()));
    state_path = session.plannerStatePath = *path;
  } else if (stage == "code") {
    auto path =
        bridge::syncCoderKernelState(in.Task, in.ScopeFiles, in.ProjectDir, in.Cwd, in.TaskBranch);
    if (!path) return failed(wrap("prepare coder kernel state", path.error()));
    state_path = session.coderStatePath = *path;
  } else if (stage == "review" && in.Task != nullptr) {
    auto path = bridge::syncReviewerKernelState(in.Task, in.ProjectDir, in.Cwd, in.TaskBranch);
    if (!path) return failed(wrap("prepare reviewer kernel state", path.error()));
    state_path = session.reviewerStatePath = *path;
  }
  if (in.Server == nullptr) return failed(core::Error("OpenCode server is not available"));
  auto shared = in.Server->get(in.ProjectDir, bridge::plannerProjectKey(in.Task, in.ProjectDir));
  if (!shared) return failed(shared.error());

  const std::string kernel_id = bridge::roleTaskKernelKey(in.Task, in.ProjectDir, stage);
  auto harness = bridge::newAgentHarnessFromState(ctx, kernel_id, stage, state_path, in.ProjectDir);
  if (!harness) return failed(wrap("prepare live agent kernel", harness.error()));
  auto socket = host.kernelSocket();
  if (!socket) return failed(wrap("start kernel IPC server", socket.error()));
  if (auto ok = (*socket)->Register(*harness); !ok) return failed(ok.error());
  struct Unregister {
    bridge::kernelIPCServer* server;
    std::shared_ptr<bridge::agentHarness> harness;
    ~Unregister() {
      server->unregister(harness->kernelID());
      harness->close();
    }
  } unregister{*socket, *harness};

  std::string exe = options.executable;
  if (exe.empty()) exe = in.Server->options().executable;
  if (auto ok = ensureOpenCodeSharedMCPs(ctx.WithTimeout(options.mcpSetupTimeout), shared->client,
                                         shared->server->baseURL, in.Cwd, stage, kernel_id,
                                         (*socket)->socketPath(), exe);
      !ok) {
    return failed(wrap("prepare OpenCode MCPs for worktree", ok.error()));
  }

  if (stage == "plan" && !session.plannerStatePath.empty()) {
    if (auto init = bridge::loadPlannerKernelInitFromState(session.plannerStatePath)) {
      session.plannerLastFailure = core::trim(init->LastFailure);
      session.allowWorkstreams = init->AllowWorkstreams;
    }
  }

  session.output = in.Output;
  session.ctx = ctx;
  session.task = in.Task;
  session.client = shared->client;
  session.baseURL = shared->server->baseURL;
  session.cwd = in.Cwd;
  session.systemPrompt = in.SystemPrompt;
  session.prompt = in.Prompt;
  session.model = model;
  session.stage = stage;
  session.projectDir = in.ProjectDir;
  session.def = runtime::ParseRolePrompt(in.SystemPrompt, stage);
  session.agent = openCodeAgentNameForStage(stage);
  session.harness = *harness;
  session.options = options;
  out = session.run();
  if (out.Err && stage == "plan" && !session.plannerStatePath.empty()) {
    (void)runtime::PersistPlannerFailure(session.plannerStatePath, out.Err->message());
  }
  return out;
}

}  // namespace vexa::engines::opencode
