#include "core/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/child_registry.h"
#include "core/files.h"
#include "core/reaper.h"
#include "core/text.h"

extern char** environ;

namespace vexa::core {

Error ProcessResult::error() const {
  if (!callback_error.message().empty()) return callback_error;
  if (exit_code == 0) return Error();
  if (term_signal != 0) {
    const char* name = term_signal == SIGKILL ? "killed" : strsignal(term_signal);
    return Error(std::string("signal: ") + (name ? name : std::to_string(term_signal)),
                 cancelled ? ErrorKind::Cancelled : ErrorKind::None);
  }
  return Error("exit status " + std::to_string(exit_code));
}

Result<std::string> lookPath(std::string_view program) {
  std::string name(program);
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return fail("exec: " + quote(name) + ": " +
                    (pathExists(name) ? "permission denied" : "no such file or directory"),
                ErrorKind::NotFound);
  }
  const char* path = std::getenv("PATH");
  if (path != nullptr && !name.empty()) {
    for (const auto& dir : split(path, ":")) {
      std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
      if (executable(candidate)) return candidate;
    }
  }
  return fail("exec: " + quote(name) + ": executable file not found in $PATH", ErrorKind::NotFound);
}

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoError("pipe", errno));
  return Pipe{fds[0], fds[1]};
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE in this thread, whatever
// the process disposition: the signal is blocked around the write and a pending one consumed.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

int millisUntil(SteadyClock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyClock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, 100));
}

// One output stream: kept up to a cap, and split into lines for a callback.
struct Sink {
  explicit Sink(std::size_t max_line) : split(max_line) {}
  LineSplitter split;
  std::function<void(std::string_view)> on_line;
  std::string* keep = nullptr;
  std::size_t max_keep = 0;
};

std::vector<std::string> buildEnv(const Command& cmd) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  if (!cmd.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(kv.substr(0, eq));
      if (!vars.contains(key)) order.push_back(key);
      vars[key] = std::string(kv.substr(eq + 1));
    }
  }
  for (const auto& key : cmd.unset_env) vars.erase(key);
  for (const auto& [key, value] : cmd.env) {
    if (!vars.contains(key)) order.push_back(key);
    vars[key] = value;
  }
  // The task run this thread works for marks the child and all it starts (core/reaper.h).
  if (auto run = currentTaskRun(); cmd.task_run_mark && !run.empty()) {
    std::string key(kTaskRunEnv);
    if (!vars.contains(key)) order.push_back(key);
    vars[key] = std::string(run);
  }
  std::vector<std::string> out;
  for (const auto& key : order) {
    if (auto it = vars.find(key); it != vars.end()) {
      out.push_back(key + "=" + it->second);
      vars.erase(it);
    }
  }
  return out;
}

// Every child is forked on one thread that lives as long as the process: the kernel sends a
// child's parent-death signal when the thread that forked it ends, not the process, and a
// child started from a task's thread may serve later tasks.
class Spawner {
 public:
  // The spawner of this process. A forked copy of the process gets a new one (the thread of the
  // old one was not copied); the old one is left as it is, its mutex may be held.
  static Spawner& get() {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { current = nullptr; }); });
    Spawner* s = current.load();
    if (s != nullptr) return *s;
    // Never destroyed: children may be started up to the last instant. Only the one that wins
    // the race gets its thread, so the loser is deleted with no thread to join; a job queued on
    // the winner before its thread starts waits for it.
    auto* made = new Spawner;
    if (current.compare_exchange_strong(s, made)) {
      made->thread_ = std::jthread([made] { made->loop(); });
      return *made;
    }
    delete made;
    return *s;
  }

  // Runs fn on the spawner thread and gives its result. Blocks while the thread forks.
  Result<pid_t> Run(const std::function<Result<pid_t>()>& fn) {
    Job job{&fn};
    std::unique_lock lock(mu_);
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.result.has_value(); });
    return *job.result;
  }

 private:
  struct Job {
    const std::function<Result<pid_t>()>* fn;
    std::optional<Result<pid_t>> result;  // guarded by mu_
  };

  Spawner() = default;

  void loop() {
    // Signals are for the threads that wait for them, never for this one.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      Result<pid_t> result = (*job->fn)();
      lock.lock();
      job->result = std::move(result);
      cv_.notify_all();
    }
  }

  static inline std::atomic<Spawner*> current{nullptr};
  std::mutex mu_;  // guards jobs_ and the results of the jobs in it
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  std::jthread thread_;
};

