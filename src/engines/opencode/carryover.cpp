/*
 * Carries a task from one OpenCode context window to the next: it requests a compaction, reads the
 * notes that come out of it and builds the prompt that continues from them. triggerCarryoverReset
 * goes through checkpoint, request file, summarize call and reading the messages back, in that
 * order. pollCompactionCarryover starts no compaction and waits for one to show up in the session.
 * Both hand the notes to finishCarryover, which limits and persists them, and
 * startCarryoverSubSession turns notes into the next prompt. The stage matters throughout:
 * persisted notes belong to "plan", git facts to "code".
 */
#include "engines/opencode/carryover.h"

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>

#include "bridge/agent_harness.h"
#include "bridge/kernel_state_sync.h"
#include "core/files.h"
#include "core/text.h"
#include "engines/opencode/answer.h"
#include "engines/opencode/internal/answer_json.h"
#include "engines/opencode/session.h"
#include "git/run_git.h"
#include "runtime/planner/planner_state.h"

namespace vexa::engines::opencode {

using core::Json;
using core::OJson;
using internal::hasCompactionPart;
using internal::member;
using internal::partsText;
using internal::textOf;
using internal::trimURL;

namespace {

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

// Leaves out empty sections, so a missing optional part does not add extra blank lines to the
// prompt.
std::string joinSections(const std::vector<std::string>& sections) {
  std::vector<std::string> kept;
  for (const auto& s : sections) {
    if (!s.empty()) kept.push_back(s);
  }
  return core::join(kept, "\n\n");
}

}  // namespace

std::int64_t openCodeCarryoverMaxChars() {
  std::int64_t reserved = openCodeCompactionReserved();
  // A reserve of 10000 gives 4 * 9000 = 36000. At 1000 or less nothing is subtracted, since that
  // would bring the limit to zero or below; 1000 gives 4000.
  return reserved <= 1000 ? 4 * reserved : 4 * (reserved - 1000);
}

core::Result<std::int64_t> openCodeCarryoverMaxOutputTokens() {
  // The division drops the remainder, so a reserve of 1 gives 0 and is refused just like a
  // negative one.
  std::int64_t tokens = openCodeCompactionReserved() / 2;
  if (tokens <= 0) return core::fail("OpenCode carryover max output tokens is non-positive");
  return tokens;
}

std::string truncateCarryover(std::string_view text, std::size_t maxBytes) {
  // The marker is added after the cut, so a shortened text can be longer than maxBytes by the
  // marker's 15 bytes: a limit of 1200 allows up to 1215.
  if (text.size() <= maxBytes) return std::string(text);
  return std::string(core::cutAtCharBoundary(text, maxBytes)) + std::string(kTruncated);
}

core::Result<std::string> openCodeCompactionRequestPath(std::string_view sessionID) {
  auto dir = openCodeCompactionRequestDir();
  if (!dir) return dir;
  // writeOpenCodeCompactionRequest builds the same name from the trimmed id by itself; change both
  // together, or removal will miss the written file.
  return core::joinPath(*dir, core::trim(sessionID) + ".json");
}

core::Result<void> writeOpenCodeCompactionRequest(std::string_view sessionID,
                                                  std::string_view prompt,
                                                  std::int64_t maxOutputTokens) {
  std::string id = core::trim(sessionID);
  // Both inputs are checked before the directory is made, so a refused request leaves nothing on
  // disk.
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
  // A blank id would otherwise lead to a file called ".json".
  if (core::trim(sessionID).empty()) return;
  // Removal is best effort: the result of unlink is dropped, so a file that is already gone is no
  // problem.
  if (auto path = openCodeCompactionRequestPath(sessionID)) (void)::unlink(path->c_str());
}

core::Result<void> openCodeSummarizeSession(const core::Context& ctx, const openCodeClient& client,
                                            std::string_view baseURL, std::string_view sessionID,
                                            std::string_view model) {
  auto ref = parseOpenCodeModel(model);
  // A model that does not parse, or that has a blank half, is refused before a request is sent.
  if (!ref || core::trim(ref->providerID).empty() || core::trim(ref->modelID).empty()) {
    return core::fail("OpenCode summarize requires explicit provider and model");
  }
  Json body = {{"auto", false}, {"modelID", ref->modelID}, {"providerID", ref->providerID}};
  OJson out;
  auto ok = openCodeDoJSON(ctx, client, "POST",
                           fmt::format("{}/session/{}/summarize", trimURL(baseURL), sessionID),
                           &body, &out);
  if (!ok) return ok;
  // Just an explicit false counts as refusal here; other replies pass, and the caller confirms the
  // compaction from the session's messages.
  if (out.is_boolean() && !out.get<bool>()) return core::fail("OpenCode summarize returned false");
  return {};
}

core::Result<std::optional<std::string>> extractOpenCodeCompactionCarryover(
    const std::vector<OJson>& messages) {
  std::string request_id;
  // Goes from the newest message back to find the latest compaction request. The second loop
  // accepts only a summary whose parent is that request, so notes of an earlier compaction are not
  // taken for the current one.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const OJson& info = member(*it, "info");
    if (textOf(member(info, "role")) != "user" || !hasCompactionPart(*it)) continue;
    std::string id = textOf(member(info, "id"));
    // Without an id no summary can be matched to this message, so the search moves on to an older
    // one.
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
    // This may be an empty string, which means a finished compaction without text and is not the
    // same as nullopt. finishCarryover puts kEmptySummaryNotes in its place.
    return std::optional<std::string>(partsText(*it));
  }
  // A request without its summary looks the same to the caller as no request;
  // hasOpenCodeCompactionRequest tells the two apart.
  return std::optional<std::string>();
}

