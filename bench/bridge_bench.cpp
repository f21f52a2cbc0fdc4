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

#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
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

// A child with pipes on its standard input and output: `vexa mcp-stdio <target>`, or another
// program for comparison.
class Bridge {
 public:
  Bridge(const std::string& target, const std::vector<std::string>& extra_env,
         std::vector<std::string> args = {VEXA_BINARY_PATH, "mcp-stdio"}) {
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
      char buf[4096];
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

void BM_SocketRoundTripFloor(benchmark::State& state) {
  std::string dir =
      std::filesystem::temp_directory_path() / ("vexa-floor-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = dir + "/s.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    state.SkipWithError("cannot listen");
    return;
  }
  // The server: a thread per connection from a warm pool would add a hand-off; this one answers
  // on the accepting thread, the least a server can do.
  std::jthread server([listener] {
    char buf[4096];
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) (void)!::write(fd, buf, static_cast<std::size_t>(n));
      ::close(fd);
    }
  });
  const std::string line(200, 'x');
  char buf[4096];
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::read(fd, buf, sizeof buf) <= 0) {
      ::close(fd);
      state.SkipWithError("socket round trip failed");
      break;
    }
    ::close(fd);
  }
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
  std::filesystem::remove_all(dir);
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

}  // namespace

BENCHMARK_MAIN();