// The argument and environment arrays of execve, with the strings they point into (a move
// keeps the strings where they are: the vectors hand over their buffers).
struct ExecVectors {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

ExecVectors execVectors(const Command& cmd) {
  ExecVectors out;
  out.args.push_back(cmd.program);
  out.args.insert(out.args.end(), cmd.args.begin(), cmd.args.end());
  out.env = buildEnv(cmd);
  for (auto& a : out.args) out.argv.push_back(a.data());
  out.argv.push_back(nullptr);
  for (auto& e : out.env) out.envp.push_back(e.data());
  out.envp.push_back(nullptr);
  return out;
}

// What the child gets between fork and exec; everything is prepared before the fork.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: ours
  int in_fd;        // -1: /dev/null
  int out_fd;
  int err_fd;
  pid_t parent;
  int report_fd;  // close-on-exec; takes errno when the exec cannot happen
};

// Moves fd to `target` in the child, kept open across exec. Async-signal-safe.
bool placeFd(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// The child's side of the fork: only async-signal-safe calls, then exec. Never returns.
[[noreturn]] void runChild(const ChildPlan& plan) {
  int err = 0;
  // Dies with its parent, even one killed with SIGKILL. A parent that died before the request
  // took effect left us with another parent already: then nobody waits for us.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) err = errno;
  if (err == 0 && ::getppid() != plan.parent) ::_exit(127);
  if (err == 0 && ::setpgid(0, 0) != 0) err = errno;
  // Our handlers must not run in the child once signals are let in (it shares our memory), and
  // the program starts with these four at their defaults even where we ignore them.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &old) != 0) continue;
    const bool handled = old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL;
    if (handled || sig == SIGINT || sig == SIGTERM || sig == SIGPIPE || sig == SIGCHLD) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Sources below 3 would be overwritten by the moves below: lift them first.
  int in = plan.in_fd, out = plan.out_fd, errfd = plan.err_fd;
  for (int* fd : {&in, &out, &errfd}) {
    if (*fd >= 0 && *fd < 3) *fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  }
  if (err == 0 && in < 0) {
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) err = errno;
    in = null;
  }
  if (err == 0 && !(placeFd(in, 0) && placeFd(out, 1) && placeFd(errfd, 2))) err = errno;
  if (err == 0 && plan.dir != nullptr && ::chdir(plan.dir) != 0) err = errno;
  // Only the three standard streams reach the program: a descriptor another part of the process
  // opened without O_CLOEXEC must not be kept open by it or its descendants.
  const auto report = static_cast<unsigned>(plan.report_fd);
  if (err == 0 && report > 3 && ::close_range(3, report - 1, 0) != 0) err = errno;
  if (err == 0 && ::close_range(report + 1, ~0U, 0) != 0) err = errno;
  if (err == 0) {
    ::execve(plan.path, plan.argv, plan.envp);
    err = errno;
  }
  (void)!::write(plan.report_fd, &err, sizeof err);
  ::_exit(127);
}

