#include "bridge/internal/socket_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vexa::bridge::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for events; false when the deadline passed first.
core::Result<bool> waitReady(int fd, short events, const Deadline& deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n == 0) continue;  // re-check the deadline
    if (errno == EINTR) continue;
    return std::unexpected(core::errnoError("poll", errno));
  }
}

core::Error timeoutError() { return core::Error("i/o timeout", core::ErrorKind::Timeout); }

}  // namespace

core::Result<std::string> readLine(int fd, const Deadline& deadline, std::size_t max_bytes) {
  // Reads of up to 64 KiB: an answer of some tens of KB takes one read, and a line that fits
  // in the first read is copied once, at its size. What follows the line feed is dropped.
  constexpr std::size_t kRead = 64 << 10;
  char buf[kRead];
  std::string line;
  for (;;) {
    // Read first and wait only when nothing is there: the peer usually wrote already. Without
    // a deadline the read itself waits.
    ssize_t n = ::recv(fd, buf, sizeof buf, deadline ? MSG_DONTWAIT : 0);
    if (n < 0 && errno == EAGAIN) {
      auto ready = waitReady(fd, POLLIN, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return std::unexpected(timeoutError());
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::Error(core::errnoText(errno)));
    }
    if (n == 0) return std::unexpected(core::Error("EOF"));
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    auto lf = chunk.find('\n');
    std::size_t take = lf == std::string_view::npos ? chunk.size() : lf;
    if (line.size() + take + (lf == std::string_view::npos ? 0 : 1) > max_bytes) {
      return std::unexpected(core::Error(fmt::format("line exceeds {} bytes", max_bytes)));
    }
    line.append(chunk.substr(0, take));
    if (lf != std::string_view::npos) return line;
  }
}

core::Result<void> writeAll(int fd, std::string_view data, const Deadline& deadline) {
  while (!data.empty()) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return std::unexpected(timeoutError());
    }
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) {
      auto ready = waitReady(fd, POLLOUT, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return std::unexpected(timeoutError());
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::Error(core::errnoText(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<core::UniqueFd> dialUnix(const std::string& path, std::chrono::milliseconds timeout) {
  auto fail = [&](std::string_view what, int err) {
    return std::unexpected(
        core::Error(fmt::format("dial unix {}: {}: {}", path, what, core::errnoText(err)),
                    err == ENOENT ? core::ErrorKind::NotFound : core::ErrorKind::None));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("connect", ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());

  core::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return fail("socket", errno);
  const int fd = sock.get();
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // A full listen backlog refuses a non-blocking connect at once; only then connect again
  // blocking, bounded by the send timeout, which is reset afterwards so later writes are not
  // limited by it.
  int err = rc != 0 ? errno : 0;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (err == EAGAIN) {
    auto tv = [](std::chrono::milliseconds d) {
      return timeval{.tv_sec = static_cast<time_t>(d.count() / 1000),
                     .tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000)};
    };
    timeval limit = tv(timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    err = rc != 0 ? errno : 0;
    timeval none = tv(std::chrono::milliseconds(0));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
  if (err != 0) {
    if (err == EAGAIN || err == EINPROGRESS) {
      return std::unexpected(
          core::Error(fmt::format("dial unix {}: i/o timeout", path), core::ErrorKind::Timeout));
    }
    return fail("connect", err);
  }
  return sock;
}

}  // namespace vexa::bridge::internal
