// Helpers shared by the kernel state files and their records: the per-key path under
// ~/.vntrl/state/<dir>, reading and atomically writing a state file's JSON, and decoding a
// list member item by item.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// "json: cannot unmarshal <type of value> into <into>": a member of the wrong JSON type.
[[nodiscard]] core::Error typeMismatch(const core::OJson& value, std::string_view into);

// A reader for ObjectDecoder::with that appends decode(item) to out for each element of a list
// member (null, like a missing member, leaves out empty). field names the member in errors.
template <typename T, typename Decode>
auto listReader(std::vector<T>& out, std::string_view field, Decode decode) {
  return [&out, field, decode](const auto& value) -> core::Result<void> {
    if (!value.is_array()) {
      return std::unexpected(typeMismatch(value, "field " + std::string(field)));
    }
    for (const auto& item : value) {
      auto decoded = decode(item);
      if (!decoded) return std::unexpected(decoded.error());
      out.push_back(std::move(*decoded));
    }
    return {};
  };
}

}  // namespace vexa::runtime::internal
