/*
 * Exercises the git wrappers on real repositories built in a GitSandbox, and the retry loop on a
 * scripted git that fails a chosen number of times. Environment changes are made before the call
 * under test, because gitNoPromptEnv reads the environment each time it runs. Table rows often
 * hold one expected string, compared with the output on success and with the error text on
 * failure. The retry tests pass their own sleep function, so they check the waits asked for
 * without spending them.
 */
#include "git/run_git.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/text.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_server.h"
#include "tests/support/git_sandbox.h"

namespace vexa::git {
namespace {

using namespace std::chrono_literals;
using testing::GitSandbox;
using testing::RecordedSleep;
using testing::ScopedEnv;

// Presets one author variable and one committer variable, so the test fails if the overrides of
// either half stop winning over the inherited environment.
TEST(RunGit, CommitsCarryTheTaskIdentityOverTheCallersEnvironment) {
  GitSandbox sandbox;
  std::string repo = sandbox.initRepo("repo");
  ScopedEnv author("GIT_AUTHOR_NAME", "Someone Else");
  ScopedEnv committer("GIT_COMMITTER_EMAIL", "someone@example.test");

  core::Context ctx;
  // --allow-empty lets the commit succeed with nothing staged; the identity is all that matters
  // here.
  ASSERT_TRUE(runGit(ctx, repo, {"commit", "--allow-empty", "-m", "x"}));
  EXPECT_EQ(sandbox.run(repo, {"log", "-1", "--format=%an <%ae> / %cn <%ce>"}),
            "Ventrel <ventrel@localhost> / Ventrel <ventrel@localhost>");
}

// Looks at the environment from below git: an alias starting with "!" is run as a shell command,
// so env prints what git hands on to the programs it starts.
TEST(RunGit, NeverWaitsForAPerson) {
  GitSandbox sandbox;
  std::string repo = sandbox.initRepo("repo");
  struct Case {
    const char* name;
    std::optional<std::string> ssh_command;  // GIT_SSH_COMMAND in our environment
    std::string want_ssh;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "ssh -o BatchMode=yes"},
      {"the user's own command is kept", "ssh -i /keys/deploy", "ssh -i /keys/deploy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be in place before runGit, which decides from the current value whether to add its own
    // GIT_SSH_COMMAND.
    ScopedEnv ssh("GIT_SSH_COMMAND", c.ssh_command);
    // What the programs git starts (helpers, ssh) find in their environment.
    auto env = runGit(core::Context(), repo, {"-c", "alias.showenv=!env", "showenv"});
    ASSERT_TRUE(env) << env.error().message();
    auto lines = core::split(*env, "\n");
    EXPECT_THAT(lines, ::testing::Contains("GIT_TERMINAL_PROMPT=0"));
    EXPECT_THAT(lines, ::testing::Contains("GCM_INTERACTIVE=never"));
    // Contains compares whole lines, so an ssh command with further options added would not match.
    EXPECT_THAT(lines, ::testing::Contains("GIT_SSH_COMMAND=" + c.want_ssh));
  }
}

// The server answers each GET with a Basic challenge, which makes git look for a user name. With
// GIT_TERMINAL_PROMPT=0 it has to give up with its own message instead of asking on the terminal.
TEST(RunGit, FetchThatNeedsCredentialsFailsAtOnce) {
  GitSandbox sandbox;
  std::string repo = sandbox.initRepo("repo");
  testing::FakeServer server([](httplib::Server& srv) {
    srv.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"widgets\"");
    });
  });
  // The time limit only keeps the test from hanging should git wait after all.
  auto fetched =
      runGit(core::Context().WithTimeout(60s), repo, {"fetch", server.url() + "/acme/widgets.git"});
  ASSERT_FALSE(fetched);
  EXPECT_THAT(fetched.error().message(),
              ::testing::HasSubstr("could not read Username for '" + server.url() +
                                   "': terminal prompts disabled"));
  // A Cancelled error would mean that the context ended git, not that git gave up by itself.
  EXPECT_FALSE(core::isKind(fetched.error(), core::ErrorKind::Cancelled));
}

