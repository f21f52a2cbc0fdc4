// Gitea helpers: the built-in Gitea base URL, the owner/repository of a project taken from its
// git remote, the API token embedded as a password in a remote URL, and the call that opens a
// pull request.
//   giteaRepoFromRemote(ctx, repo) == "acme/widgets"   // remote https://u:t@host/acme/widgets.git
//   extractTokenFromURL("https://u:t@host/acme/widgets.git") == "t"
//   sameURLHost("https://u:t@host/acme/widgets.git", "https://HOST:443") == true
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace vexa::git {

// The Gitea host used when the configuration names none; remotes whose URL names its host are
// preferred by detectGitRemote.
inline constexpr std::string_view kDefaultGiteaURL = "https://gitea.vntrl.dev";

// "owner/repository" from the URL of cwd's remote (detectGitRemote, else "gitea"), for HTTPS,
// ssh:// and scp-like URLs, with user information and ".git" removed; "" when the remote or its
// URL cannot be read or the URL has no two path segments.
[[nodiscard]] std::string giteaRepoFromRemote(const core::Context& ctx, std::string_view cwd);

// Fails, saying why, unless repo is "owner/repository" of two plain names: letters, digits, '-',
// '_' and '.', neither "." nor "..". Only such a pair may become part of an API path.
[[nodiscard]] core::Result<void> checkGiteaRepo(std::string_view repo);

// True when two http(s) URLs name the same host (letter case aside) and port (a missing one is
// the scheme's default), so that a credential of one belongs to the other. A URL of another
// scheme, without a host, or with an authority that parsers could read two ways (several "@",
// a backslash, a blank) matches nothing.
[[nodiscard]] bool sameURLHost(std::string_view a, std::string_view b);

// The password of a URL's user information ("scheme://user:password@host/..."), or "".
[[nodiscard]] std::string extractTokenFromURL(std::string_view raw_url);

// The first token found by extractTokenFromURL in the remote URL of the working directory,
// ~/ventrel or ~/dev/ventrel, in that order, taking only remotes on giteaURL's host and port
// (sameURLHost): a token is never sent to a host it was not given for. "" when none holds one.
[[nodiscard]] std::string extractTokenFromRemote(const core::Context& ctx,
                                                 std::string_view giteaURL);

// A pull request to ask for: the branch Head merged into Base.
struct PullRequestSpec {
  std::string Base;
  std::string Head;
  std::string Title;
};

// Asks the Gitea at giteaURL for the pull request pr in repo (owner/name, passed by
// checkGiteaRepo), sending the token when there is one. Nothing fails: every outcome (created,
// already there, refused, unreachable) is a line of the commit step, "commitTaskGit: ...", on
// standard output or error, the URL redacted and the server's text escaped; the token shows only
// as its length. Blocks for at most 30 s.
void createPullRequest(const core::Context& ctx, std::string_view giteaURL,
                       std::string_view giteaToken, std::string_view repo,
                       const PullRequestSpec& pr);

}  // namespace vexa::git
