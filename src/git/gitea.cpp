#include "git/gitea.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "git/run_git.h"

namespace vexa::git {

namespace {

// The URL of cwd's remote as detected, or of "gitea" when none is detected.
std::optional<std::string> remoteURL(const core::Context& ctx, std::string_view cwd) {
  std::string remote = detectGitRemote(ctx, cwd).value_or("gitea");
  auto url = runGit(ctx, cwd, {"remote", "get-url", remote});
  if (!url) return std::nullopt;
  return *url;
}

std::optional<std::string> workingDir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return cwd.string();
}

}  // namespace

std::string giteaRepoFromRemote(const core::Context& ctx, std::string_view cwd) {
  auto raw = remoteURL(ctx, cwd);
  if (!raw) return "";
  std::string url = core::trim(*raw);
  if (core::endsWith(url, ".git")) url.resize(url.size() - 4);

  auto at = url.find('@');
  auto scheme = url.find("://");
  if (at != std::string::npos && at > 0) {
    std::string prefix =
        scheme != std::string::npos && scheme < at ? url.substr(0, scheme + 3) : "";
    url = prefix + url.substr(at + 1);
    scheme = url.find("://");
  }
  // scp-like "host:owner/repo": everything after the first ":" is the path.
  if (auto colon = url.find(':');
      scheme == std::string::npos && colon != std::string::npos && colon > 0) {
    return url.substr(colon + 1);
  }
  auto parts = core::split(url, "/");
  if (parts.size() < 2) return "";
  return parts[parts.size() - 2] + "/" + parts.back();
}

core::Result<void> checkGiteaRepo(std::string_view repo) {
  auto plain = [](std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '_' || c == '.';
    });
  };
  auto slash = repo.find('/');
  if (slash != std::string_view::npos && plain(repo.substr(0, slash)) &&
      plain(repo.substr(slash + 1))) {
    return {};
  }
  return core::fail("repository " + core::quote(repo) +
                    " is not owner/name of letters, digits, '-', '_' and '.'");
}

namespace {

struct HostPort {
  std::string host;  // lower case
  std::int64_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// The host and port of an http(s) URL, or nullopt when it has none or its authority could be
// read two ways.
std::optional<HostPort> urlHostPort(std::string_view url) {
  url = core::trimView(url);
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string scheme = core::asciiLower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Some parsers end the authority at a backslash, others keep it: either way it is ambiguous.
  if (authority.find_first_of("\\ \t\r\n") != std::string_view::npos) return std::nullopt;
  if (auto at = authority.find('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  // The port follows the last ":" outside an IPv6 literal's brackets.
  if (auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  HostPort out{.host = core::asciiLower(host), .port = scheme == "https" ? 443 : 80};
  if (!port.empty()) {
    auto n = core::parseInt(port);
    if (!n || *n <= 0 || *n > 65535 || port.front() == '+' || port.front() == '-') {
      return std::nullopt;
    }
    out.port = *n;
  }
  return out;
}

}  // namespace

bool sameURLHost(std::string_view a, std::string_view b) {
  auto first = urlHostPort(a);
  auto second = urlHostPort(b);
  return first && second && *first == *second;
}

namespace {

// Where the password of a URL's user information starts and ends ("scheme://user:PASSWORD@"),
// or nullopt when there is none.
std::optional<std::pair<std::size_t, std::size_t>> passwordSpan(std::string_view url) {
  auto at = url.find('@');
  auto scheme = url.find("://");
  if (at == std::string_view::npos || scheme == std::string_view::npos || scheme >= at) {
    return std::nullopt;
  }
  auto colon = url.substr(0, at).find(':', scheme + 3);
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{colon + 1, at};
}

}  // namespace

std::string extractTokenFromURL(std::string_view raw_url) {
  std::string_view url = core::trimView(raw_url);
  auto span = passwordSpan(url);
  if (!span) return "";
  return std::string(url.substr(span->first, span->second - span->first));
}

std::string extractTokenFromRemote(const core::Context& ctx, std::string_view giteaURL) {
  std::vector<std::string> candidates;
  if (auto cwd = workingDir()) candidates.push_back(*cwd);
  if (auto home = core::homeDir()) {
    candidates.push_back(core::joinPath(*home, "ventrel"));
    candidates.push_back(core::joinPath(*home, "dev/ventrel"));
  }
  for (const auto& dir : candidates) {
    auto remote = detectGitRemote(ctx, dir);
    if (!remote) continue;
    auto url = runGit(ctx, dir, {"remote", "get-url", *remote});
    if (!url || !sameURLHost(*url, giteaURL)) continue;
    if (std::string token = extractTokenFromURL(*url); !token.empty()) return token;
  }
  return "";
}

void createPullRequest(const core::Context& ctx, std::string_view giteaURL,
                       std::string_view giteaToken, std::string_view repo,
                       const PullRequestSpec& pr) {
  core::OJson body = core::OJson::object();
  body["base"] = pr.Base;
  body["head"] = pr.Head;
  body["title"] = pr.Title;

  std::string_view root = giteaURL;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  std::string url = fmt::format("{}/api/v1/repos/{}/pulls", root, repo);
  // A Gitea URL may carry credentials of its own: messages show it redacted.
  const std::string shown_url = core::redactURL(url);
  auto shown = [&](const core::Error& err) {
    return core::escapeControls(core::replaceAll(err.message(), url, shown_url), true);
  };
  core::printOut(fmt::format("commitTaskGit: PR API: {} (token={} chars, repo={})\n", shown_url,
                             giteaToken.size(), repo));

  if (auto valid = core::HttpClient::ValidateURL(url); !valid) {
    core::printErr(
        fmt::format("commitTaskGit: create PR request failed: {}\n", shown(valid.error())));
    return;
  }
  core::HttpRequest request{.method = "POST", .url = url, .body = core::encode(body)};
  request.headers.emplace_back("Content-Type", "application/json");
  if (!giteaToken.empty()) {
    request.headers.emplace_back("Authorization", fmt::format("token {}", giteaToken));
  }
  // A client per call: pull requests are rare and Gitea may differ between projects.
  core::HttpClient http({.timeout = std::chrono::seconds(30)});
  auto resp = http.Do(ctx, request);
  if (!resp) {
    core::printErr(fmt::format("commitTaskGit: Gitea API error: {}\n", shown(resp.error())));
    return;
  }
  if (resp->status == 409) {
    core::printOut(fmt::format("commitTaskGit: PR already exists for {} (OK)\n",
                               core::escapeControls(pr.Head)));
    return;
  }
  if (resp->status > 299) {
    core::printErr(fmt::format("commitTaskGit: Gitea PR creation failed (HTTP {}): {}\n",
                               resp->status,
                               core::escapeControls(core::clipBody(resp->body), true)));
    return;
  }
  auto answer = core::parseJson(resp->body);
  if (!answer) return;
  std::int64_t number = 0;
  std::string html_url;
  core::ObjectDecoder d(*answer, "PullRequest");
  d.field("number", number).field("html_url", html_url);
  if (d.ok() && number > 0) {
    core::printOut(fmt::format("commitTaskGit: created PR #{}: {}\n", number,
                               core::escapeControls(core::redactURL(html_url))));
  }
}

}  // namespace vexa::git
