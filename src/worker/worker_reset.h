// Worker reset: when the server hands out a new reset generation, the carry-over (notes and the
// last failure) of every kernel state file under ~/.vntrl/state is cleared, the planner session
// file is removed, and the generation is stored so the same one is applied only once.
//   auto applied = applyWorkerResetGeneration(home, "gen-7");
//   if (applied && *applied) print(**applied);   // count of kernel state files changed
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vexa::worker {

// Clears `notes` and `last_failure` (and `completion.last_result.notes` when that object exists)
// to the empty string in one kernel state file, keeping every other member, and rewrites the
// file (two-space indentation, keys in ascending order, mode 0644) only when something changed.
// Gives whether it changed. Content that is not a JSON object is an error.
[[nodiscard]] core::Result<bool> clearKernelCarryoverFile(const std::string& path);

// Removes home/.vntrl/opencode-planner-session.id and clears the carry-over of every ".json"
// file whose directory's name ends with "-kernel" anywhere under home/.vntrl/state. Gives the
// number of files changed; the first error stops the walk.
[[nodiscard]] core::Result<int> resetLocalKernelState(const std::string& home);

// Applies a generation (trimmed): nothing (nullopt) when it is empty or equal to the stored one;
// otherwise resets the local kernel state, stores the generation in
// home/.vntrl/state/worker-reset-generation (directory 0755, file 0644) and gives the count of
// changed files. On error the generation is not stored, so the next attempt starts again.
[[nodiscard]] core::Result<std::optional<int>> applyWorkerResetGeneration(
    const std::string& home, std::string_view generation);

}  // namespace vexa::worker
