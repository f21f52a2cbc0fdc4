// Helpers shared by the planner and reviewer state files: the per-key path under
// ~/.vntrl/state/<dir>, and reading and atomically writing a state file's JSON.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace vexa::runtime::internal {

// <state dir>/<dir>/<key>.json, the key trimmed with each "/", "\" and blank replaced by "_".
// Fails with "home directory is unavailable", or with key_required when the key is blank.
[[nodiscard]] core::Result<std::string> roleStateFilePath(std::string_view dir,
                                                          std::string_view key,
                                                          std::string_view key_required);

// The parsed JSON of a state file; read and parse errors as they are.
[[nodiscard]] core::Result<core::OJson> readStateJson(const std::string& path);

// Replaces the file atomically with value indented by two spaces, mode 0644, no trailing line
// feed. The directory must exist.
[[nodiscard]] core::Result<void> writeStateJson(const std::string& path, const core::OJson& value);

}  // namespace vexa::runtime::internal
