/*
 * Clears the notes and failure texts that local kernel state files carry from one run to the next,
 * at most once per reset generation. applyWorkerResetGeneration compares the given generation with
 * the stored one, lets resetLocalKernelState remove the session file and walk the state directory,
 * and stores the new generation last. An error on the way returns early, so the generation stays
 * unrecorded and the next call repeats the reset.
 */
#include "worker/worker_reset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace vexa::worker {

namespace {

namespace fs = std::filesystem;

std::string stateDir(const std::string& home) { return core::joinPath(home, ".vntrl", "state"); }

// Sets obj[key] to "" unless it already is exactly ""; gives whether it changed.
bool clearMember(core::Json& obj, const char* key) {
  // A missing member or one of another type also counts as a change and becomes "".
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string() && it->get_ref<const std::string&>().empty()) {
    return false;
  }
  obj[key] = "";
  return true;
}

}  // namespace

core::Result<bool> clearKernelCarryoverFile(const std::string& path) {
  auto content = core::readFile(path);
  if (!content) return core::fail(content.error());
  auto parsed = core::parseJson(*content);
  if (!parsed) return core::failWrap("parse " + path, parsed.error());
  if (!parsed->is_object()) return core::fail("parse " + path + ": not a JSON object");
  // Kept sorted: the rewritten file lists members in ascending key order.
  core::Json state(*parsed);
  bool changed = clearMember(state, "notes");
  // The call stands left of || so that it runs even when changed is already true; the other way
  // round, last_failure would be skipped.
  changed = clearMember(state, "last_failure") || changed;
  if (auto completion = state.find("completion");
      completion != state.end() && completion->is_object()) {
    if (auto last = completion->find("last_result");
        last != completion->end() && last->is_object()) {
      changed = clearMember(*last, "notes") || changed;
    }
  }
  // A file with nothing to clear is not rewritten and does not count.
  if (!changed) return false;
  if (auto ok = core::writeFileAtomic(path, core::encodeIndented(state) + "\n", 0644); !ok) {
    return core::fail(ok.error());
  }
  return true;
}

core::Result<int> resetLocalKernelState(const std::string& home) {
  std::string session = core::joinPath(home, ".vntrl", "opencode-planner-session.id");
  // A session file that is already gone is no error, so the reset can be repeated.
  if (::unlink(session.c_str()) != 0 && errno != ENOENT) {
    return core::fail(core::errnoError("remove " + session, errno));
  }
  std::string root = stateDir(home);
  std::error_code ec;
  if (!fs::exists(root, ec)) return 0;
  int changed = 0;
  fs::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    // Only regular files: a symbolic link is never followed out of the state directory.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    const fs::path& p = entry.path();
    if (p.extension() != ".json") continue;
    // Only files directly inside a directory whose name ends in "-kernel" count: x-kernel/a.json
    // does, x-kernel/sub/a.json does not.
    if (!core::endsWith(p.parent_path().filename().string(), "-kernel")) continue;
    auto cleared = clearKernelCarryoverFile(p.string());
    // The first file that fails ends the walk; files cleared before it stay cleared.
    if (!cleared) return core::fail(cleared.error());
    if (*cleared) ++changed;
  }
  if (ec) return core::fail("walk " + root + ": " + ec.message());
  return changed;
}

core::Result<std::optional<int>> applyWorkerResetGeneration(const std::string& home,
                                                            std::string_view generation) {
  std::string gen = core::trim(generation);
  if (gen.empty()) return std::optional<int>();
  std::string dir = stateDir(home);
  std::string file = core::joinPath(dir, "worker-reset-generation");
  // A generation file that cannot be read counts as a different generation, so the first run
  // resets.
  if (auto stored = core::readFile(file); stored && core::trim(*stored) == gen) {
    return std::optional<int>();
  }
  auto changed = resetLocalKernelState(home);
  if (!changed) return core::fail(changed.error());
  if (auto ok = core::makeDirs(dir, 0755); !ok) return core::fail(ok.error());
  if (auto ok = core::writeFileAtomic(file, gen + "\n", 0644); !ok) return core::fail(ok.error());
  // A count, even 0, means a reset ran; the empty optional above means none was needed.
  return std::optional<int>(*changed);
}

}  // namespace vexa::worker
