#include "bridge/kernel_ipc.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "bridge/agent_harness.h"
#include "bridge/internal/socket_io.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/sync.h"
#include "core/text.h"

namespace vexa::bridge {
namespace {

using core::OJson;
using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(30);
// How long a peer whose request is left unread may take to finish writing it and read the
// answer before its connection is closed.
constexpr auto kDrainTime = std::chrono::seconds(1);

// Reads and drops what fd receives until the peer closes or until passes.
void discardUntilClosed(int fd, Clock::time_point until) {
  char buf[4096];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

uid_t orEffective(uid_t uid) { return uid == static_cast<uid_t>(-1) ? ::geteuid() : uid; }

std::string encodeAnswer(const kernelIPCResponse& response) {
  return runtime::encodeResponse(response, {.escape_html = true}) + "\n";
}

}  // namespace

OJson toJson(const kernelIPCRequest& request) {
  OJson out = OJson::object();
  out["kernel_id"] = request.KernelID;
  out["method"] = request.Method;
  if (request.Params.has_value()) out["params"] = *request.Params;
  return out;
}

core::Result<kernelIPCRequest> decodeKernelIPCRequest(std::string_view line) {
  auto value = core::parseJson(line);
  if (!value) return std::unexpected(value.error());
  kernelIPCRequest request;
  core::ObjectDecoder d(*value, "kernelIPCRequest");
  d.field("kernel_id", request.KernelID).field("method", request.Method);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  // A present null travels on as null, exactly as the agent gave it.
  if (value->is_object()) {
    if (const OJson* params = core::findMember(*value, "params")) request.Params = *params;
  }
  return request;
}

kernelIPCResponse ipcFailure(std::string code, std::string message) {
  return kernelIPCResponse{
      .OK = false,
      .Result = {},
      .Error = runtime::KernelError{.Code = std::move(code), .Message = std::move(message)}};
}

std::string kernelIPCSocketDir() {
  // Per user, so that no other local user can take the name first.
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir != nullptr && runtime_dir[0] == '/') {
    return core::joinPath(runtime_dir, "vntrl-kernel-ipc");
  }
  return core::joinPath(core::tempDir(), "vntrl-kernel-ipc-" + std::to_string(::geteuid()));
}

core::Result<void> prepareKernelIPCSocketDir(const std::string& dir, uid_t owner_uid) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(core::errnoError("stat " + dir, errno));
    if (auto made = core::makeDirs(dir, 0700); !made) return made;
    if (::lstat(dir.c_str(), &st) != 0)
      return std::unexpected(core::errnoError("stat " + dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return core::fail(fmt::format(
        "kernel IPC socket directory {} is not a directory; remove it so it can be recreated",
        dir));
  }
  if (st.st_uid != owner_uid) {
    return core::fail(fmt::format(
        "kernel IPC socket directory {} is owned by uid {}, not by the current user (uid {}); "
        "remove it so it can be recreated",
        dir, st.st_uid, owner_uid));
  }
  if ((st.st_mode & 0077) != 0) {
    return core::fail(
        fmt::format("kernel IPC socket directory {} has mode {:04o}, want 0700; run chmod 700 {}",
                    dir, st.st_mode & 07777, dir));
  }
  return {};
}

core::Result<std::unique_ptr<kernelIPCServer>> newKernelIPCServer(
    const KernelIPCServerOptions& options) {
  std::string dir = options.dir.empty() ? kernelIPCSocketDir() : options.dir;
  if (auto ok = prepareKernelIPCSocketDir(dir, orEffective(options.owner_uid)); !ok) {
    return std::unexpected(ok.error());
  }
  std::string path = core::joinPath(dir, fmt::format("vexa-{}.sock", ::getpid()));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return core::fail(fmt::format("listen unix {}: {}", path, core::errnoText(ENAMETOOLONG)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  ::unlink(path.c_str());

  auto server = std::unique_ptr<kernelIPCServer>(new kernelIPCServer());
  server->socketPath_ = path;
  server->peer_uid_ = orEffective(options.peer_uid);
  server->conn_deadline_ = options.conn_deadline;
  server->max_connections_ = std::max<std::size_t>(1, options.max_connections);
  server->max_line_bytes_ = options.max_line_bytes;
  server->on_call_ = options.on_call;
  server->listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!server->listener_.valid()) {
    return std::unexpected(core::errnoError("listen unix " + path + ": socket", errno));
  }
  const int listener = server->listener_.get();
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    int err = errno;
    return std::unexpected(
        core::Error(fmt::format("listen unix {}: {}", path, core::errnoText(err))));
  }
  // Connection threads wait in a blocking accept, which the kernel wakes one at a time; the
  // receive timeout bounds the wait, so a spare thread can end after its lingering.
  const auto linger = std::max(options.thread_linger, std::chrono::milliseconds(1));
  const timeval limit{.tv_sec = static_cast<time_t>(linger.count() / 1000),
                      .tv_usec = static_cast<suseconds_t>(linger.count() % 1000 * 1000)};
  if (::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return std::unexpected(core::errnoError("listen unix " + path + ": set timeout", errno));
  }
  // Remember which file is ours, so closing never removes a socket another server made at the
  // same path later.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    server->socket_dev_ = st.st_dev;
    server->socket_ino_ = st.st_ino;
  }
  server->wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!server->wake_fd_.valid()) return std::unexpected(core::errnoError("eventfd", errno));
  return server;
}

