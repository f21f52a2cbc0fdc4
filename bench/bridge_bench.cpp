// The MCP bridge as an agent program sees it: `vexa mcp-stdio` from process start to its
// initialize answer, and one tools/call through the whole path (client -> vexa mcp-stdio ->
// kernel IPC socket -> harness -> coder kernel and back), beside the floors of this machine (a
// bare pipe round trip, a bare unix-socket round trip) and an anchor: a widely used MCP file
// server on Node, reading the same file in the same run.
//
// The anchor is installed for benchmarks only, never committed, and its half is skipped when
// node or the package is missing:
//   (cd bench/anchor && npm install @modelcontextprotocol/server-filesystem)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bridge/agent_harness.h"
#include "bridge/kernel_ipc.h"
#include "core/files.h"
#include "core/json.h"
#include "runtime/coder/coder_kernel.h"

extern char** environ;

namespace {

// The vexa binary the bridge runs: VEXA_BENCH_VEXA when set (to compare two builds in
// alternating runs), else the one built beside this benchmark.
std::string vexaBinary() {
  const char* other = std::getenv("VEXA_BENCH_VEXA");
  return other != nullptr && other[0] != '\0' ? other : VEXA_BINARY_PATH;
}

// A child with pipes on its standard input and output: `vexa mcp-stdio <target>`, or another
// program for comparison.
class Bridge {
 public:
  Bridge(const std::string& target, const std::vector<std::string>& extra_env,
         std::vector<std::string> args = {vexaBinary(), "mcp-stdio"}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (!target.empty()) args.push_back(target);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ok_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Bridge() {
    ::close(to_);
    ::close(from_);
    if (ok_) ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Sends one JSON line and returns the answer line (without its line feed).
  std::string call(const std::string& line) {
    std::string data = line + "\n";
    if (::write(to_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return "";
    std::string answer;
    for (;;) {
      auto lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        answer = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return answer;
      }
      // Whole answers in one read, as a client that expects large answers reads them.
      static thread_local char buf[64 << 10];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  bool ok_ = false;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";

void BM_MCPStdIOStartToInitialize(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Bridge bridge("agent-actions", {});
    std::string answer = bridge.ok() ? bridge.call(kInitialize) : "";
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (answer.find("\"protocolVersion\"") == std::string::npos) {
      state.SkipWithError("no initialize answer");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
BENCHMARK(BM_MCPStdIOStartToInitialize)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The file every read reads: 200 lines, about 6 KB of plain text.
const std::string& sampleText() {
  static const std::string text = [] {
    std::string out;
    for (int i = 1; i <= 200; ++i) out += fmt::format("line {:03}: the quick brown fox\n", i);
    return out;
  }();
  return text;
}

// A coder kernel hosted as the worker hosts it: a harness registered in a served socket.
struct HostedCoder {
  HostedCoder() {
    using namespace vexa;
    auto made = core::makeTempDir("vexa-bench-");
    if (!made) return;
    dir = *made;
    (void)core::makeDirs(dir + "/tree", 0755);
    (void)core::writeFileAtomic(dir + "/tree/hello.txt", sampleText(), 0644);
    auto kernel =
        runtime::NewCoderKernel({.RootDir = dir + "/tree",
                                 .TaskID = 7,
                                 .TaskTitle = "Greet",
                                 .TaskBranch = "task/7-greet",
                                 .Scope = {{.Path = "hello.txt", .Kind = "existing"}},
                                 .IOBudgetBytes = std::numeric_limits<std::int64_t>::max() / 2});
    auto made_server = bridge::newKernelIPCServer({.dir = dir + "/ipc"});
    if (!kernel || !made_server) return;
    server = std::move(*made_server);
    auto started = bridge::newAgentHarness(kID, "code", "", std::move(*kernel));
    if (!started) return;
    harness = *started;
    (void)server->Register(harness);
    loop = std::jthread([this] { (void)server->serve(serving); });
  }
  ~HostedCoder() {
    serving.Cancel();
    if (loop.joinable()) loop.join();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  [[nodiscard]] bool ok() const { return harness != nullptr; }

  static constexpr const char* kID = "acme-task-7-code";
  std::string dir;
  std::unique_ptr<vexa::bridge::kernelIPCServer> server;
  std::shared_ptr<vexa::bridge::agentHarness> harness;
  vexa::core::Context serving;
  std::jthread loop;
};

// One tools/call through the whole path, the bridge already running and initialised:
// client -> vexa mcp-stdio -> socket -> harness -> coder kernel and back.
void callThroughBridge(benchmark::State& state, const std::string& tool,
                       const std::string& arguments) {
  HostedCoder host;
  if (!host.ok()) {
    state.SkipWithError("cannot host the coder kernel");
    return;
  }
  Bridge bridge("coder-kernel", {"VT_KERNEL_BRIDGE_SOCKET=" + host.server->socketPath(),
                                 std::string("VT_KERNEL_ID=") + HostedCoder::kID});
  if (!bridge.ok() || bridge.call(kInitialize).empty()) {
    state.SkipWithError("bridge did not start");
    return;
  }
  const std::string call = fmt::format(
      R"({{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
      tool, arguments);
  for (auto _ : state) {
    std::string answer = bridge.call(call);
    if (answer.find("\"structuredContent\"") == std::string::npos) {
      state.SkipWithError(("unexpected answer: " + answer).c_str());
      break;
    }
  }
}

void BM_ReadFileThroughBridge(benchmark::State& state) {
  callThroughBridge(state, "read_file", R"({"path":"hello.txt","start_line":1,"end_line":200})");
}
BENCHMARK(BM_ReadFileThroughBridge)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_FileInfoThroughBridge(benchmark::State& state) {
  callThroughBridge(state, "file_info", R"({"path":"hello.txt"})");
}
BENCHMARK(BM_FileInfoThroughBridge)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ListScopeThroughBridge(benchmark::State& state) {
  callThroughBridge(state, "list_scope", "{}");
}
BENCHMARK(BM_ListScopeThroughBridge)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The anchor: the same file read, and described, by the Node file server over its stdio.
std::string anchorScript() {
  const std::string script = std::string(VEXA_SOURCE_DIR) +
                             "/bench/anchor/node_modules/@modelcontextprotocol/"
                             "server-filesystem/dist/index.js";
  return ::access(script.c_str(), R_OK) == 0 ? script : "";
}

std::string nodeBinary() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

void callThroughAnchor(benchmark::State& state, const std::string& tool) {
  std::string node = nodeBinary(), script = anchorScript();
  if (node.empty() || script.empty()) {
    state.SkipWithError(
        "anchor not installed: needs node and (cd bench/anchor && npm install "
        "@modelcontextprotocol/server-filesystem)");
    return;
  }
  HostedCoder host;  // the same tree and file, served by the anchor instead
  if (!host.ok()) {
    state.SkipWithError("cannot make the sample tree");
    return;
  }
  Bridge anchor("", {}, {node, script, host.dir + "/tree"});
  if (!anchor.ok() || anchor.call(kInitialize).empty()) {
    state.SkipWithError("anchor did not start");
    return;
  }
  const std::string call = fmt::format(
      R"({{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{{"name":"{}","arguments":{{"path":"{}"}}}}}})",
      tool, host.dir + "/tree/hello.txt");
  for (auto _ : state) {
    std::string answer = anchor.call(call);
    if (answer.find("\"content\"") == std::string::npos) {
      state.SkipWithError(("unexpected answer: " + answer).c_str());
      break;
    }
  }
}

void BM_AnchorReadTextFile(benchmark::State& state) { callThroughAnchor(state, "read_text_file"); }
BENCHMARK(BM_AnchorReadTextFile)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_AnchorGetFileInfo(benchmark::State& state) { callThroughAnchor(state, "get_file_info"); }
BENCHMARK(BM_AnchorGetFileInfo)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The parts of that path: the socket round trip from this process, and the harness hand-off
// and kernel call alone.
void BM_ListScopeOverSocket(benchmark::State& state) {
  HostedCoder host;
  if (!host.ok()) {
    state.SkipWithError("cannot host the coder kernel");
    return;
  }
  for (auto _ : state) {
    auto r = vexa::bridge::callKernelIPC(vexa::core::Context(), host.server->socketPath(),
                                         HostedCoder::kID, "list_scope", {});
    if (!r || !r->OK) {
      state.SkipWithError("list_scope failed");
      break;
    }
  }
}
BENCHMARK(BM_ListScopeOverSocket)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ReadFileOverSocket(benchmark::State& state) {
  HostedCoder host;
  if (!host.ok()) {
    state.SkipWithError("cannot host the coder kernel");
    return;
  }
  const vexa::runtime::JsonValue params(
      vexa::core::OJson{{"path", "hello.txt"}, {"start_line", 1}, {"end_line", 200}});
  // The answer line as mcp-stdio takes it, passed on without a parse.
  for (auto _ : state) {
    auto r = vexa::bridge::callKernelIPCLine(vexa::core::Context(), host.server->socketPath(),
                                             HostedCoder::kID, "read_file", params);
    if (!r || !r->starts_with(R"({"ok":true)")) {
      state.SkipWithError("read_file failed");
      break;
    }
  }
}
BENCHMARK(BM_ReadFileOverSocket)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// One kernel call through the harness alone: the hand-off to its thread and back, and the
// kernel's own work.
void callThroughHarness(benchmark::State& state, const char* method,
                        const vexa::runtime::JsonValue& params) {
  HostedCoder host;
  if (!host.ok()) {
    state.SkipWithError("cannot host the coder kernel");
    return;
  }
  for (auto _ : state) {
    if (!host.harness->callKernel(method, params).OK) {
      state.SkipWithError((std::string(method) + " failed").c_str());
      break;
    }
  }
}

void BM_ListScopeThroughHarness(benchmark::State& state) {
  callThroughHarness(state, "list_scope", {});
}
BENCHMARK(BM_ListScopeThroughHarness)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ReadFileThroughHarness(benchmark::State& state) {
  callThroughHarness(state, "read_file",
                     vexa::runtime::JsonValue(vexa::core::OJson{
                         {"path", "hello.txt"}, {"start_line", 1}, {"end_line", 200}}));
}
BENCHMARK(BM_ReadFileThroughHarness)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The floors of one call: a line through /bin/cat and back (what a pipe round trip to another
// process costs), and a connection to a unix socket whose server answers one line and closes
// (what the kernel socket's one call per connection costs before any JSON is touched).
void BM_PipeRoundTripFloor(benchmark::State& state) {
  Bridge cat("", {}, {"/bin/cat"});
  if (!cat.ok()) {
    state.SkipWithError("cannot start /bin/cat");
    return;
  }
  const std::string line(200, 'x');
  for (auto _ : state) {
    if (cat.call(line).size() != line.size()) {
      state.SkipWithError("no echo from /bin/cat");
      break;
    }
  }
}
BENCHMARK(BM_PipeRoundTripFloor)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A unix socket whose server answers one line per connection and closes it, on the accepting
// thread: a thread per connection, or a hand-off to one, would add to the least a server can do.
class EchoSocket {
 public:
  EchoSocket() {
    dir_ = std::filesystem::temp_directory_path() / ("vexa-floor-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string path = dir_ + "/s.sock";
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, path.data(), path.size());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0 ||
        ::listen(listener_, 16) != 0) {
      return;
    }
    ok_ = true;
    server_ = std::jthread([listener = listener_] {
      char buf[4096];
      for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) (void)!::write(fd, buf, static_cast<std::size_t>(n));
        ::close(fd);
      }
    });
  }
  ~EchoSocket() {
    ::shutdown(listener_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    ::close(listener_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  [[nodiscard]] bool ok() const { return ok_; }

  // Connects, sends a 200-byte line and reads the echo.
  bool roundTrip() {
    static const std::string line(200, 'x');
    char buf[4096];
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) == 0 &&
              ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
              ::read(fd, buf, sizeof buf) > 0;
    ::close(fd);
    return ok;
  }

 private:
  std::string dir_;
  sockaddr_un addr_{};
  int listener_ = -1;
  bool ok_ = false;
  std::jthread server_;
};

void BM_SocketRoundTripFloor(benchmark::State& state) {
  EchoSocket echo;
  if (!echo.ok()) {
    state.SkipWithError("cannot listen");
    return;
  }
  for (auto _ : state) {
    if (!echo.roundTrip()) {
      state.SkipWithError("socket round trip failed");
      break;
    }
  }
}
BENCHMARK(BM_SocketRoundTripFloor)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The floor on this machine: starting /bin/cat and reading one echoed line back through the
// same pipes.
void BM_ProcessStartFloor(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Bridge cat("", {}, {"/bin/cat"});
    std::string answer = cat.ok() ? cat.call(kInitialize) : "";
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (answer != kInitialize) {
      state.SkipWithError("no echo from /bin/cat");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
BENCHMARK(BM_ProcessStartFloor)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// One round trip to another thread and back through a mutex and two condition variables: the
// least a host pays to run a call on a thread of its own.
class ThreadHandOff {
 public:
  ThreadHandOff()
      : thread_([this](std::stop_token stop) {
          std::unique_lock lock(mu_);
          for (;;) {
            asked_cv_.wait(lock, stop, [&] { return asked_; });
            if (stop.stop_requested()) return;
            asked_ = false;
            answered_ = true;
            answered_cv_.notify_one();
          }
        }) {}

  void roundTrip() {
    std::unique_lock lock(mu_);
    asked_ = true;
    asked_cv_.notify_one();
    answered_cv_.wait(lock, [&] { return answered_; });
    answered_ = false;
  }

 private:
  std::mutex mu_;  // guards asked_ and answered_
  std::condition_variable_any asked_cv_;
  std::condition_variable answered_cv_;
  bool asked_ = false;
  bool answered_ = false;
  std::jthread thread_;  // last: started after the members it uses
};

void BM_ThreadHandOffFloor(benchmark::State& state) {
  ThreadHandOff hand_off;
  for (auto _ : state) hand_off.roundTrip();
}
BENCHMARK(BM_ThreadHandOffFloor)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

const vexa::runtime::JsonValue& readParams() {
  static const vexa::runtime::JsonValue params(
      vexa::core::OJson{{"path", "hello.txt"}, {"start_line", 1}, {"end_line", 200}});
  return params;
}

const std::string kReadCall =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"hello.txt","start_line":1,"end_line":200}}})";

// A coder kernel on the host's tree, driven on the caller's thread: the read done in process.
auto inProcessCoder(const HostedCoder& host) {
  return vexa::runtime::NewCoderKernel(
      {.RootDir = host.dir + "/tree",
       .Scope = {{.Path = "hello.txt", .Kind = "existing"}},
       .IOBudgetBytes = std::numeric_limits<std::int64_t>::max() / 2});
}

// The read itself done in process: the coder kernel answering read_file on the caller's thread.
void BM_ReadFileInProcess(benchmark::State& state) {
  HostedCoder host;
  if (!host.ok()) {
    state.SkipWithError("cannot host the coder kernel");
    return;
  }
  auto kernel = inProcessCoder(host);
  if (!kernel) {
    state.SkipWithError("cannot make the coder kernel");
    return;
  }
  const vexa::runtime::Request request{.Method = "read_file", .Params = readParams()};
  for (auto _ : state) {
    if (!(*kernel)->Handle(vexa::core::Context(), request).OK) {
      state.SkipWithError("read_file failed");
      break;
    }
  }
}
BENCHMARK(BM_ReadFileInProcess)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A named part of a comparison: one call of it, false on failure.
struct Piece {
  const char* name;
  std::function<bool()> call;
};

// Runs the pieces in turn, calls of each per round, for rounds rounds, so that the load of a
// shared machine falls on all of them alike; returns each piece's median over the rounds of its
// mean per call, in microseconds, or nothing when a call failed.
std::optional<std::vector<double>> alternate(std::vector<Piece>& pieces, int rounds, int calls,
                                             const std::function<double()>& meter) {
  std::vector<std::vector<double>> means(pieces.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      double before = meter();
      for (int i = 0; i < calls; ++i) {
        if (!pieces[p].call()) return std::nullopt;
      }
      means[p].push_back((meter() - before) / calls);
    }
  }
  std::vector<double> medians;
  for (auto& m : means) {
    std::nth_element(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(m.size() / 2), m.end());
    medians.push_back(m[m.size() / 2]);
  }
  return medians;
}

double wallMicros() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool readCallAnswered(Bridge& bridge) {
  return bridge.call(kReadCall).find("\"structuredContent\"") != std::string::npos;
}

// The anchor, when installed, reading the same file; null otherwise.
std::unique_ptr<Bridge> startAnchor(const HostedCoder& host) {
  std::string node = nodeBinary(), script = anchorScript();
  if (node.empty() || script.empty()) return nullptr;
  auto anchor = std::make_unique<Bridge>(
      "", std::vector<std::string>{}, std::vector<std::string>{node, script, host.dir + "/tree"});
  if (!anchor->ok() || anchor->call(kInitialize).empty()) return nullptr;
  return anchor;
}

std::string anchorReadCall(const HostedCoder& host) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{{"name":"read_text_file","arguments":{{"path":"{}"}}}}}})",
      host.dir + "/tree/hello.txt");
}

// read_file through the whole path beside the floor of such a call, measured in alternating
// rounds in one run: floor = pipe round trip + unix-socket connect and round trip + thread
// hand-off round trip + the read done in process. Counters in microseconds per call; ratio is
// vexa / floor (and anchor / floor when the anchor is installed).
void BM_ReadFileAgainstFloor(benchmark::State& state) {
  HostedCoder host;
  Bridge cat("", {}, {"/bin/cat"});
  EchoSocket echo;
  ThreadHandOff hand_off;
  auto kernel = inProcessCoder(host);
  if (!host.ok() || !cat.ok() || !echo.ok() || !kernel) {
    state.SkipWithError("cannot set up the pieces");
    return;
  }
  Bridge bridge("coder-kernel", {"VT_KERNEL_BRIDGE_SOCKET=" + host.server->socketPath(),
                                 std::string("VT_KERNEL_ID=") + HostedCoder::kID});
  if (!bridge.ok() || bridge.call(kInitialize).empty()) {
    state.SkipWithError("bridge did not start");
    return;
  }
  auto anchor = startAnchor(host);
  const std::string line(200, 'x'), anchor_call = anchorReadCall(host);
  const vexa::runtime::Request request{.Method = "read_file", .Params = readParams()};
  std::vector<Piece> pieces = {
      {"pipe", [&] { return cat.call(line).size() == line.size(); }},
      {"socket", [&] { return echo.roundTrip(); }},
      {"hand_off", [&] { return hand_off.roundTrip(), true; }},
      {"read", [&] { return (*kernel)->Handle(vexa::core::Context(), request).OK; }},
      {"vexa", [&] { return readCallAnswered(bridge); }},
  };
  if (anchor) {
    pieces.push_back({"anchor", [&] {
                        return anchor->call(anchor_call).find("\"content\"") != std::string::npos;
                      }});
  }
  for (auto _ : state) {
    auto medians = alternate(pieces, static_cast<int>(state.range(0)), 100, wallMicros);
    if (!medians) {
      state.SkipWithError("a call failed");
      break;
    }
    double floor = 0;
    for (std::size_t p = 0; p < 4; ++p) {
      state.counters[pieces[p].name] = (*medians)[p];
      floor += (*medians)[p];
    }
    state.counters["floor"] = floor;
    state.counters["vexa"] = (*medians)[4];
    state.counters["ratio"] = (*medians)[4] / floor;
    if (anchor) {
      state.counters["anchor"] = (*medians)[5];
      state.counters["anchor_ratio"] = (*medians)[5] / floor;
    }
  }
}
BENCHMARK(BM_ReadFileAgainstFloor)->Arg(15)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU time of every thread of a process, in microseconds, from each thread's schedstat (time
// on a CPU); skip names a thread of this process left out.
double processCPUMicros(pid_t pid, pid_t skip = -1) {
  double total = 0;
  std::error_code ec;
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    if (task.path().filename() == std::to_string(skip)) continue;
    std::ifstream in(task.path() / "schedstat");
    double on_cpu_ns = 0;
    if (in >> on_cpu_ns) total += on_cpu_ns / 1000;
  }
  return total;
}

// Times the threads of a process (but skip) gave up the CPU to wait, from /proc: each is a
// sleep and a wake-up, what a path of hand-offs pays for on top of its work.
double processSwitches(pid_t pid, pid_t skip = -1) {
  double total = 0;
  std::error_code ec;
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    if (task.path().filename() == std::to_string(skip)) continue;
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stod(line.substr(24));
    }
  }
  return total;
}

