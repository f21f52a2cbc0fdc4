/*
 * Carries a coder kernel's state between a live kernel and a JSON file. Before a session the init
 * is tidied and written, with nothing but the memory taken over from an earlier file; the session
 * then builds its kernel from that file and later saves back in the same format. Both writers end
 * in writeState, and whatever is read from disk comes through LoadCoderKernelStateFile, where
 * scope and budget are brought into their final form. Nothing is cached here: the file at the
 * given path is the only link between calls.
 */
#include "runtime/coder/coder_state.h"

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"

namespace vexa::runtime {

using core::OJson;

namespace {

constexpr mode_t kStateFileMode = 0644;
constexpr mode_t kStateDirMode = 0755;

// Writes straight into the caller's object, so a bare init and a full state file share the same
// top-level keys. The statement order is the key order in the file, and each key must match one in
// readInit, or its value is lost on reload.
void appendInit(OJson& out, const CoderInit& init) {
  out["root_dir"] = init.RootDir;
  out["task_id"] = init.TaskID;
  out["task_title"] = init.TaskTitle;
  out["task_branch"] = init.TaskBranch;
  out["worktree"] = init.Worktree;
  out["scope"] = toJson(init.Scope);
  out["io_budget_bytes"] = init.IOBudgetBytes;
}

// Works on the caller's decoder and returns nothing: the caller must still call finish(), which is
// where a wrong type, such as a string for task_id, comes back as an error.
void readInit(core::ObjectDecoder& d, CoderInit& init) {
  d.field("root_dir", init.RootDir)
      .field("task_id", init.TaskID)
      .field("task_title", init.TaskTitle)
      .field("task_branch", init.TaskBranch)
      .field("worktree", init.Worktree)
      .with("scope",
            [&](const OJson& v) -> core::Result<void> {
              auto scope = decodeCoderScope(v);
              if (!scope) return std::unexpected(scope.error());
              init.Scope = std::move(*scope);
              return {};
            })
      .field("io_budget_bytes", init.IOBudgetBytes);
}

// Does not create the parent directory; a caller that may lack one has to make it first.
core::Result<void> writeState(const std::string& path, const CoderStateFile& state) {
  return core::writeFileAtomic(path, core::encodeIndented(toJson(state)), kStateFileMode);
}

}  // namespace

OJson toJson(const CoderInit& init) {
  OJson out = OJson::object();
  appendInit(out, init);
  return out;
}

OJson toJson(const CoderStateFile& state) {
  OJson out = OJson::object();
  appendInit(out, state.Init);
  out["consumed_bytes"] = state.ConsumedBytes;
  out["memory"] = toJson(state.Memory);
  // A file without this key decodes back to an unset Completion.
  if (state.Completion) out["completion"] = toJson(*state.Completion);
  return out;
}

core::Result<CoderInit> decodeCoderInit(const OJson& value) {
  CoderInit init;
  core::ObjectDecoder d(value, "CoderInit");
  readInit(d, init);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return init;
}

core::Result<CoderStateFile> decodeCoderStateFile(const OJson& value) {
  CoderStateFile state;
  core::ObjectDecoder d(value, "CoderStateFile");
  readInit(d, state.Init);
  d.field("consumed_bytes", state.ConsumedBytes)
      .with("memory",
            [&](const OJson& v) -> core::Result<void> {
              auto memory = decodeKernelMemoryState(v);
              if (!memory) return std::unexpected(memory.error());
              state.Memory = std::move(*memory);
              return {};
            })
      .with("completion", [&](const OJson& v) -> core::Result<void> {
        auto completion = decodeCoderCompletionResult(v);
        if (!completion) return std::unexpected(completion.error());
        state.Completion = std::move(*completion);
        return {};
      });
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return state;
}

core::Result<std::string> CoderKernelStatePath(std::string_view project_key) {
  auto home = core::homeDir();
  // A failed lookup becomes an empty string, so a missing home and a blank one end in the same
  // error.
  std::string dir = home ? core::trim(*home) : std::string();
  if (dir.empty()) return core::fail("home directory is unavailable");
  std::string key = core::trim(project_key);
  if (key.empty()) return core::fail("project key is required");
  // Runs after the trim, so outer blanks vanish instead of turning into underscores. With the
  // separators gone the key is a single file name: "../../etc" becomes ".._.._etc".
  for (char& c : key) {
    if (c == '/' || c == '\\' || c == ' ') c = '_';
  }
  return core::joinPath(core::joinPath(dir, ".vntrl/state/coder-kernel"), key + ".json");
}

core::Result<void> WriteCoderKernelState(const std::string& path, const CoderInit& init) {
  if (core::trimView(path).empty()) return core::fail("coder state path is required");
  // Only Init is given; ConsumedBytes stays 0 and Completion unset, which is what resets them for
  // the new session.
  CoderStateFile state{.Init = init};
  state.Init.Scope = normalizeCoderScope(init.Scope);
  // Must come before writeState replaces the file. Any load error, including the missing file of a
  // first run, is dropped and leaves Memory empty.
  if (auto previous = LoadCoderKernelStateFile(path)) state.Memory = std::move(previous->Memory);
  if (state.Init.IOBudgetBytes <= 0) state.Init.IOBudgetBytes = kDefaultCoderIOBudgetBytes;
  if (auto ok = core::makeDirs(core::dirName(path), kStateDirMode); !ok) return ok;
  return writeState(path, state);
}

core::Result<CoderStateFile> LoadCoderKernelStateFile(const std::string& path) {
  auto text = core::readFile(path);
  if (!text) return std::unexpected(text.error());
  auto json = core::parseJson(*text);
  if (!json) return std::unexpected(json.error());
  auto state = decodeCoderStateFile(*json);
  if (!state) return std::unexpected(state.error());
  state->Init.Scope = normalizeCoderScope(std::move(state->Init.Scope));
  // Zero and negative budgets both mean "use the default"; a file with -1 loads as 262144.
  if (state->Init.IOBudgetBytes <= 0) state->Init.IOBudgetBytes = kDefaultCoderIOBudgetBytes;
  return state;
}

// Each step can fail, and the kernel is handed out only after all have succeeded, so a caller
// never receives one whose memory or budget use is still to be restored.
core::Result<std::unique_ptr<CoderKernel>> NewCoderKernelFromStateFile(const std::string& path) {
  auto state = LoadCoderKernelStateFile(path);
  if (!state) return std::unexpected(state.error());
  auto kernel = NewCoderKernel(state->Init);
  if (!kernel) return std::unexpected(kernel.error());
  auto memory = NewKernelMemory(state->Memory);
  if (!memory) return std::unexpected(memory.error());
  (*kernel)->Base().SetMemory(std::move(*memory));
  (*kernel)->Restore(state->ConsumedBytes, std::move(state->Completion));
  return kernel;
}

// Takes a snapshot and leaves the kernel as it is. Unlike WriteCoderKernelState it makes no
// directory, so it fails when the parent is missing.
core::Result<void> CoderKernel::SaveState(const std::string& path) const {
  CoderStateFile state{.Init = init_,
                       .ConsumedBytes = consumed_bytes_,
                       .Memory = base_->MemoryState(),
                       .Completion = completion_};
  return writeState(path, state);
}

}  // namespace vexa::runtime