kernelIPCServer::~kernelIPCServer() {
  (void)close();
  {
    std::lock_guard lock(state_mu_);
    // Connections still reading end at once; one waiting on a kernel call ends with it.
    for (const core::UniqueFd& fd : live_) ::shutdown(fd.get(), SHUT_RDWR);
  }
  conns_.Stop();  // ends the lingering, not the kernel calls
  conns_.JoinAll();
}

core::Result<void> kernelIPCServer::serve(const core::Context& ctx) {
  {
    std::lock_guard lock(state_mu_);
    if (closed_ || accept_stopped_) return core::fail("kernel IPC server is closed");
    if (serving_) return core::fail("kernel IPC server is already serving");
    serving_ = true;
    startConnectionThreadLocked();
  }
  core::Result<void> result;
  {
    // The handle goes before serving_ is cleared: its destruction waits for a wake running on
    // the cancelling thread, so no wake touches this server once close() may return.
    auto on_cancel = ctx.OnCancel([this] { wakeServeLoop(); });
    result = superviseLoop(ctx);
  }
  refusing_.clear();
  // Everything that touches this server happens under the lock that also clears serving_:
  // once a waiting close() (or the destructor) sees serving_ false, serve is done with it.
  std::unique_lock lock(state_mu_);
  accept_stopped_ = true;
  refused_.clear();
  // Threads in accept return at once from a listener shut down for reading; the listener is
  // closed only once none is inside accept, so none accepts on a reused descriptor.
  ::shutdown(listener_.get(), SHUT_RD);
  state_cv_.wait(lock, [&] { return accepting_ == 0; });
  if (ctx.Done() && !closed_) {
    closed_ = true;
    (void)releaseListenerLocked();
  }
  serving_ = false;
  state_cv_.notify_all();
  return result;
}

