#include "git/gitea.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/files.h"
#include "core/text.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_server.h"
#include "tests/support/git_sandbox.h"

namespace vexa::git {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::GitSandbox;

TEST(GiteaRemote, RepositoryAndTokenFromRemoteURLs) {
  struct Case {
    const char* name;
    std::string url;
    std::string want_repo, want_token;
  };
  const Case cases[] = {
      {"https with password", "https://bot:s3cret@gitea.example.com/acme/widgets.git",
       "acme/widgets", "s3cret"},
      {"https with user only", "https://bot@gitea.example.com/acme/widgets.git", "acme/widgets",
       ""},
      {"https without user", "https://gitea.example.com/acme/widgets", "acme/widgets", ""},
      {"password holding a colon", "https://bot:a:b@gitea.example.com/acme/widgets.git",
       "acme/widgets", "a:b"},
      {"scp-like", "git@gitea.example.com:acme/widgets.git", "acme/widgets", ""},
      {"ssh with port", "ssh://git@gitea.example.com:2222/acme/widgets.git", "acme/widgets", ""},
      {"local path", "/srv/git/acme/widgets.git", "acme/widgets", ""},
      {"one segment", "widgets", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitSandbox sandbox;
    std::string repo = sandbox.initRepo("repo");
    sandbox.run(repo, {"remote", "add", "origin", c.url});
    EXPECT_EQ(giteaRepoFromRemote(core::Context(), repo), c.want_repo);
    EXPECT_EQ(extractTokenFromURL(c.url), c.want_token);
    EXPECT_EQ(extractTokenFromURL("  " + c.url + "\n"), c.want_token);
  }
}

TEST(GiteaRemote, NoRemoteGivesNoRepository) {
  GitSandbox sandbox;
  std::string repo = sandbox.initRepo("repo");
  EXPECT_EQ(giteaRepoFromRemote(core::Context(), repo), "");
  EXPECT_EQ(giteaRepoFromRemote(core::Context(), sandbox.path("missing")), "");
}

TEST(ExtractTokenFromURL, OnlyPasswordStyleUserInformation) {
  EXPECT_EQ(extractTokenFromURL("bot:s3cret@gitea.example.com:acme/w"), "") << "no scheme";
  EXPECT_EQ(extractTokenFromURL("https://gitea.example.com/a@b/c"), "") << "@ in the path";
  EXPECT_EQ(extractTokenFromURL(""), "");
}

// Changes the working directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(ExtractTokenFromRemote, SearchesWorkingDirectoryThenHomeCheckouts) {
  GitSandbox sandbox;
  auto checkout = [&](const std::string& rel, const std::string& url) {
    std::string dir = sandbox.initRepo(rel);
    sandbox.run(dir, {"remote", "add", "origin", url});
    return dir;
  };
  std::string plain = sandbox.path("plain");
  ASSERT_TRUE(core::makeDirs(plain, 0755));
  ScopedCwd cwd(plain);
  core::Context ctx;
  const std::string gitea = "https://gitea.example.com";
  EXPECT_EQ(extractTokenFromRemote(ctx, gitea), "");

  checkout("home/ventrel", "https://bot@gitea.example.com/acme/ventrel.git");
  checkout("home/dev/ventrel", "https://bot:from-dev@gitea.example.com/a/v.git");
  EXPECT_EQ(extractTokenFromRemote(ctx, gitea), "from-dev") << "a user without password is skipped";

  std::string work = checkout("work", "https://bot:from-cwd@gitea.example.com/a/w.git");
  ScopedCwd in_work(work);
  EXPECT_EQ(extractTokenFromRemote(ctx, gitea), "from-cwd");
}

// A token in a remote URL is taken only for the Gitea host it was given for; a remote on any
// other host or port is passed over.
TEST(ExtractTokenFromRemote, TakesOnlyATokenOfTheGiteaHost) {
  struct Case {
    const char* name;
    std::string remote, gitea;
    bool taken;
  };
  const Case cases[] = {
      {"same host", "https://bot:t0k@gitea.example.com/a/w.git", "https://gitea.example.com/",
       true},
      {"host in other letter case, default port written", "https://bot:t0k@GITEA.example.com/a/w",
       "https://gitea.example.com:443", true},
      {"same host and port over http", "http://bot:t0k@127.0.0.1:3000/a/w.git",
       "http://127.0.0.1:3000", true},
      {"other host", "https://bot:t0k@git.other.org/a/w.git", "https://gitea.example.com", false},
      {"other port", "https://bot:t0k@gitea.example.com:8443/a/w.git", "https://gitea.example.com",
       false},
      {"http default port against https", "http://bot:t0k@gitea.example.com/a/w.git",
       "https://gitea.example.com", false},
      {"Gitea host as the user name", "https://gitea.example.com:t0k@evil.example/a/w.git",
       "https://gitea.example.com", false},
      {"Gitea host in the path", "https://bot:t0k@evil.example/gitea.example.com/w.git",
       "https://gitea.example.com", false},
      {"host as a suffix", "https://bot:t0k@gitea.example.com.evil.example/a/w.git",
       "https://gitea.example.com", false},
      {"backslash in the authority", "https://evil.example\\bot:t0k@gitea.example.com/a/w",
       "https://gitea.example.com", false},
      {"two @ in the authority", "https://bot:t0k@evil.example@gitea.example.com/a/w.git",
       "https://gitea.example.com", false},
      {"no Gitea URL", "https://bot:t0k@gitea.example.com/a/w.git", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitSandbox sandbox;
    std::string work = sandbox.initRepo("work");
    sandbox.run(work, {"remote", "add", "origin", c.remote});
    ScopedCwd cwd(work);
    EXPECT_EQ(extractTokenFromRemote(core::Context(), c.gitea), c.taken ? "t0k" : "");
    EXPECT_EQ(sameURLHost(c.remote, c.gitea), c.taken);
    EXPECT_EQ(sameURLHost(c.gitea, c.remote), c.taken);
  }
}

TEST(CheckGiteaRepo, OnlyTwoPlainNames) {
  struct Case {
    const char* repo;
    bool ok;
  };
  const Case cases[] = {
      {"acme/widgets", true},
      {"Acme-1/wid_gets.v2", true},
      {"../..", false},
      {"acme/..", false},
      {"./widgets", false},
      {"acme/.", false},
      {"a/b/c", false},
      {"/acme/widgets", false},
      {"acme/", false},
      {"widgets", false},
      {"acme/wid?gets", false},
      {"acme/%2e%2e", false},
      {"acme/wid gets", false},
      {"acme/wid#x", false},
      {"acme\\/widgets", false},
      {"acme/wid\x1b[2J", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    auto checked = checkGiteaRepo(c.repo);
    EXPECT_EQ(checked.has_value(), c.ok);
  }
}

// Every answer of Gitea, or none, is a printed line, never a failure; the token goes only in
// the Authorization header, and what the server or the URL carries is shown escaped and redacted.
TEST(CreatePullRequest, OutcomesArePrinted) {
  constexpr std::string_view kToken = "secret-token";
  constexpr const char* kPullsPath = "/api/v1/repos/acme/widgets/pulls";
  testing::FakeServer gitea;
  testing::RefusingPort refused;
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string gitea_url;  // empty: the fake Gitea
    std::string token;
    std::string want_out_tail, want_err;
    std::string want_authorization;
  };
  std::string refused_url = "http://127.0.0.1:" + std::to_string(refused.port());
  std::string refused_with_password =
      "http://admin:hunter2@127.0.0.1:" + std::to_string(refused.port());
  std::string refused_shown = "http://xxxxx@127.0.0.1:" + std::to_string(refused.port());
  const std::string token(kToken);
  const Case cases[] = {
      {"created", 201, R"({"number":7,"html_url":"https://g/pr/7"})", "", token,
       "commitTaskGit: created PR #7: https://g/pr/7\n", "", "token secret-token"},
      {"already exists", 409, R"({"message":"exists"})", "", token,
       "commitTaskGit: PR already exists for task/7-outcome (OK)\n", "", "token secret-token"},
      {"server error", 500, "boom", "", token, "",
       "commitTaskGit: Gitea PR creation failed (HTTP 500): boom\n", "token secret-token"},
      {"server error with control characters", 502,
       "\x1b]0;pwned\x07"
       "bad\ngateway\x1b[2J",
       "", token, "",
       "commitTaskGit: Gitea PR creation failed (HTTP 502): "
       "\\x1b]0;pwned\\x07bad\ngateway\\x1b[2J\n",
       "token secret-token"},
      {"created, the answer's URL with credentials and control characters", 201,
       R"({"number":9,"html_url":"https://admin:hunter2@g/pr/9\u001b]52;c;eA==\u0007"})", "", token,
       "commitTaskGit: created PR #9: https://xxxxx@g/pr/9\\x1b]52;c;eA==\\x07\n", "",
       "token secret-token"},
      {"answer without number", 201, R"({"number":0})", "", token, "", "", "token secret-token"},
      {"no token", 201, R"({"number":8,"html_url":"u"})", "", "",
       "commitTaskGit: created PR #8: u\n", "", ""},
      {"not answering", 0, "", refused_url, token, "", "commitTaskGit: Gitea API error: ", ""},
      {"not answering, credentials in the URL", 0, "", refused_with_password, token, "",
       "commitTaskGit: Gitea API error: Post \"" + refused_shown, ""},
      {"request cannot be built", 0, "", "gitea.test", token, "",
       "commitTaskGit: create PR request failed: ", ""},
  };
  const PullRequestSpec pr{.Base = "main", .Head = "task/7-outcome", .Title = "task #7: Outcome"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gitea.On("POST", kPullsPath, [&](const FakeRequest&) {
      return FakeResponse{c.status, c.body};
    });
    std::size_t before = gitea.requests().size();
    testing::ConsoleCapture console;
    createPullRequest(core::Context(), c.gitea_url.empty() ? gitea.url() + "/" : c.gitea_url,
                      c.token, "acme/widgets", pr);
    const std::string out = console.out(), err = console.err();
    EXPECT_TRUE(core::startsWith(out, "commitTaskGit: PR API: ")) << out;
    EXPECT_TRUE(core::endsWith(out, "(token=" + std::to_string(c.token.size()) +
                                        " chars, repo=acme/widgets)\n" + c.want_out_tail))
        << out;
    EXPECT_TRUE(core::startsWith(err, c.want_err)) << err;
    EXPECT_EQ(err.empty(), c.want_err.empty()) << err;
    EXPECT_FALSE(core::contains(out + err, "hunter2"));
    EXPECT_FALSE(core::contains(out + err, "\x1b"));
    EXPECT_FALSE(core::contains(out + err, kToken));

    auto requests = gitea.requests();
    if (c.gitea_url.empty()) {
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().body,
                R"({"base":"main","head":"task/7-outcome","title":"task #7: Outcome"})");
      EXPECT_EQ(requests.back().header("Authorization"), c.want_authorization);
    } else {
      EXPECT_EQ(requests.size(), before);
    }
  }
}

}  // namespace
}  // namespace vexa::git
