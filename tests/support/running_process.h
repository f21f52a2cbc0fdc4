// A program started by a whole-program test: its standard output and error are collected line
// by line as they come, the test waits on what it prints, and it is stopped by its PID (a
// signal to it alone, then a bounded wait); the destructor sends SIGTERM, waits at most 10 s
// and kills what is left.
//   RunningProcess server({.program = VEXA_DEVSERVER_PATH, .args = {"--port", "0"}});
//   ASSERT_TRUE(server.waitPrinted("listening on", 30s)) << server.err();
//   auto result = server.signal(SIGTERM, 10s);
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/subprocess.h"

namespace vexa::testing {

class RunningProcess {
 public:
  // Starts cmd (its output callbacks and keep_output are replaced); started() tells whether
  // it could start, startError() why not.
  explicit RunningProcess(core::Command cmd);
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  [[nodiscard]] bool started() const { return process_ != nullptr; }
  [[nodiscard]] const std::string& startError() const { return start_error_; }
  [[nodiscard]] pid_t pid() const;

  [[nodiscard]] std::string out() const;
  [[nodiscard]] std::string err() const;
  [[nodiscard]] std::string both() const;                   // standard output, then standard error
  [[nodiscard]] bool printed(std::string_view text) const;  // on either stream
  // Waits until text has been printed on either stream, or the timeout passes.
  [[nodiscard]] bool waitPrinted(std::string_view text, std::chrono::milliseconds timeout);

  // Sends sig to the process alone (not its group) and waits at most timeout for it to end;
  // after the timeout its whole group is killed. Call once.
  core::ProcessResult signal(int sig, std::chrono::milliseconds timeout);

 private:
  void add(std::string& to, std::string_view line);
  mutable std::mutex mu_;
  std::string out_, err_;  // guarded by mu_
  std::string start_error_;
  std::unique_ptr<core::Process> process_;
  bool waited_ = false;
};

// The state letter (R, S, Z, ...) in a /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat file;
// nullopt when it cannot be read.
std::optional<char> procState(const std::string& stat_path);

// Live processes (not zombies) whose environment holds HOME=home.
std::vector<int> processesWithHome(const std::string& home);

// This test process as a child subreaper (core::becomeChildSubreaper, as the worker is) for the
// object's life; afterwards no longer one, with the zombies it adopted reaped, so later tests
// in the program see orphans go to init again.
class ScopedSubreaper {
 public:
  ScopedSubreaper();
  ~ScopedSubreaper();
  ScopedSubreaper(const ScopedSubreaper&) = delete;
  ScopedSubreaper& operator=(const ScopedSubreaper&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// True when /proc has no entry for pid: not even a zombie is left.
bool processGone(int pid);

}  // namespace vexa::testing