// CPU per read_file call, all threads of the bridge and of the worker's side (this process
// but the calling thread) together, beside the anchor's (all threads of the node process) for
// the same read, in alternating rounds. Counters in microseconds of CPU per call, and
// vexa_waits: how often per call its threads slept until woken.
void BM_ReadFileCPU(benchmark::State& state) {
  HostedCoder host;
  if (!host.ok()) {
    state.SkipWithError("cannot host the coder kernel");
    return;
  }
  Bridge bridge("coder-kernel", {"VT_KERNEL_BRIDGE_SOCKET=" + host.server->socketPath(),
                                 std::string("VT_KERNEL_ID=") + HostedCoder::kID});
  if (!bridge.ok() || bridge.call(kInitialize).empty()) {
    state.SkipWithError("bridge did not start");
    return;
  }
  auto anchor = startAnchor(host);
  if (!anchor) {
    state.SkipWithError("anchor not installed (see the top of this file)");
    return;
  }
  const pid_t self = ::getpid(), caller = ::gettid(), bridge_pid = bridge.pid();
  const pid_t anchor_pid = anchor->pid();
  const std::string anchor_call = anchorReadCall(host);
  std::vector<Piece> vexa = {{"vexa", [&] { return readCallAnswered(bridge); }}};
  std::vector<Piece> node = {{"anchor", [&] {
                                return anchor->call(anchor_call).find("\"content\"") !=
                                       std::string::npos;
                              }}};
  auto vexa_meter = [&] { return processCPUMicros(bridge_pid) + processCPUMicros(self, caller); };
  auto node_meter = [&] { return processCPUMicros(anchor_pid); };
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  for (auto _ : state) {
    std::vector<double> vexa_means, node_means, bridge_means, switch_means;
    for (int r = 0; r < state.range(0); ++r) {
      double bridge_before = processCPUMicros(bridge_pid);
      double switches_before = processSwitches(bridge_pid) + processSwitches(self, caller);
      auto v = alternate(vexa, 1, 200, vexa_meter);
      bridge_means.push_back((processCPUMicros(bridge_pid) - bridge_before) / 200);
      switch_means.push_back(
          (processSwitches(bridge_pid) + processSwitches(self, caller) - switches_before) / 200);
      auto n = alternate(node, 1, 200, node_meter);
      if (!v || !n) {
        state.SkipWithError("a call failed");
        return;
      }
      vexa_means.push_back((*v)[0]);
      node_means.push_back((*n)[0]);
    }
    // The bridge process's share alone, beside the whole.
    state.counters["bridge_cpu"] = median(bridge_means);
    state.counters["vexa_waits"] = median(switch_means);
    double vexa_cpu = median(vexa_means), anchor_cpu = median(node_means);
    state.counters["vexa_cpu"] = vexa_cpu;
    state.counters["anchor_cpu"] = anchor_cpu;
    state.counters["ratio"] = vexa_cpu / anchor_cpu;
  }
}
BENCHMARK(BM_ReadFileCPU)->Arg(15)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
