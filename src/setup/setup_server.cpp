#include "setup/setup_server.h"

#include <httplib.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/console.h"
#include "core/embed.h"
#include "core/json.h"
#include "core/signals.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "core/thread_group.h"
#include "setup/autostart.h"
#include "setup/internal/install_session.h"
#include "setup/open_browser.h"
#include "setup/providers.h"
#include "setup/setup_providers.h"

namespace vexa::setup {

using namespace std::chrono_literals;
using core::OJson;
using internal::InstallSession;
using internal::StreamItem;

namespace {

constexpr const char* kPlatform = "Linux (XDG autostart)";
constexpr const char* kOK = R"({"ok":true})";
constexpr const char* kTokenHeader = "X-Setup-Token";
// A line of a command's output is cut at this size; the rest is still drained.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kRequestThreads = 16;

const char* descriptionOf(std::string_view name) {
  if (name == "claude") return "Anthropic's Claude Code — the most capable AI coding agent";
  if (name == "codex") return "OpenAI's Codex CLI — fast code generation and editing";
  if (name == "ollama") return "Run local AI models — free, private, no API key needed";
  return "";
}

bool nodeOnPath() { return core::lookPath("node").has_value(); }

struct ProviderState {
  std::string Name;
  std::string Description;
  bool Installed = false;
  bool Authenticated = false;
  std::string Version;
  bool Installing = false;
  bool NeedsNode = false;
};

OJson providerJSON(const ProviderState& p) {
  OJson o = OJson::object();
  o["name"] = p.Name;
  o["description"] = p.Description;
  o["installed"] = p.Installed;
  o["authenticated"] = p.Authenticated;
  if (!p.Version.empty()) o["version"] = p.Version;
  o["installing"] = p.Installing;
  o["needs_node"] = p.NeedsNode;
  return o;
}

void answerJSON(httplib::Response& w, const OJson& body, int status = 200) {
  w.status = status;
  w.set_content(core::encode(body), "application/json");
}

void answerOK(httplib::Response& w) { w.set_content(kOK, "application/json"); }

void answerText(httplib::Response& w, int status, const std::string& text) {
  w.status = status;
  w.set_content(text, "text/plain; charset=utf-8");
}

std::string streamEvent(const StreamItem& item) {
  std::string out =
      item.done ? R"(data: {"type":"done","error":)" : R"(data: {"type":"line","text":)";
  core::appendEncodedString(out, item.text, /*escape_html=*/true);
  out += "}\n\n";
  return out;
}

// Compares without an early exit, so the time taken says nothing about the token.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

struct SetupServer::State {
  std::string vtServerURL;
  SetupServerOptions options;
  std::string token;
  int port = 0;
  std::string hostPort;  // 127.0.0.1:PORT

  httplib::Server server;
  std::jthread serve_thread;
  core::Notification serve_ended;  // the accept loop has returned
  core::Context streams;           // cancelled by Shutdown: ends open progress streams
  core::Notification doneCh;

  mutable std::mutex mu;  // guards authState, providers, installs
  std::optional<core::Config> authState;
  std::vector<ProviderState> providers;
  std::map<std::string, std::shared_ptr<InstallSession>> installs;

  // Installations and logins; declared last so it is joined first.
  std::unique_ptr<core::ThreadGroup> workers = std::make_unique<core::ThreadGroup>();

