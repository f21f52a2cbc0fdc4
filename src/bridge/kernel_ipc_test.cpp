#include "bridge/kernel_ipc.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "bridge/agent_harness.h"
#include "bridge/internal/socket_io.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/json.h"
#include "core/sync.h"
#include "tests/support/test_env.h"
#include "tests/support/test_kernel.h"

namespace vexa::bridge {
namespace {

using core::OJson;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends raw bytes on a fresh connection, optionally ends the writing side, and returns all
// the server wrote until it closed.
std::string roundTrip(const std::string& socket, std::string_view bytes, bool close_write = true) {
  auto fd = internal::dialUnix(socket, std::chrono::seconds(5));
  EXPECT_TRUE(fd.has_value()) << (fd ? "" : fd.error().message());
  if (!fd) return "";
  (void)internal::writeAll(fd->get(), bytes, std::nullopt);
  if (close_write) ::shutdown(fd->get(), SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd->get(), buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// Entries of a /proc directory of this process: its threads, or its open descriptors.
std::size_t entriesIn(const char* dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// A served server in a private socket directory, with a test kernel registered as "k1".
class ServedIPC {
 public:
  explicit ServedIPC(KernelIPCServerOptions options = {}) {
    if (options.dir.empty()) options.dir = core::joinPath(tmp.path(), "ipc");
    auto made = newKernelIPCServer(options);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    server = std::move(*made);
    harness = testing::startHarness("k1", testing::makeTestKernel(probe));
    EXPECT_TRUE(server->Register(harness).has_value());
    const std::size_t threads = entriesIn("/proc/self/task");
    loop = std::jthread([this] { served = server->serve(ctx); });
    // Serving: the serve loop and the connection thread it starts, waiting in accept.
    EXPECT_TRUE(testing::waitFor([&] { return entriesIn("/proc/self/task") == threads + 2; }));
  }
  ~ServedIPC() {
    ctx.Cancel();
    loop.join();
  }
  const std::string& socket() const { return server->socketPath(); }

  testing::TempDir tmp;
  std::shared_ptr<testing::KernelProbe> probe = std::make_shared<testing::KernelProbe>();
  std::unique_ptr<kernelIPCServer> server;
  std::shared_ptr<agentHarness> harness;
  core::Context ctx;
  core::Result<void> served;
  std::jthread loop;
};

TEST(KernelIPCServer, AnswersOneRequestLinePerConnection) {
  ServedIPC ipc;
  struct Case {
    const char* name;
    std::string sent;
    std::string want;  // the whole answer, line feed included
  };
  const Case cases[] = {
      {"relayed call, id trimmed",
       "{\"kernel_id\":\"  k1 \",\"method\":\"echo\",\"params\":{\"a\":[1]}}\n",
       "{\"ok\":true,\"result\":{\"a\":[1]}}\n"},
      {"method passed as received", "{\"kernel_id\":\"k1\",\"method\":\" number \"}\n",
       "{\"ok\":true,\"result\":42}\n"},
      {"answer escapes <, > and &", "{\"kernel_id\":\"k1\",\"method\":\"html\"}\n",
       "{\"ok\":true,\"result\":{\"text\":\"\\u003ca\\u0026b\\u003e\"}}\n"},
      {"kernel error unchanged", "{\"kernel_id\":\"k1\",\"method\":\"refuse\"}\n",
       "{\"ok\":false,\"error\":{\"code\":\"nope\",\"message\":\"refused by "
       "test\",\"details\":{\"n\":1}}}\n"},
      {"unknown method refused by the kernel", "{\"kernel_id\":\"k1\",\"method\":\"zap\"}\n",
       "{\"ok\":false,\"error\":{\"code\":\"unknown_method\",\"message\":\"unknown method "
       "\\\"zap\\\"\"}}\n"},
      {"unknown id, trimmed in the message", "{\"kernel_id\":\" nope \",\"method\":\"echo\"}\n",
       "{\"ok\":false,\"error\":{\"code\":\"unknown_kernel_id\",\"message\":\"unknown kernel_id: "
       "nope\"}}\n"},
      {"no final line feed", "{\"kernel_id\":\"k1\",\"method\":\"echo\"}",
       "{\"ok\":false,\"error\":{\"code\":\"ipc_read_failed\",\"message\":\"EOF\"}}\n"},
      {"two lines: only the first is served",
       "{\"kernel_id\":\"k1\",\"method\":\"number\"}\n{\"kernel_id\":\"k1\",\"method\":\"strings\"}"
       "\n",
       "{\"ok\":true,\"result\":42}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roundTrip(ipc.socket(), c.sent), c.want);
  }
  // Five calls reached a handler; the second line of the last case never did.
  EXPECT_EQ(ipc.probe->calls.load(), 5);
}

TEST(KernelIPCServer, TellsTheObserverOfEachAnsweredCall) {
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  KernelIPCServerOptions options;
  options.on_call = [&](std::string_view stage, std::string_view method,
                        std::chrono::steady_clock::duration took) {
    std::lock_guard lock(mu);
    seen.push_back(std::string(stage) + " " + std::string(method) +
                   (took >= std::chrono::steady_clock::duration::zero() ? "" : " negative"));
  };
  ServedIPC ipc(options);
  (void)roundTrip(ipc.socket(), "{\"kernel_id\":\"k1\",\"method\":\"echo\"}\n");
  (void)roundTrip(ipc.socket(), "{\"kernel_id\":\"k1\",\"method\":\"zap\"}\n");
  (void)roundTrip(ipc.socket(), "{\"kernel_id\":\"nope\",\"method\":\"echo\"}\n");
  std::lock_guard lock(mu);
  const std::string stage = ipc.harness->stage();
  EXPECT_EQ(seen, (std::vector<std::string>{stage + " echo", stage + " zap"}));
}

TEST(KernelIPCServer, RejectsMalformedRequests) {
  ServedIPC ipc;
  const char* lines[] = {"not json\n", "[1,2]\n", "{\"kernel_id\":5,\"method\":\"echo\"}\n"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    auto answer = core::parseJson(roundTrip(ipc.socket(), line));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["ok"], false);
    EXPECT_EQ((*answer)["error"]["code"], "invalid_ipc_request");
    EXPECT_FALSE((*answer)["error"]["message"].get<std::string>().empty());
  }
  EXPECT_EQ(ipc.probe->calls.load(), 0);
  // The server keeps serving after bad requests.
  EXPECT_EQ(roundTrip(ipc.socket(), "{\"kernel_id\":\"k1\",\"method\":\"number\"}\n"),
            "{\"ok\":true,\"result\":42}\n");
}

// A request for "number" padded with an ignored member to exactly size bytes, line feed included.
std::string paddedRequest(std::size_t size) {
  std::string head = "{\"kernel_id\":\"k1\",\"method\":\"number\",\"pad\":\"";
  std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(KernelIPCServer, CapsTheRequestLine) {
  constexpr std::size_t kCap = 1024;
  ServedIPC ipc({.max_line_bytes = kCap});
  const std::string refused =
      "{\"ok\":false,\"error\":{\"code\":\"ipc_read_failed\",\"message\":\"line exceeds 1024 "
      "bytes\"}}\n";
  struct Case {
    const char* name;
    std::string sent;
    std::string want;
  };
  const Case cases[] = {
      {"at the cap", paddedRequest(kCap), "{\"ok\":true,\"result\":42}\n"},
      {"one byte over", paddedRequest(kCap + 1), refused},
      // Far more than the socket buffers hold: the server must read the rest for the writer to
      // finish and see the answer.
      {"1 MiB written before reading", paddedRequest(1u << 20), refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // roundTrip writes everything, then reads to the end: the connection is closed after the
    // answer.
    EXPECT_EQ(roundTrip(ipc.socket(), c.sent, /*close_write=*/false), c.want);
  }
  EXPECT_EQ(ipc.probe->calls.load(), 1);
  // Still serving.
  EXPECT_EQ(roundTrip(ipc.socket(), "{\"kernel_id\":\"k1\",\"method\":\"number\"}\n"),
            "{\"ok\":true,\"result\":42}\n");
}

// Lines around the sizes where the reader's buffer grows, sent in pieces, with more bytes after
// the line feed: the line comes back whole and alone; one byte over the cap (line feed
// included) is refused, whether or not its line feed has come.
TEST(SocketReadLine, ReadsALineOfAnySizeUpToItsCap) {
  struct Case {
    std::size_t size;     // the line without its line feed
    std::size_t cap;      // for line plus line feed
    std::size_t piece;    // bytes per write
    bool ends = true;     // a line feed follows
    bool fits = true;
  };
  const Case cases[] = {
      {0, 1, 1},
      {(16 << 10) - 1, 16 << 10, 4096},
      {16 << 10, (16 << 10) + 1, 1000},
      {(16 << 10) + 1, 1 << 20, 7},
      {300 << 10, (300 << 10) + 1, 65536},
      {300 << 10, 300 << 10, 65536, true, false},
      {300 << 10, 300 << 10, 65536, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("size {} cap {} piece {} ends {}", c.size, c.cap, c.piece, c.ends));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string line(c.size, 'x');
    for (std::size_t i = 0; i < line.size(); i += 997) line[i] = static_cast<char>('a' + i % 26);
    std::string sent = line + (c.ends ? "\nafter\n" : "yyyy");
    std::jthread writer([&] {
      for (std::size_t i = 0; i < sent.size(); i += c.piece) {
        if (!internal::writeAll(fds[1], std::string_view(sent).substr(i, c.piece), std::nullopt))
          break;
      }
      ::shutdown(fds[1], SHUT_WR);
    });
    auto got = internal::readLine(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(30), c.cap);
    ::shutdown(fds[0], SHUT_RDWR);
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    if (c.fits) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_TRUE(*got == line);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), fmt::format("line exceeds {} bytes", c.cap));
    }
  }
}

TEST(KernelIPCServer, RefusesConnectionsPastTheCap) {
  ServedIPC ipc({.max_connections = 2});
  // Two silent connections hold both places (accepted in order, before the third).
  auto a = internal::dialUnix(ipc.socket(), std::chrono::seconds(5));
  auto b = internal::dialUnix(ipc.socket(), std::chrono::seconds(5));
  ASSERT_TRUE(a.has_value() && b.has_value());
  const std::string request = "{\"kernel_id\":\"k1\",\"method\":\"number\"}\n";
  EXPECT_EQ(roundTrip(ipc.socket(), request),
            "{\"ok\":false,\"error\":{\"code\":\"ipc_busy\",\"message\":\"kernel socket busy: 2 "
            "connections are being served, the most at once; try again shortly\"}}\n");
  EXPECT_EQ(ipc.probe->calls.load(), 0);

  // A held connection is still served in full.
  ASSERT_TRUE(internal::writeAll(a->get(), request, std::nullopt).has_value());
  auto answer = internal::readLine(a->get(), std::nullopt, kMaxIPCLineBytes);
  EXPECT_EQ(answer.value_or(answer.error().message()), "{\"ok\":true,\"result\":42}");
  a->reset();
  b->reset();
  // Once they are gone the server takes new connections again.
  core::Context limit = core::Context().WithTimeout(std::chrono::seconds(10));
  std::string got;
  while (!limit.Done()) {
    got = roundTrip(ipc.socket(), request);
    if (got.find("ipc_busy") == std::string::npos) break;
  }
  EXPECT_EQ(got, "{\"ok\":true,\"result\":42}\n");
}

TEST(KernelIPCServer, ConnectionThreadsAndDescriptorsEndAfterTheirConnections) {
  // Kernel calls carry a deadline, and the process's one deadline thread starts with the first:
  // started here, before the count.
  core::Context later = core::Context().WithTimeout(std::chrono::hours(1));
  ServedIPC ipc({.max_connections = 3, .thread_linger = std::chrono::milliseconds(20)});
  const std::size_t threads = entriesIn("/proc/self/task");
  const std::size_t fds = entriesIn("/proc/self/fd");
  const std::string request = "{\"kernel_id\":\"k1\",\"method\":\"number\"}\n";

  std::vector<core::UniqueFd> held;
  for (int i = 0; i < 3; ++i) {
    auto fd = internal::dialUnix(ipc.socket(), std::chrono::seconds(5));
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    held.push_back(std::move(*fd));
  }
  EXPECT_TRUE(testing::waitFor([&] { return entriesIn("/proc/self/task") == threads + 3; }));
  // Past the cap: refused, and no thread started for it.
  EXPECT_THAT(roundTrip(ipc.socket(), request), HasSubstr("ipc_busy"));
  EXPECT_EQ(entriesIn("/proc/self/task"), threads + 3);

  held.clear();
  // The places free once the server has seen those connections end; the threads end after
  // their connections, and every descriptor the server took is closed.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    std::string got;
    EXPECT_TRUE(testing::waitFor([&] {
      got = roundTrip(ipc.socket(), request);
      return got.find("ipc_busy") == std::string::npos;
    }));
    EXPECT_EQ(got, "{\"ok\":true,\"result\":42}\n");
  }
  EXPECT_TRUE(testing::waitFor(
      [&] { return entriesIn("/proc/self/task") == threads && entriesIn("/proc/self/fd") == fds; },
      std::chrono::seconds(5)))
      << entriesIn("/proc/self/task") << " threads (" << threads << " before), "
      << entriesIn("/proc/self/fd") << " descriptors (" << fds << " before)";
}

TEST(KernelIPCServer, ABusyBridgeReusesOneThread) {
  core::Context later = core::Context().WithTimeout(std::chrono::hours(1));  // see above
  ServedIPC ipc;
  const std::size_t threads = entriesIn("/proc/self/task");
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(roundTrip(ipc.socket(), "{\"kernel_id\":\"k1\",\"method\":\"number\"}\n"),
              "{\"ok\":true,\"result\":42}\n");
  }
  // The thread that accepted the first call and the spare it started serve every call.
  EXPECT_EQ(entriesIn("/proc/self/task"), threads + 1);
}

TEST(KernelIPCServer, ClosesAndEndsWithConnectionsOpen) {
  struct Case {
    const char* name;
    std::string sent;
    bool in_kernel;  // the request reaches a kernel call that runs until released
  };
  const Case cases[] = {
      {"silent connection", "", false},
      {"half a request line", "{\"kernel_id\":\"k1\"", false},
      {"call in a kernel", "{\"kernel_id\":\"k1\",\"method\":\"hold\"}\n", true},
  };
  core::Context later = core::Context().WithTimeout(std::chrono::hours(1));  // see above
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    core::Notification entered, release;  // outlive the server, whose kernel uses them
    auto made = newKernelIPCServer(
        {.dir = core::joinPath(tmp.path(), "ipc"), .conn_deadline = std::chrono::seconds(60)});
    ASSERT_TRUE(made.has_value()) << made.error().message();
    std::unique_ptr<kernelIPCServer> server = std::move(*made);
    auto kernel = testing::makeTestKernel();
    kernel->Register("hold", [&](const runtime::JsonValue&) -> runtime::HandlerResult {
      entered.Notify();
      (void)release.Wait(core::Context().WithTimeout(std::chrono::seconds(30)));
      return OJson(1);
    });
    ASSERT_TRUE(server->Register(testing::startHarness("k1", std::move(kernel))).has_value());
    const std::size_t threads = entriesIn("/proc/self/task");
    std::optional<testing::ServeThread> loop(std::in_place, *server);

    auto peer = internal::dialUnix(server->socketPath(), std::chrono::seconds(5));
    ASSERT_TRUE(peer.has_value()) << peer.error().message();
    ASSERT_TRUE(internal::writeAll(peer->get(), c.sent, std::nullopt).has_value());
    if (c.in_kernel) {
      ASSERT_TRUE(entered.Wait(core::Context().WithTimeout(std::chrono::seconds(10))));
    } else {  // accepted: its thread, and a spare that accepts meanwhile, beside the serve loop
      ASSERT_TRUE(testing::waitFor([&] { return entriesIn("/proc/self/task") == threads + 3; }));
    }
    // Closing stops accepting, waits for the serve loop and leaves the connection be.
    EXPECT_TRUE(server->close().has_value());
    loop.reset();

    // Destruction ends a connection still reading at once and waits for a kernel call.
    core::Notification destroyed;
    std::jthread destroyer([&] {
      server.reset();
      destroyed.Notify();
    });
    if (c.in_kernel) {
      EXPECT_FALSE(destroyed.Wait(core::Context().WithTimeout(std::chrono::milliseconds(50))));
      release.Notify();
    }
    EXPECT_TRUE(destroyed.Wait(core::Context().WithTimeout(std::chrono::seconds(10))));
    // The peer sees its connection end, without an answer.
    char buf[64];
    EXPECT_EQ(::read(peer->get(), buf, sizeof buf), 0);
  }
}

TEST(KernelIPCServer, ConnectionDeadlineEndsASilentClient) {
  ServedIPC ipc({.conn_deadline = std::chrono::milliseconds(50)});
  // The deadline covers the answer too, so the connection just ends.
  EXPECT_EQ(roundTrip(ipc.socket(), "{\"kernel_id\":\"k1\"", /*close_write=*/false), "");
  EXPECT_EQ(ipc.probe->calls.load(), 0);
  EXPECT_EQ(roundTrip(ipc.socket(), "{\"kernel_id\":\"k1\",\"method\":\"number\"}\n"),
            "{\"ok\":true,\"result\":42}\n");
}

TEST(KernelIPCServer, RefusesPeersOfAnotherUser) {
  ServedIPC ipc({.peer_uid = ::geteuid() + 1});
  EXPECT_EQ(roundTrip(ipc.socket(), "{\"kernel_id\":\"k1\",\"method\":\"number\"}\n"),
            "{\"ok\":false,\"error\":{\"code\":\"ipc_forbidden\",\"message\":\"peer user id " +
                std::to_string(::geteuid()) + " may not use this kernel socket\"}}\n");
  EXPECT_EQ(ipc.probe->calls.load(), 0);
}

TEST(KernelIPCServer, RegistersEachIdOnce) {
  testing::TempDir tmp;
  auto server = newKernelIPCServer({.dir = core::joinPath(tmp.path(), "ipc")});
  ASSERT_TRUE(server.has_value());
  auto first = testing::startHarness(" k1 ", testing::makeTestKernel());
  auto second = testing::startHarness("k1", testing::makeTestKernel());
  ASSERT_TRUE((*server)->Register(first).has_value());

  struct Case {
    const char* name;
    std::shared_ptr<agentHarness> agent;
    std::string want;
  };
  const Case cases[] = {
      {"same id again", second, "kernel id already registered: k1"},
      {"no harness", nullptr, "agent kernel id is required"},
      {"blank id", testing::startHarness(" \t", testing::makeTestKernel()),
       "agent kernel id is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = (*server)->Register(c.agent);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message(), c.want);
  }
  EXPECT_EQ((*server)->lookup(" k1\n"), first);
}

TEST(KernelIPCServer, UnregisterEndsTheHarness) {
  testing::TempDir tmp;
  auto server = newKernelIPCServer({.dir = core::joinPath(tmp.path(), "ipc")});
  ASSERT_TRUE(server.has_value());
  auto harness = testing::startHarness("k1", testing::makeTestKernel());
  ASSERT_TRUE((*server)->Register(harness).has_value());
  (*server)->unregister(" k1 ");
  (*server)->unregister("k1");  // unknown now: no error
  EXPECT_EQ((*server)->lookup("k1"), nullptr);
  // A connection that found the harness just before gets a clear answer, not a hang.
  auto answer = harness->callKernel("number", {});
  EXPECT_EQ(core::encode(runtime::toJson(answer)),
            "{\"ok\":false,\"error\":{\"code\":\"unknown_kernel_id\",\"message\":\"unknown "
            "kernel_id: k1\"}}");
  // The id is free for a new harness.
  EXPECT_TRUE(
      (*server)->Register(testing::startHarness("k1", testing::makeTestKernel())).has_value());
}

TEST(KernelIPCServer, CloseRemovesOnlyItsOwnSocketFile) {
  testing::TempDir tmp;
  std::string dir = core::joinPath(tmp.path(), "ipc");
  auto first = newKernelIPCServer({.dir = dir});
  ASSERT_TRUE(first.has_value());
  std::string path = (*first)->socketPath();
  EXPECT_EQ(path, core::joinPath(dir, "vexa-" + std::to_string(::getpid()) + ".sock"));
  EXPECT_TRUE(core::pathExists(path));

  // A replacement made at the same path while the first still exists.
  auto second = newKernelIPCServer({.dir = dir});
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE((*first)->close().has_value());
  EXPECT_TRUE(core::pathExists(path)) << "closing the old server removed the new socket";
  EXPECT_TRUE((*second)->close().has_value());
  EXPECT_FALSE(core::pathExists(path));
  EXPECT_TRUE((*second)->close().has_value());  // again: nothing to do
}

TEST(KernelIPCServer, CancellingServeClosesTheServer) {
  testing::TempDir tmp;
  auto server = newKernelIPCServer({.dir = core::joinPath(tmp.path(), "ipc")});
  ASSERT_TRUE(server.has_value());
  core::Context ctx;
  core::Result<void> served = core::fail("still serving");
  std::jthread loop([&] { served = (*server)->serve(ctx); });
  EXPECT_EQ(roundTrip((*server)->socketPath(), "{\"kernel_id\":\"x\"}\n"),
            "{\"ok\":false,\"error\":{\"code\":\"unknown_kernel_id\",\"message\":\"unknown "
            "kernel_id: x\"}}\n");
  ctx.Cancel();
  loop.join();
  EXPECT_TRUE(served.has_value());
  EXPECT_FALSE(core::pathExists((*server)->socketPath()));
  auto dial = internal::dialUnix((*server)->socketPath(), std::chrono::seconds(1));
  EXPECT_FALSE(dial.has_value());
}

TEST(KernelIPCServer, ServeEndsAtTheContextsDeadline) {
  testing::TempDir tmp;
  auto server = newKernelIPCServer({.dir = core::joinPath(tmp.path(), "ipc")});
  ASSERT_TRUE(server.has_value());
  // No connection and no cancel: only the deadline can end it.
  EXPECT_TRUE((*server)->serve(core::Context().WithTimeout(std::chrono::milliseconds(20))));
  EXPECT_FALSE(core::pathExists((*server)->socketPath()));
}

TEST(KernelIPCServer, TwoProcessesUseTwoSocketFiles) {
  testing::TempDir tmp;
  std::string dir = core::joinPath(tmp.path(), "ipc");
  auto ours = newKernelIPCServer({.dir = dir});
  ASSERT_TRUE(ours.has_value());

  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The other worker: its own server in the same directory, serving until told to stop.
    ::close(to_parent[0]);
    ::close(to_child[1]);
    auto theirs = newKernelIPCServer({.dir = dir});
    if (!theirs) ::_exit(1);
    core::Context ctx;
    std::thread loop([&] { (void)(*theirs)->serve(ctx); });
    std::string line = (*theirs)->socketPath() + "\n";
    (void)!::write(to_parent[1], line.data(), line.size());
    char c;
    (void)!::read(to_child[0], &c, 1);
    ctx.Cancel();
    loop.join();
    theirs->reset();  // joins its connection threads
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  std::optional<std::string> theirs;
  {
    std::string line;
    char c;
    while (::read(to_parent[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    if (!line.empty()) theirs = line;
  }
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(core::dirName(*theirs), core::dirName((*ours)->socketPath()));
  EXPECT_NE(*theirs, (*ours)->socketPath());
  EXPECT_EQ(*theirs, core::joinPath(dir, "vexa-" + std::to_string(pid) + ".sock"));

  auto answer = callKernelIPC(core::Context(), *theirs, "k9", "echo", {});
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->Error->Code, "unknown_kernel_id");
  EXPECT_TRUE(core::pathExists((*ours)->socketPath()));

  ::close(to_child[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(core::pathExists(*theirs));
  EXPECT_TRUE(core::pathExists((*ours)->socketPath()));
  ::close(to_parent[0]);
}

TEST(KernelIPCSocketDir, IsPrivateToTheUser) {
  testing::TempDir tmp;
  const uid_t me = ::geteuid();
  std::string fresh = core::joinPath(tmp.path(), "a/b/ipc");
  ASSERT_TRUE(prepareKernelIPCSocketDir(fresh, me).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  std::string wide = core::joinPath(tmp.path(), "wide");
  ASSERT_EQ(::mkdir(wide.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(wide.c_str(), 0755), 0);
  std::string file = tmp.file("plain", "x");
  std::string link = core::joinPath(tmp.path(), "link");
  ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);

  struct Case {
    const char* name;
    std::string dir;
    uid_t owner;
    std::string want;
  };
  const Case cases[] = {
      {"foreign owner", fresh, me + 1,
       "kernel IPC socket directory " + fresh + " is owned by uid " + std::to_string(me) +
           ", not by the current user (uid " + std::to_string(me + 1) +
           "); remove it so it can be recreated"},
      {"world-readable", wide, me,
       "kernel IPC socket directory " + wide + " has mode 0755, want 0700; run chmod 700 " + wide},
      {"a file", file, me,
       "kernel IPC socket directory " + file +
           " is not a directory; remove it so it can be recreated"},
      {"a symbolic link", link, me,
       "kernel IPC socket directory " + link +
           " is not a directory; remove it so it can be recreated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = prepareKernelIPCSocketDir(c.dir, c.owner);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message(), c.want);
  }
  // The server refuses to listen there; nothing is changed.
  auto server = newKernelIPCServer({.dir = wide});
  ASSERT_FALSE(server.has_value());
  ASSERT_EQ(::lstat(wide.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// One directory per user: another user who made a directory of the shared name first cannot
// keep this user's worker from listening.
TEST(KernelIPCSocketDir, IsPerUser) {
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::optional<std::string> runtime_dir, tmpdir;
    std::string want;
  };
  const Case cases[] = {
      {"runtime dir", "/run/user/1000", "/var/tmp/x", "/run/user/1000/vntrl-kernel-ipc"},
      {"TMPDIR set", std::nullopt, "/var/tmp/x", "/var/tmp/x/vntrl-kernel-ipc-" + uid},
      {"TMPDIR empty", "", "", "/tmp/vntrl-kernel-ipc-" + uid},
      {"relative runtime dir ignored", "run", std::nullopt, "/tmp/vntrl-kernel-ipc-" + uid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime_dir);
    testing::ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(kernelIPCSocketDir(), c.want);
  }
}

// A listener that records the one line it receives and answers with a canned line.
std::string recordOneCall(const std::string& path, std::string answer,
                          const std::function<void()>& call) {
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(lfd, 1), 0);
  std::string got;
  std::jthread peer([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    got = internal::readLine(fd, std::nullopt, 1 << 20).value_or("<read failed>");
    if (!answer.empty()) (void)internal::writeAll(fd, answer, std::nullopt);
    ::close(fd);
  });
  call();
  peer.join();
  ::close(lfd);
  return got;
}

TEST(CallKernelIPC, WritesOneRequestLineAndDecodesTheAnswer) {
  testing::TempDir tmp;
  std::string path = core::joinPath(tmp.path(), "s.sock");
  struct Case {
    const char* name;
    runtime::JsonValue params;
    std::string want_line;
  };
  const Case cases[] = {
      {"no params: left out", {}, "{\"kernel_id\":\"k1\",\"method\":\"read_file\"}"},
      {"null params travel", OJson(),
       "{\"kernel_id\":\"k1\",\"method\":\"read_file\",\"params\":null}"},
      {"object params", OJson{{"path", "a<b"}},
       "{\"kernel_id\":\"k1\",\"method\":\"read_file\",\"params\":{\"path\":\"a<b\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<kernelIPCResponse> got = core::fail("not called");
    std::string line = recordOneCall(path, "{\"ok\":true,\"result\":[1]}\n", [&] {
      got = callKernelIPC(core::Context(), " " + path + " ", " k1 ", " read_file ", c.params);
    });
    ::unlink(path.c_str());
    EXPECT_EQ(line, c.want_line);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(got->OK);
    EXPECT_EQ(got->Result.text(), "[1]");
  }
}

TEST(CallKernelIPC, Failures) {
  testing::TempDir tmp;
  std::string path = core::joinPath(tmp.path(), "s.sock");
  struct Case {
    const char* name;
    std::string socket, id;
    std::string want;
  };
  const Case cases[] = {
      {"no socket path", " ", "k1", "VT_KERNEL_BRIDGE_SOCKET is required"},
      {"no kernel id", path, "\t", "VT_KERNEL_ID is required"},
      {"no socket file", path, "k1", "dial unix " + path + ": connect: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = callKernelIPC(core::Context(), c.socket, c.id, "list_scope", {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The worker closed the connection without answering.
  core::Result<kernelIPCResponse> got = core::fail("not called");
  recordOneCall(path, "",
                [&] { got = callKernelIPC(core::Context(), path, "k1", "list_scope", {}); });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "EOF");
}

TEST(DialUnix, WaitsForRoomInAFullBacklogUpToItsLimit) {
  testing::TempDir tmp;
  std::string path = core::joinPath(tmp.path(), "s.sock");
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  // Fill the backlog of a listener that never accepts.
  std::vector<int> queued;
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  auto dial = internal::dialUnix(path, std::chrono::milliseconds(50));
  ASSERT_FALSE(dial.has_value());
  EXPECT_EQ(dial.error().message(), "dial unix " + path + ": i/o timeout");
  // Room again once the listener takes one: the next dial connects.
  int taken = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(taken, 0);
  auto again = internal::dialUnix(path, std::chrono::seconds(5));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ::close(taken);
  ::close(lfd);
  for (int fd : queued) ::close(fd);
}

}  // namespace
}  // namespace vexa::bridge
