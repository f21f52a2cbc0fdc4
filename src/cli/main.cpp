#include "cli/main.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cli/entry.h"
#include "core/build_info.h"
#include "core/signals.h"
#include "setup/providers.h"

namespace vexa::cli {

namespace {

using namespace std::chrono_literals;

// Runs a one-shot command so that an interrupt or termination request ends it. Both signals
// are blocked in every thread, so nothing would happen by default: the command sees `stop`
// cancelled and has a moment to stop its child processes and return; a command still busy
// after that (in a server call, say) is ended with the process.
int runInterruptible(const std::function<int(const core::Context& stop)>& command) {
  core::Context stop = core::shutdownSignalContext();
  core::Context done;
  std::jthread guard([stop, done] {
    core::Context either = done.WithCancel();
    auto forward = stop.OnCancel([either] { either.Cancel(); });
    either.Wait();
    if (done.Done() || !done.SleepFor(500ms)) return;
    std::fflush(nullptr);
    std::_Exit(setup::kInterruptedStatus);
  });
  int status = command(stop);
  done.Cancel();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (const auto& a : args) {
    if (a == "--version" || a == "-v") {
      std::cout << "vexa " << core::Version << " (" << core::CommitHash << ")\n";
      return 0;
    }
  }
  // Before any thread exists, so that every thread inherits the blocked mask and the signal
  // watcher alone receives them.
  core::blockShutdownSignals();

  if (args.empty() || args[0].starts_with("-")) return runDefaultMode(args);

  const std::string& command = args[0];
  if (command == "help") {
    std::cout << usageText();
    return 0;
  }
  if (command == "providers") {
    return runInterruptible(
        [](const core::Context& stop) { return setup::runProvidersCommand(std::cout, stop); });
  }
  if (command == "login" && args.size() < 2) {
    std::cerr << "Usage: vexa login <provider>\nEngines: opencode, llama.cpp, vllm, ollama\n";
    return 1;
  }
  std::cerr << "Unknown command: " << command << "\n\n" << usageText();
  return 1;
}

}  // namespace vexa::cli
