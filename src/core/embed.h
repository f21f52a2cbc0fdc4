// Files compiled into the binary (role prompts, the setup page, the agent plugin), looked up
// by their path below src/, for example "runtime/prompts/coder.md".
#pragma once

#include <optional>
#include <string_view>

namespace vexa::core {
[[nodiscard]] std::optional<std::string_view> embeddedAsset(std::string_view name);
}  // namespace vexa::core
