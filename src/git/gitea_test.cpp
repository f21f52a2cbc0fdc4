#include "git/gitea.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/files.h"
#include "tests/support/git_sandbox.h"

namespace vexa::git {
namespace {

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
  EXPECT_EQ(extractTokenFromRemote(ctx), "");

  checkout("home/ventrel", "https://bot@gitea.example.com/acme/ventrel.git");
  checkout("home/dev/ventrel", "https://bot:from-dev@gitea.example.com/a/v.git");
  EXPECT_EQ(extractTokenFromRemote(ctx), "from-dev") << "a user without password is skipped";

  std::string work = checkout("work", "https://bot:from-cwd@gitea.example.com/a/w.git");
  ScopedCwd in_work(work);
  EXPECT_EQ(extractTokenFromRemote(ctx), "from-cwd");
}

}  // namespace
}  // namespace vexa::git
