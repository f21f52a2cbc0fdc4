// Pieces the coder kernel's read and edit methods share: result objects with their members in
// ascending key order and file errors turned into kernel errors.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "runtime/coder/beneath.h"
#include "runtime/coder/coder_paths.h"
#include "runtime/kernel/kernel_protocol.h"

namespace vexa::runtime::internal {

// An object whose members are written in ascending key order, whatever order they are given in.
[[nodiscard]] core::OJson sortedObject(std::vector<std::pair<std::string, core::OJson>> members);

// "path_escape" when the operation's lookup left the root, else code and message with the
// file error's text as details.
[[nodiscard]] KernelError fileError(const FsError& err, std::string code, std::string message);

}  // namespace vexa::runtime::internal
