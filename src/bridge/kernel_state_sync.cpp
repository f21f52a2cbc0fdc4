/*
 * Builds the state files that planner, coder and reviewer runs start from, using API task records,
 * and reads them back as prompt text or an init value. Each sync function needs a task, derives a
 * key from it, fills an init struct and hands that to the runtime writer. The planner path also
 * rebuilds repo state first and carries notes, memory and the last failure over from the previous
 * file, while the coder and reviewer paths fill their structs without reading earlier state. Calls
 * here share no mutable data in memory, so the files on disk are what links one to the next.
 */
#include "bridge/kernel_state_sync.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "api/client.h"
#include "api/records/records.h"
#include "core/env.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "runtime/coder/coder_state.h"
#include "runtime/memory/memory.h"
#include "runtime/planner/planner_state.h"
#include "runtime/planner/repo_state.h"
#include "runtime/reviewer/reviewer_kernel.h"

namespace vexa::bridge {
namespace {

// The trailing newline is part of the match, so a heading with other text after it on the same
// line is not recognised.
constexpr std::string_view kLoopEventsHeading = "Planning-cycle updates (JSONL):\n";
constexpr std::string_view kMetaMarker = "<!-- meta:";

const std::vector<std::string>& designDocs() {
  static const std::vector<std::string> docs = {
      "docs/north-star.md",      "docs/objectives.md",           "docs/design/planning-model.md",
      "docs/design/dev-loop.md", "docs/design/agent-actions.md", "docs/design/git-branch-model.md",
  };
  return docs;
}

runtime::TaskState taskState(const api::Task& t) {
  return {.ID = t.ID,
          .Title = t.Title,
          .Stage = t.Stage,
          .Status = t.Status,
          .Branch = t.GitBranch,
          .WorkstreamID = t.WorkstreamID};
}

// A missing key and a non-string value both give an empty string, so callers cannot tell them
// apart.
std::string trimmedStringMember(const core::OJson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return core::trim(it->get<std::string>());
}

}  // namespace

// A non-blank project ID wins, so " acme " gives "acme"; a null task or blank ID falls back to the
// base name of the directory. The result selects both the API project and the planner state file,
// so changing this rule would cut existing projects off from their saved notes.
std::string plannerProjectKey(const api::Task* task, std::string_view rootDir) {
  if (task != nullptr) {
    std::string id = core::trim(task->ProjectID);
    if (!id.empty()) return id;
  }
  return core::baseName(core::trim(rootDir));
}

// Project "acme", task 42 and role "code" give "acme-task-42-code". The role suffix keeps coder
// and reviewer state for one task under separate keys.
std::string roleTaskKernelKey(const api::Task* task, std::string_view projectDir,
                              std::string_view role) {
  return fmt::format("{}-task-{}-{}", plannerProjectKey(task, projectDir),
                     task != nullptr ? task->ID : 0, core::trim(role));
}

// The heading is optional: without it the whole prompt is scanned, and prose lines drop out
// because they do not parse as JSON objects. The line {"type":"merge","summary":"ok","pr":7}
// becomes Type "merge", Summary "ok" and Fields {"pr":7}.
std::vector<runtime::LoopEvent> parsePlannerLoopEvents(std::string_view prompt) {
  std::string_view text = prompt;
  if (auto at = text.find(kLoopEventsHeading); at != std::string_view::npos) {
    text = text.substr(at + kLoopEventsHeading.size());
  }
  // This runs after the heading is cut off, so a marker that appears before the heading cannot
  // truncate the events.
  if (auto at = text.find(kMetaMarker); at != std::string_view::npos) text = text.substr(0, at);
  std::vector<runtime::LoopEvent> events;
  for (const std::string& raw : core::split(core::trim(text), "\n")) {
    std::string line = core::trim(raw);
    if (line.empty()) continue;
    auto parsed = core::parseJson(line);
    if (!parsed || !parsed->is_object()) continue;
    runtime::LoopEvent event;
    event.Type = trimmedStringMember(*parsed, "type");
    if (event.Type.empty()) continue;
    event.Summary = trimmedStringMember(*parsed, "summary");
    // Starting from an explicit object makes an event with no extra keys carry {} instead of JSON
    // null.
    core::OJson fields = core::OJson::object();
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      if (it.key() != "type" && it.key() != "summary") fields[it.key()] = it.value();
    }
    event.Fields = std::move(fields);
    events.push_back(std::move(event));
  }
  return events;
}