// Forks and execs on the calling thread (the spawner's). Gives the pid once the program runs;
// when it cannot, the child is reaped and the error carries the errno of the failed step.
Result<pid_t> forkExec(ChildPlan plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(errnoError("pipe", errno));
  plan.report_fd = report[1];
  plan.parent = ::getpid();
  // vfork: the child borrows our memory until its exec, which spares copying the page tables of
  // a large process; it only makes system calls and never returns here.
  pid_t pid = ::vfork();
  if (pid == 0) runChild(plan);
  int fork_errno = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fail(errnoError(std::string("fork/exec ") + plan.path, fork_errno));
  }
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got <= 0) return pid;  // the exec closed the pipe
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return fail(errnoError(std::string("fork/exec ") + plan.path, child_errno));
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  int pidfd = -1;    // readable once the leader exited; -1 on kernels without pidfd_open
  int wake_fd = -1;  // eventfd that ends the reader's poll
  int out_fd = -1;
  int err_fd = -1;
  int in_fd = -1;  // guarded by in_mu
  std::mutex in_mu;
  std::optional<std::string> stdin_data;
  Sink out_sink;
  Sink err_sink;
  Duration drain_timeout{};
  // Output fields are written by the reader only and read after it was joined; the exit fields
  // and `cancelled` are guarded by mu.
  ProcessResult result;
  std::jthread reader;
  std::mutex mu;  // guards reaped and the exit fields of result
  bool reaped = false;
  std::mutex done_mu;  // guards reader_done
  std::condition_variable done_cv;
  bool reader_done = false;

  explicit Impl(std::size_t max_line) : out_sink(max_line), err_sink(max_line) {}
  ~Impl() {
    closeFd(pidfd);
    closeFd(wake_fd);
    closeFd(out_fd);
    closeFd(err_fd);
    closeFd(in_fd);
  }

  void feed(Sink& sink, std::string_view data, bool& output_truncated) {
    if (sink.keep != nullptr) {
      std::size_t room = sink.max_keep - std::min(sink.max_keep, sink.keep->size());
      if (data.size() > room) output_truncated = true;
      sink.keep->append(data.substr(0, room));
    }
    if (sink.on_line) sink.split.Feed(data, [&](const Line& l) { deliver(sink, l); });
  }

  void deliver(Sink& sink, const Line& line) {
    if (line.truncated) result.lines_truncated = true;
    if (!result.callback_error.message().empty()) return;
    std::string what;
    try {
      sink.on_line(line.text);
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    result.callback_error = Error("output callback: " + what);
    killGroup(SIGKILL);
  }

  void readLoop() {
    // EPIPE instead of the signal when the child closes its input before taking all of it.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

    std::string pending = stdin_data.value_or("");
    std::size_t pending_off = 0;
    int feed_fd = -1;
    if (stdin_data) {
      std::lock_guard lock(in_mu);
      feed_fd = in_fd;
      in_fd = -1;  // owned by this loop now
    }
    if (feed_fd >= 0 && pending.empty()) closeFd(feed_fd);
    // Never block in write: a child that does not read must not stop us reading its output.
    if (feed_fd >= 0) ::fcntl(feed_fd, F_SETFL, ::fcntl(feed_fd, F_GETFL) | O_NONBLOCK);
    bool truncated_out = false, truncated_err = false;
    char buf[65536];
    bool stop = false;
    while (!stop && (out_fd >= 0 || err_fd >= 0 || feed_fd >= 0)) {
      pollfd fds[4];
      nfds_t n = 0;
      int idx_out = -1, idx_err = -1, idx_in = -1;
      fds[n++] = {wake_fd, POLLIN, 0};
      if (out_fd >= 0) idx_out = static_cast<int>(n), fds[n++] = {out_fd, POLLIN, 0};
      if (err_fd >= 0) idx_err = static_cast<int>(n), fds[n++] = {err_fd, POLLIN, 0};
      if (feed_fd >= 0) idx_in = static_cast<int>(n), fds[n++] = {feed_fd, POLLOUT, 0};
      // No time-out needed: the owner bounds the wait by writing to wake_fd.
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) stop = true;
      auto drain = [&](int idx, int& fd, Sink& sink, bool& truncated) {
        if (idx < 0 || fds[idx].revents == 0) return;
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          feed(sink, std::string_view(buf, static_cast<std::size_t>(got)), truncated);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          closeFd(fd);
        }
      };
      drain(idx_out, out_fd, out_sink, truncated_out);
      drain(idx_err, err_fd, err_sink, truncated_err);
      if (idx_in >= 0 && fds[idx_in].revents != 0) {
        if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
          closeFd(feed_fd);
        } else {
          ssize_t put =
              ::write(feed_fd, pending.data() + pending_off, pending.size() - pending_off);
          if (put > 0) pending_off += static_cast<std::size_t>(put);
          if ((put < 0 && errno != EINTR && errno != EAGAIN) || pending_off == pending.size()) {
            closeFd(feed_fd);
          }
        }
      }
    }
    closeFd(feed_fd);
    if (out_sink.on_line) out_sink.split.Finish([&](const Line& l) { deliver(out_sink, l); });
    if (err_sink.on_line) err_sink.split.Finish([&](const Line& l) { deliver(err_sink, l); });
    result.output_truncated = truncated_out || truncated_err;
    {
      std::lock_guard lock(done_mu);
      reader_done = true;
    }
    done_cv.notify_all();
  }

  // True once the leader has exited; it stays a zombie, its id reserved, until reapExited.
  bool exited() {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 || info.si_pid != 0;
  }

  // Blocks until the leader exited (true), or ctx ended or the deadline passed (false).
  bool waitExit(const Context* ctx, std::optional<SteadyClock::time_point> deadline) {
    while (!exited()) {
      if (ctx != nullptr && ctx->Done()) return false;
      if (deadline && SteadyClock::now() >= *deadline) return false;
      // Wake on the exit, the deadline, or every 100 ms to look at the context.
      int timeout_ms = 100;
      if (deadline) timeout_ms = std::min(timeout_ms, millisUntil(*deadline));
      if (ctx != nullptr) {
        if (auto d = ctx->Deadline()) timeout_ms = std::min(timeout_ms, millisUntil(*d));
      }
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, timeout_ms);
      } else {
        ::poll(nullptr, 0, std::min(timeout_ms, 10));
      }
    }
    return true;
  }

  // Kills what is left of the group, then reaps the leader. Call once the leader has exited or
  // was sent SIGKILL: this blocks until it is gone.
  void reapExited() {
    std::lock_guard lock(mu);
    if (reaped) return;
    // The leader is not reaped yet, so its id (the group's id) cannot have been given to
    // another process: this kill reaches our group and nothing else. After the reap below no
    // kill is sent to the id again.
    ::kill(-pid, SIGKILL);
    unregisterChildGroup(pid);
    removeChildGroupRecord(pid);
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    } while (rc < 0 && errno == EINTR);
    reaped = true;
    if (rc != 0) return;
    if (info.si_code == CLD_EXITED) {
      result.exit_code = info.si_status;
    } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
      result.exit_code = -1;
      result.term_signal = info.si_status;
    }
  }

  void killGroup(int sig) {
    std::lock_guard lock(mu);
    if (!reaped && pid > 0) ::kill(-pid, sig);
  }

  void markCancelled() {
    std::lock_guard lock(mu);
    result.cancelled = true;
  }

  // Lets the reader finish on its own for up to bound, then stops it and joins it.
  void stopReader(Duration bound) {
    if (!reader.joinable()) return;
    {
      std::unique_lock lock(done_mu);
      done_cv.wait_for(lock, bound, [&] { return reader_done; });
    }
    std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
    reader.join();
  }

  ProcessResult finish(Duration drain) {
    reapExited();
    stopReader(drain);
    std::lock_guard lock(mu);
    return result;
  }
};

