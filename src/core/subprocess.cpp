#include "core/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/text.h"

extern char** environ;

namespace vexa::core {

Error ProcessResult::error() const {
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

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoError("pipe", errno));
  return Pipe{fds[0], fds[1]};
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Splits a stream into lines for a callback while keeping the full text when asked.
struct Sink {
  std::function<void(std::string_view)> on_line;
  std::string* keep = nullptr;
  std::string partial;

  void feed(std::string_view data) {
    if (keep) keep->append(data);
    if (!on_line) return;
    partial.append(data);
    std::size_t start = 0;
    while (true) {
      auto nl = partial.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(partial.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      on_line(line);
      start = nl + 1;
    }
    partial.erase(0, start);
  }
  void finish() {
    if (on_line && !partial.empty()) on_line(partial);
    partial.clear();
  }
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
  std::vector<std::string> out;
  for (const auto& key : order) {
    if (auto it = vars.find(key); it != vars.end()) {
      out.push_back(key + "=" + it->second);
      vars.erase(it);
    }
  }
  return out;
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  int pidfd = -1;
  int out_fd = -1;
  int err_fd = -1;
  int in_fd = -1;
  std::mutex in_mu;  // guards in_fd for WriteStdin/CloseStdin
  std::optional<std::string> stdin_data;
  Sink out_sink;
  Sink err_sink;
  ProcessResult result;
  std::jthread reader;
  std::mutex mu;  // guards reaped
  bool reaped = false;

  void readLoop() {
    std::string pending = stdin_data.value_or("");
    std::size_t pending_off = 0;
    int feed_fd = stdin_data ? in_fd : -1;
    if (stdin_data) {
      std::lock_guard lock(in_mu);
      in_fd = -1;  // owned by this loop now
    }
    if (feed_fd >= 0 && pending.empty()) closeFd(feed_fd);
    char buf[65536];
    while (out_fd >= 0 || err_fd >= 0 || feed_fd >= 0) {
      pollfd fds[3];
      int n = 0;
      int idx_out = -1, idx_err = -1, idx_in = -1;
      if (out_fd >= 0) idx_out = n, fds[n++] = {out_fd, POLLIN, 0};
      if (err_fd >= 0) idx_err = n, fds[n++] = {err_fd, POLLIN, 0};
      if (feed_fd >= 0) idx_in = n, fds[n++] = {feed_fd, POLLOUT, 0};
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      auto drain = [&](int idx, int& fd, Sink& sink) {
        if (idx < 0 || fds[idx].revents == 0) return;
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          sink.feed(std::string_view(buf, static_cast<std::size_t>(got)));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          closeFd(fd);
        }
      };
      drain(idx_out, out_fd, out_sink);
      drain(idx_err, err_fd, err_sink);
      if (idx_in >= 0 && fds[idx_in].revents != 0) {
        if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
          closeFd(feed_fd);
        } else {
          ssize_t put = ::write(feed_fd, pending.data() + pending_off, pending.size() - pending_off);
          if (put > 0) pending_off += static_cast<std::size_t>(put);
          if ((put < 0 && errno != EINTR && errno != EAGAIN) || pending_off == pending.size()) {
            closeFd(feed_fd);
          }
        }
      }
    }
    out_sink.finish();
    err_sink.finish();
  }

  // Reaps the child; when block is false only checks. Returns true once reaped.
  bool reap(bool block) {
    std::lock_guard lock(mu);
    if (reaped) return true;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    reaped = true;
    if (got < 0) return true;
    if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.exit_code = -1;
      result.term_signal = WTERMSIG(status);
    }
    return true;
  }

  void killGroup(int sig) {
    std::lock_guard lock(mu);
    if (!reaped && pid > 0) ::kill(-pid, sig);
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  if (!impl_) return;
  if (!impl_->reap(false)) {
    impl_->killGroup(SIGKILL);
    impl_->reap(true);
  } else {
    // The leader is gone; make sure nothing it left in its group outlives us.
    ::kill(-impl_->pid, SIGKILL);
  }
  {
    std::lock_guard lock(impl_->in_mu);
    closeFd(impl_->in_fd);
  }
  if (impl_->reader.joinable()) impl_->reader.join();
  closeFd(impl_->out_fd);
  closeFd(impl_->err_fd);
  closeFd(impl_->pidfd);
}