std::vector<runtime::WorkstreamState> convertWorkstreamsToPlannerState(
    const std::vector<api::Workstream>& workstreams) {
  std::vector<runtime::WorkstreamState> out;
  for (const auto& w : workstreams) {
    // Trimming serves only the comparison, which is case-sensitive; the output keeps the status as
    // received.
    std::string status = core::trim(w.Status);
    if (status == "merged" || status == "cancelled") continue;
    out.push_back({.ID = w.ID, .Title = w.Title, .Status = w.Status, .Branch = w.BranchName});
  }
  return out;
}

// API lookups are best effort: a null client or a failed call leaves the defaults in place and
// reports no error.
runtime::PlannerInit plannerInitForTask(const api::Client* client, const api::Task* task,
                                        std::string_view rootDir) {
  runtime::PlannerInit init;
  init.RootDir = std::string(rootDir);
  init.DesignDocs = designDocs();
  init.AllowWorkstreams = true;
  if (task == nullptr) return init;

  init.LoopEvents = parsePlannerLoopEvents(task->Description);
  const std::string key = plannerProjectKey(task, rootDir);
  if (client != nullptr) {
    if (auto project = client->GetProject(key)) init.AllowWorkstreams = project->AllowWorkstreams;
    // Running tasks are fetched first, so if an ID turns up in both lists the later duplicate
    // check keeps the running entry.
    for (const char* status : {"running", "queued"}) {
      if (auto tasks = client->ListTasks(key, status)) {
        for (const auto& t : *tasks) init.ActiveTasks.push_back(taskState(t));
      }
    }
    if (auto workstreams = client->ListWorkstreams(key, "")) {
      init.ActiveWorkstreams = convertWorkstreamsToPlannerState(*workstreams);
    }
  }

  // Drops repeats and the task being planned: IDs 7, 9, 7 with current task 9 leave a single 7.
  std::unordered_set<std::int64_t> seen_tasks;
  std::erase_if(init.ActiveTasks, [&](const runtime::TaskState& t) {
    return !seen_tasks.insert(t.ID).second || t.ID == task->ID;
  });
  // Falls back to the workstream attached to the task when the list is empty, whether from a null
  // client, a failed call or filtering.
  if (init.ActiveWorkstreams.empty() && task->Workstream.has_value()) {
    const api::Workstream& w = *task->Workstream;
    init.ActiveWorkstreams.push_back(
        {.ID = w.ID, .Title = w.Title, .Status = w.Status, .Branch = w.BranchName});
  }
  std::unordered_set<std::int64_t> seen_workstreams;
  std::erase_if(init.ActiveWorkstreams, [&](const runtime::WorkstreamState& w) {
    return !seen_workstreams.insert(w.ID).second;
  });

  // The caller writes this init under the same key, so the earlier values must be copied in here
  // to be part of it. A file that cannot be loaded just leaves them empty.
  if (auto path = runtime::PlannerKernelStatePath(key)) {
    if (auto previous = runtime::LoadPlannerKernelStateFile(*path)) {
      init.Notes = core::trim(previous->Notes);
      init.Memory = previous->Memory;
      init.LastFailure = core::trim(previous->LastFailure);
    }
  }
  return init;
}

