/*
 * Starts a program, gathers its output for tests that poll it, and reads process state from /proc.
 * The output callbacks append under mu_ and the readers take the same lock, so a test can look
 * while the program still prints. signal() sets waited_, which the destructor checks before
 * sending its own SIGTERM.
 */
#include "tests/support/running_process.h"

#include <signal.h>
#include <sys/prctl.h>

#include <filesystem>
#include <system_error>

#include "core/files.h"
#include "core/reaper.h"
#include "core/text.h"
#include "tests/support/test_env.h"

namespace vexa::testing {

RunningProcess::RunningProcess(core::Command cmd) {
  cmd.keep_output = false;
  cmd.combine_output = false;
  // Both callbacks keep this, so the object has to stay at its address while the process runs.
  cmd.on_stdout_line = [this](std::string_view line) { add(out_, line); };
  cmd.on_stderr_line = [this](std::string_view line) { add(err_, line); };
  auto process = core::Process::Start(std::move(cmd));
  if (process) {
    process_ = std::move(*process);
  } else {
    start_error_ = process.error().message();
  }
}

RunningProcess::~RunningProcess() {
  // A polite end first, so the program can stop what it started itself (a worker's agent
  // server runs in a process group of its own); then core::Process kills and reaps the group.
  if (process_ && !waited_) (void)signal(SIGTERM, std::chrono::seconds(10));
  process_.reset();
}

pid_t RunningProcess::pid() const { return process_ ? process_->pid() : -1; }

void RunningProcess::add(std::string& to, std::string_view line) {
  std::lock_guard lock(mu_);
  to.append(line).append("\n");
}

std::string RunningProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string RunningProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string RunningProcess::both() const {
  std::lock_guard lock(mu_);
  return "--- stdout\n" + out_ + "--- stderr\n" + err_;
}

bool RunningProcess::printed(std::string_view text) const {
  std::lock_guard lock(mu_);
  return core::contains(out_, text) || core::contains(err_, text);
}

// Keeps polling even when the program has already ended, so text that never comes costs the full
// timeout.
bool RunningProcess::waitPrinted(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor([&] { return printed(text); }, timeout);
}

core::ProcessResult RunningProcess::signal(int sig, std::chrono::milliseconds timeout) {
  if (!process_ || waited_) return {};
  // Set before the kill, so a second call returns an empty result instead of signalling a PID the
  // kernel may have reused.
  waited_ = true;
  ::kill(process_->pid(), sig);
  return process_->Wait(core::Context().WithTimeout(timeout));
}

std::optional<char> procState(const std::string& stat_path) {
  auto stat = core::readFile(stat_path);
  if (!stat) return std::nullopt;
  // The name in parentheses may hold anything; the state follows its last ')'.
  auto close = stat->rfind(')');
  // In "7 (a) b) S" the last ')' is at index 7 and the letter at 9, so at least 10 characters are
  // needed.
  if (close == std::string::npos || stat->size() <= close + 2) return std::nullopt;
  return (*stat)[close + 2];
}

std::vector<int> processesWithHome(const std::string& home) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto env = core::readFile("/proc/" + name + "/environ");
    auto state = procState("/proc/" + name + "/stat");
    if (!env || !state || *state == 'Z') continue;
    // The closing NUL ends the value, so HOME=/tmp/a does not match HOME=/tmp/ab.
    if (env->find(std::string("HOME=") + home + '\0') != std::string::npos) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

ScopedSubreaper::ScopedSubreaper() : ok_(core::becomeChildSubreaper().has_value()) {}

// The attribute is cleared first, so no further orphans arrive while the adopted ones are reaped.
ScopedSubreaper::~ScopedSubreaper() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  core::reapAdoptedZombies();
}

bool processGone(int pid) { return !core::pathExists("/proc/" + std::to_string(pid)); }

}  // namespace vexa::testing