bool hasOpenCodeCompactionRequest(const std::vector<OJson>& messages) {
  for (const auto& m : messages) {
    if (textOf(member(member(m, "info"), "role")) == "user" && hasCompactionPart(m)) return true;
  }
  return false;
}

std::vector<OJson> filterOpenCodeCompactionMessages(const std::vector<OJson>& messages) {
  // The ids are gathered in a pass of their own, so a summary is recognised wherever it stands
  // relative to its request.
  std::set<std::string> collected;
  for (const auto& m : messages) {
    if (hasCompactionPart(m)) collected.insert(textOf(member(member(m, "info"), "id")));
  }
  if (collected.empty()) return messages;
  std::vector<OJson> kept;
  for (const auto& m : messages) {
    const OJson& info = member(m, "info");
    if (collected.contains(textOf(member(info, "id")))) continue;
    // This filter accepts more forms than isOpenCodeSummaryTrue does: "parent_id" as well as
    // "parentID", and the text "true" in any letter case as well as the boolean.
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

// "code" has a text of its own that puts the worktree above the notes. Other stages are named in a
// general text: "plan" gives "Continue the same plan task", and a blank stage gives "role".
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
  // "io budget" alone is not enough; one of the three phrases below must occur too. "IO budget is
  // used up, start a sub-session" matches, "IO budget is low" does not.
  std::string lower = core::asciiLower(text);
  if (lower.find("io budget") == std::string::npos) return std::nullopt;
  if (lower.find("sub-session") == std::string::npos &&
      lower.find("fresh context") == std::string::npos &&
      lower.find("refresh the budget") == std::string::npos) {
    return std::nullopt;
  }
  // The fixed note comes first, so the cut at 1200 bytes shortens the assistant's message and not
  // the instruction.
  return truncateCarryover(
      std::string(kBudgetBoundaryNotes) + "\n\nLast assistant message:\n" + text, 1200);
}

// ---- the session driver's carryover steps ----

std::string agentSession::buildCarryoverRequestPrompt(std::string_view cause) {
  // The order decides what survives the limit: the joined text is cut at its end, so the git facts
  // go first, then the kernel prompt, while the header and the cause stay longest.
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
    // Both git calls share this one 30 second limit, which is set on a new context and not derived
    // from the caller's. A call that fails just leaves its section out.
    core::Context git_ctx = core::Context().WithTimeout(std::chrono::seconds(30));
    if (auto status = git::runGit(git_ctx, cwd, {"status", "--short"})) {
      std::string body = core::trim(*status);
      // An empty status is spelled out as "(clean)", so it can be told from a failed call, which
      // adds no section.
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
  // The token limit is checked first, so an unusable reserve fails before the prompt is built and
  // git is run.
  auto tokens = openCodeCarryoverMaxOutputTokens();
  if (!tokens) return std::unexpected(tokens.error());
  return writeOpenCodeCompactionRequest(sessionID, buildCarryoverRequestPrompt(cause), *tokens);
}

core::Result<std::string> agentSession::finishCarryover(std::string_view notes) {
  std::string out =
      core::trim(truncateCarryover(notes, static_cast<std::size_t>(openCodeCarryoverMaxChars())));
  // Replaced before the notes are persisted, so the stored text and the returned text are the
  // same. The test follows the trim, so notes of only whitespace count as empty.
  if (out.empty()) out = kEmptySummaryNotes;
  if (auto ok = persistCarryoverNotes(out); !ok) return std::unexpected(ok.error());
  return out;
}

core::Result<std::string> agentSession::triggerCarryoverReset(const core::Context& c,
                                                              std::string_view sessionID,
                                                              std::string_view cause) {
  // Each step returns on failure, so no compaction is asked for after a failed checkpoint. The
  // request file has to be written before the summarize call, because the plugin takes its prompt
  // and token limit from it.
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
  // Summarize has already reported success at this point, so missing notes are an error here,
  // while polling treats them as a normal result.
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
      // A failed fetch does not end the wait; the loop tries again and gives this error back if
      // the deadline passes without notes.
      last = messages.error();
    } else {
      auto notes = extractOpenCodeCompactionCarryover(*messages);
      // A compaction whose summary message failed ends the wait at once, unlike a failed fetch.
      if (!notes) return std::unexpected(notes.error());
      if (notes->has_value()) {
        auto done = finishCarryover(**notes);
        if (!done) return std::unexpected(done.error());
        return std::optional<std::string>(*done);
      }
      // Gives up early when no compaction request has appeared within the grace period. Once a
      // request is visible, the loop waits for its summary until the deadline.
      if (!hasOpenCodeCompactionRequest(*messages) &&
          core::SteadyClock::now() - start >= options.noCompactionGrace) {
        return std::optional<std::string>();
      }
    }
    // Tested after the fetch, so even a timeout of zero looks at the messages once.
    if (core::SteadyClock::now() >= deadline) {
      if (last) return std::unexpected(*last);
      return std::optional<std::string>();
    }
    if (!c.SleepFor(options.compactionPollEvery)) return std::unexpected(c.Err());
  }
}

