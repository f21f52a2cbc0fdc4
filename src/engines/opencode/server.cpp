/*
 * Provides the OpenCode server that role sessions run on and prepares it for them.
 * SharedOpenCodeServer::get hands out the held server while it runs; otherwise it tries the one
 * named by the environment and, if that isn't healthy, writes a config and starts its own process.
 * Role agents are built from the project's role prompts and go into the config together with the
 * compaction plugin. Requests pass through openCodeDoJSONBytes, which adds the credentials and
 * turns a status outside 2xx into an error. With a server at hand, ensureOpenCodeSharedMCPs
 * registers a stage's kernel tools for one directory.
 */
#include "engines/opencode/server.h"

#include <fmt/format.h>
#include <sodium.h>

#include <condition_variable>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "core/base64.h"
#include "core/console.h"
#include "core/embed.h"
#include "core/env.h"
#include "core/files.h"
#include "core/redact.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "runtime/prompts/role_prompt.h"

namespace vexa::engines::opencode {
namespace {

using core::Json;
using core::OJson;

constexpr std::string_view kPluginAsset = "engines/opencode/assets/vntrl-compaction-plugin.js";
constexpr std::string_view kPluginFile = "vntrl-compaction-plugin.js";
constexpr std::string_view kSchemaURL = "https://opencode.ai/config.json";
constexpr std::string_view kCompactionAgentPrompt =
    "You are Ventrel's carryover note writer.\nFollow the user prompt exactly.\nUse only the "
    "kernel "
    "state and facts explicitly provided in the prompt.\nDo not use or infer from prior chat "
    "history.";
// Ten minutes is the limit set on the HTTP client itself. Callers that need a shorter one pass a
// context with a timeout, as get does with 3 seconds for its health check.
constexpr auto kOpenCodeRequestTimeout = std::chrono::seconds(600);

std::string trimURL(std::string_view url) {
  std::string out = core::trim(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}


std::string randomPassword() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return "";
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  // Each byte becomes two hex digits and sodium_bin2hex adds a terminating zero: 24 bytes need 24
  // * 2 + 1 = 49 characters.
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// The directory selects the project the MCP request applies to. It is escaped because a character
// such as & in a path would otherwise start another query parameter.
std::string directoryQuery(std::string_view baseURL, std::string_view directory) {
  return trimURL(baseURL) + "/mcp?directory=" + core::escapeQueryComponent(directory);
}

// A plugin element's identity: its trimmed text, a list's first item, else its JSON text.
std::string pluginIdentity(const Json& element) {
  if (element.is_string()) return core::trim(element.get<std::string>());
  if (element.is_array()) {
    if (element.empty()) return "";
    // An entry written as a list, such as ["name", {options}], is identified by its first item, so
    // the same plugin with and without options counts as one.
    return pluginIdentity(element.front());
  }
  if (element.is_null()) return "";
  return core::trim(core::encode(element));
}

}  // namespace

openCodeClient newOpenCodeClient(std::string password) {
  openCodeClient client;
  // Answers are capped at 64u << 20 bytes, which is 64 MiB. Copies of the client share this one
  // HTTP client through the pointer.
  client.http = std::make_shared<core::HttpClient>(
      core::HttpClientOptions{.timeout = kOpenCodeRequestTimeout, .max_body_bytes = 64u << 20});
  core::registerSecret(password);  // never shown in output, wherever it came from
  client.password = std::move(password);
  return client;
}

// Splits at the first slash only, so "a/b/c" is provider "a" with model "b/c". A name without a
// slash belongs to the provider "opencode". Blank input or an empty side, as in "a/" or "/b",
// gives no model.
std::optional<openCodeModelRef> parseOpenCodeModel(std::string_view model) {
  std::string text = core::trim(model);
  if (text.empty()) return std::nullopt;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    std::string provider = core::trim(std::string_view(text).substr(0, slash));
    std::string id = core::trim(std::string_view(text).substr(slash + 1));
    if (provider.empty() || id.empty()) return std::nullopt;
    return openCodeModelRef{provider, id};
  }
  return openCodeModelRef{"opencode", text};
}

// Stage names are compared trimmed and in lower case, and an unknown stage falls back to vt-role.
// The three named agents must stay in step with openCodeRoleAgentNames, which the readiness check
// looks for.
std::string openCodeAgentNameForStage(std::string_view stage) {
  std::string s = core::asciiLower(core::trim(stage));
  if (s == "plan") return "vt-plan";
  if (s == "code") return "vt-code";
  if (s == "review") return "vt-review";
  return "vt-role";
}

const std::vector<std::string>& openCodeRoleAgentNames() {
  static const std::vector<std::string> names = {"vt-plan", "vt-code", "vt-review"};
  return names;
}

// Translates a role prompt's tool name to OpenCode's form: "mcp__coder-kernel__create_file"
// becomes "coder-kernel_create_file". MCP names keep their case, other names are lowered, so
// "Read" becomes "read". An MCP name that doesn't split into exactly two non-empty pieces gives an
// empty string, which the list function drops.
std::string openCodeAllowedToolName(std::string_view name) {
  constexpr std::string_view kPrefix = "mcp__";
  if (core::startsWith(name, kPrefix)) {
    auto pieces = core::split(name.substr(kPrefix.size()), "__");
    if (pieces.size() != 2 || pieces[0].empty() || pieces[1].empty()) return "";
    return pieces[0] + "_" + pieces[1];
  }
  return core::asciiLower(name);
}

std::vector<std::string> openCodeAllowedToolNames(std::string_view allowedTools) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& item : core::split(allowedTools, ",")) {
    std::string name = openCodeAllowedToolName(core::trim(item));
    // Duplicates are judged after translation, so "Read, read" yields one entry. The order of
    // first appearance is kept.
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

Json openCodeAllowlistAgentConfig(std::string_view stage,
                                  const std::vector<std::string>& allowedTools) {
  Json tools = Json::object();
  // The wildcard turns everything off and the listed names are then turned on one by one, so a
  // tool that nobody listed stays unavailable.
  tools["*"] = false;
  for (const auto& t : allowedTools) tools[t] = true;
  // Everything the model may do goes through the allowed tools; questions nobody would answer
  // are turned into refusals so that a prompt never waits on them.
  Json permission = {{"external_directory", "deny"}, {"doom_loop", "deny"}};
  return Json{{"description", fmt::format("Ventrel {} agent. Uses an explicit tool allowlist.",
                                          runtime::RolePromptNameForStage(stage))},
              {"mode", "primary"},
              {"permission", permission},
              {"tools", tools}};
}

// Builds the agents for the three stages from their role prompts. One prompt that can't be loaded
// fails the whole call, so no caller writes a config with only some of the roles.
core::Result<Json> openCodeRoleAgentConfigs(std::string_view projectDir) {
  Json agents = Json::object();
  for (const char* stage : {"plan", "code", "review"}) {
    auto text = runtime::LoadRolePromptFile(projectDir, stage);
    if (!text) return std::unexpected(text.error());
    auto def = runtime::ParseRolePrompt(*text, stage);
    agents[openCodeAgentNameForStage(stage)] =
        openCodeAllowlistAgentConfig(stage, openCodeAllowedToolNames(def.AllowedTools));
  }
  // The compaction agent gets only a prompt. It ties the notes to what the request states, so they
  // don't depend on earlier chat.
  agents["compaction"] = Json{{"prompt", kCompactionAgentPrompt}};
  return agents;
}

// Unset, unreadable, zero and negative values all give the fallback, so a setting of 0 means the
// default and not "none".
std::int64_t openCodeEnvInt(std::string_view name, std::int64_t fallback) {
  auto value = core::parseInt(core::envText(name));
  if (!value || *value <= 0) return fallback;
  return *value;
}

std::int64_t openCodeCompactionReserved() {
  return openCodeEnvInt("VT_OPENCODE_COMPACTION_RESERVED", 10000);
}

// Recent turns and recent tokens to preserve are both 0, which fits the compaction prompt: the
// notes carry the state forward, not the tail of the chat. The reserve is 10000 unless the
// environment gives another positive number.
Json openCodeCompactionSettings() {
  return Json{{"auto", true},
              {"prune", false},
              {"tail_turns", 0},
              {"preserve_recent_tokens", 0},
              {"reserved", openCodeCompactionReserved()}};
}

// homeFromEnv is asked first and homeDir only when it has no answer. An empty home is an error,
// because the joined path would no longer lie under a home directory.
core::Result<std::string> openCodeStateDir() {
  auto home = core::homeFromEnv();
  if (!home) home = core::homeDir();
  if (!home || home->empty()) return core::fail("home directory is unavailable");
  return core::joinPath(*home, ".vntrl/state/opencode");
}

core::Result<std::string> openCodeCompactionRequestDir() {
  auto dir = openCodeStateDir();
  if (!dir) return dir;
  return core::joinPath(*dir, "compaction");
}

// Unlike the directory functions above, this reports a missing home as an empty path, so callers
// must check for that before using it.
std::string openCodePlannerSessionPath() {
  auto home = core::homeFromEnv();
  if (!home) home = core::homeDir();
  if (!home || home->empty()) return "";
  return core::joinPath(*home, ".vntrl/opencode-planner-session.id");
}

// Writes the embedded plugin on each call, so the file on disk matches the running program even
// after an update. The atomic write keeps an OpenCode process that starts meanwhile from loading
// half a file.
core::Result<std::string> ensureOpenCodeVTCompactionPlugin() {
  auto dir = openCodeStateDir();
  if (!dir) return dir;
  if (auto ok = core::makeDirs(*dir, 0755); !ok) return std::unexpected(ok.error());
  auto asset = core::embeddedAsset(kPluginAsset);
  if (!asset) return core::fail("compaction plugin is not embedded");
  std::string path = core::joinPath(*dir, kPluginFile);
  if (auto ok = core::writeFileAtomic(path, *asset, 0644); !ok) {
    return std::unexpected(ok.error());
  }
  return path;
}

// Keeps the existing plugins in their order, drops repeats by identity and appends our path unless
// it is there already. For example [" a ", "a", ["b", {}]] becomes ["a", ["b", {}], path]. Running
// it on its own result changes nothing, which the comparison in writeOpenCodeRoleAgentsToConfig
// relies on.
Json openCodeConfigPluginList(const Json& existing, std::string_view pluginPath) {
  Json out = Json::array();
  std::set<std::string> seen;
  auto keep = [&](const Json& element) {
    std::string id = pluginIdentity(element);
    if (id.empty() || !seen.insert(id).second) return;
    // Strings are stored trimmed; a list or object is kept whole so that its options survive.
    out.push_back(element.is_string() ? Json(id) : element);
  };
  if (existing.is_array()) {
    for (const auto& e : existing) keep(e);
  } else if (existing.is_string()) {
    keep(existing);
  }
  std::string path = core::trim(pluginPath);
  if (!path.empty() && !seen.contains(path)) out.push_back(path);
  return out;
}

Json openCodeAgentActionsMCP(std::string_view executable) {
  return Json{{"command", Json::array({std::string(executable), "mcp-stdio", "agent-actions"})},
              {"enabled", true},
              {"type", "local"}};
}

// Writes a complete config for a server of our own, replacing the earlier file instead of merging
// into it. It is named after the last part of the project path, so /work/app gives app.json in the
// state directory.
core::Result<std::string> ensureOpenCodeConfig(std::string_view projectDir,
                                               std::string_view executable) {
  auto dir = openCodeStateDir();
  if (!dir) return dir;
  if (auto ok = core::makeDirs(*dir, 0755); !ok) return std::unexpected(ok.error());
  auto agents = openCodeRoleAgentConfigs(projectDir);
  if (!agents) return std::unexpected(agents.error());
  auto plugin = ensureOpenCodeVTCompactionPlugin();
  if (!plugin) return plugin;
  Json config = {{"$schema", kSchemaURL},
                 {"agent", *agents},
                 {"compaction", openCodeCompactionSettings()},
                 {"mcp", {{"agent-actions", openCodeAgentActionsMCP(executable)}}},
                 {"plugin", Json::array({*plugin})}};
  std::string path = core::joinPath(*dir, core::baseName(core::trim(projectDir)) + ".json");
  if (auto ok = core::writeFileAtomic(path, core::encodeIndented(config), 0644); !ok) {
    return std::unexpected(ok.error());
  }
  return path;
}

// Merges our agents, compaction settings and plugin into a config that belongs to a server
// configured elsewhere. The result says whether the file was rewritten, and
// ensureSharedOpenCodeRoleAgents takes true as the sign that a restart is needed.
core::Result<bool> writeOpenCodeRoleAgentsToConfig(std::string_view projectDir,
                                                   std::string_view configPath) {
  std::string path = core::trim(configPath);
  if (path.empty())
    return core::fail("OPENCODE_CONFIG is required to sync shared OpenCode role agents");
  auto raw = core::readFile(path);
  if (!raw) return core::failWrap(fmt::format("read OpenCode config {}", path), raw.error());
  Json config = Json::parse(*raw, nullptr, false);
  // A file that doesn't hold a JSON object is reported and left as it is; going on from an empty
  // object would wipe the user's settings.
  if (config.is_discarded() || !config.is_object()) {
    return core::failWrap(fmt::format("decode OpenCode config {}", path),
                          core::Error("not a JSON object"));
  }
  auto agents = openCodeRoleAgentConfigs(projectDir);
  if (!agents) return std::unexpected(agents.error());
  auto plugin = ensureOpenCodeVTCompactionPlugin();
  if (!plugin) return std::unexpected(plugin.error());

  Json merged_agents =
      config.contains("agent") && config["agent"].is_object() ? config["agent"] : Json::object();
  // Agents under other names are kept, while an entry that has one of our names is replaced as a
  // whole.
  for (auto it = agents->begin(); it != agents->end(); ++it) merged_agents[it.key()] = it.value();
  config["agent"] = merged_agents;
  config["compaction"] = openCodeCompactionSettings();
  config["plugin"] =
      openCodeConfigPluginList(config.contains("plugin") ? config["plugin"] : Json(), *plugin);
  std::string encoded = core::encodeIndented(config) + "\n";
  // Compares the exact bytes, so a file that differs only in layout is rewritten once. The next
  // call then finds its own output and returns false, which avoids a restart on each sync.
  if (encoded == *raw) return false;
  if (auto ok = core::writeFileAtomic(path, encoded, 0600); !ok) {
    return core::failWrap(fmt::format("write OpenCode config {}", path), ok.error());
  }
  return true;
}

std::string configuredOpenCodeBaseURL() {
  std::string url = trimURL(core::envText("OPENCODE_BASE_URL"));
  if (!url.empty()) return url;
  std::string port = core::envText("OPENCODE_PORT");
  if (port.empty()) return "";
  return "http://127.0.0.1:" + port;
}

// Sends one request and returns the raw body of a 2xx answer. A null body sends neither content
// nor a content type. For any other status the error names the method, the URL and the status,
// plus the answer's text unless that is blank.
core::Result<std::string> openCodeDoJSONBytes(const core::Context& ctx,
                                              const openCodeClient& client, std::string_view method,
                                              std::string_view url, const Json* body) {
  core::HttpRequest req{.method = std::string(method), .url = std::string(url)};
  if (body != nullptr) {
    req.body = core::encode(*body) + "\n";
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // The password alone decides whether credentials are sent; with an empty one the username is
  // ignored too.
  if (!client.password.empty()) {
    req.headers.emplace_back("Authorization",
                             "Basic " + core::base64Encode(client.username + ":" + client.password));
  }
  auto resp = client.http->Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  std::string text = core::trim(resp->body);
  if (text.empty()) {
    return core::fail(fmt::format("opencode api {} {}: status {}", method, url, resp->status));
  }
  return core::fail(
      fmt::format("opencode api {} {}: status {}: {}", method, url, resp->status, text));
}

core::Result<void> openCodeDoJSON(const core::Context& ctx, const openCodeClient& client,
                                  std::string_view method, std::string_view url, const Json* body,
                                  OJson* out) {
  auto bytes = openCodeDoJSONBytes(ctx, client, method, url, body);
  if (!bytes) return std::unexpected(bytes.error());
  // Callers that only care about success pass a null out. An empty answer leaves *out as it was,
  // so callers should start from a null value and not rely on it being filled.
  if (out == nullptr || bytes->empty()) return {};
  auto parsed = core::parseJson(*bytes);
  if (!parsed) return std::unexpected(parsed.error());
  *out = std::move(*parsed);
  return {};
}

// A connection error, a status outside 2xx and an answer that can't be parsed all count as not
// healthy, so callers can poll this without handling errors.
bool openCodeServerHealthy(const core::Context& ctx, const openCodeClient& client,
                           std::string_view baseURL) {
  std::string base = trimURL(baseURL);
  if (base.empty()) return false;
  OJson out;
  if (!openCodeDoJSON(ctx, client, "GET", base + "/global/health", nullptr, &out)) return false;
  return out.is_object() && out.value("healthy", false) == true;
}

// Checks that the server lists each role agent by name; it doesn't compare their definitions. An
// answer that isn't a list counts as having no agents, and the error names all the missing ones
// together.
core::Result<void> openCodeRoleAgentsReady(const core::Context& ctx, const openCodeClient& client,
                                           std::string_view baseURL) {
  OJson out;
  if (auto ok = openCodeDoJSON(ctx, client, "GET", trimURL(baseURL) + "/agent", nullptr, &out);
      !ok) {
    return ok;
  }
  std::set<std::string> names;
  if (out.is_array()) {
    for (const auto& a : out) {
      if (a.is_object() && a.contains("name") && a["name"].is_string()) {
        names.insert(core::trim(a["name"].get<std::string>()));
      }
    }
  }
  std::vector<std::string> missing;
  for (const auto& n : openCodeRoleAgentNames()) {
    if (!names.contains(n)) missing.push_back(n);
  }
  if (missing.empty()) return {};
  return core::fail("shared OpenCode is missing Ventrel role agents: " + core::join(missing, ", "));
}

core::Result<void> restartConfiguredOpenCode(const core::Context& ctx) {
  auto program = core::lookPath("vt-start-opencode");
  if (!program) {
    return core::failWrap("vt-start-opencode is required to restart stale shared OpenCode",
                          program.error());
  }
  // The helper starts OpenCode again: it gets what an agent program gets, and the password the
  // configured server is protected with.
  core::Command cmd{.program = *program,
                    .env = core::agentEnvironment(),
                    .clear_env = true,
                    .task_run_mark = false};
  // Passed on explicitly because clear_env starts the helper from the listed variables alone.
  if (auto password = core::envRaw("OPENCODE_SERVER_PASSWORD")) {
    cmd.env.emplace_back("OPENCODE_SERVER_PASSWORD", *password);
  }
  // Failing to run the helper and a helper that ran but ended badly are separate errors; the
  // second also carries the helper's output.
  auto res = core::runProcess(ctx, std::move(cmd));
  if (!res) return core::failWrap("restart shared OpenCode", res.error());
  if (!res->ok()) {
    return core::fail(fmt::format("restart shared OpenCode: {}: {}", res->error().message(),
                                  core::trim(res->output)));
  }
  return {};
}

// Brings a configured server in line with this project's role agents: sync its config file,
// restart it if needed, then poll until it is healthy and lists the agents. Without
// OPENCODE_CONFIG there is no file to change, so the server is only checked.
core::Result<void> ensureSharedOpenCodeRoleAgents(const core::Context& ctx,
                                                  const openCodeClient& client,
                                                  std::string_view baseURL,
                                                  std::string_view projectDir,
                                                  const configuredServerOptions& options) {
  std::string config_path = core::envText("OPENCODE_CONFIG");
  bool changed = false;
  if (!config_path.empty()) {
    auto c = writeOpenCodeRoleAgentsToConfig(projectDir, config_path);
    if (!c) return std::unexpected(c.error());
    changed = *c;
  }
  // A changed config forces a restart even when the agents are present: the check sees only names,
  // and the running server still has the old definitions.
  if (openCodeRoleAgentsReady(ctx, client, baseURL) && !changed) return {};
  // A restart can't add agents without a config to read them from, so the check is repeated and
  // its result, normally the list of missing agents, becomes the answer.
  if (config_path.empty()) return openCodeRoleAgentsReady(ctx, client, baseURL);
  if (auto ok = restartConfiguredOpenCode(ctx.WithTimeout(std::chrono::seconds(15))); !ok) {
    return ok;
  }
  // Derived from ctx, so polling stops at the restart limit or when the caller's own time is up,
  // whichever comes first.
  core::Context wait = ctx.WithTimeout(options.restartWait);
  std::optional<core::Error> last;
  while (true) {
    if (openCodeServerHealthy(wait, client, baseURL)) {
      auto ready = openCodeRoleAgentsReady(wait, client, baseURL);
      if (ready) return {};
      // Remembered so that a server that came back without the agents is reported as such and not
      // as unhealthy.
      last = ready.error();
    }
    // SleepFor returns false once the context has ended, which is how the loop stops without
    // success.
    if (!wait.SleepFor(options.pollEvery)) break;
  }
  // The caller's own cancellation or timeout is reported ahead of what the polling last saw.
  if (ctx.Done()) return std::unexpected(ctx.Err());
  if (last) return std::unexpected(*last);
  return core::fail("shared OpenCode did not become healthy after restart");
}

// A null process stands for a server that was started elsewhere: pid is then 0, and close has
// nothing to terminate.
openCodeServer::openCodeServer(std::string url, std::unique_ptr<core::Process> process)
    : baseURL(std::move(url)), process_(std::move(process)) {}

openCodeServer::~openCodeServer() { close(); }

int openCodeServer::pid() const { return process_ ? process_->pid() : 0; }

bool openCodeServer::running() {
  std::lock_guard lock(mu_);
  // With no process to watch, a configured server counts as running, so get goes on handing it
  // out.
  return process_ == nullptr || process_->Running();
}

// Can be called repeatedly: the first call terminates the process and drops it, and later ones,
// including the destructor's, return at once.
void openCodeServer::close() {
  std::lock_guard lock(mu_);
  if (process_ == nullptr) return;
  (void)process_->Terminate(std::chrono::seconds(3));
  process_.reset();
}

// Starts "opencode serve" and waits until it prints its address. The port isn't fixed here (0 is
// passed), so the URL can only be learned from the output. Returns the running server, or an error
// if the process exits, ctx ends or readyTimeout passes first.
core::Result<std::unique_ptr<openCodeServer>> startOpenCodeServer(
    const core::Context& ctx, std::string_view cwd, std::string_view configPath,
    const std::function<void(std::string_view)>& logf, const startOptions& options) {
  // What the reader threads and the waiter share with this call.
  struct Startup {
    std::mutex mu;
    std::condition_variable cv;
    std::string url;
    bool exited = false;
  };
  // Shared ownership, because the line callback stays with the process and goes on receiving
  // output after this function has returned.
  auto startup = std::make_shared<Startup>();
  static const std::regex kListening(R"(opencode server listening on (\S+))");
  auto on_line = [startup, logf](std::string_view line) {
    // The agent program echoes what its model and tools said: no escape sequence gets through.
    if (logf) logf(core::escapeControls(line) + "\n");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(line.begin(), line.end(), m, kListening)) return;
    std::lock_guard lock(startup->mu);
    // The callback serves both stdout and stderr for the life of the process; only the first
    // address counts, so a later line of the same form can't replace it.
    if (startup->url.empty()) startup->url = core::trim(m[1].str());
    startup->cv.notify_all();
  };

  core::Command cmd{.program = options.program,
                    .args = {"serve", "--hostname", "127.0.0.1", "--port", "0"},
                    .dir = std::string(cwd),
                    .env = core::agentEnvironment(),
                    .clear_env = true,
                    .combine_output = false,
                    .on_stdout_line = on_line,
                    .on_stderr_line = on_line,
                    .keep_output = false,
                    .task_run_mark = false};  // shared by the tasks that come after this one
  // A blank path leaves OPENCODE_CONFIG unset instead of setting it to an empty value.
  std::string config = core::trim(configPath);
  if (!config.empty()) cmd.env.emplace_back("OPENCODE_CONFIG", config);
  cmd.env.emplace_back("OPENCODE_DISABLE_AUTOCOMPACT", "1");
  // The client must use this same password; get passes start.password to both sides.
  if (!options.password.empty()) cmd.env.emplace_back("OPENCODE_SERVER_PASSWORD", options.password);

  auto process = core::Process::Start(std::move(cmd));
  if (!process) return core::failWrap("start opencode serve", process.error());

  // The leader's exit, watched without reaping it: Running() reaps, so poll it on the waiter.
  const auto deadline = core::SteadyClock::now() + options.readyTimeout;
  std::unique_lock lock(startup->mu);
  while (startup->url.empty()) {
    // The lock is released while the process is polled so that the reader threads can store the
    // URL meanwhile.
    lock.unlock();
    bool running = (*process)->Running();
    lock.lock();
    // Looks again, since the address may have arrived while the lock was free. A URL that has been
    // seen takes precedence over the exit check below.
    if (!startup->url.empty()) break;
    if (!running) {
      // Released before waiting, so that a reader thread still delivering a line isn't blocked on
      // the mutex.
      lock.unlock();
      core::ProcessResult res = (*process)->Wait(core::Context());
      // Even a clean exit is a failure here, because no address was printed and nothing is left to
      // serve requests.
      if (res.ok()) return core::fail("opencode serve exited before becoming ready");
      return core::failWrap("opencode serve exited", res.error());
    }
    if (ctx.Done()) {
      lock.unlock();
      (void)(*process)->Terminate(std::chrono::seconds(1));
      return std::unexpected(ctx.Err());
    }
    if (core::SteadyClock::now() >= deadline) {
      lock.unlock();
      (void)(*process)->Terminate(std::chrono::seconds(1));
      return core::fail("timed out waiting for opencode serve");
    }
    // Only a printed address notifies the condition variable. The 20 millisecond limit makes the
    // loop also notice an exit, a cancellation and the deadline.
    startup->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  std::string url = startup->url;
  lock.unlock();
  return std::make_unique<openCodeServer>(trimURL(url), std::move(*process));
}

std::string openCodeLogDir() {
  std::string data = core::envText("XDG_DATA_HOME");
  // The XDG base directory rules accept only absolute paths, so a relative or unset value falls
  // back to .local/share in the home directory.
  if (!data.starts_with('/')) {
    auto home = core::homeDir();
    if (!home || home->empty()) return "";
    data = core::joinPath(*home, ".local/share");
  }
  return core::joinPath(data, "opencode/log");
}

// Picks what to show a reader: the newest log file, the log directory if it holds no log file, or
// an empty string if the directory can't be determined.
std::string openCodeLogToRead() {
  const std::string dir = openCodeLogDir();
  if (dir.empty()) return dir;
  // The files are named by their start time, so the newest sorts last.
  std::string newest;
  std::error_code ec;
  // With the error code passed, a directory that doesn't exist gives an empty range instead of an
  // exception, and the function returns the directory path.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".log") && entry.is_regular_file(ec) && name > newest) newest = name;
  }
  return newest.empty() ? dir : core::joinPath(dir, newest);
}

// Maps a stage to its kernel's MCP server name. The stage is trimmed but case-sensitive, and an
// unknown one is an error: there is no fallback as in openCodeAgentNameForStage.
core::Result<std::string> openCodeKernelTarget(std::string_view stage) {
  std::string s = core::trim(stage);
  if (s == "plan") return std::string("planner-kernel");
  if (s == "code") return std::string("coder-kernel");
  if (s == "review") return std::string("reviewer-kernel");
  return core::fail(fmt::format("unsupported OpenCode kernel stage {}", core::quote(s)));
}

// Registers two MCP servers for one project directory: the agent actions and the kernel of the
// given stage. The arguments are checked before the first request, so bad input changes nothing on
// the server. If the second registration fails, the first one stays in place.
core::Result<void> ensureOpenCodeSharedMCPs(const core::Context& ctx, const openCodeClient& client,
                                            std::string_view baseURL, std::string_view directory,
                                            std::string_view stage, std::string_view kernelID,
                                            std::string_view kernelSocket,
                                            std::string_view executable) {
  std::string base = trimURL(baseURL);
  std::string dir = core::trim(directory);
  if (base.empty() || dir.empty()) {
    return core::fail("shared OpenCode MCP setup requires base URL and project dir");
  }
  std::string exe = core::trim(executable);
  if (exe.empty()) {
    auto self = currentExecutable();
    if (!self) return std::unexpected(self.error());
    exe = *self;
  }
  std::string id = core::trim(kernelID);
  std::string socket = core::trim(kernelSocket);
  if (id.empty() || socket.empty())
    return core::fail("kernel IPC env requires kernel id and socket");
  auto target = openCodeKernelTarget(stage);
  if (!target) return std::unexpected(target.error());

  const std::string url = directoryQuery(base, dir);
  // The answer is discarded; the request only makes sure that the server accepts calls for this
  // directory before anything is registered.
  if (auto ok = openCodeDoJSON(ctx, client, "GET", url, nullptr, nullptr); !ok) return ok;
  const std::pair<std::string, Json> entries[] = {
      {"agent-actions", openCodeAgentActionsMCP(exe)},
      {*target, Json{{"command", Json::array({exe, "mcp-stdio", *target})},
                     {"enabled", true},
                     {"environment", {{"VT_KERNEL_BRIDGE_SOCKET", socket}, {"VT_KERNEL_ID", id}}},
                     {"type", "local"}}},
  };
  for (const auto& [name, config] : entries) {
    Json body = {{"config", config}, {"name", name}};
    OJson out;
    if (auto ok = openCodeDoJSON(ctx, client, "POST", url, &body, &out); !ok) return ok;
    std::string status;
    std::string error;
    // The answer is keyed by server name, as in {"coder-kernel": {"status": "connected"}}. If the
    // entry is absent the status stays empty, which counts as a failure below.
    if (out.is_object() && out.contains(name) && out[name].is_object()) {
      const OJson& rec = out[name];
      if (rec.contains("status") && rec["status"].is_string()) status = rec["status"];
      if (rec.contains("error") && rec["error"].is_string())
        error = core::trim(rec["error"].get<std::string>());
    }
    // Accepting the registration isn't enough: the tools can be used only once OpenCode has
    // connected to the launched process.
    if (status == "connected") continue;
    if (error.empty()) return core::fail(fmt::format("openCode MCP {} status={}", name, status));
    return core::fail(fmt::format("openCode MCP {} status={}: {}", name, status, error));
  }
  return {};
}

// Reads the Linux link to the running program, so OpenCode launches the same binary for the MCP
// commands whatever the working directory or PATH.
core::Result<std::string> currentExecutable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail("find executable: " + ec.message());
  return path.string();
}