void kernelIPCServer::wakeServeLoop() const {
  std::uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

core::Result<void> kernelIPCServer::superviseLoop(const core::Context& ctx) {
  constexpr std::size_t kFirstRefused = 1;  // after the wake-up
  std::vector<pollfd> fds;
  for (;;) {
    if (ctx.Done()) return {};
    const auto now = Clock::now();
    std::erase_if(refusing_, [&](const Refused& r) { return r.until <= now; });
    int timeout_ms = -1;  // the context's deadline wakes this loop through wake_fd_
    fds.assign({{.fd = wake_fd_.get(), .events = POLLIN, .revents = 0}});
    for (const Refused& r : refusing_) {
      fds.push_back({.fd = r.fd.get(), .events = POLLIN, .revents = 0});
      auto left = std::chrono::ceil<std::chrono::milliseconds>(r.until - now).count();
      timeout_ms =
          timeout_ms < 0 ? static_cast<int>(left) : std::min(timeout_ms, static_cast<int>(left));
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::errnoError("poll", errno));
    }
    // Refused peers: drop what they send until they close. refusing_ lines up with fds.
    for (std::size_t i = refusing_.size(); i-- > 0;) {
      if (fds[kFirstRefused + i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::recv(refusing_[i].fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      refusing_.erase(refusing_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[0].revents == 0) continue;
    std::lock_guard lock(state_mu_);
    if (closed_) return {};
    std::uint64_t drained = 0;
    (void)!::read(wake_fd_.get(), &drained, sizeof drained);
    for (Refused& r : refused_) {
      if (refusing_.size() < max_connections_) refusing_.push_back(std::move(r));
    }
    refused_.clear();
  }
}

void kernelIPCServer::startConnectionThreadLocked() {
  auto started = conns_.Start([this](const core::Context& stop) { connectionThread(stop); });
  if (!started) {
    // The threads there are go on; a connection waits in the backlog until one is free.
    core::logLine("kernel IPC: " + started.error().message());
    return;
  }
  ++threads_;
  ++idle_;
}

void kernelIPCServer::connectionThread(const core::Context& stop) {
  std::unique_lock lock(state_mu_);
  for (;;) {
    if (accept_stopped_) break;
    ++accepting_;
    const int listener = listener_.get();
    lock.unlock();
    core::UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    const int err = errno;
    lock.lock();
    --accepting_;
    if (accepting_ == 0) state_cv_.notify_all();
    if (!fd.valid()) {
      if (accept_stopped_) break;
      // The lingering passed without a connection: a spare ends, the last one stays.
      if (err == EAGAIN && idle_ > 1) break;
      if (err != EAGAIN && err != EINTR && err != ECONNABORTED && err != EPROTO) {
        // Out of resources (or worse): back off instead of spinning, then try again.
        lock.unlock();
        (void)stop.SleepFor(std::chrono::milliseconds(10));
        lock.lock();
      }
      continue;
    }
    if (live_.size() >= max_connections_) {
      lock.unlock();
      refuse(std::move(fd),
             ipcFailure("ipc_busy", fmt::format("kernel socket busy: {} connections are being "
                                                "served, the most at once; try again shortly",
                                                max_connections_)));
      lock.lock();
      continue;
    }
    Connection conn = live_.insert(live_.end(), std::move(fd));
    // The spare goes on accepting while this thread serves.
    if (--idle_ == 0 && !accept_stopped_) startConnectionThreadLocked();
    lock.unlock();
    // Read unlocked: only this thread erases its connection.
    handleConn(conn->get());
    lock.lock();
    live_.erase(conn);
    ++idle_;
  }
  --idle_;
  --threads_;
}

void kernelIPCServer::refuse(core::UniqueFd fd, const kernelIPCResponse& answer) {
  // A fresh connection's send buffer always has room for this short line: no waiting.
  std::string line = encodeAnswer(answer);
  (void)!::send(fd.get(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd.get(), SHUT_WR);
  // Closing now, with the request unread, would make the peer's write of it fail before it
  // reads the answer; so the serve thread reads and drops the request until the peer closes,
  // briefly.
  std::lock_guard lock(state_mu_);
  if (accept_stopped_ || refused_.size() >= max_connections_) return;
  refused_.push_back({.fd = std::move(fd), .until = Clock::now() + kDrainTime});
  wakeServeLoop();
}

core::Result<void> kernelIPCServer::releaseListenerLocked() {
  if (!socketPath_.empty()) {
    struct stat st {};
    if (::lstat(socketPath_.c_str(), &st) == 0 && st.st_dev == socket_dev_ &&
        st.st_ino == socket_ino_) {
      ::unlink(socketPath_.c_str());
    }
  }
  if (listener_.valid() && ::close(listener_.release()) != 0) {
    return std::unexpected(core::errnoError("close " + socketPath_, errno));
  }
  return {};
}

core::Result<void> kernelIPCServer::close() {
  std::unique_lock lock(state_mu_);
  if (!closed_) {
    closed_ = true;
    wakeServeLoop();
  }
  state_cv_.wait(lock, [&] { return !serving_; });
  return releaseListenerLocked();
}

core::Result<void> kernelIPCServer::Register(std::shared_ptr<agentHarness> agent) {
  if (!agent || core::trimView(agent->kernelID()).empty()) {
    return core::fail("agent kernel id is required");
  }
  std::string id = core::trim(agent->kernelID());
  std::unique_lock lock(mu);
  if (agents.contains(id)) return core::fail("kernel id already registered: " + id);
  agents.emplace(std::move(id), std::move(agent));
  return {};
}

void kernelIPCServer::unregister(std::string_view kernelID) {
  std::shared_ptr<agentHarness> removed;
  {
    std::unique_lock lock(mu);
    auto it = agents.find(core::trimView(kernelID));
    if (it == agents.end()) return;
    removed = std::move(it->second);
    agents.erase(it);
  }
  // Its thread ends now rather than idling for the rest of the worker's life.
  removed->close();
}

std::shared_ptr<agentHarness> kernelIPCServer::lookup(std::string_view kernelID) const {
  std::shared_lock lock(mu);
  auto it = agents.find(core::trimView(kernelID));
  return it == agents.end() ? nullptr : it->second;
}

void kernelIPCServer::handleConn(int fd) {
  const internal::Deadline deadline = Clock::now() + conn_deadline_;
  kernelIPCResponse answer;
  bool unread_input = false;
  // A kernel's answer line, sent from the harness thread as far as the socket takes it at once
  // (the caller gets its answer without waiting for this thread to wake); the rest goes below.
  std::string early_line;
  std::optional<std::size_t> early_sent;
  auto early = [&](const kernelIPCResponse& response) -> std::size_t {
    early_line = encodeAnswer(response);
    ssize_t n = ::send(fd, early_line.data(), early_line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  };
  try {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != peer_uid_) {
      // Another user on this machine must not drive this user's kernels.
      answer = ipcFailure("ipc_forbidden",
                          fmt::format("peer user id {} may not use this kernel socket", cred.uid));
    } else if (auto line = internal::readLine(fd, deadline, max_line_bytes_); !line) {
      answer = ipcFailure("ipc_read_failed", line.error().message());
      unread_input = true;
    } else if (auto request = decodeKernelIPCRequest(*line); !request) {
      answer = ipcFailure("invalid_ipc_request", request.error().message());
    } else {
      std::string id = core::trim(request->KernelID);
      if (auto harness = lookup(id)) {
        // Bounded by the connection's time only: destroying the server waits for the call.
        const auto started = std::chrono::steady_clock::now();
        answer = harness->callKernel(core::Context().WithDeadline(*deadline), request->Method,
                                     request->Params, early, &early_sent);
        if (on_call_) {
          on_call_(harness->stage(), request->Method, std::chrono::steady_clock::now() - started);
        }
      } else {
        answer = ipcFailure("unknown_kernel_id", "unknown kernel_id: " + id);
      }
    }
  } catch (const std::exception& e) {
    // A peer's call must not end the worker and every kernel it hosts.
    answer = ipcFailure("internal_error", std::string("kernel IPC: ") + e.what());
  }
  const std::string line = early_sent ? early_line.substr(std::min(*early_sent, early_line.size()))
                                      : encodeAnswer(answer);
  if (!internal::writeAll(fd, line, deadline) || !unread_input) return;
  // The peer may still be writing an oversized line: let it finish and read the answer rather
  // than see its write fail, but only briefly and without keeping what it sends.
  ::shutdown(fd, SHUT_WR);
  discardUntilClosed(fd, std::min<Clock::time_point>(*deadline, Clock::now() + kDrainTime));
}

core::Result<std::string> callKernelIPCLine(const core::Context& ctx, std::string_view socketPath,
                                            std::string_view kernelID, std::string_view method,
                                            const runtime::JsonValue& params) {
  std::string path = core::trim(socketPath);
  std::string id = core::trim(kernelID);
  if (path.empty()) return core::fail("VT_KERNEL_BRIDGE_SOCKET is required");
  if (id.empty()) return core::fail("VT_KERNEL_ID is required");
  if (ctx.Done()) return core::fail(ctx.Err());
  auto connect_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<core::Duration>(kConnectTimeout, ctx.Remaining().value_or(kConnectTimeout)));
  // The line is ready before the connection exists: the server's thread wakes on the connect,
  // and finds the request there when it is sent right after, instead of waiting a second time.
  kernelIPCRequest request{.KernelID = id, .Method = core::trim(method), .Params = params};
  const std::string request_line = core::encode(toJson(request)) + "\n";
  auto fd = internal::dialUnix(path, std::max(connect_limit, std::chrono::milliseconds(1)));
  if (!fd) return std::unexpected(ctx.Done() ? ctx.Err() : fd.error());
  // Cancellation shuts the socket down, which ends a blocked read or write at once. The handle
  // goes before the descriptor closes and waits for a run in progress, so a closed (and maybe
  // reused) descriptor is never shut down.
  auto wake = ctx.OnCancel([conn = fd->get()] { ::shutdown(conn, SHUT_RDWR); });
  const internal::Deadline deadline = ctx.Deadline();
  if (auto sent = internal::writeAll(fd->get(), request_line, deadline); !sent) {
    if (ctx.Done()) return core::fail(ctx.Err());
    return core::fail(fmt::format("write unix {}: {}", path, sent.error().message()));
  }
  auto line = internal::readLine(fd->get(), deadline, kMaxIPCLineBytes);
  if (!line) return std::unexpected(ctx.Done() ? ctx.Err() : line.error());
  return std::move(*line);
}

core::Result<kernelIPCResponse> callKernelIPC(const core::Context& ctx, std::string_view socketPath,
                                              std::string_view kernelID, std::string_view method,
                                              const runtime::JsonValue& params) {
  auto line = callKernelIPCLine(ctx, socketPath, kernelID, method, params);
  if (!line) return std::unexpected(line.error());
  auto value = core::parseJson(*line);
  if (!value) return std::unexpected(value.error());
  return runtime::decodeResponse(*value);
}

}  // namespace vexa::bridge
