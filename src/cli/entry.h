// The long-running client's flags, its usage text, server and token resolution, and the
// default mode (no command): service hand-off, configuration, ping, signal watcher, tray loop.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

namespace vexa::api {
class Client;
}

namespace vexa::cli {

struct defaultFlags {
  std::string serverURL;  // --server
  std::string dcURL;      // --dc
  std::string hdcURL;     // --hdc
  std::string apiKey;     // --api-key, default VT_API_KEY
  bool workerMode = true; // --worker
  std::int64_t maxWorkers = 1;  // --max-workers
  bool noUpdate = false;  // --no-update
  bool browserAllowFileURLs = false;  // --browser-allow-file-urls
  std::string logFormat;              // --log-format, default VT_LOG_FORMAT: "text" or "json"
  std::string metricsAddr;            // --metrics-addr HOST:PORT; empty: no metrics server
  bool once = false;                  // --once
  std::string exitWhenIdle;           // --exit-when-idle DURATION; empty: never
};

// The fixed usage text, ending with a line feed.
[[nodiscard]] std::string usageText();
// The command words the usage text lists, with "help" first.
[[nodiscard]] std::vector<std::string> commandNames();
// The usage text's lines of that command ("  vexa logs [--limit N]   # ...\n"), or empty.
[[nodiscard]] std::string commandUsage(std::string_view name);

// Parses the long-running client's flags from the arguments after the program name. On a bad
// flag prints the parser's error and the usage text to `out` and gives exit status 2; on -h
// prints the usage text and gives 0. Otherwise gives the flags.
struct ParsedFlags {
  defaultFlags flags;
  std::optional<int> exit_status;  // set when the process must end with this status
};
[[nodiscard]] ParsedFlags parseDefaultFlags(const std::vector<std::string>& args, std::ostream& out);

// The flag's value when non-empty, else the configuration's server, else the built-in default.
[[nodiscard]] std::string resolveServerURL(const defaultFlags& flags, const core::Config* config);
// --api-key (whose default is VT_API_KEY) when non-empty, else the configuration's token.
[[nodiscard]] std::string resolveToken(const defaultFlags& flags, const core::Config* config);

// The one shared client: whole-request timeout of 30 s.
[[nodiscard]] std::shared_ptr<api::Client> newServerClient(const std::string& serverURL,
                                                           const std::string& token);

// Runs the default mode with the arguments after the program name; gives the exit status.
int runDefaultMode(const std::vector<std::string>& args);

}  // namespace vexa::cli
