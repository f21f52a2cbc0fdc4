/*
 * Gives tests a private place to run real git: a temporary directory, environment variables that
 * point git into it, and helpers that create repositories there. Git commands go through tryRun,
 * which turns a failure into an error value, or through run, which calls tryRun and reports that
 * error as a test failure. The repository helpers build on these two: makeRemote and clone lay out
 * repositories, then pushCommit and commitFile change them. The port class at the end is
 * independent of git and only holds a socket.
 */
#include "tests/support/git_sandbox.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "core/files.h"
#include "core/subprocess.h"
#include "core/text.h"

namespace vexa::testing {

namespace {

// Variables through which a caller's git setup could reach the commands of a test.
constexpr const char* kClearedVars[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_NAMESPACE",
    "GIT_AUTHOR_NAME",
    "GIT_AUTHOR_EMAIL",
    "GIT_AUTHOR_DATE",
    "GIT_COMMITTER_NAME",
    "GIT_COMMITTER_EMAIL",
    "GIT_COMMITTER_DATE",
    // Whether git may ask for credentials is for the code under test to decide.
    "GIT_TERMINAL_PROMPT",
    "GCM_INTERACTIVE",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_SSH",
    "GIT_SSH_COMMAND",
    "GIT_ASKPASS",
    "SSH_ASKPASS",
    "GIT_TRACE",
    "GIT_EXEC_PATH",
    "GIT_TEMPLATE_DIR",
};

// Commits need this identity because the author and committer variables are cleared. makeRemote
// pushes main by name, so it depends on defaultBranch.
constexpr const char* kGitConfig =
    "[user]\n"
    "\tname = Test Developer\n"
    "\temail = developer@example.test\n"
    "[init]\n"
    "\tdefaultBranch = main\n"
    "[commit]\n"
    "\tgpgsign = false\n"
    "[advice]\n"
    "\tdetachedHead = false\n";

}  // namespace

GitSandbox::GitSandbox() {
  home_ = core::joinPath(root(), "home");
  (void)core::makeDirs(home_, 0755);
  std::string config = dir_.file("gitconfig", kGitConfig);
  env_.push_back(std::make_unique<ScopedEnv>("HOME", home_));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", core::joinPath(root(), "xdg")));
  env_.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_GLOBAL", config));
  env_.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
  // Repositories above the sandbox are never discovered from inside it.
  env_.push_back(std::make_unique<ScopedEnv>("GIT_CEILING_DIRECTORIES", root()));
  for (const char* name : kClearedVars) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
}

// The body runs before the members are destroyed, so the variables are put back while dir_ still
// exists. Popping one by one fixes the order, which the vector's own destructor does not promise.
GitSandbox::~GitSandbox() {
  // Restore in reverse order of setting.
  while (!env_.empty()) env_.pop_back();
}

std::string GitSandbox::path(const std::string& rel) const { return core::joinPath(root(), rel); }

core::Result<std::string> GitSandbox::tryRun(const std::string& dir,
                                             const std::vector<std::string>& args) const {
  core::Command cmd{.program = "git", .args = args, .dir = dir};
  auto res = core::runProcess(core::Context(), std::move(cmd));
  if (!res) return core::fail(res.error());
  std::string out = core::trim(res->output);
  if (!res->ok()) return core::failWrap(out, res->error());
  return out;
}

std::string GitSandbox::run(const std::string& dir, const std::vector<std::string>& args) const {
  auto out = tryRun(dir, args);
  if (!out) {
    // Not fatal: the caller gets an empty string and goes on, so initRepo and clone still return
    // their path after a failed command.
    ADD_FAILURE() << "git " << core::join(args, " ") << " in " << dir << ": "
                  << out.error().message();
    return "";
  }
  return *out;
}

std::string GitSandbox::initRepo(const std::string& rel) const {
  std::string dir = path(rel);
  (void)core::makeDirs(dir, 0755);
  run(dir, {"init", "--quiet"});
  return dir;
}

// The files are committed in an ordinary seed repository and pushed, since a bare one has no work
// tree. For acme/widgets the remote is acme/widgets.git and the seed .seed/acme/widgets, both
// under root().
std::string GitSandbox::makeRemote(const std::string& rel,
                                   const std::map<std::string, std::string>& files) {
  std::string bare = path(rel + ".git");
  (void)core::makeDirs(bare, 0755);
  run(bare, {"init", "--bare", "--quiet"});
  std::string seed = initRepo(".seed/" + rel);
  for (const auto& [file, content] : files) writeFile(seed, file, content);
  run(seed, {"add", "-A"});
  // With an empty files map there is nothing to add; --allow-empty still makes the commit that
  // main needs to exist for the push.
  run(seed, {"commit", "--quiet", "--allow-empty", "-m", "initial commit"});
  run(seed, {"push", "--quiet", bare, "main"});
  return bare;
}

std::string GitSandbox::clone(const std::string& url, const std::string& rel) {
  std::string dest = path(rel);
  run(root(), {"clone", "--quiet", "--", url, dest});
  return dest;
}

void GitSandbox::writeFile(const std::string& dir, const std::string& file,
                           const std::string& content) const {
  std::string p = core::joinPath(dir, file);
  (void)core::makeDirs(core::dirName(p), 0755);
  // ASSERT_TRUE leaves only this function, so commitFile still goes on to its git commands after a
  // failed write.
  ASSERT_TRUE(core::writeFileAtomic(p, content, 0644).has_value()) << p;
}

void GitSandbox::pushCommit(const std::string& clone, const std::string& branch,
                            const std::string& file, const std::string& content) const {
  run(clone, {"fetch", "--quiet", "origin"});
  // A missing branch is an expected answer here, hence tryRun; run would fail the test. The fetch
  // comes first so that origin/<branch> is current.
  bool pushed = tryRun(clone, {"rev-parse", "--verify", "origin/" + branch}).has_value();
  // -B resets an existing local branch to the start point, so commits on it that origin lacks are
  // dropped and the push only adds the new one.
  run(clone, {"checkout", "--quiet", "-B", branch, pushed ? "origin/" + branch : "origin/main"});
  commitFile(clone, file, content, "change " + file + " on " + branch);
  run(clone, {"push", "--quiet", "origin", branch});
}

void GitSandbox::commitFile(const std::string& dir, const std::string& file,
                            const std::string& content, const std::string& message) const {
  writeFile(dir, file, content);
  run(dir, {"add", "-A"});
  // git commit fails when nothing changed, so writing content that is already committed ends in a
  // test failure.
  run(dir, {"commit", "--quiet", "-m", message});
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then tells which one.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // port_ stays 0 after a failure, and the destructor still closes a socket that was opened.
    ADD_FAILURE() << "cannot reserve a local port";
    return;
  }
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vexa::testing
