#include "core/config.h"

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json.h"

namespace vexa::core {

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
  if (!j->is_object() && !j->is_null()) return fail("json: cannot unmarshal " + std::string(jsonTypeName(*j)) + " into Config");
  Config c;
  ObjectDecoder d(*j, "Config");
  d.field("server", c.Server)
      .field("token", c.Token)
      .field("email", c.Email)
      .field("gitea_url", c.GiteaURL)
      .field("gitea_token", c.GiteaToken);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return c;
}

Result<Config> LoadConfig() {
  auto text = readFile(configPath());
  if (!text) return std::unexpected(text.error());
  return decodeConfig(*text);
}

Result<void> SaveConfig(const Config& config) {
  if (auto ok = makeDirs(configDir(), 0700); !ok) return ok;
  return writeFileAtomic(configPath(), encodeConfig(config), 0600);
}

}  // namespace vexa::core
