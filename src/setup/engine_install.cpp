#include "setup/engine_install.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/console.h"
#include "core/subprocess.h"
#include "setup/open_browser.h"

extern char** environ;

namespace vexa::setup {

namespace {

constexpr std::string_view kNodeSite = "https://nodejs.org";

bool onPath(std::string_view program) { return core::lookPath(program).has_value(); }

// Spawns name on our own terminal descriptors and, unlike our threads, with no blocked
// signals, so a Ctrl+C at the terminal reaches it; discard_output sends its output and error
// to /dev/null. Waits for its end.
core::Result<void> runAttached(const std::string& name, const std::vector<std::string>& args,
                               bool discard_output) {
  auto path = core::lookPath(name);
  if (!path) return std::unexpected(path.error());
  std::vector<std::string> argv_store{name};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (discard_output) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(core::errnoError("exec " + name, rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(core::errnoError("wait " + name, errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) return core::fail("signal: " + std::string(strsignal(WTERMSIG(status))));
  return core::fail("exit status " + std::to_string(WEXITSTATUS(status)));
}

core::Result<void> ollamaAuth() {
  if (!runCmdDetached("ollama", {"list"})) {
    core::printOut("  Starting ollama serve...\n");
    core::Command serve{.program = "ollama", .args = {"serve"}};
    serve.on_stdout_line = [](std::string_view line) { core::printOut(std::string(line) + "\n"); };
    if (auto ok = startInBackground(std::move(serve)); !ok) {
      return core::failWrap("failed to start ollama serve", ok.error());
    }
    core::printOut("  ollama serve started in background\n");
  }
  return streamCmd("ollama", {"pull", kOllamaDefaultModel});
}

}  // namespace

core::Result<void> requireNode() {
  if (!onPath("node"))
    return core::fail("Node.js required. Install from " + std::string(kNodeSite));
  if (!onPath("npm")) return core::fail("npm required. Install from " + std::string(kNodeSite));
  return {};
}

core::Result<void> streamCmd(const std::string& name, const std::vector<std::string>& args) {
  return runAttached(name, args, false);
}

core::Result<void> streamShell(const std::string& command) {
  return streamCmd("sh", {"-c", command});
}

core::Result<void> runCmdDetached(const std::string& name, const std::vector<std::string>& args) {
  return runAttached(name, args, true);
}

std::string_view servedEnvName(std::string_view engine) {
  if (engine == "llama.cpp") return "VT_LLAMA_CPP_BASE_URL";
  if (engine == "vllm") return "VT_VLLM_BASE_URL";
  return "";
}

std::vector<SetupProvider> newSetupProviders() {
  auto run = [](std::string name, std::vector<std::string> args) {
    return [name, args] { return streamCmd(name, args); };
  };
  return {
      {.Name = "opencode",
       .Description = "OpenCode coding agent (npm " + std::string(kOpenCodeNpmPackage) + ")",
       .CheckPrereqs = requireNode,
       .Install = run("npm", {"install", "-g", std::string(kOpenCodeNpmPackage)}),
       .Auth = run("opencode", {"auth", "login"}),
       .Verify = run("opencode", {"--version"})},
      {.Name = "llama.cpp", .Description = "llama.cpp server you run yourself"},
      {.Name = "vllm", .Description = "vLLM server you run yourself"},
      {.Name = "ollama",
       .Description = "Ollama local models",
       .CheckPrereqs =
           [] {
             if (onPath("curl")) return core::Result<void>{};
             return core::Result<void>(
                 core::fail("curl is required to install ollama — please install curl first"));
           },
       .Install = [] { return streamShell(kOllamaInstallCommand); },
       .Auth = ollamaAuth,
       .Verify = run("ollama", {"list"})},
  };
}

namespace {

// How each engine is signed in or configured, one line each.
std::string loginHelp() {
  return "  opencode   vexa login opencode (runs `opencode auth login`)\n"
         "  llama.cpp  start your server and set VT_LLAMA_CPP_BASE_URL\n"
         "  vllm       start your server and set VT_VLLM_BASE_URL\n"
         "  ollama     vexa login ollama (starts `ollama serve`, pulls " +
         std::string(kOllamaDefaultModel) + ")\n";
}

}  // namespace

int runLoginCommand(const std::string& provider) {
  for (const auto& p : newSetupProviders()) {
    if (p.Name != provider) continue;
    if (auto env = servedEnvName(provider); !env.empty()) {
      core::printOut(provider + " has no sign-in: start your server and set " + std::string(env) +
                     " to its address\n");
      return 0;
    }
    if (!onPath(provider)) {
      core::printErr(provider + " is not installed: install it from the setup page (vexa setup)\n");
      return 1;
    }
    core::printOut("Re-authenticating " + provider + "...\n");
    if (p.Auth) {
      if (auto ok = p.Auth(); !ok) {
        core::printErr("Auth failed: " + ok.error().message() + "\n");
        return 1;
      }
    }
    if (p.Verify) {
      if (auto ok = p.Verify(); !ok) {
        core::printErr("Verification failed: " + ok.error().message() + "\n");
        return 1;
      }
    }
    core::printOut("\u2713 " + provider + " authenticated\n");
    return 0;
  }
  core::printErr("Unknown engine: " + provider + "\nAvailable engines:\n" + loginHelp());
  return 1;
}

}  // namespace vexa::setup
