#include "git/run_git.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/console.h"
#include "core/files.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "core/url.h"
#include "git/gitea.h"

namespace vexa::git {

namespace {

// The host of a URL such as "https://host:port/path", or "" when it has none.
std::string urlHost(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest.substr(0, rest.find(':')));
}

// False only when git could not find a repository from dir: no directory from dir up to the
// root holds ".git" or is a git directory itself (has HEAD), and no GIT_DIR or GIT_WORK_TREE
// points git elsewhere. Spares starting git for a task outside any repository.
bool mayBeInRepository(std::string_view dir) {
  for (const char* var : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"}) {
    const char* value = std::getenv(var);
    if (value != nullptr && *value != '\0') return true;
  }
  std::error_code ec;
  // git walks up from the physical directory, as getcwd gives it.
  std::filesystem::path p = std::filesystem::canonical(std::string(dir), ec);
  if (ec) return true;
  for (;;) {
    for (const char* name : {".git", "HEAD"}) {
      if (std::filesystem::symlink_status(p / name, ec).type() !=
          std::filesystem::file_type::not_found) {
        return true;
      }
    }
    if (!p.has_relative_path()) return false;
    p = p.parent_path();
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> gitIdentityEnv() {
  return {{"GIT_AUTHOR_NAME", std::string(kGitUserName)},
          {"GIT_AUTHOR_EMAIL", std::string(kGitUserEmail)},
          {"GIT_COMMITTER_NAME", std::string(kGitUserName)},
          {"GIT_COMMITTER_EMAIL", std::string(kGitUserEmail)}};
}

std::vector<std::pair<std::string, std::string>> gitNoPromptEnv() {
  std::vector<std::pair<std::string, std::string>> env = {{"GIT_TERMINAL_PROMPT", "0"},
                                                          {"GCM_INTERACTIVE", "never"}};
  // A command the user chose (another key, a wrapper) is kept; it is theirs to make batch-safe.
  const char* ssh = std::getenv("GIT_SSH_COMMAND");
  if (ssh == nullptr || *ssh == '\0') env.emplace_back("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");
  return env;
}

std::vector<std::pair<std::string, std::string>> gitEnv() {
  auto env = gitIdentityEnv();
  for (auto& kv : gitNoPromptEnv()) env.push_back(std::move(kv));
  return env;
}

core::Result<std::string> runGit(const core::Context& ctx, std::string_view cwd,
                                 const std::vector<std::string>& args) {
  core::Command cmd{.program = "git", .args = args, .dir = std::string(cwd), .env = gitEnv()};
  auto res = core::runProcess(ctx, std::move(cmd));
  if (!res) return core::fail(res.error());
  std::string out = core::trim(res->output);
  if (res->ok()) return out;
  if (out.empty()) return core::fail(res->error());
  return core::failWrap(out, res->error());
}

core::Result<std::string> runGitWithTransientRetry(const core::Context& ctx, std::string_view cwd,
                                                   const std::vector<std::string>& args,
                                                   const core::SleepFunc& sleep) {
  using namespace std::chrono_literals;
  constexpr std::array<core::Duration, 2> kWaits = {1s, 2s};
  for (std::size_t attempt = 0;; ++attempt) {
    auto out = runGit(ctx, cwd, args);
    if (out || attempt == kWaits.size() || !isTransientGitError(out.error())) return out;
    if (ctx.Done()) return core::fail(ctx.Err());
    // Arguments and git's own message may hold URLs with a token in them: print them redacted.
    core::printErr(fmt::format("git {} failed transiently; retrying in {}: {}\n",
                               core::redactURL(core::join(args, " ")),
                               core::formatDuration(kWaits[attempt]),
                               core::redactURL(out.error().message())));
    if (!sleep(ctx, kWaits[attempt])) return core::fail(ctx.Err());
  }
}

bool isTransientGitError(const core::Error& err) {
  static constexpr std::string_view kMarkers[] = {
      "could not resolve host",
      "temporary failure in name resolution",
      "unable to access",
      "tls handshake timeout",
      "connection reset",
      "connection refused",
      "network is unreachable",
      "operation timed out",
      "early eof",
  };
  std::string text = core::asciiLower(err.message());
  for (auto marker : kMarkers) {
    if (core::contains(text, marker)) return true;
  }
  return false;
}

core::Result<std::string> detectGitRemote(const core::Context& ctx, std::string_view cwd) {
  // One git run for the names and their fetch URLs: "NAME\tURL (fetch)", in listing order.
  auto listed = runGit(ctx, cwd, {"remote", "-v"});
  if (!listed || listed->empty()) return core::fail("no git remotes configured");
  std::vector<std::string> names;
  std::vector<std::string> urls;
  for (const auto& line : core::split(*listed, "\n")) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos || !core::endsWith(line, " (fetch)")) continue;
    names.push_back(line.substr(0, tab));
    urls.push_back(
        line.substr(tab + 1, line.size() - tab - 1 - std::string_view(" (fetch)").size()));
  }
  if (names.empty()) return core::fail("no git remotes configured");
  const std::string gitea_host = urlHost(kDefaultGiteaURL);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& url = urls[i];
    if ((!gitea_host.empty() && core::contains(url, gitea_host)) || core::contains(url, "vntrl")) {
      return names[i];
    }
  }
  for (std::string_view preferred : {"origin", "gitea"}) {
    for (const auto& name : names) {
      if (name == preferred) return name;
    }
  }
  return names.front();
}

bool isGitRepo(const core::Context& ctx, std::string_view dir) {
  if (dir.empty() || !mayBeInRepository(dir)) return false;
  return runGit(ctx, dir, {"rev-parse", "--show-toplevel"}).has_value();
}

bool dirExists(std::string_view dir) { return !dir.empty() && core::isDirectory(std::string(dir)); }

bool branchExistsOnRemote(const core::Context& ctx, std::string_view cwd, std::string_view remote,
                          std::string_view branch) {
  if (branch.empty()) return false;
  std::string ref = fmt::format("{}/{}", remote, branch);
  return runGit(ctx, cwd, {"rev-parse", "--verify", ref}).has_value();
}

core::Result<void> checkBranchName(const core::Context& ctx, std::string_view name,
                                   std::string_view field) {
  auto refuse = [&](std::string_view why) {
    return core::fail(fmt::format("invalid {} {}: {}", field, core::quote(name), why),
                      core::ErrorKind::InvalidArgument);
  };
  if (name.empty()) return refuse("empty branch name");
  // Checked first: git would read such a value as an option, also in check-ref-format itself.
  if (name.front() == '-') return refuse("must not begin with \"-\"");
  auto checked = runGit(ctx, "", {"check-ref-format", "--branch", std::string(name)});
  if (!checked) {
    if (isKind(checked.error(), core::ErrorKind::Cancelled)) return core::fail(checked.error());
    return refuse("not a valid branch name");
  }
  // check-ref-format expands "@{-N}" to another branch; only a name that stands for itself is
  // safe to hand to branch deletion and creation.
  if (*checked != name) return refuse("not a valid branch name");
  return {};
}

}  // namespace vexa::git
