// The OpenCode server the worker drives, and how it is configured and reached. One shared
// server serves every OpenCode task run: a configured one (OPENCODE_BASE_URL or OPENCODE_PORT)
// that is made to know the role agents, or an own `opencode serve` child on 127.0.0.1 with a
// generated configuration, the compaction plugin and a random password. Every request goes
// through openCodeDoJSON with the server's credentials.
//   SharedOpenCodeServer shared;                          // owned by the worker
//   auto got = shared.get(projectDir, projectKey);        // starts or finds the server
//   if (!got) return got.error();
//   auto ok = ensureOpenCodeSharedMCPs(ctx, got->client, got->server->baseURL, worktree,
//                                      "code", kernelID, socketPath, {});
//   shared.close();                                       // when the worker stops
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"

namespace vexa::core {
class Process;
}

namespace vexa::engines::opencode {

// How requests reach one OpenCode server: the HTTP client (600 s per request) and the basic
// credentials sent on every request (none when the password is empty).
struct openCodeClient {
  std::shared_ptr<core::HttpClient> http;
  std::string username = "opencode";
  std::string password;
};

// A new client with the 600-second request limit and the given password.
[[nodiscard]] openCodeClient newOpenCodeClient(std::string password);

struct openCodeModelRef {
  std::string providerID;
  std::string modelID;
};

// "provider/model" (both sides trimmed and non-empty) or a bare model of provider "opencode";
// nullopt for a blank text or a "/" with an empty side.
[[nodiscard]] std::optional<openCodeModelRef> parseOpenCodeModel(std::string_view model);

// vt-plan, vt-code, vt-review for the stages plan, code, review; vt-role otherwise.
[[nodiscard]] std::string openCodeAgentNameForStage(std::string_view stage);
[[nodiscard]] const std::vector<std::string>& openCodeRoleAgentNames();

// OpenCode's name of an allowed tool: mcp__server__tool becomes server_tool, other names are
// lower-cased; "" for an mcp__ name that is not exactly two non-empty pieces.
[[nodiscard]] std::string openCodeAllowedToolName(std::string_view name);
// The tool names of a comma-separated allowed_tools text, mapped, without empties or repeats.
[[nodiscard]] std::vector<std::string> openCodeAllowedToolNames(std::string_view allowedTools);

// One role agent: description, mode primary, and tools with "*" false and each allowed tool
// true. The agent also denies access outside the worktree and asks nothing interactively, so
// no prompt can wait on a permission question.
[[nodiscard]] core::Json openCodeAllowlistAgentConfig(std::string_view stage,
                                                      const std::vector<std::string>& allowedTools);

// vt-plan, vt-code and vt-review from the project's role prompts, and the prompt of the
// compaction agent. A role prompt that does not load is an error.
[[nodiscard]] core::Result<core::Json> openCodeRoleAgentConfigs(std::string_view projectDir);

// auto true, prune false, no tail, reserved from VT_OPENCODE_COMPACTION_RESERVED.
[[nodiscard]] core::Json openCodeCompactionSettings();
// VT_OPENCODE_COMPACTION_RESERVED: a positive decimal, else 10000.
[[nodiscard]] std::int64_t openCodeCompactionReserved();
// A positive integer from the environment, else fallback (unset, blank, junk, zero, negative).
[[nodiscard]] std::int64_t openCodeEnvInt(std::string_view name, std::int64_t fallback);

// ~/.vntrl/state/opencode, and its compaction request directory. "home directory is
// unavailable" without a home.
[[nodiscard]] core::Result<std::string> openCodeStateDir();
[[nodiscard]] core::Result<std::string> openCodeCompactionRequestDir();
// ~/.vntrl/opencode-planner-session.id, or "" without a home.
[[nodiscard]] std::string openCodePlannerSessionPath();

// Writes the embedded compaction plugin to the state directory (0644) and gives its path.
[[nodiscard]] core::Result<std::string> ensureOpenCodeVTCompactionPlugin();

// The existing plugin member (a list or a single text) with each plugin once, in order, and
// pluginPath appended unless present. A list element is known by its first item.
[[nodiscard]] core::Json openCodeConfigPluginList(const core::Json& existing,
                                                  std::string_view pluginPath);

// The agent-actions MCP entry: a local command `<executable> mcp-stdio agent-actions`.
[[nodiscard]] core::Json openCodeAgentActionsMCP(std::string_view executable);

// Writes the configuration of an own server, <state dir>/<project base name>.json, and gives
// its path. executable is the program OpenCode starts for MCP servers.
[[nodiscard]] core::Result<std::string> ensureOpenCodeConfig(std::string_view projectDir,
                                                             std::string_view executable);

// Merges the role agents, the compaction settings and the plugin into a configured file and
// says whether its bytes changed (written 0600 only then).
[[nodiscard]] core::Result<bool> writeOpenCodeRoleAgentsToConfig(std::string_view projectDir,
                                                                 std::string_view configPath);

// OPENCODE_BASE_URL without trailing "/", else http://127.0.0.1:<OPENCODE_PORT>, else "".
[[nodiscard]] std::string configuredOpenCodeBaseURL();

// One JSON request: body (when given) encoded with a line feed and sent as application/json,
// credentials as basic authentication. A 2xx answer decodes into out (when given and the body
// is not empty); any other status fails with "opencode api METHOD URL: status N[: body]".
[[nodiscard]] core::Result<void> openCodeDoJSON(const core::Context& ctx,
                                                const openCodeClient& client,
                                                std::string_view method, std::string_view url,
                                                const core::Json* body, core::OJson* out);
[[nodiscard]] core::Result<std::string> openCodeDoJSONBytes(const core::Context& ctx,
                                                            const openCodeClient& client,
                                                            std::string_view method,
                                                            std::string_view url,
                                                            const core::Json* body);

// GET /global/health answers healthy true.
[[nodiscard]] bool openCodeServerHealthy(const core::Context& ctx, const openCodeClient& client,
                                         std::string_view baseURL);
// GET /agent lists every role agent, else "shared OpenCode is missing Ventrel role agents: ...".
[[nodiscard]] core::Result<void> openCodeRoleAgentsReady(const core::Context& ctx,
                                                         const openCodeClient& client,
                                                         std::string_view baseURL);

// Options of the configured-server path; tests shorten the waits.
struct configuredServerOptions {
  core::Duration restartWait = std::chrono::seconds(15);
  core::Duration pollEvery = std::chrono::milliseconds(500);
};

// Makes a configured server know the role agents: merges them into OPENCODE_CONFIG and runs
// vt-start-opencode when the file changed or the agents are missing, then waits for them.
[[nodiscard]] core::Result<void> ensureSharedOpenCodeRoleAgents(
    const core::Context& ctx, const openCodeClient& client, std::string_view baseURL,
    std::string_view projectDir, const configuredServerOptions& options = {});
// Runs vt-start-opencode with the environment of an agent program (core::agentEnvironment) and
// our OPENCODE_SERVER_PASSWORD, and waits for it.
[[nodiscard]] core::Result<void> restartConfiguredOpenCode(const core::Context& ctx);

// A running OpenCode server. For an own server, close() stops the child (SIGTERM, then
// SIGKILL) and waits for it; a configured one is only forgotten.
class openCodeServer {
 public:
  openCodeServer(std::string baseURL, std::unique_ptr<core::Process> process);
  ~openCodeServer();
  openCodeServer(const openCodeServer&) = delete;
  openCodeServer& operator=(const openCodeServer&) = delete;