// Covers the three ways runGit builds its result: trimmed output, output joined with the process
// error, and the process error alone when git printed nothing.
TEST(RunGit, OutputAndErrors) {
  GitSandbox sandbox;
  std::string repo = sandbox.initRepo("repo");
  sandbox.commitFile(repo, "a.txt", "a\n", "add a");
  // Left uncommitted for two rows: status prints " M a.txt", whose leading space the trim removes,
  // and diff --quiet exits with 1 without a word.
  sandbox.writeFile(repo, "a.txt", "changed\n");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    std::string want;  // the output, or the error text
  };
  const Case cases[] = {
      {"output trimmed", {"status", "--porcelain"}, true, "M a.txt"},
      {"failure with output",
       {"rev-parse", "--verify", "nope"},
       false,
       "fatal: Needed a single revision: exit status 128"},
      {"failure without output", {"diff", "--quiet"}, false, "exit status 1"},
  };
  core::Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = runGit(ctx, repo, c.args);
    ASSERT_EQ(out.has_value(), c.ok) << (out ? *out : out.error().message());
    EXPECT_EQ(out ? *out : out.error().message(), c.want);
  }
}

// Mixed capitals show that the text is lowered before the search. The first message matches two
// markers, "unable to access" and "could not resolve host"; the other transient ones match a
// single marker each. An empty message matches none and is not retried.
TEST(IsTransientGitError, Markers) {
  struct Case {
    std::string message;
    bool want;
  };
  const Case cases[] = {
      {"fatal: unable to access 'https://h/x.git/': Could not resolve host: h", true},
      {"ssh: Could Not Resolve Host name", true},
      {"Temporary failure in name resolution", true},
      {"net/http: TLS handshake timeout", true},
      {"read: connection reset by peer", true},
      {"connect: Connection refused", true},
      {"connect: Network is unreachable", true},
      {"ssh: connect to host h port 22: Operation timed out", true},
      {"fatal: early EOF", true},
      {"fatal: repository 'x' not found", false},
      {"error: failed to push some refs", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(isTransientGitError(core::Error(c.message)), c.want);
  }
}

// A git stand-in early on PATH that fails `failures` times with `message`, then prints "ok".
class FakeGit {
 public:
  // The old PATH is read before the override and kept behind fakebin, so the script still finds
  // wc. Each run first adds a line to the counter file, then compares the line count with
  // `failures`: with 2, calls 1 and 2 exit with 128 and call 3 prints "ok". The message lands
  // inside double quotes in the script, so it must hold no double quote, dollar sign, backquote or
  // backslash.
  FakeGit(const GitSandbox& sandbox, int failures, const std::string& message)
      : counter_(sandbox.path("fake-git-calls")),
        path_("PATH", sandbox.path("fakebin") + ":" + std::getenv("PATH")) {
    testing::writeScript(sandbox.path("fakebin/git"), "echo call >> '" + counter_ +
                                                          "'\n"
                                                          "n=$(wc -l < '" +
                                                          counter_ +
                                                          "')\n"
                                                          "if [ \"$n\" -le " +
                                                          std::to_string(failures) +
                                                          " ]; then\n"
                                                          "  echo \"" +
                                                          message +
                                                          "\"\n  exit 128\nfi\necho ok\n");
  }
  // Counts the lines the script wrote. The trim drops the last newline, which would otherwise add
  // an empty piece to the count; a file that cannot be read counts as no calls.
  int calls() const {
    auto text = core::readFile(counter_);
    return text ? static_cast<int>(core::split(core::trim(*text), "\n").size()) : 0;
  }

 private:
  std::string counter_;
  ScopedEnv path_;
};

TEST(RunGitWithTransientRetry, RetriesOnlyPassingFailures) {
  const std::string kRefused =
      "fatal: unable to access 'http://127.0.0.1:9/x.git/': Connection refused";
  // The line for the first retry. The error part is runGit's text, git's output followed by the
  // exit status, not the bare message of the script.
  const std::string kRetryLine =
      "git fetch origin failed transiently; retrying in 1s: " + kRefused + ": exit status 128\n";
  struct Case {
    const char* name;
    // Five is more than the three attempts made, so such a row never reaches "ok".
    int failures;
    std::string message;
    int want_calls;
    std::vector<core::Duration> want_waits;
    std::string want;  // output, or error text
    // Only the start is compared, since a second retry adds another line that names 2s.
    std::string want_stderr_start;
  };
  const Case cases[] = {
      {"two passing failures then success", 2, kRefused, 3, {1s, 2s}, "ok", kRetryLine},
      {"passing failures exhaust three attempts",
       5,
       kRefused,
       3,
       {1s, 2s},
       kRefused + ": exit status 128",
       kRetryLine},
      {"other failures return at once",
       5,
       "fatal: repository 'x' not found",
       1,
       {},
       "fatal: repository 'x' not found: exit status 128",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitSandbox sandbox;
    FakeGit fake(sandbox, c.failures, c.message);
    RecordedSleep sleep;
    testing::ConsoleCapture console;
    // The root need not be a repository: the scripted git ignores its directory and arguments.
    auto out = runGitWithTransientRetry(core::Context(), sandbox.root(), {"fetch", "origin"},
                                        sleep.func());
    std::string err = console.err();
    EXPECT_EQ(out ? *out : out.error().message(), c.want);
    EXPECT_EQ(fake.calls(), c.want_calls);
    EXPECT_EQ(sleep.waits, c.want_waits);
    EXPECT_TRUE(core::startsWith(err, c.want_stderr_start)) << err;
    // Each retry prints one line, and the split leaves an empty piece after the last newline. Two
    // waits thus give two lines and three pieces, less one; no output gives one piece, less one.
    EXPECT_EQ(static_cast<int>(core::split(err, "\n").size()) - 1,
              static_cast<int>(c.want_waits.size()))
        << err;
  }
}

TEST(RunGitWithTransientRetry, StopsWhenCancelledDuringTheWait) {
  GitSandbox sandbox;
  FakeGit fake(sandbox, 5, "fatal: early EOF");
  core::Context ctx;
  // Cancels in the middle of the wait and then returns false, as an interrupted sleep does. The
  // loop must answer with the context's error, not with git's transient one.
  auto cancel_on_wait = [&](const core::Context& c, core::Duration) {
    ctx.Cancel();
    return !c.Done();
  };
  testing::ConsoleCapture console;
  auto out = runGitWithTransientRetry(ctx, sandbox.root(), {"fetch", "origin"}, cancel_on_wait);
  ASSERT_FALSE(out);
  EXPECT_TRUE(isKind(out.error(), core::ErrorKind::Cancelled)) << out.error().message();
  // A second call would mean that the loop went on after the failed sleep.
  EXPECT_EQ(fake.calls(), 1);
}

// The rows follow the order of preference: a match in the URL beats a remote's name, and a
// preferred name beats the listing order. With alpha and gitea, neither URL matches and no origin
// exists, so gitea is taken although alpha is listed first.
TEST(DetectGitRemote, Choices) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> remotes;  // in the order added
    std::string want;                                          // remote name, or error text
  };
  const Case cases[] = {
      {"no remotes", {}, "no git remotes configured"},
      {"default Gitea host wins over origin",
       {{"origin", "/srv/git/o.git"}, {"upstream", "https://gitea.vntrl.dev/acme/w.git"}},
       "upstream"},
      {"vntrl in the URL wins",
       {{"aaa", "/srv/git/a.git"}, {"mirror", "git@git.vntrl.example:acme/w.git"}},
       "mirror"},
      {"origin before others", {{"upstream", "/srv/u.git"}, {"origin", "/srv/o.git"}}, "origin"},
      {"gitea without origin", {{"alpha", "/srv/a.git"}, {"gitea", "/srv/g.git"}}, "gitea"},
      {"else the first listed", {{"beta", "/srv/b.git"}, {"zeta", "/srv/z.git"}}, "beta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitSandbox sandbox;
    std::string repo = sandbox.initRepo("repo");
    // Adding a remote only writes configuration, so the paths and hosts need not exist.
    for (const auto& [name, url] : c.remotes) sandbox.run(repo, {"remote", "add", name, url});
    auto got = detectGitRemote(core::Context(), repo);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

// Covers both stages of isGitRepo: the cheap walk up the directories and the rev-parse that
// settles it. The sandbox must not itself lie inside a repository, or the plain directory would
// count as part of one.
TEST(IsGitRepo, Places) {
  GitSandbox sandbox;
  std::string repo = sandbox.initRepo("repo");
  ASSERT_TRUE(core::makeDirs(repo + "/sub", 0755));
  ASSERT_TRUE(core::makeDirs(sandbox.path("plain"), 0755));
  std::string file = sandbox.root() + "/file.txt";
  sandbox.writeFile(sandbox.root(), "file.txt", "x");
  sandbox.commitFile(repo, "a.txt", "a\n", "first");
  // Needs the commit made above, as the new branch starts from it. A linked worktree has a .git
  // file rather than a directory, which the walk must accept too.
  sandbox.run(repo, {"worktree", "add", "-q", sandbox.path("linked"), "-b", "side"});
  const std::string bare = sandbox.makeRemote("acme/bare", {{"a.txt", "a\n"}});
  ASSERT_TRUE(core::makeDirs(bare + "/sub", 0755));
  // The walk has to resolve the link first: going up from the link's own path would pass through
  // the sandbox root and miss the repository.
  ASSERT_EQ(::symlink((repo + "/sub").c_str(), sandbox.path("link").c_str()), 0);

  struct Case {
    const char* name;
    std::string dir;
    // The two answers differ for a bare repository: the directory exists and its HEAD lets the
    // walk pass, but rev-parse --show-toplevel fails for want of a work tree.
    bool repo, exists;
  };
  const Case cases[] = {
      {"empty path", "", false, false},
      {"missing", sandbox.path("missing"), false, false},
      {"plain directory", sandbox.path("plain"), false, true},
      {"a file", file, false, false},
      {"repository top", repo, true, true},
      {"inside a repository", repo + "/sub", true, true},
      {"a linked worktree", sandbox.path("linked"), true, true},
      {"a link into a repository", sandbox.path("link"), true, true},
      {"a bare repository", bare, false, true},
      {"inside a bare repository", bare + "/sub", false, true},
  };
  core::Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isGitRepo(ctx, c.dir), c.repo);
    EXPECT_EQ(dirExists(c.dir), c.exists);
  }
}

// The empty name and those with a leading "-" are refused before git runs, each with its own
// reason; the other bad names get the common one. "@{-1}" ends there whether git rejects it or
// expands it, since an expanded name differs from the one given.
TEST(CheckBranchName, RefusesOptionsAndInvalidNames) {
  GitSandbox sandbox;
  struct Case {
    std::string name;
    std::string want_error;  // empty: accepted
  };
  const Case cases[] = {
      {"feature/x", ""},
      {"task/12-fix-login", ""},
      {"-x", R"(invalid git_branch "-x": must not begin with "-")"},
      {"--receive-pack=touch /tmp/x",
       R"(invalid git_branch "--receive-pack=touch /tmp/x": must not begin with "-")"},
      {"a..b", R"(invalid git_branch "a..b": not a valid branch name)"},
      {"with space", R"(invalid git_branch "with space": not a valid branch name)"},
      {"@{-1}", R"(invalid git_branch "@{-1}": not a valid branch name)"},
      {"trailing.lock", R"(invalid git_branch "trailing.lock": not a valid branch name)"},
      {"", R"(invalid git_branch "": empty branch name)"},
  };
  core::Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument only labels the error, which is why each expected text begins with
    // "invalid git_branch".
    auto ok = checkBranchName(ctx, c.name, "git_branch");
    EXPECT_EQ(ok ? "" : ok.error().message(), c.want_error);
  }
}

}  // namespace
}  // namespace vexa::git
