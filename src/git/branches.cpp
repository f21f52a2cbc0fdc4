/*
 * Turns a task record into branch names. A choice function lists its candidate fields in order of
 * precedence and hands them to one shared picker, which returns the winner with the label of its
 * field. Absent policy or workstream records are read as empty ones, so the lists need no null
 * checks. The title matters only in the task branch fallback, where it is reduced to a slug.
 */
#include "git/branches.h"

#include <fmt/format.h>

#include <initializer_list>

#include "core/text.h"
#include "git/internal/unicode_case.h"

namespace vexa::git {

namespace {

constexpr std::size_t kMaxSlugBytes = 40;
constexpr std::string_view kDefaultField = "default";

// Both members only refer to data held elsewhere: value to a string in the task's records, which
// outlives the call, and field to a literal, so the label stays valid after the task is gone.
struct Candidate {
  const std::string& value;
  std::string_view field;
};

BranchChoice firstOf(std::initializer_list<Candidate> candidates, std::string fallback) {
  for (const auto& c : candidates) {
    std::string value = core::trim(c.value);
    if (!value.empty()) return {std::move(value), c.field};
  }
  return {std::move(fallback), kDefaultField};
}

// The policy and workstream of a task, with empty records standing in for absent ones.
struct Sources {
  const api::BranchPolicy& policy;
  const api::Workstream& workstream;
  explicit Sources(const api::Task& task)
      : policy(task.BranchPolicy ? *task.BranchPolicy : kNoPolicy),
        workstream(task.Workstream ? *task.Workstream : kNoWorkstream) {}
  // Static, because the references above may be bound to these and must not dangle.
  static const api::BranchPolicy kNoPolicy;
  static const api::Workstream kNoWorkstream;
};
const api::BranchPolicy Sources::kNoPolicy{};
const api::Workstream Sources::kNoWorkstream{};

std::string_view trimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string sanitizeBranchComponent(std::string_view title) {
  std::string out;
  for (std::size_t i = 0; i < title.size();) {
    core::Rune r = core::decodeRune(title, i);
    i += r.size;
    char32_t c = internal::lowerRune(r.value);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (!out.empty() && out.back() != '-') {
      // No dash is added at the start or after another dash, so the colon and blank of "Fix:
      // Login" give one.
      out.push_back('-');
    }
  }
  std::string_view slug = trimDashes(out);
  // The slug is pure ASCII, so a byte cut splits no character. The cut can end on a dash, hence
  // the second trim: 39 letters, a dash and "tail" make 44 bytes, 40 after the cut and 39 after
  // the trim.
  if (slug.size() > kMaxSlugBytes) slug = trimDashes(slug.substr(0, kMaxSlugBytes));
  return slug.empty() ? "task" : std::string(slug);
}

BranchChoice taskBranchChoice(const api::Task& task) {
  Sources s(task);
  return firstOf(
      {{s.policy.TaskBranch, "branch_policy.task_branch"}, {task.GitBranch, "git_branch"}},
      fmt::format("task/{}-{}", task.ID, sanitizeBranchComponent(task.Title)));
}

BranchChoice workstreamBranchChoice(const api::Task& task) {
  Sources s(task);
  return firstOf({{s.policy.WorkstreamBranch, "branch_policy.workstream_branch"},
                  {s.workstream.BranchName, "workstream.branch_name"}},
                 "");
}

BranchChoice sourceBranchChoice(const api::Task& task) {
  Sources s(task);
  return firstOf({{s.policy.SourceBranch, "branch_policy.source_branch"},
                  {s.workstream.ParentBranch, "workstream.parent_branch"}},
                 "main");
}

BranchChoice baseBranchChoice(const api::Task& task) {
  Sources s(task);
  return firstOf({{s.policy.TargetBranch, "branch_policy.target_branch"},
                  {s.workstream.TargetBranch, "workstream.target_branch"},
                  {s.workstream.ParentBranch, "workstream.parent_branch"}},
                 "main");
}

// Differs from the base branch by trying the workstream and source branches first: with only a
// policy source "src/p" set, the parent is "src/p" while the base is "main".
BranchChoice parentBranchChoice(const api::Task& task) {
  Sources s(task);
  return firstOf({{s.policy.WorkstreamBranch, "branch_policy.workstream_branch"},
                  {s.workstream.BranchName, "workstream.branch_name"},
                  {s.policy.SourceBranch, "branch_policy.source_branch"},
                  {s.workstream.ParentBranch, "workstream.parent_branch"},
                  {s.policy.TargetBranch, "branch_policy.target_branch"},
                  {s.workstream.TargetBranch, "workstream.target_branch"}},
                 "main");
}

std::string taskBranchName(const api::Task& task) { return taskBranchChoice(task).name; }
std::string workstreamBranchForTask(const api::Task& task) {
  return workstreamBranchChoice(task).name;
}
std::string sourceBranchForTask(const api::Task& task) { return sourceBranchChoice(task).name; }
std::string baseBranchForTask(const api::Task& task) { return baseBranchChoice(task).name; }
std::string parentBranchForTask(const api::Task& task) { return parentBranchChoice(task).name; }

}  // namespace vexa::git
