// A hermetic playground for tests that drive real git: HOME, the global and the system git
// configuration point into a temporary directory, so the developer's settings never leak in;
// helpers make bare remotes, clones and commits.
//   GitSandbox git;
//   std::string remote = git.makeRemote("acme/widgets", {{"README.md", "hello\n"}});
//   std::string repo = git.clone(remote, "project");
//   git.pushCommit(repo, "feature/x", "a.txt", "a\n");   // as another developer would
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "tests/support/test_env.h"

namespace vexa::testing {

class GitSandbox {
 public:
  // Sets HOME to home(), GIT_CONFIG_GLOBAL to a file with a developer identity and
  // init.defaultBranch=main, turns off the system configuration and clears git variables
  // inherited from the caller; all restored when the sandbox goes.
  GitSandbox();
  ~GitSandbox();

  const std::string& root() const { return dir_.path(); }
  const std::string& home() const { return home_; }
  // root()/rel.
  std::string path(const std::string& rel) const;

  // Runs git in dir with the combined output trimmed; a failure adds a test failure.
  std::string run(const std::string& dir, const std::vector<std::string>& args) const;
  // The same without the test failure: the error holds git's output.
  core::Result<std::string> tryRun(const std::string& dir,
                                   const std::vector<std::string>& args) const;

  // An empty repository at root()/<rel>.
  std::string initRepo(const std::string& rel) const;
  // A bare repository at root()/<rel>.git whose main branch holds one commit with files.
  std::string makeRemote(const std::string& rel, const std::map<std::string, std::string>& files);
  // Clones url to root()/<rel> and gives that path.
  std::string clone(const std::string& url, const std::string& rel);
  // Writes dir/file and commits everything with the message.
  void commitFile(const std::string& dir, const std::string& file, const std::string& content,
                  const std::string& message) const;
  // In the clone, commits file on branch (made from origin/main when origin has no such
  // branch) on top of what origin holds, and pushes the branch to origin.
  void pushCommit(const std::string& clone, const std::string& branch, const std::string& file,
                  const std::string& content) const;
  // Writes dir/file without committing.
  void writeFile(const std::string& dir, const std::string& file, const std::string& content) const;

 private:
  TempDir dir_;
  std::string home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// A sleep function for retry policies that records each wait and returns at once.
struct RecordedSleep {
  std::vector<core::Duration> waits;
  core::SleepFunc func() {
    return [this](const core::Context& ctx, core::Duration d) {
      waits.push_back(d);
      return !ctx.Done();
    };
  }
};

// A TCP port on 127.0.0.1 that refuses connections: bound, never listening, for as long as the
// object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vexa::testing