  void refreshProviders();
  void route(const httplib::Request& r, httplib::Response& w);
  bool allowed(const httplib::Request& r, httplib::Response& w) const;
  OJson statusJSON() const;
  void startInstall(const std::string& name, httplib::Response& w);
  void progress(const std::string& name, httplib::Response& w);
  void runInstall(const core::Context& ctx, const std::string& name, InstallSession& session);
  core::Result<void> pipeCmd(const core::Context& ctx, InstallSession& session, std::string program,
                             std::vector<std::string> args);
  core::Result<void> installEngine(const core::Context& ctx, const std::string& name,
                                   InstallSession& session);
  core::Result<void> installNode(const core::Context& ctx, InstallSession& session);
  void providerLogin(const core::Context& ctx, const std::string& name);
  void startOllamaServe(const core::Context& ctx);
  void background(std::function<void(const core::Context&)> task);
};

void SetupServer::State::background(std::function<void(const core::Context&)> task) {
  if (auto ok = workers->Start(std::move(task)); !ok) {
    core::printErr("Setup: " + ok.error().message() + "\n");
  }
}

void SetupServer::State::refreshProviders() {
  auto detected = options.detect();
  const bool node = nodeOnPath();
  std::lock_guard lock(mu);
  providers.clear();
  for (const auto& d : detected) {
    providers.push_back({.Name = d.Name,
                         .Description = descriptionOf(d.Name),
                         .Installed = d.Installed,
                         .Authenticated = d.Authenticated,
                         .Version = d.Version,
                         .Installing = false,
                         .NeedsNode = (d.Name == "claude" || d.Name == "codex") && !node});
  }
}

OJson SetupServer::State::statusJSON() const {
  AutostartState autostart = options.autostart_status();
  const bool node = nodeOnPath();
  std::lock_guard lock(mu);
  OJson o = OJson::object();
  o["authenticated"] = authState.has_value();
  if (authState && !authState->Email.empty()) o["email"] = authState->Email;
  o["server_url"] = vtServerURL;
  OJson list = OJson::array();
  for (const auto& p : providers) list.push_back(providerJSON(p));
  o["providers"] = std::move(list);
  o["node_installed"] = node;
  o["autostart_enabled"] = autostart.enabled;
  o["autostart_path"] = autostart.path;
  o["platform"] = kPlatform;
  return o;
}

// Refuses requests for another host name (a page that rebinds its name to 127.0.0.1) and
// state changes from other origins or without the page's token.
bool SetupServer::State::allowed(const httplib::Request& r, httplib::Response& w) const {
  if (r.get_header_value("Host") != hostPort) {
    answerText(w, 403, "forbidden: unknown host");
    return false;
  }
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return true;
  if (r.has_header("Origin") && r.get_header_value("Origin") != "http://" + hostPort) {
    answerText(w, 403, "forbidden: request from another origin");
    return false;
  }
  if (!sameSecret(r.get_header_value(kTokenHeader), token)) {
    answerText(w, 403, "forbidden: missing or wrong setup token");
    return false;
  }
  return true;
}

void SetupServer::State::route(const httplib::Request& r, httplib::Response& w) {
  const std::string& path = r.path;
  const bool post = r.method == "POST";
  auto postOnly = [&] {
    if (post) return true;
    answerText(w, 405, "POST only");
    return false;
  };
  // The method decides 405 before the origin and token are looked at.
  if (r.get_header_value("Host") != hostPort) {
    answerText(w, 403, "forbidden: unknown host");
    return;
  }

  if (path == "/") {
    auto page = core::embeddedAsset("setup/static/setup.html");
    w.set_content(std::string(page.value_or("")), "text/html; charset=utf-8");
    return;
  }
  if (path == "/api/status") return answerJSON(w, statusJSON());
  if (path == "/api/auth/device/poll") {
    OJson o = OJson::object();
    std::lock_guard lock(mu);
    o["authenticated"] = authState.has_value();
    if (authState && !authState->Email.empty()) o["email"] = authState->Email;
    return answerJSON(w, o);
  }
  if (path == "/api/autostart/status") {
    AutostartState s = options.autostart_status();
    OJson o = OJson::object();
    o["enabled"] = s.enabled;
    o["path"] = s.path;
    o["platform"] = kPlatform;
    return answerJSON(w, o);
  }
  if (path == "/api/install-node/progress") return progress("node", w);
  if (path.starts_with("/api/install/")) {
    auto pieces =
        core::split(std::string_view(path).substr(std::string_view("/api/install/").size()), "/");
    std::string name = pieces.empty() ? std::string() : pieces[0];
    if (pieces.size() == 2 && pieces[1] == "progress") return progress(name, w);
    if (!postOnly() || !allowed(r, w)) return;
    return startInstall(name, w);
  }

  // The remaining routes change state: POST only, with the page's token.
  bool known = path == "/api/auth/device/start" || path == "/api/install-node" ||
               path.starts_with("/api/auth/provider/") || path == "/api/autostart/enable" ||
               path == "/api/autostart/disable" || path == "/api/done";
  if (!known) return answerText(w, 404, "404 page not found");
  if (!postOnly() || !allowed(r, w)) return;

  if (path == "/api/auth/device/start") {
    background([this](const core::Context& ctx) {
      auto cfg = options.device_auth(vtServerURL, ctx);
      if (!cfg) {
        core::printErr("Device auth failed: " + cfg.error().message() + "\n");
        return;
      }
      std::lock_guard lock(mu);
      authState = std::move(*cfg);
    });
    return answerOK(w);
  }
  if (path == "/api/install-node") return startInstall("node", w);
  if (path.starts_with("/api/auth/provider/")) {
    std::string name = path.substr(std::string_view("/api/auth/provider/").size());
    background([this, name](const core::Context& ctx) { providerLogin(ctx, name); });
    return answerOK(w);
  }
  if (path == "/api/autostart/enable" || path == "/api/autostart/disable") {
    const auto& fn =
        path == "/api/autostart/enable" ? options.autostart_enable : options.autostart_disable;
    core::Result<void> ok =
        fn ? fn() : core::Result<void>(core::fail("autostart switching is not available"));
    if (!ok) return answerJSON(w, OJson{{"error", ok.error().message()}}, 500);
    return answerOK(w);
  }
  if (path == "/api/done") {
    answerOK(w);
    doneCh.Notify();
    return;
  }
}

void SetupServer::State::startInstall(const std::string& name, httplib::Response& w) {
  auto session = std::make_shared<InstallSession>();
  {
    std::lock_guard lock(mu);
    if (installs.contains(name)) {
      w.set_content(R"({"ok":true,"msg":"already installing"})", "application/json");
      return;
    }
    installs[name] = session;
    for (auto& p : providers) {
      if (p.Name == name) p.Installing = true;
    }
  }
  background([this, name, session](const core::Context& ctx) { runInstall(ctx, name, *session); });
  answerOK(w);
}

void SetupServer::State::progress(const std::string& name, httplib::Response& w) {
  w.set_header("Cache-Control", "no-cache");
  w.set_header("Connection", "keep-alive");
  std::shared_ptr<InstallSession> session;
  {
    std::lock_guard lock(mu);
    if (auto it = installs.find(name); it != installs.end()) session = it->second;
  }
  if (!session) {
    w.set_content(streamEvent({.done = true}), "text/event-stream");
    return;
  }
  auto queue = session->subscribe();
  core::Context streams_ctx = streams;
  w.set_chunked_content_provider("text/event-stream",
                                 [queue, streams_ctx](std::size_t, httplib::DataSink& sink) {
                                   auto item = queue->take(streams_ctx);
                                   if (!item) return false;
                                   std::string event = streamEvent(*item);
                                   if (!sink.write(event.data(), event.size())) return false;
                                   if (item->done) sink.done();
                                   return true;
                                 });
}

core::Result<void> SetupServer::State::pipeCmd(const core::Context& ctx, InstallSession& session,
                                               std::string program, std::vector<std::string> args) {
  core::Command cmd{
      .program = std::move(program),
      .args = std::move(args),
      .stdin_data = std::string(),
      .on_stdout_line = [&session](std::string_view line) { session.addLine(std::string(line)); },
      .keep_output = false,
      .max_line = kMaxLine};
  auto res = core::runProcess(ctx, std::move(cmd));
  if (!res) return std::unexpected(res.error());
  if (!res->ok()) return std::unexpected(res->error());
  return {};
}

void SetupServer::State::startOllamaServe(const core::Context& ctx) {
  (void)startInBackground(core::Command{.program = "ollama", .args = {"serve"}});
  (void)options.sleep(ctx, 2s);
}

core::Result<void> SetupServer::State::installEngine(const core::Context& ctx,
                                                     const std::string& name,
                                                     InstallSession& session) {
  if (name == "claude" || name == "codex") {
    session.addLine(name == "claude" ? "Installing Claude Code CLI via npm..."
                                     : "Installing Codex CLI via npm...");
    return pipeCmd(
        ctx, session, "npm",
        {"install", "-g", name == "claude" ? "@anthropic-ai/claude-code" : "@openai/codex"});
  }
  if (name == "ollama") {
    session.addLine("Installing Ollama...");
    if (auto ok = pipeCmd(ctx, session, "sh", {"-c", kOllamaInstallCommand}); !ok) return ok;
    auto list = core::runProcess(ctx, core::Command{.program = "ollama", .args = {"list"}});
    if (!list || !list->ok()) {
      session.addLine("Starting ollama serve...");
      startOllamaServe(ctx);
    }
    session.addLine(std::string("Pulling default model (") + kOllamaDefaultModel + ")...");
    return pipeCmd(ctx, session, "ollama", {"pull", kOllamaDefaultModel});
  }
  return core::fail("unknown provider: " + name);
}

core::Result<void> SetupServer::State::installNode(const core::Context& ctx,
                                                   InstallSession& session) {
  session.addLine("Installing Node.js...");
  session.addLine("Downloading Node.js via NodeSource...");
  auto ok = pipeCmd(ctx, session, "sh",
                    {"-c",
                     "curl -fsSL https://deb.nodesource.com/setup_lts.x | sudo -E bash - && "
                     "sudo apt-get install -y nodejs"});
  if (ok) return ok;
  session.addLine("Trying nvm fallback...");
  return pipeCmd(ctx, session, "sh",
                 {"-c",
                  "curl -o- https://raw.githubusercontent.com/nvm-sh/nvm/v0.40.3/install.sh | bash "
                  "&& export NVM_DIR=\"$HOME/.nvm\" && "
                  "{ [ -s \"$NVM_DIR/nvm.sh\" ] && . \"$NVM_DIR/nvm.sh\"; true; } && "
                  "nvm install --lts"});
}

void SetupServer::State::runInstall(const core::Context& ctx, const std::string& name,
                                    InstallSession& session) {
  auto ok = name == "node" ? installNode(ctx, session) : installEngine(ctx, name, session);
  if (!ok) {
    session.addLine("ERROR: " + ok.error().message());
    session.finish(ok.error().message());
  } else {
    session.addLine(name == "node" ? "Node.js installed!" : "Installation complete!");
    session.finish("");
  }
  // The session stays visible until detection has caught up, so a progress request in between
  // still gets the whole log and its end.
  refreshProviders();
  std::lock_guard lock(mu);
  installs.erase(name);
}

void SetupServer::State::providerLogin(const core::Context& ctx, const std::string& name) {
  core::Result<void> ok;
  if (name == "claude" || name == "codex") {
    ok = runCmdDetached(name, {"auth", "login"});
  } else if (name == "ollama") {
    auto list = core::runProcess(ctx, core::Command{.program = "ollama", .args = {"list"}});
    if (!list || !list->ok()) startOllamaServe(ctx);
  }
  if (!ok) core::printErr("Provider auth for " + name + " failed: " + ok.error().message() + "\n");
  refreshProviders();
}

core::Result<std::unique_ptr<SetupServer>> SetupServer::New(const std::string& serverURL,
                                                            SetupServerOptions options) {
  if (!options.autostart_enable) options.autostart_enable = autostartEnable;
  if (!options.autostart_disable) options.autostart_disable = autostartDisable;
  std::unique_ptr<SetupServer> s(new SetupServer());
  s->state_ = std::make_unique<State>();
  State& st = *s->state_;
  st.vtServerURL = serverURL;
  if (!options.detect) options.detect = [] { return DetectProviders(); };
  if (!options.autostart_status) options.autostart_status = autostartStatus;
  if (!options.device_auth) {
    options.device_auth = [](const std::string& url, const core::Context& ctx) {
      return DeviceAuth(url, DeviceAuthOptions{.ctx = ctx});
    };
  }
  st.options = std::move(options);
  auto token = newDeviceCode();
  if (!token) return core::failWrap("setup token", token.error());
  st.token = *token;

  st.server.new_task_queue = [] { return new httplib::ThreadPool(kRequestThreads); };
  st.server.set_keep_alive_timeout(1);
  st.server.set_tcp_nodelay(true);
  auto handler = [&st](const httplib::Request& r, httplib::Response& w) { st.route(r, w); };
  st.server.Get(".*", handler);
  st.server.Post(".*", handler);
  st.server.Put(".*", handler);
  st.server.Patch(".*", handler);
  st.server.Delete(".*", handler);
  st.server.Options(".*", handler);
  st.port = st.server.bind_to_any_port("127.0.0.1");
  if (st.port <= 0) {
    return core::failWrap("failed to bind setup server",
                          core::errnoError("listen tcp 127.0.0.1:0", errno));
  }
  st.hostPort = "127.0.0.1:" + std::to_string(st.port);

  st.refreshProviders();
  if (auto cfg = core::LoadConfig(); cfg && !core::trim(cfg->Token).empty()) st.authState = *cfg;
  return s;
}

SetupServer::~SetupServer() {
  Shutdown();
  state_->workers.reset();
}

std::string SetupServer::URL() const { return "http://" + state_->hostPort; }
std::string SetupServer::PageURL() const { return URL() + "/#token=" + state_->token; }
const std::string& SetupServer::token() const { return state_->token; }

void SetupServer::Serve() {
  State& st = *state_;
  if (st.serve_thread.joinable()) return;
  st.serve_thread = std::jthread([&st] {
    st.server.listen_after_bind();
    st.serve_ended.Notify();
  });
}

void SetupServer::Shutdown() {
  State& st = *state_;
  st.streams.Cancel();
  if (!st.serve_thread.joinable()) return;
  // The server's stop() does nothing before its accept loop has begun, and the loop would then
  // wait for a connection for ever: a stop right after Serve (an interrupt as soon as the
  // address is shown) first waits for the loop to be running, or for it to have ended.
  while (!st.server.is_running() && !st.serve_ended.HasBeenNotified()) {
    std::this_thread::sleep_for(1ms);
  }
  st.server.stop();
  st.serve_thread.join();
}

void SetupServer::refreshProviders() { state_->refreshProviders(); }

std::optional<core::Config> SetupServer::authState() const {
  std::lock_guard lock(state_->mu);
  return state_->authState;
}

bool SetupServer::ready() const {
  std::lock_guard lock(state_->mu);
  if (!state_->authState) return false;
  for (const auto& p : state_->providers) {
    if (p.Installed) return true;
  }
  return false;
}

const core::Notification& SetupServer::done() const { return state_->doneCh; }

std::optional<core::Config> RunSetupServer(const std::string& serverURL, bool keepAlive,
                                           RunSetupOptions options) {
  auto server = SetupServer::New(serverURL, std::move(options.server));
  if (!server) {
    core::printErr("Failed to start setup server: " + server.error().message() + "\n");
    return std::nullopt;
  }
  SetupServer& s = **server;
  // Asked for before the address is shown: an interrupt from then on ends the wait.
  core::Context stop = options.stop ? *options.stop : core::shutdownSignalContext();
  core::printOut("Setup UI: " + s.PageURL() + "\n");
  if (options.open_browser) {
    options.open_browser(s.PageURL());
  } else {
    openBrowser(s.PageURL());
  }
  s.Serve();
  if (keepAlive) {
    (void)s.done().Wait(stop);
  } else {
    bool ready = false;
    while (!ready && stop.SleepFor(options.check_interval)) ready = s.ready();
    if (ready) (void)stop.SleepFor(options.settle);
    // Interrupted before the first run could go on: nothing to go on with.
    if (!ready) {
      s.Shutdown();
      return std::nullopt;
    }
  }
  auto cfg = s.authState();
  s.Shutdown();
  return cfg;
}

}  // namespace vexa::setup
