// Process start as a user and an agent program see it, beside an anchor in the same run:
// `rg --version` against `vexa --version` (start to exit), and `vexa mcp-stdio coder-kernel`
// from start to its initialize answer. Runs alternate in pairs (anchor first in even pairs, vexa
// first in odd ones) so that a change in the machine's load falls on both sides alike; each
// line gives the median of the runs and the last column its ratio to the anchor's median.
//   build/bench/startup_bench [--runs=20] [--vexa=path/to/vexa]
// The goal for `vexa --version` is a ratio of at most 1.00.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";

std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Milliseconds from spawning the program to its exit with status 0; nothing on failure.
std::optional<double> timeToExit(std::vector<std::string> args) {
  std::vector<char*> argv = argvOf(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  const bool spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
  const auto elapsed = Clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

// Milliseconds from spawning `vexa mcp-stdio coder-kernel` to the end of its initialize answer,
// as an agent program starts it (its socket and kernel id in the environment). The bridge then
// sees its input end and exits outside the measured time.
std::optional<double> timeToInitialize(const std::string& vexa) {
  std::vector<std::string> args = {vexa, "mcp-stdio", "coder-kernel"};
  std::vector<char*> argv = argvOf(args);
  std::vector<std::string> env_text = {"VT_KERNEL_BRIDGE_SOCKET=/nonexistent/vexa-bench.sock",
                                       "VT_KERNEL_ID=bench"};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp = argvOf(env_text);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const auto start = Clock::now();
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  std::string answer;
  if (spawned && ::write(in[1], kInitialize, sizeof kInitialize - 1) ==
                     static_cast<ssize_t>(sizeof kInitialize - 1)) {
    char buf[4096];
    while (answer.find('\n') == std::string::npos) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  const auto elapsed = Clock::now() - start;
  ::close(in[1]);
  ::close(out[0]);
  if (spawned) ::waitpid(pid, nullptr, 0);
  if (answer.find("\"protocolVersion\"") == std::string::npos) return std::nullopt;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

// The shared objects the dynamic loader maps for the program (what ldd lists, with the vDSO and
// the loader itself), read from its own listing without running the program. `program` is a word
// of the shell.
int sharedObjectCount(const std::string& program) {
  const std::string command = "LD_TRACE_LOADED_OBJECTS=1 " + program;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  int lines = 0;
  for (int c; (c = std::fgetc(pipe)) != EOF;) lines += c == '\n';
  return ::pclose(pipe) == 0 ? lines : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

using Probe = std::function<std::optional<double>()>;

// Runs the anchor and the probe in `runs` alternating pairs after one unmeasured pair that
// brings both into the page cache; gives both medians, or nothing when a run failed.
std::optional<std::pair<double, double>> pairedMedians(const Probe& anchor, const Probe& probe,
                                                       int runs) {
  if (!anchor() || !probe()) return std::nullopt;
  std::vector<double> a, p;
  for (int i = 0; i < runs; ++i) {
    std::optional<double> first = i % 2 == 0 ? anchor() : probe();
    std::optional<double> second = i % 2 == 0 ? probe() : anchor();
    if (!first || !second) return std::nullopt;
    a.push_back(i % 2 == 0 ? *first : *second);
    p.push_back(i % 2 == 0 ? *second : *first);
  }
  return std::pair{median(a), median(p)};
}

bool flagValue(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = arg.substr(name.size() + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string vexa = VEXA_BINARY_PATH;
  int runs = 20;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (flagValue(argv[i], "--vexa", vexa)) continue;
    if (flagValue(argv[i], "--runs", value) && std::atoi(value.c_str()) > 0) {
      runs = std::atoi(value.c_str());
      continue;
    }
    std::fprintf(stderr, "usage: %s [--runs=N] [--vexa=PATH]\n", argv[0]);
    return 2;
  }
  const Probe rg = [] { return timeToExit({"rg", "--version"}); };
  const auto version = pairedMedians(
      rg,
      [&] {
        return timeToExit({vexa, "--version"});
      },
      runs);
  if (!version) {
    std::fprintf(stderr, "rg --version or vexa --version failed\n");
    return 1;
  }
  const auto mcp = pairedMedians(
      rg, [&] { return timeToInitialize(vexa); }, runs);
  if (!mcp) {
    std::fprintf(stderr, "vexa mcp-stdio coder-kernel gave no initialize answer\n");
    return 1;
  }
  std::printf("median of %d alternating pairs           %10s %10s %7s\n", runs, "rg --version",
              "vexa", "ratio");
  std::printf("vexa --version (start to exit)           %9.2fms %8.2fms %7.2f  (goal <= 1.00)\n",
              version->first, version->second, version->second / version->first);
  std::printf("vexa mcp-stdio (start to initialize)     %9.2fms %8.2fms %7.2f\n", mcp->first,
              mcp->second, mcp->second / mcp->first);
  std::printf("shared objects loaded                    %12d %10d\n",
              sharedObjectCount("\"$(command -v rg)\""), sharedObjectCount("'" + vexa + "'"));
  return 0;
}