core::Result<std::string> syncPlannerKernelState(const core::Context& ctx,
                                                 const api::Client* client, const api::Task* task,
                                                 std::string_view rootDir) {
  if (task == nullptr) return core::fail("task is required");
  // A failed rebuild returns before any planner state is written.
  if (auto repo = runtime::RebuildRepoState(ctx, std::string(rootDir)); !repo) {
    return core::failWrap("rebuild repo state", repo.error());
  }
  return runtime::WritePlannerKernelState(plannerProjectKey(task, rootDir),
                                          plannerInitForTask(client, task, rootDir));
}

// projectDir only feeds the key, and matters there only when the task has no project ID; rootDir
// becomes both root and worktree. Success returns the path of the written file.
core::Result<std::string> syncCoderKernelState(const api::Task* task,
                                               const std::vector<api::ScopeFileEntry>& scope,
                                               std::string_view projectDir,
                                               std::string_view rootDir,
                                               std::string_view taskBranch) {
  if (task == nullptr) return core::fail("task is required");
  auto path = runtime::CoderKernelStatePath(roleTaskKernelKey(task, projectDir, "code"));
  if (!path) return std::unexpected(path.error());
  runtime::CoderInit init{.RootDir = std::string(rootDir),
                          .TaskID = task->ID,
                          .TaskTitle = core::trim(task->Title),
                          .TaskBranch = core::trim(taskBranch),
                          .Worktree = std::string(rootDir),
                          .IOBudgetBytes = 0};
  for (const auto& entry : scope) {
    init.Scope.push_back({.Path = entry.Path,
                          .Kind = entry.Kind,
                          .Ops = entry.Ops,
                          .From = entry.From,
                          .To = entry.To});
  }
  if (auto ok = runtime::WriteCoderKernelState(*path, init); !ok) {
    return std::unexpected(ok.error());
  }
  return *path;
}

// Follows the coder sync but takes no scope, and passes an empty Memory to the writer.
core::Result<std::string> syncReviewerKernelState(const api::Task* task,
                                                  std::string_view projectDir,
                                                  std::string_view rootDir,
                                                  std::string_view taskBranch) {
  if (task == nullptr) return core::fail("task is required");
  auto path = runtime::ReviewerKernelStatePath(roleTaskKernelKey(task, projectDir, "review"));
  if (!path) return std::unexpected(path.error());
  runtime::ReviewerInit init{.RootDir = std::string(rootDir),
                             .TaskID = task->ID,
                             .TaskTitle = core::trim(task->Title),
                             .TaskBranch = core::trim(taskBranch),
                             .Worktree = std::string(rootDir),
                             .Memory = {}};
  if (auto ok = runtime::WriteReviewerKernelState(*path, init); !ok) {
    return std::unexpected(ok.error());
  }
  return *path;
}

// An unknown stage and a file that fails to load both give an empty string, so a prompt can be
// built without this section.
std::string kernelMemoryPromptFromStatePath(std::string_view stage, const std::string& statePath) {
  const std::string s = core::trim(stage);
  if (s == "code") {
    if (auto file = runtime::LoadCoderKernelStateFile(statePath)) {
      return runtime::KernelMemoryPromptSection(file->Memory);
    }
  } else if (s == "plan") {
    if (auto file = runtime::LoadPlannerKernelStateFile(statePath)) {
      return runtime::KernelMemoryPromptSection(file->Memory);
    }
  } else if (s == "review") {
    if (auto file = runtime::LoadReviewerKernelStateFile(statePath)) {
      // Reviewer memory sits inside Init, unlike the other two file types, which hold it at the
      // top level.
      return runtime::KernelMemoryPromptSection(file->Init.Memory);
    }
  }
  return "";
}

core::Result<runtime::PlannerInit> loadPlannerKernelInitFromState(const std::string& statePath) {
  auto loaded =
      runtime::LoadPlannerKernelInitFromState(statePath, core::envText("VT_PLANNER_ROOT_DIR"));
  if (!loaded) return std::unexpected(loaded.error());
  // Init is a member of the loaded value, so without the explicit move it would be copied.
  return std::move(loaded->Init);
}

}  // namespace vexa::bridge
