/*
 * Gives tests their own files and environment values, and runs the built program with a time
 * limit. TempDir and ScopedEnv undo their change in the destructor, so the scope of the object
 * bounds its effect. waitFor polls on the calling thread, and runVexa reports a failed run through
 * the same BinaryRun as a finished one.
 */
#include "tests/support/test_env.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/files.h"

namespace vexa::testing {

// Test programs treat SIGPIPE as the vexa program's main does: a closed peer is a failed write.
[[maybe_unused]] const bool kSigpipeIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

TempDir::TempDir() {
  auto dir = core::makeTempDir("vexa-test-");
  if (!dir) std::abort();
  // Resolve symlinks (a TMPDIR behind a link) so paths compare equal to what git reports.
  path_ = core::resolveSymlinks(*dir).value_or(*dir);
}

TempDir::~TempDir() {
  // With an error_code a failed removal is ignored; the throwing overload would end the program
  // from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& rel, const std::string& content, unsigned mode) const {
  std::string p = core::joinPath(path_, rel);
  (void)core::makeDirs(core::dirName(p), 0755);
  {
    // The inner scope closes the file before the chmod, so the content is written even when mode
    // is read-only.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(p.c_str(), mode);
  return p;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, because getenv's pointer may not outlast setenv. old_ stays nullopt
  // for an unset variable, which differs from one set to "".
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // One last check, so a condition that came true during the final sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

BinaryRun runVexa(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env,
                  std::optional<std::string> stdin_data, std::chrono::seconds timeout) {
  core::Command cmd;
  cmd.program = VEXA_BINARY_PATH;
  cmd.args = args;
  cmd.combine_output = false;
  cmd.stdin_data = std::move(stdin_data);
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      cmd.unset_env.push_back(k);
    } else {
      cmd.env.emplace_back(k, v);
    }
  }
  core::Context ctx;
  auto res = core::runProcess(ctx.WithTimeout(timeout), cmd);
  BinaryRun run;
  if (!res) {
    // exit_code keeps its -1 here, and err holds the runner's message instead of program output.
    run.err = res.error().message();
    return run;
  }
  run.exit_code = res->exit_code;
  run.out = res->output;
  run.err = res->error_output;
  return run;
}

void writeScript(const std::string& path, const std::string& body) {
  (void)core::makeDirs(core::dirName(path), 0755);
  {
    // Closed before returning, since Linux refuses to execute a file that is still open for
    // writing.
    std::ofstream f(path, std::ios::trunc);
    f << "#!/bin/sh\n" << body;
  }
  ::chmod(path.c_str(), 0755);
}

}  // namespace vexa::testing
