#include "cli/main.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/mcp_stdio.h"
#include "cli/completion.h"
#include "cli/entry.h"
#include "cli/help.h"
#include "cli/interrupt.h"
#include "cli/json_output.h"
#include "cli/operator_commands.h"
#include "core/build_info.h"
#include "core/child_registry.h"
#include "core/config.h"
#include "core/console.h"
#include "core/signals.h"
#include "setup/autostart.h"
#include "setup/engine_detection.h"
#include "setup/engine_install.h"
#include "setup/service.h"
#include "setup/setup_server.h"

namespace vexa::cli {

namespace {

int dispatch(const std::vector<std::string>& args);

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away (a closed pipe or socket) shows as a failed write, never as a signal
  // that ends the process. Children get the default action back when they start.
  ::signal(SIGPIPE, SIG_IGN);
  // Whatever ends us (but SIGKILL) ends the children we started first: a fatal signal here, a
  // return or exit() through atexit (run after the static destructors of later objects), a
  // forced exit through core::exitKillingChildGroups.
  core::killChildGroupsOnFatalSignals();
  std::atexit([] { core::killChildGroups(); });
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = dispatch(args);
  // Whatever a command left without a line feed still reaches the terminal.
  core::consoleOut().flush();
  core::consoleErr().flush();
  return status;
}

namespace {

int dispatch(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--version" || a == "-v") {
      core::consoleOut() << "vexa " << core::Version << " (" << core::CommitHash << ")\n";
      return 0;
    }
  }
  // The MCP bridge is a child of the agent program and ends by the default action of SIGINT
  // and SIGTERM, so it runs before those signals are blocked and needs no watcher thread.
  if (!args.empty() && args[0] == "mcp-stdio") {
    return bridge::runMCPStdIOSubcommand({args.begin() + 1, args.end()});
  }
  // Before any thread exists, so that every thread inherits the blocked mask and the signal
  // watcher alone receives them.
  core::blockShutdownSignals();

  if (args.empty() || args[0].starts_with("-")) return runDefaultMode(args);

  const std::string& command = args[0];
  if (command == "help") {
    return runHelpCommand({args.begin() + 1, args.end()}, core::consoleOut(), core::consoleErr());
  }
  if (OperatorCommand run = findOperatorCommand(command)) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    return runInterruptible([&](const core::Context& stop) {
      return run(rest,
                 OperatorEnv{.out = core::consoleOut(), .err = core::consoleErr(), .stop = stop});
    });
  }
  if (command == "completion") {
    return runCompletionCommand({args.begin() + 1, args.end()}, core::consoleOut(),
                                core::consoleErr());
  }
  if (command == "providers") {
    const bool json = std::find(args.begin() + 1, args.end(), "--json") != args.end();
    if (json) {
      return runInterruptible([](const core::Context& stop) {
        return runProvidersJSON(core::consoleOut(), stop, setup::DetectProviders);
      });
    }
    return runInterruptible([](const core::Context& stop) {
      return setup::runProvidersCommand(core::consoleOut(), stop);
    });
  }
  if (command == "install") return setup::runInstallCommand(core::consoleOut(), core::consoleErr());
  if (command == "uninstall") return setup::runUninstallCommand(core::consoleOut());
  if (command == "service") {
    return runInterruptible([&](const core::Context& stop) {
      return setup::runServiceCommand({args.begin() + 1, args.end()}, core::consoleOut(),
                                      core::consoleErr(), stop);
    });
  }
  if (command == "autostart") {
    return setup::runAutostartCommand({args.begin() + 1, args.end()}, core::consoleOut(),
                                      core::consoleErr());
  }
  if (command == "login") {
    if (args.size() < 2) {
      core::consoleErr()
          << "Usage: vexa login <provider>\nEngines: opencode, llama.cpp, vllm, ollama\n";
      return 1;
    }
    return setup::runLoginCommand(args[1]);
  }
  if (command == "setup") {
    // The long-running client's flags: --server picks the server the page signs in to.
    auto parsed = parseDefaultFlags({args.begin() + 1, args.end()}, core::consoleErr());
    if (parsed.exit_status) return *parsed.exit_status;
    auto config = core::LoadConfig();
    const std::string serverURL = resolveServerURL(parsed.flags, config ? &*config : nullptr);
    (void)setup::RunSetupServer(serverURL, /*keepAlive=*/true);
    return 0;
  }
  return reportUnknownCommand(command, core::consoleErr());
}

}  // namespace

}  // namespace vexa::cli