// After a kill the output no longer matters; reading on would only delay a cancellation.
constexpr Duration kDrainAfterKill = std::chrono::milliseconds(50);

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  if (!impl_) return;
  impl_->killGroup(SIGKILL);
  impl_->reapExited();
  {
    std::lock_guard lock(impl_->in_mu);
    closeFd(impl_->in_fd);
  }
  impl_->stopReader(Duration::zero());
}

pid_t Process::pid() const { return impl_->pid; }

Result<std::unique_ptr<Process>> Process::Start(Command cmd) {
  auto path = lookPath(cmd.program);
  if (!path) return fail(path.error());
  if (!cmd.dir.empty() && !isDirectory(cmd.dir)) {
    return fail("chdir " + cmd.dir + ": no such file or directory", ErrorKind::NotFound);
  }

  auto impl = std::make_unique<Impl>(cmd.max_line);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return fail(errnoError("eventfd", errno));
  // The parent's ends go into impl at once, so that every early return closes them.
  Pipe out{}, err{}, in{};
  auto close_child_ends = [&] {
    closeFd(out.write);
    closeFd(err.write);
    closeFd(in.read);
  };
  auto made = makePipe();
  if (!made) return fail(made.error());
  out = *made;
  impl->out_fd = std::exchange(out.read, -1);
  if (!cmd.combine_output) {
    made = makePipe();
    if (!made) return close_child_ends(), fail(made.error());
    err = *made;
    impl->err_fd = std::exchange(err.read, -1);
  }
  bool want_stdin = cmd.stdin_data.has_value() || cmd.stdin_pipe;
  if (want_stdin) {
    made = makePipe();
    if (!made) return close_child_ends(), fail(made.error());
    in = *made;
    impl->in_fd = std::exchange(in.write, -1);
  }

  ExecVectors exec = execVectors(cmd);
  ChildPlan plan{.path = path->c_str(),
                 .argv = exec.argv.data(),
                 .envp = exec.envp.data(),
                 .dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str(),
                 .in_fd = want_stdin ? in.read : -1,
                 .out_fd = out.write,
                 .err_fd = cmd.combine_output ? out.write : err.write,
                 .parent = 0,
                 .report_fd = -1};
  const std::function<Result<pid_t>()> spawn = [&] {
    auto pid = spawnRegisteredGroup([&] { return forkExec(plan); });
    if (pid) writeChildGroupRecord(*pid);
    return pid;
  };
  auto spawned = Spawner::get().Run(spawn);
  close_child_ends();
  if (!spawned) return fail(spawned.error());

  impl->pid = *spawned;
  impl->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, impl->pid, 0));
  impl->stdin_data = std::move(cmd.stdin_data);
  impl->drain_timeout = cmd.drain_timeout;
  impl->out_sink.on_line = std::move(cmd.on_stdout_line);
  impl->err_sink.on_line = std::move(cmd.on_stderr_line);
  if (cmd.keep_output) {
    impl->out_sink.keep = &impl->result.output;
    impl->out_sink.max_keep = cmd.max_output;
    impl->err_sink.keep = &impl->result.error_output;
    impl->err_sink.max_keep = cmd.max_output;
  }
  Impl* raw = impl.get();
  try {
    impl->reader = std::jthread([raw] { raw->readLoop(); });
  } catch (const std::system_error& e) {
    // Without a reader nobody drains the pipes: end the child rather than leave it blocked.
    impl->killGroup(SIGKILL);
    impl->reapExited();
    return fail(std::string("start output reader: ") + e.what());
  }
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

