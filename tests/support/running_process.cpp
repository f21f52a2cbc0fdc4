#include "tests/support/running_process.h"

#include <signal.h>

#include "core/text.h"
#include "tests/support/test_env.h"

namespace vexa::testing {

RunningProcess::RunningProcess(core::Command cmd) {
  cmd.keep_output = false;
  cmd.combine_output = false;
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

bool RunningProcess::waitPrinted(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor([&] { return printed(text); }, timeout);
}

core::ProcessResult RunningProcess::signal(int sig, std::chrono::milliseconds timeout) {
  if (!process_ || waited_) return {};
  waited_ = true;
  ::kill(process_->pid(), sig);
  return process_->Wait(core::Context().WithTimeout(timeout));
}

}  // namespace vexa::testing
