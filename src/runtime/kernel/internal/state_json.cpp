/*
 * Maps a role's key to its JSON state file and reads or replaces that file, passing file and parse
 * errors on to the caller unchanged. It also words the error for a member of the wrong JSON type,
 * which listReader in the header uses.
 */
#include "runtime/kernel/internal/state_json.h"

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "runtime/kernel/kernel.h"

namespace vexa::runtime::internal {

// The state directory is checked before the key, so with both missing the home directory error is
// the one reported. The key " a/b c " gives the file name a_b_c.json: trimming comes first, so
// outer blanks vanish instead of turning into underscores.
core::Result<std::string> roleStateFilePath(std::string_view dir, std::string_view key,
                                            std::string_view key_required) {
  std::string state_dir = vntrlStateDir();
  if (state_dir.empty()) return core::fail("home directory is unavailable");
  std::string name = core::trim(key);
  if (name.empty()) return core::fail(std::string(key_required));
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ' ') c = '_';
  }
  return core::joinPath(state_dir, dir, name + ".json");
}

core::Result<core::OJson> readStateJson(const std::string& path) {
  auto text = core::readFile(path);
  if (!text) return std::unexpected(text.error());
  return core::parseJson(*text);
}

core::Result<void> writeStateJson(const std::string& path, const core::OJson& value) {
  return core::writeFileAtomic(path, core::encodeIndented(value), 0644);
}

core::Error typeMismatch(const core::OJson& value, std::string_view into) {
  return core::Error("json: cannot unmarshal " + std::string(core::jsonTypeName(value)) + " into " +
                     std::string(into));
}

}  // namespace vexa::runtime::internal