SharedOpenCodeServer::SharedOpenCodeServer() = default;
SharedOpenCodeServer::SharedOpenCodeServer(Options options) : options_(std::move(options)) {}
SharedOpenCodeServer::~SharedOpenCodeServer() { close(); }

// Returns the held server, or finds or starts one. The handle shares ownership of the server
// object and carries a copy of its client. A failed attempt stores nothing, so the next call
// starts over.
core::Result<SharedOpenCodeServer::Handle> SharedOpenCodeServer::get(std::string_view projectDir,
                                                                     std::string_view projectKey) {
  (void)projectKey;  // one server for all projects: see the header
  // Held through the whole startup, so callers that arrive together wait and then share one server
  // instead of each starting their own.
  std::lock_guard lock(mu_);
  if (server_ && client_) {
    if (server_->running()) return Handle{server_, *client_};
    core::printErr(fmt::format("OpenCode server (pid {}) has ended; starting a new one\n",
                               server_->pid()));
    // Handles given out earlier still keep the old object alive, but its process is gone; their
    // holders have to call get again.
    server_->close();
    server_.reset();
    client_.reset();
  }

  std::string configured = configuredOpenCodeBaseURL();
  if (!configured.empty()) {
    openCodeClient client = newOpenCodeClient(core::envText("OPENCODE_SERVER_PASSWORD"));
    if (auto user = core::envText("OPENCODE_SERVER_USERNAME"); !user.empty())
      client.username = user;
    core::Context root;
    // A configured server that doesn't answer within 3 seconds isn't an error: the code goes on to
    // start its own. Once it has answered, though, a failure to set up the agents is returned.
    if (openCodeServerHealthy(root.WithTimeout(std::chrono::seconds(3)), client, configured)) {
      if (auto ok =
              ensureSharedOpenCodeRoleAgents(root.WithTimeout(std::chrono::seconds(30)), client,
                                             configured, projectDir, options_.configured);
          !ok) {
        return std::unexpected(ok.error());
      }
      // The null process marks the server as not ours, so closing it later leaves it running.
      server_ = std::make_shared<openCodeServer>(configured, nullptr);
      client_ = client;
      return Handle{server_, *client_};
    }
  }

  std::string exe = options_.executable;
  if (exe.empty()) {
    auto self = currentExecutable();
    if (!self) return std::unexpected(self.error());
    exe = *self;
  }
  auto config = ensureOpenCodeConfig(projectDir, exe);
  if (!config) return std::unexpected(config.error());
  startOptions start = options_.start;
  // A password given in the options is kept; otherwise each started server gets a new random one.
  if (start.password.empty()) start.password = randomPassword();
  auto logf = options_.logf ? options_.logf : [](std::string_view text) { core::printErr(text); };
  // Uses a fresh context because the server outlives the task that first asked for it, and
  // cancelling that task must not end it.
  auto server = startOpenCodeServer(core::Context(), projectDir, *config, logf, start);
  if (!server) return std::unexpected(server.error());
  server_ = std::shared_ptr<openCodeServer>(std::move(*server));
  client_ = newOpenCodeClient(start.password);
  return Handle{server_, *client_};
}

// Moves the server out under the lock and closes it afterwards, since terminating can take seconds
// and would block get meanwhile. The explicit close ends an own process even while handles to it
// still exist.
void SharedOpenCodeServer::close() {
  std::shared_ptr<openCodeServer> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
    server_.reset();
    client_.reset();
  }
  if (server) server->close();
}

}  // namespace vexa::engines::opencode
