/*
 * Builds, loads and updates the planner's state file, turning a PlannerStateFile into JSON and
 * back. Writes go through toJson and internal::writeStateJson, reads through
 * internal::readStateJson and decodePlannerStateFile, so a member added to one direction has to be
 * added to the other. WritePlannerKernelState makes the file; the checkpoint functions load it,
 * change part of it and write it back whole, so they need a file that already exists and loads.
 */
#include "runtime/planner/planner_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "runtime/kernel/internal/state_json.h"

namespace vexa::runtime {
namespace {

using core::Json;
using core::OJson;

// The readers below fill c through references, and c is handed over only once finish() reports no
// error, so a caller does not receive a half-decoded completion.
core::Result<PlannerCompletionState> decodeCompletionState(const OJson& value) {
  PlannerCompletionState c;
  core::ObjectDecoder d(value, "PlannerCompletionState");
  d.field("active", c.Active)
      .field("empty_warned", c.EmptyWarned)
      .with("actions", internal::listReader(c.Actions, "PlannerCompletionState.actions",
                                            [](const OJson& a) -> core::Result<JsonValue> {
                                              // Keeps the action as plain JSON without looking
                                              // inside it, so an action of another shape does not
                                              // fail the load here.
                                              return JsonValue(Json(a));
                                            }))
      .with("last_result", [&](const OJson& v) -> core::Result<void> {
        auto r = decodePlannerCompletionResult(v);
        if (!r) return std::unexpected(r.error());
        c.LastResult = std::move(*r);
        return {};
      });
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return c;
}

core::Result<void> writeStateFile(const std::string& path, const PlannerStateFile& file) {
  return internal::writeStateJson(path, toJson(file));
}

// Loads the file at path, applies change and writes it back; a blank path does nothing.
template <typename Change>
core::Result<void> updateStateFile(const std::string& path, Change change) {
  // Text of spaces alone counts as blank, and the caller gets success.
  if (core::trimView(path).empty()) return {};
  auto file = LoadPlannerKernelStateFile(path);
  // Returning before change runs leaves a file that cannot be decoded as it was, and keeps a
  // missing one from being created with nothing but the change in it.
  if (!file) return std::unexpected(file.error());
  change(*file);
  return writeStateFile(path, *file);
}

// The file with its completion reset to the form every write leaves behind.
void resetCompletion(PlannerStateFile& file) {
  // LastResult is left alone here, so a caller that wants another result has to set it itself.
  file.Completion.Active = false;
  file.Completion.Actions.clear();
  file.Completion.EmptyWarned = false;
}

}  // namespace

core::Result<std::string> PlannerKernelStatePath(std::string_view projectKey) {
  return internal::roleStateFilePath("planner-kernel", projectKey, "project key is required");
}

// Builds the new content from init, fills it up from the previous file and then replaces that
// file. The previous file therefore has to be read before the write.
core::Result<std::string> WritePlannerKernelState(std::string_view projectKey,
                                                  const PlannerInit& init) {
  auto path = PlannerKernelStatePath(projectKey);
  if (!path) return path;
  // The first write for a project may find no state directory yet.
  if (auto ok = core::makeDirs(core::dirName(*path), 0755); !ok) {
    return std::unexpected(ok.error());
  }
  // Notes and LastFailure are trimmed at once so that the empty() checks below also catch text
  // made of spaces. The empty Completion is what drops an earlier last_result.
  PlannerStateFile file{.RootDir = init.RootDir,
                        .DesignDocs = init.DesignDocs,
                        .ActiveTasks = init.ActiveTasks,
                        .ActiveWorkstreams = init.ActiveWorkstreams,
                        .LoopEvents = init.LoopEvents,
                        .Notes = core::trim(init.Notes),
                        .LastFailure = core::trim(init.LastFailure),
                        .AllowWorkstreams = init.AllowWorkstreams,
                        .Memory = init.Memory,
                        .Completion = {}};
  // A previous file that is missing or does not load is no error: the block is skipped and init
  // alone decides the content, its Memory included.
  if (auto previous = LoadPlannerKernelStateFile(*path)) {
    if (file.Notes.empty()) file.Notes = core::trim(previous->Notes);
    if (file.LastFailure.empty()) file.LastFailure = core::trim(previous->LastFailure);
    file.Memory = std::move(previous->Memory);
  }
  if (auto ok = writeStateFile(*path, file); !ok) return std::unexpected(ok.error());
  return path;
}

core::Result<PlannerStateFile> LoadPlannerKernelStateFile(const std::string& path) {
  auto value = internal::readStateJson(path);
  if (!value) return std::unexpected(value.error());
  return decodePlannerStateFile(*value);
}

core::Result<LoadedPlannerInit> LoadPlannerKernelInitFromState(const std::string& statePath,
                                                               std::string_view rootDir) {
  LoadedPlannerInit out;
  // Set before the early returns, so they already carry the caller's root.
  out.Init.RootDir = core::trim(rootDir);
  if (core::trimView(statePath).empty()) return out;
  // Set before the stat, so the path is reported even when no file is there yet.
  out.StatePath = statePath;
  struct stat st;
  // Tells a missing file, which is a normal start, from a path that cannot be inspected, which is
  // an error. The same st supplies ModTime below.
  if (::stat(statePath.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return core::fail(core::errnoError("stat " + statePath, errno));
  }
  auto file = LoadPlannerKernelStateFile(statePath);
  if (!file) return std::unexpected(file.error());
  // A stored " /from/file " gives "/from/file", while a stored "  " leaves the caller's root in
  // place.
  if (std::string root = core::trim(file->RootDir); !root.empty()) out.Init.RootDir = root;
  out.Init.DesignDocs = std::move(file->DesignDocs);
  out.Init.ActiveTasks = std::move(file->ActiveTasks);
  out.Init.ActiveWorkstreams = std::move(file->ActiveWorkstreams);
  out.Init.LoopEvents = std::move(file->LoopEvents);
  out.Init.Notes = core::trim(file->Notes);
  out.Init.LastFailure = core::trim(file->LastFailure);
  out.Init.AllowWorkstreams = file->AllowWorkstreams;
  out.Init.Memory = std::move(file->Memory);
  // Seconds and nanoseconds are added before the cast, so the part of a second is kept as far as
  // the system clock's tick allows.
  out.ModTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}

core::Result<void> SavePlannerKernelRuntimeState(const std::string& statePath,
                                                 const PlannerKernel* kernel) {
  if (kernel == nullptr) return {};
  // The lambda runs before updateStateFile returns, so the kernel only has to live as long as this
  // call.
  return updateStateFile(statePath, [kernel](PlannerStateFile& file) {
    file.Memory = kernel->MemoryState();
    // Without a result the notes, last failure and completion stay as loaded.
    if (auto result = kernel->CompletionResult()) {
      // Has to come before the move of *result below. Empty notes also replace the old ones here.
      file.Notes = result->Notes;
      file.LastFailure.clear();
      resetCompletion(file);
      file.Completion.LastResult = std::move(*result);
    }
  });
}

core::Result<void> PersistPlannerFailure(const std::string& statePath, std::string_view failure) {
  return updateStateFile(
      statePath, [failure](PlannerStateFile& file) { file.LastFailure = core::trim(failure); });
}

core::Result<void> PersistPlannerCarryover(const std::string& statePath, std::string_view notes) {
  return updateStateFile(statePath,
                         [notes](PlannerStateFile& file) { file.Notes = core::trim(notes); });
}

OJson toJson(const PlannerStateFile& file) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  auto list = [](const auto& items) {
    OJson out = OJson::array();
    for (const auto& item : items) out.push_back(toJson(item));
    return out;
  };
  OJson completion = OJson::object();
  completion["active"] = file.Completion.Active;
  OJson actions = OJson::array();
  for (const JsonValue& a : file.Completion.Actions) actions.push_back(*a);
  completion["actions"] = std::move(actions);
  completion["empty_warned"] = file.Completion.EmptyWarned;
  if (file.Completion.LastResult) completion["last_result"] = toJson(*file.Completion.LastResult);

  // Members appear in the file in the order they are set here.
  OJson out = OJson::object();
  out["root_dir"] = file.RootDir;
  out["design_docs"] = file.DesignDocs;
  out["active_tasks"] = list(file.ActiveTasks);
  out["active_workstreams"] = list(file.ActiveWorkstreams);
  out["loop_events"] = list(file.LoopEvents);
  if (!file.Notes.empty()) out["notes"] = file.Notes;
  if (!file.LastFailure.empty()) out["last_failure"] = file.LastFailure;
  out["allow_workstreams"] = file.AllowWorkstreams;
  out["memory"] = toJson(file.Memory);
  out["completion"] = std::move(completion);
  return out;
}

// Missing members keep the defaults of PlannerStateFile, which is how the optional notes,
// last_failure and last_result are read back. An error in one nested value fails the whole decode.
core::Result<PlannerStateFile> decodePlannerStateFile(const OJson& value) {
  PlannerStateFile f;
  core::ObjectDecoder d(value, "PlannerStateFile");
  d.field("root_dir", f.RootDir)
      .field("design_docs", f.DesignDocs)
      .with("active_tasks",
            internal::listReader(f.ActiveTasks, "PlannerStateFile.active_tasks", decodeTaskState))
      .with("active_workstreams",
            internal::listReader(f.ActiveWorkstreams, "PlannerStateFile.active_workstreams",
                                 decodeWorkstreamState))
      .with("loop_events",
            internal::listReader(f.LoopEvents, "PlannerStateFile.loop_events", decodeLoopEvent))
      .field("notes", f.Notes)
      .field("last_failure", f.LastFailure)
      .field("allow_workstreams", f.AllowWorkstreams)
      .with("memory",
            [&](const OJson& v) -> core::Result<void> {
              auto memory = decodeKernelMemoryState(v);
              if (!memory) return std::unexpected(memory.error());
              f.Memory = std::move(*memory);
              return {};
            })
      .with("completion", [&](const OJson& v) -> core::Result<void> {
        auto completion = decodeCompletionState(v);
        if (!completion) return std::unexpected(completion.error());
        f.Completion = std::move(*completion);
        return {};
      });
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return f;
}

}  // namespace vexa::runtime
