// Gitea helpers: the built-in Gitea base URL, the owner/repository of a project taken from its
// git remote, and the API token embedded as a password in a remote URL.
//   giteaRepoFromRemote(ctx, repo) == "acme/widgets"   // remote https://u:t@host/acme/widgets.git
//   extractTokenFromURL("https://u:t@host/acme/widgets.git") == "t"
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"

namespace vexa::git {

// The Gitea host used when the configuration names none; remotes whose URL names its host are
// preferred by detectGitRemote.
inline constexpr std::string_view kDefaultGiteaURL = "https://gitea.vntrl.dev";

// "owner/repository" from the URL of cwd's remote (detectGitRemote, else "gitea"), for HTTPS,
// ssh:// and scp-like URLs, with user information and ".git" removed; "" when the remote or its
// URL cannot be read or the URL has no two path segments.
[[nodiscard]] std::string giteaRepoFromRemote(const core::Context& ctx, std::string_view cwd);

// The password of a URL's user information ("scheme://user:password@host/..."), or "".
[[nodiscard]] std::string extractTokenFromURL(std::string_view raw_url);

// The first token found by extractTokenFromURL in the remote URL of the working directory,
// ~/ventrel or ~/dev/ventrel, in that order; "" when none holds one.
[[nodiscard]] std::string extractTokenFromRemote(const core::Context& ctx);

}  // namespace vexa::git
