/*
 * Builds the prompt text for a task from its record. A description takes two separate paths:
 * extractTaskMeta finds the first meta block by brace matching and decodes it into a taskMeta,
 * while visibleTaskDescription cuts the blocks out of the same raw text. The scope and
 * kernel-context builders then render the decoded fields through shared helpers that trim entries
 * and drop blank ones, so a scope line appears only when it has an entry. No state is kept between
 * calls.
 */
#include "worker/task_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "git/branches.h"

namespace vexa::worker {

namespace {

// Matched byte for byte, so a comment without the space after the dashes stays visible text and is
// not read as meta.
constexpr std::string_view kMetaMarker = "<!-- meta:";
constexpr std::string_view kCommentEnd = "-->";

// The first JSON object after the meta marker, found by brace matching. Braces inside JSON
// strings do not count, so a "}" in a value cannot end the object early.
std::optional<std::string_view> metaObjectText(std::string_view description) {
  std::size_t marker = description.find(kMetaMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  std::size_t open = description.find('{', marker + kMetaMarker.size());
  if (open == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = open; i < description.size(); ++i) {
    char c = description[i];
    if (in_string) {
      // A backslash shields exactly one character: \" keeps the string open, while in \\" the
      // second backslash is the shielded one and the quote closes the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      // For {"x":{"y":{}},"model":"m"} the depth goes 1, 2, 3, 2, 1 and reaches 0 only at the last
      // brace, which ends the object.
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return description.substr(open, i - open + 1);
    }
  }
  return std::nullopt;
}

// Each member decodes on its own, so one malformed member does not empty the others.
template <typename T>
void decodeMember(const core::OJson& object, std::string_view key, T& out) {
  T value{};
  core::ObjectDecoder d(object, "taskMeta");
  d.field(key, value);
  // out is written only after a clean decode, so a member of the wrong type leaves the field at
  // its default.
  if (d.ok()) out = std::move(value);
}

std::vector<std::string> trimmedNonEmpty(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string t = core::trim(item);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

taskMeta extractTaskMeta(std::string_view description) {
  taskMeta meta;
  auto text = metaObjectText(description);
  if (!text) return meta;
  auto parsed = core::parseJson(*text);
  if (!parsed || !parsed->is_object()) return meta;
  const core::OJson& object = *parsed;
  decodeMember(object, "provider", meta.Provider);
  decodeMember(object, "model", meta.Model);
  decodeMember(object, "scope_symbols", meta.ScopeSymbols);
  // Entries go through the api decoder instead of decodeMember, since an entry may be a plain
  // string or an object. If the list does not decode, ScopeFiles stays empty and the other members
  // are kept.
  if (const core::OJson* files = core::findMember(object, "scope_files")) {
    if (auto entries = api::decodeScopeFileEntries(*files)) meta.ScopeFiles = std::move(*entries);
  }
  return meta;
}

std::string visibleTaskDescription(std::string_view description) {
  // One pass over the text, so that a description of many blocks costs no more than its size.
  // Cutting a block joins the text before it to the text after it, and that join can complete
  // a marker: the kept text never holds a whole marker, but its tail may hold the start of one.
  const std::string text = core::trim(description);
  std::string_view rest = text;
  std::string kept;
  // kept only ever receives pieces of text, so this one reservation is enough for the whole loop.
  kept.reserve(text.size());
  for (;;) {
    std::size_t held = 0;  // bytes of a marker at the end of kept that rest completes
    // With kept "A<!-- me" and rest "ta: {} -->B", k = 7 matches: kept shrinks to "A" and the
    // marker ends 3 bytes into rest. At most 9 of the marker's 10 bytes can be in kept, which
    // bounds the work per cut.
    for (std::size_t k = std::min(kept.size(), kMetaMarker.size() - 1); k > 0; --k) {
      if (kept.ends_with(kMetaMarker.substr(0, k)) && rest.starts_with(kMetaMarker.substr(k))) {
        held = k;
        break;
      }
    }
    std::size_t after = 0;  // where the marker ends in rest
    // A marker across the join starts before any marker inside rest, so it has to be handled
    // first.
    if (held > 0) {
      kept.resize(kept.size() - held);
      after = kMetaMarker.size() - held;
    } else if (std::size_t marker = rest.find(kMetaMarker); marker != std::string_view::npos) {
      kept.append(rest.substr(0, marker));
      after = marker + kMetaMarker.size();
    } else {
      kept.append(rest);
      break;
    }
    // The search starts behind the marker because rest may still begin with visible text: in "<!--
    // note --> <!-- meta: {} -->" the first end belongs to the other comment.
    std::size_t end = rest.find(kCommentEnd, after);
    if (end == std::string_view::npos) break;  // an unterminated block hides the rest
    // Each pass drops at least the comment end from rest, so the loop terminates.
    rest.remove_prefix(end + kCommentEnd.size());
  }
  // Trimmed again because a cut can expose white space: "Fix it.\n\n<!-- meta: {} -->" leaves two
  // line feeds at the end.
  return core::trim(kept);
}

std::string scopeTextForMeta(const taskMeta& meta) {
  std::vector<std::string> lines;
  if (auto files = scopeEntryTexts(meta.ScopeFiles); !files.empty()) {
    lines.push_back("Allowed files: " + core::join(files, ", "));
  }
  if (auto symbols = trimmedNonEmpty(meta.ScopeSymbols); !symbols.empty()) {
    lines.push_back("Preferred functions/classes: " + core::join(symbols, ", "));
  }
  if (lines.empty()) return "";
  // The prefix carries the first bullet and the separator the later ones, so one line and two
  // lines both come out as a list.
  return "Task scope:\n- " + core::join(lines, "\n- ");
}

std::string workstreamText(const std::optional<api::Workstream>& ws) {
  if (!ws) return "";
  std::vector<std::string> lines;
  // Trims before testing, so a field of blanks gives no line instead of a bare label.
  auto add = [&lines](std::string_view label, std::string_view value) {
    std::string v = core::trim(value);
    if (!v.empty()) lines.push_back(std::string(label) + v);
  };
  add("Workstream: ", ws->Title);
  add("Goal: ", ws->Goal);
  add("Workstream branch: ", ws->BranchName);
  add("Source branch: ", ws->ParentBranch);
  add("Target branch: ", ws->TargetBranch);
  if (auto files = scopeEntryTexts(ws->ScopeFiles); !files.empty()) {
    lines.push_back("Workstream files: " + core::join(files, ", "));
  }
  if (auto symbols = trimmedNonEmpty(ws->ScopeSymbols); !symbols.empty()) {
    lines.push_back("Workstream functions/classes: " + core::join(symbols, ", "));
  }
  return core::join(lines, "\n");
}

std::vector<std::string> scopeEntryTexts(const std::vector<api::ScopeFileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    std::string path = core::trim(entry.Path);
    if (path.empty()) continue;
    std::string kind = core::trim(entry.Kind);
    out.push_back(kind.empty() ? path : kind + ":" + path);
  }
  return out;
}

std::vector<std::string> scopeEntryPaths(const std::vector<api::ScopeFileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    std::string path = core::trim(entry.Path);
    if (!path.empty()) out.push_back(std::move(path));
  }
  return out;
}

std::string reviewTaskPrompt(const api::Task& task, std::string_view visible) {
  // The title and description are format arguments, not part of the format string, so braces in
  // them are copied as they are.
  return fmt::format(
      "Review task #{}: {}\nTask branch: {}\nWorkstream branch: {}\n\nReview the current state "
      "of the task branch relative to the workstream branch. Do not review the whole "
      "repository.\n\nOriginal task description:\n{}",
      task.ID, task.Title, git::taskBranchName(task), git::workstreamBranchForTask(task), visible);
}

std::string codeTaskKernelContext(const api::Task& task, const taskMeta& meta,
                                  const git::worktreeResult& wt, std::string_view execCwd) {
  // The id and title lines are unconditional; each later line depends on its own value.
  std::vector<std::string> lines = {"Ventrel coder kernel:", fmt::format("- Task id: {}", task.ID),
                                    "- Task title: " + core::trim(task.Title)};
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
  // Either field alone marks a retry, and both numbers are printed even if one of them is 0.
  if (task.RetryCount > 0 || task.RetryOfTaskID > 0) {
    lines.push_back(
        fmt::format("- This is retry {} of task {}; inspect the current worktree before editing.",
                    task.RetryCount, task.RetryOfTaskID));
  }
  return core::join(lines, "\n");
}

}  // namespace vexa::worker