pid_t Process::pid() const { return impl_->pid; }

Result<std::unique_ptr<Process>> Process::Start(Command cmd) {
  // A child that closes its input early must not kill us with SIGPIPE when we write to it.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  auto path = lookPath(cmd.program);
  if (!path) return fail(path.error());
  if (!cmd.dir.empty() && !isDirectory(cmd.dir)) {
    return fail("chdir " + cmd.dir + ": no such file or directory", ErrorKind::NotFound);
  }

  auto impl = std::make_unique<Impl>();
  auto out = makePipe();
  if (!out) return fail(out.error());
  Pipe err{};
  if (!cmd.combine_output) {
    auto e = makePipe();
    if (!e) {
      closeFd(out->read), closeFd(out->write);
      return fail(e.error());
    }
    err = *e;
  }
  Pipe in{};
  bool want_stdin = cmd.stdin_data.has_value() || cmd.stdin_pipe;
  if (want_stdin) {
    auto p = makePipe();
    if (!p) {
      closeFd(out->read), closeFd(out->write), closeFd(err.read), closeFd(err.write);
      return fail(p.error());
    }
    in = *p;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (want_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out->write, 1);
  posix_spawn_file_actions_adddup2(&actions, cmd.combine_output ? out->write : err.write, 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_USEVFORK);

  std::vector<std::string> argv_store;
  argv_store.push_back(cmd.program);
  for (auto& a : cmd.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = buildEnv(cmd);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  closeFd(out->write);
  closeFd(err.write);
  closeFd(in.read);
  if (rc != 0) {
    closeFd(out->read), closeFd(err.read), closeFd(in.write);
    return fail(errnoError("fork/exec " + *path, rc));
  }

  impl->pid = pid;
  impl->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  impl->out_fd = out->read;
  impl->err_fd = err.read;
  impl->in_fd = in.write;
  impl->stdin_data = std::move(cmd.stdin_data);
  impl->out_sink.on_line = std::move(cmd.on_stdout_line);
  impl->err_sink.on_line = std::move(cmd.on_stderr_line);
  if (cmd.keep_output) {
    impl->out_sink.keep = &impl->result.output;
    impl->err_sink.keep = &impl->result.error_output;
  }
  Impl* raw = impl.get();
  impl->reader = std::jthread([raw] { raw->readLoop(); });
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

ProcessResult Process::Wait(const Context& ctx) {
  Impl& im = *impl_;
  bool killed = false;
  while (!im.reap(false)) {
    if (!killed && ctx.Done()) {
      im.killGroup(SIGKILL);
      killed = true;
      im.result.cancelled = true;
      continue;
    }
    // Wake on exit (pidfd) or every 100 ms to look at the context.
    int timeout_ms = 100;
    if (auto left = ctx.Remaining()) {
      timeout_ms = static_cast<int>(
          std::min<std::int64_t>(100, std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1));
    }
    if (im.pidfd >= 0) {
      pollfd p{im.pidfd, POLLIN, 0};
      ::poll(&p, 1, timeout_ms);
    } else {
      ::usleep(static_cast<useconds_t>(std::min(timeout_ms, 10)) * 1000);
    }
  }
  // Children that kept our pipes open would block the reader forever; end the group.
  ::kill(-im.pid, SIGKILL);
  if (im.reader.joinable()) im.reader.join();
  return im.result;
}

void Process::SignalGroup(int sig) { impl_->killGroup(sig); }

bool Process::WriteStdin(std::string_view data) {
  std::lock_guard lock(impl_->in_mu);
  int fd = impl_->in_fd;
  if (fd < 0) return false;
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void Process::CloseStdin() {
  std::lock_guard lock(impl_->in_mu);
  closeFd(impl_->in_fd);
}

bool Process::Running() { return !impl_->reap(false); }

Result<ProcessResult> runProcess(const Context& ctx, Command cmd) {
  auto proc = Process::Start(std::move(cmd));
  if (!proc) return fail(proc.error());
  return (*proc)->Wait(ctx);
}

}  // namespace vexa::core