ProcessResult Process::Wait(const Context& ctx) {
  Impl& im = *impl_;
  if (!im.waitExit(&ctx, std::nullopt)) {
    im.killGroup(SIGKILL);
    im.markCancelled();
    return im.finish(std::min(im.drain_timeout, kDrainAfterKill));
  }
  return im.finish(im.drain_timeout);
}

ProcessResult Process::Terminate(Duration grace) {
  Impl& im = *impl_;
  im.killGroup(SIGTERM);
  im.markCancelled();
  if (!im.waitExit(nullptr, SteadyClock::now() + grace)) {
    im.killGroup(SIGKILL);
    return im.finish(std::min(im.drain_timeout, kDrainAfterKill));
  }
  return im.finish(im.drain_timeout);
}

void Process::SignalGroup(int sig) { impl_->killGroup(sig); }

bool Process::WriteStdin(std::string_view data) {
  std::lock_guard lock(impl_->in_mu);
  int fd = impl_->in_fd;
  if (fd < 0) return false;
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = writeWithoutSigpipe(fd, data.data() + off, data.size() - off);
    if (n < 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void Process::CloseStdin() {
  std::lock_guard lock(impl_->in_mu);
  closeFd(impl_->in_fd);
}

bool Process::Running() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->reaped) return false;
  }
  if (!impl_->exited()) return true;
  impl_->reapExited();
  return false;
}

Result<ProcessResult> runProcess(const Context& ctx, Command cmd) {
  auto proc = Process::Start(std::move(cmd));
  if (!proc) return fail(proc.error());
  return (*proc)->Wait(ctx);
}

}  // namespace vexa::core