  const std::string baseURL;
  [[nodiscard]] bool own() const { return process_ != nullptr; }
  // The child's process id, 0 for a configured server.
  [[nodiscard]] int pid() const;
  // False once an own server's process has ended (killed, crashed); a configured server is
  // taken as running.
  [[nodiscard]] bool running();
  void close();

 private:
  std::mutex mu_;  // guards process_ during close
  std::unique_ptr<core::Process> process_;
};

struct startOptions {
  std::string program = "opencode";  // looked up on PATH
  std::string password;              // OPENCODE_SERVER_PASSWORD of the child; "" for none
  core::Duration readyTimeout = std::chrono::seconds(10);
};

// Starts `opencode serve --hostname 127.0.0.1 --port 0` in cwd with configPath and waits for its
// "opencode server listening on URL" line (either stream); every output line goes to logf. The
// child's environment is that of an agent program (core::agentEnvironment: no credential of the
// worker), with the configuration, auto-compaction off and options.password added.
// Errors: "start opencode serve: ...", "opencode serve exited: ...", "opencode serve exited
// before becoming ready", "timed out waiting for opencode serve", or ctx's error.
[[nodiscard]] core::Result<std::unique_ptr<openCodeServer>> startOpenCodeServer(
    const core::Context& ctx, std::string_view cwd, std::string_view configPath,
    const std::function<void(std::string_view)>& logf, const startOptions& options = {});

// Where the OpenCode server, which inherits the worker's environment, writes its own log files:
// $XDG_DATA_HOME/opencode/log, else ~/.local/share/opencode/log; "" without a home.
[[nodiscard]] std::string openCodeLogDir();
// The log to read after an OpenCode failure: the newest "*.log" file of openCodeLogDir(), else
// that directory itself.
[[nodiscard]] std::string openCodeLogToRead();

// The MCP target of a stage: planner-kernel, coder-kernel, reviewer-kernel.
[[nodiscard]] core::Result<std::string> openCodeKernelTarget(std::string_view stage);

// Registers agent-actions and the stage's kernel bridge for directory in the server; both must
// report "connected". executable is the program OpenCode runs with "mcp-stdio".
[[nodiscard]] core::Result<void> ensureOpenCodeSharedMCPs(
    const core::Context& ctx, const openCodeClient& client, std::string_view baseURL,
    std::string_view directory, std::string_view stage, std::string_view kernelID,
    std::string_view kernelSocket, std::string_view executable);

// The absolute path of the running program.
[[nodiscard]] core::Result<std::string> currentExecutable();

// The worker's one shared server, found or started at the first use and kept until close().
// Thread-safe: concurrent callers wait for the first start.
class SharedOpenCodeServer {
 public:
  struct Options {
    std::string executable;  // program for MCP servers; "" means currentExecutable()
    startOptions start;
    configuredServerOptions configured;
    std::function<void(std::string_view)> logf;  // server output; default standard error
  };
  struct Handle {
    std::shared_ptr<openCodeServer> server;
    openCodeClient client;
  };

  SharedOpenCodeServer();
  explicit SharedOpenCodeServer(Options options);
  ~SharedOpenCodeServer();

  // The server, found or started on the first call after construction or close(), or after the
  // own server's process has ended (said in a line, then started again). Every task of
  // every project shares it: projectDir only matters to that first call (working directory and
  // configuration file name of an own server), and projectKey never selects a server.
  [[nodiscard]] core::Result<Handle> get(std::string_view projectDir, std::string_view projectKey);
  void close();
  [[nodiscard]] const Options& options() const { return options_; }

 private:
  Options options_;
  std::mutex mu_;  // openCodeMu: guards server_ and client_
  std::shared_ptr<openCodeServer> server_;
  std::optional<openCodeClient> client_;
};

}  // namespace vexa::engines::opencode