core::Result<std::string> agentSession::startCarryoverSubSession(std::string_view notes) {
  // The harness may be null. The reset comes before the checkpoint, so it has already taken effect
  // if the checkpoint fails.
  if (harness) harness->resetSubSessionKernelState();
  if (auto ok = checkpoint(); !ok) return std::unexpected(ok.error());
  std::string n = core::trim(notes);
  // Blank notes get the standard text, so a prompt built through here has a notes section;
  // buildContinuationPrompt called directly with blank notes leaves that section out.
  return buildContinuationPrompt(n.empty() ? kMissingNotes : n);
}

std::string agentSession::buildContinuationPrompt(std::string_view notes) {
  std::vector<std::string> sections;
  // The full task prompt is repeated because the new context has not seen it; the notes, the
  // memory section and the continuation instructions follow.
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
  // A planner state that cannot be loaded counts as having no notes, so the caller does not see
  // that error.
  if (!init) return "";
  return core::trim(init->Notes);
}

core::Result<void> agentSession::persistCarryoverNotes(std::string_view notes) const {
  // Other stages, and a plan without a state path, report success without storing anything, which
  // lets finishCarryover call this whatever the stage.
  if (core::trim(stage) != "plan" || core::trim(plannerStatePath).empty()) return {};
  return runtime::PersistPlannerCarryover(plannerStatePath, core::trim(notes));
}
}  // namespace vexa::engines::opencode
