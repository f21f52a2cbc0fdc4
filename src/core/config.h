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

// Creates ~/.vntrl with mode 0700, or sets an existing one to 0700: beside the token it holds
// the project clones and task worktrees, which are nobody else's to read. A symbolic link is
// followed to its directory. Error: "mkdir ...", or "chmod <dir> to 0700: ..." (another user's
// directory, say).
[[nodiscard]] Result<void> ensureConfigDir();

// Fails when the file is missing or is not a JSON object of the right member types; unknown
// members are ignored.
[[nodiscard]] Result<Config> LoadConfig();
// Replaces the file: makes ~/.vntrl private (ensureConfigDir) and writes the record through a
// temporary file that has mode 0600 before any byte is written.
[[nodiscard]] Result<void> SaveConfig(const Config& config);

// The record as the file holds it.
[[nodiscard]] std::string encodeConfig(const Config& config);
[[nodiscard]] Result<Config> decodeConfig(std::string_view text);

}  // namespace vexa::core
