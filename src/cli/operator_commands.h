// The operator's commands: status, review, logs, queue, run and cancel. Each parses its own
// flags (a flag set named after the command, with --server and --api-key, written before or
// after the positional arguments; "--" ends them), resolves the server and key as the worker
// does (flag, VT_API_KEY, ~/.vntrl/config.json, built-in server), builds its own client, makes one
// or a few server calls and prints a plain-text report, or with --json (all but cancel) one JSON
// document on `out` and the rest on `err`; each gives the process exit status.
// Streams, client, clock, detection and the interrupt are injectable.
//   OperatorEnv env{.out = core::consoleOut(), .err = core::consoleErr(), .stop = stop};
//   return runQueueCommand({"--server", url}, env);
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/entry.h"
#include "core/context.h"
#include "setup/engine_detection.h"

namespace vexa::cli {

struct OperatorEnv {
  std::ostream& out;
  std::ostream& err;
  // Builds the command's client from --server and --api-key; by default a 30-s client.
  std::function<std::shared_ptr<api::Client>(const std::string& serverURL,
                                             const std::string& apiKey)>
      newClient = newServerClient;
  // Cancelled by an interrupt: waiting ends at once, detection ends its probes.
  core::Context stop;
  // How often `run --wait` asks for the task.
  core::Duration pollPeriod = std::chrono::seconds(2);
  // How long a waited-for task may stay queued before `run --wait` asks the server whether any
  // worker is connected, and says so once when none is.
  core::Duration noWorkerHintAfter = std::chrono::seconds(15);
  std::function<std::vector<setup::ProviderStatus>(const core::Context&)> detectProviders =
      setup::DetectProviders;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// Each takes the arguments after the command word; positional arguments are those that are not
// flags, and every argument after "--". A bad flag prints the parser's error and the command's
// help to `out` and gives 2; -h or --help prints the help (what the command does, arguments,
// flags with defaults, examples) and gives 0. An interrupt gives core::kInterruptedStatus.
int runStatusCommand(const std::vector<std::string>& args, const OperatorEnv& env);
int runReviewCommand(const std::vector<std::string>& args, const OperatorEnv& env);
int runLogsCommand(const std::vector<std::string>& args, const OperatorEnv& env);
int runQueueCommand(const std::vector<std::string>& args, const OperatorEnv& env);
// Waiting, run prints each new state of the task, then its end with the result or error text,
// and gives 0 for a task done, 1 failed, 3 rejected or cancelled. status gives 1 when the server
// is unreachable or refuses the key, after the whole report.
int runRunCommand(const std::vector<std::string>& args, const OperatorEnv& env);
int runCancelCommand(const std::vector<std::string>& args, const OperatorEnv& env);

// The server and key a command talks to, from its --server and --api-key values: the flag,
// else VT_API_KEY (the key only), else ~/.vntrl/config.json, else the built-in server.
struct OperatorLogin {
  std::string server;
  std::string apiKey;
};
[[nodiscard]] OperatorLogin resolveOperatorLogin(const std::string& server,
                                                 const std::string& apiKey);

using OperatorCommand = int (*)(const std::vector<std::string>&, const OperatorEnv&);
// The command of that exact name (these and `doctor`, cli/doctor.h), or nullptr.
[[nodiscard]] OperatorCommand findOperatorCommand(std::string_view name);

// A server timestamp as a short age relative to now: "59s ago", "1m ago", "1h ago", "2d ago",
// each number cut toward zero (a time in the future gives zero or negative seconds). The text
// is read as a date and time with "T" or a blank between them and no zone (UTC), or with a
// zone ("Z" or an offset) after a "T"; fractional seconds are accepted. Other text is given
// back unchanged.
[[nodiscard]] std::string formatAge(std::string_view timestamp,
                                    std::chrono::system_clock::time_point now);

}  // namespace vexa::cli
