/*
 * Turns the client settings into JSON and back, and keeps them in a private directory under the
 * home directory. Saving secures the directory, then encodes the record and replaces the file;
 * loading reads the text and decodes it, passing on the error of whichever step failed. Paths are
 * worked out again on each call rather than stored.
 */
#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/fd.h"
#include "core/files.h"
#include "core/json.h"

namespace vexa::core {

namespace {
constexpr mode_t kConfigDirMode = 0700;
}  // namespace

std::string configDir() {
  auto home = homeFromEnv();
  return home ? joinPath(*home, ".vntrl") : std::string(".vntrl");
}

std::string configPath() { return joinPath(configDir(), "config.json"); }

std::string encodeConfig(const Config& c) {
  OJson j = OJson::object();
  j["server"] = c.Server;
  j["token"] = c.Token;
  j["email"] = c.Email;
  if (!c.GiteaURL.empty()) j["gitea_url"] = c.GiteaURL;
  if (!c.GiteaToken.empty()) j["gitea_token"] = c.GiteaToken;
  return encode(j, {.escape_html = true, .indent = 2});
}

Result<Config> decodeConfig(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return std::unexpected(j.error());
  // A top-level null goes on to the decoder; other non-objects, such as an array, are refused
  // here.
  if (!j->is_object() && !j->is_null()) return fail("json: cannot unmarshal " + std::string(jsonTypeName(*j)) + " into Config");
  Config c;
  ObjectDecoder d(*j, "Config");
  d.field("server", c.Server)
      .field("token", c.Token)
      .field("email", c.Email)
      .field("gitea_url", c.GiteaURL)
      .field("gitea_token", c.GiteaToken);
  // Errors from the chained fields surface here, so c must not be returned before this check.
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return c;
}

Result<Config> LoadConfig() {
  auto text = readFile(configPath());
  if (!text) return std::unexpected(text.error());
  return decodeConfig(*text);
}

Result<void> ensureConfigDir() {
  const std::string dir = configDir();
  if (auto ok = makeDirs(dir, kConfigDirMode); !ok) return ok;
  // Through a descriptor, so the mode lands on the directory that was looked at.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return fail(errnoError("open " + dir, errno));
  // Compares the setuid, setgid and sticky bits too: 0700 returns untouched, while 0755 or 01700
  // goes on to fchmod.
  if ((st.st_mode & 07777) == kConfigDirMode) return {};
  if (::fchmod(fd.get(), kConfigDirMode) != 0) {
    return fail(errnoError("chmod " + dir + " to 0700", errno));
  }
  return {};
}

Result<void> SaveConfig(const Config& config) {
  // Runs before the token is written; if the directory cannot be made private, nothing is saved.
  if (auto ok = ensureConfigDir(); !ok) return ok;
  return writeFileAtomic(configPath(), encodeConfig(config), 0600);
}

}  // namespace vexa::core
