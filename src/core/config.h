// The persisted client configuration ~/.vntrl/config.json: server, token, e-mail and the
// optional Gitea settings. Written atomically with mode 0600 (directory 0700), two-space
// indentation and no trailing line feed.
#pragma once

#include <string>

#include "core/error.h"

namespace vexa::core {

struct Config {
  std::string Server;      // `server`
  std::string Token;       // `token`
  std::string Email;       // `email`
  std::string GiteaURL;    // `gitea_url`, left out when empty
  std::string GiteaToken;  // `gitea_token`, left out when empty
};

// ~/.vntrl, or ".vntrl" relative to the working directory when HOME is unset or blank.
[[nodiscard]] std::string configDir();
[[nodiscard]] std::string configPath();

// Fails when the file is missing or is not a JSON object of the right member types; unknown
// members are ignored.
[[nodiscard]] Result<Config> LoadConfig();
// Replaces the file: creates ~/.vntrl (mode 0700) when missing and writes the record through
// a temporary file that has mode 0600 before any byte is written.
[[nodiscard]] Result<void> SaveConfig(const Config& config);

// The record as the file holds it.
[[nodiscard]] std::string encodeConfig(const Config& config);
[[nodiscard]] Result<Config> decodeConfig(std::string_view text);

}  // namespace vexa::core
