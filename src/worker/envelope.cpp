/*
 * Reads the ACTION: line at the head of an engine's result and builds the texts that go around
 * such results. The extract...FromAction functions share readEnvelope, which parses the line anew
 * at each call, so a malformed envelope gives them their no-envelope answer instead of an error.
 * codexActionEnvelope works the other way, from a JSON answer to an action, and does report why it
 * failed. No state is kept between calls, so their order is free.
 */
#include "worker/envelope.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "git/commit.h"
#include "runtime/prompts/role_prompt.h"
#include "worker/task_text.h"

namespace vexa::worker {

namespace {

constexpr std::string_view kActionPrefix = "ACTION:";

// The string members of the envelope object; nullopt without an envelope, when the first line
// is not a JSON object, or when one of the members read here is not a string.
struct Envelope {
  std::string verdict, result, commit_message, status, summary;
};

std::optional<Envelope> readEnvelope(std::string_view text) {
  if (!core::startsWith(text, kActionPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kActionPrefix.size());
  // Without a line feed find gives npos and substr keeps the whole rest, so a one-line result is
  // read too.
  rest = rest.substr(0, rest.find('\n'));
  auto parsed = core::parseJson(rest);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Envelope env;
  // The pointers lead into env; a further member needs a field in Envelope and a row here.
  const std::pair<const char*, std::string*> members[] = {{"verdict", &env.verdict},
                                                          {"result", &env.result},
                                                          {"commit_message", &env.commit_message},
                                                          {"status", &env.status},
                                                          {"summary", &env.summary}};
  for (const auto& [key, out] : members) {
    auto it = parsed->find(key);
    // An absent or null member leaves its string empty, so callers can't tell it from an empty
    // one.
    if (it == parsed->end() || it->is_null()) continue;
    // One wrong type voids the whole envelope: {"verdict":3,"result":"merged"} gives no verdict
    // instead of falling back to merged.
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return env;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changes a to z whatever the locale is; bytes of multi-byte characters pass through.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string> trimmedNonEmpty(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (auto t = core::trim(item); !t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::string extractCommitMessageFromAction(std::string_view result) {
  auto env = readEnvelope(result);
  return env ? git::normalizeCommitMessage(env->commit_message) : std::string();
}

CodeCompletion extractCodeCompletionFromAction(std::string_view result) {
  auto env = readEnvelope(result);
  if (!env) return {};
  return {core::asciiLower(core::trim(env->status)), core::trim(env->summary)};
}

std::string extractVerdictFromAction(std::string_view result, std::string_view stage,
                                     bool emptyBranch) {
  // Decided before the text is read, so an approved verdict in the envelope can't override the
  // empty branch.
  if (emptyBranch) return "no_changes";
  if (auto env = readEnvelope(result)) {
    // result counts only when verdict is strictly empty; a verdict of blanks is trimmed to nothing
    // below and matches no known name.
    std::string raw = env->verdict.empty() ? env->result : env->verdict;
    // Trimming comes first, or outer blanks would turn into underscores: " needs rework " becomes
    // NEEDS_REWORK.
    std::string verdict = core::replaceAll(asciiUpper(core::trim(raw)), " ", "_");
    static constexpr std::array<std::string_view, 8> kKnown = {
        "MERGED",    "APPROVED",  "OBSOLETE",   "REJECTED",
        "COMPLETED", "CONFLICTS", "NO_CHANGES", "NEEDS_REWORK"};
    for (std::string_view known : kKnown) {
      if (verdict == known) return core::asciiLower(known);
    }
  }
  return core::trim(stage) == "review" ? "needs_rework" : "";
}

std::string appendGitMetadata(std::string_view text, std::string_view branch,
                              std::string_view status) {
  if (branch.empty()) return std::string(text);
  std::string block = fmt::format("Git branch: {}\nGit status: {}", branch, status);
  // Trimming serves this test alone; the joined form below keeps the text's own whitespace.
  if (core::trim(text).empty()) return block;
  return fmt::format("{}\n\n{}", text, block);
}

std::string codeTaskKernelContext(const api::Task& task, const git::worktreeResult& wt,
                                  std::string_view execCwd) {
  taskMeta meta = extractTaskMeta(task.Description);
  std::vector<std::string> lines = {"Ventrel coder kernel:", fmt::format("- Task id: {}", task.ID),
                                    "- Task title: " + core::trim(task.Title)};
  // An optional line is left out when its value is blank, so a bare task yields just the heading,
  // id and title.
  if (auto files = scopeEntryTexts(meta.ScopeFiles); !files.empty()) {
    lines.push_back("- Allowed files: " + core::join(files, ", "));
  }
  if (auto symbols = trimmedNonEmpty(meta.ScopeSymbols); !symbols.empty()) {
    lines.push_back("- Preferred functions/classes: " + core::join(symbols, ", "));
  }
  if (auto branch = core::trim(wt.Branch); !branch.empty()) {
    lines.push_back("- Task branch: " + branch);
  }
  if (auto dir = core::trim(execCwd); !dir.empty()) lines.push_back("- Worktree: " + dir);
  // Either field above zero brings the line, which prints both.
  if (task.RetryCount > 0 || task.RetryOfTaskID > 0) {
    lines.push_back(
        fmt::format("- This is retry {} of task {}; inspect the current worktree before editing.",
                    task.RetryCount, task.RetryOfTaskID));
  }
  return core::join(lines, "\n");
}

core::Result<ActionEnvelope> codexActionEnvelope(std::string_view systemPrompt,
                                                 std::string_view stage,
                                                 std::string_view finalMessage) {
  std::string kind = core::trim(runtime::ParseRolePrompt(systemPrompt, stage).Completion.Kind);
  auto parsed = core::parseJson(finalMessage);
  if (!parsed) return core::fail(parsed.error());
  if (!parsed->is_object()) {
    return core::fail(
        fmt::format("final message is a JSON {}, not an object", core::jsonTypeName(*parsed)));
  }
  std::string summary_raw, verdict_raw;
  core::ObjectDecoder d(*parsed, "final message");
  // Absent and unknown members are accepted: {"other":1} leaves both strings empty.
  d.field("summary", summary_raw).field("verdict", verdict_raw);
  if (auto ok = d.finish(); !ok) return core::fail(ok.error());
  std::string summary = core::trim(summary_raw);
  std::string verdict = core::trim(verdict_raw);

  if (kind == "review") {
    // Tested after trimming, so a verdict of blanks counts as none.
    if (verdict.empty()) return core::fail("missing review verdict");
    core::Json action = {{"reason", summary}, {"verdict", verdict}};
    return ActionEnvelope{core::encode(action), summary};
  }
  if (kind == "planner") {
    // Falls back to the message as received, so a planner's answer without a summary still reaches
    // the caller.
    return ActionEnvelope{"", summary.empty() ? std::string(finalMessage) : summary};
  }
  if (kind == "summary") {
    core::Json action = {{"summary", summary}};
    return ActionEnvelope{core::encode(action), summary};
  }
  return ActionEnvelope{"", summary};
}

std::int64_t extractTaskIDFromWorkerID(std::string_view workerID) {
  auto parts = core::split(workerID, "-");
  if (parts.size() < 3) return 0;
  const std::string& last = parts.back();
  std::size_t n = 0;
  while (n < last.size() && last[n] >= '0' && last[n] <= '9') ++n;
  if (n == 0) return 0;
  // Text after the digits is ignored, so 12abc gives 12. Digits that parseInt can't turn into a
  // value give 0, the same as no id.
  return core::parseInt(std::string_view(last).substr(0, n)).value_or(0);
}

}  // namespace vexa::worker
