// The setup assistant: a small web application on 127.0.0.1 (a free port) that signs the user
// in by device login, installs and logs in engines with live logs, and switches start-on-login.
// Only requests whose Host is the server's own address are answered. The opened address holds
// a one-time code that the page trades (POST /api/session, header X-Setup-Code) for a cookie
// (HttpOnly, SameSite=Strict) and the per-run token; reading the state needs the cookie or the
// token, and state-changing requests (POST) must carry the token (header X-Setup-Token) and must
// not come from another origin. No secret that stays valid appears in a command line.
//   auto cfg = RunSetupServer(serverURL, /*keepAlive=*/false);   // first run: blocks until
//   if (!cfg) fail("Setup was not completed.");                    // signed in + an engine
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "engines/engine_status.h"
#include "setup/autostart.h"
#include "setup/device_auth.h"

namespace vexa::setup {

// The outside world of the assistant; tests replace parts of it.
struct SetupServerOptions {
  // Engine detection; DetectProviders by default.
  std::function<std::vector<engines::ProviderStatus>()> detect;
  // Start-on-login state and switches; autostartStatus by default. Without enable/disable the
  // switches answer with an error.
  std::function<AutostartState()> autostart_status;
  std::function<core::Result<void>()> autostart_enable;
  std::function<core::Result<void>()> autostart_disable;
  // The device login run by the page; DeviceAuth by default.
  std::function<core::Result<core::Config>(const std::string& serverURL, const core::Context& ctx)>
      device_auth;
  // Pauses of the background work (after starting `ollama serve`); real sleeps by default.
  core::SleepFunc sleep = core::realSleep();
  // A request's head (and its small body) must have arrived this long after its first byte.
  core::Duration head_timeout = std::chrono::seconds(10);
  // Connections served at a time for one client (a local user); more are answered 503.
  std::size_t max_connections_per_client = 8;
};

class SetupServer {
 public:
  // Binds 127.0.0.1:0 ("failed to bind setup server: " and the cause), detects engines and takes a saved
  // configuration with a token as the signed-in state.
  [[nodiscard]] static core::Result<std::unique_ptr<SetupServer>> New(
      const std::string& serverURL, SetupServerOptions options = {});
  // Shuts down, then ends background installations (their children are killed).
  ~SetupServer();
  SetupServer(const SetupServer&) = delete;
  SetupServer& operator=(const SetupServer&) = delete;

  // http://127.0.0.1:PORT
  [[nodiscard]] std::string URL() const;
  // The address to open: URL() + "/#code=" + the one-time code the page trades for its
  // cookie and the token.
  [[nodiscard]] std::string PageURL() const;
  [[nodiscard]] const std::string& token() const;

  // Serves on a thread of its own until Shutdown.
  void Serve();
  // Stops accepting, ends open progress streams and waits for the request threads.
  void Shutdown();

  // Renews the engine list from detection (detection runs without the lock).
  void refreshProviders();

  // The signed-in configuration, if any.
  [[nodiscard]] std::optional<core::Config> authState() const;
  // Signed in and at least one engine installed.
  [[nodiscard]] bool ready() const;
  // Fired by the first POST /api/done.
  [[nodiscard]] const core::Notification& done() const;

  struct State;

 private:
  SetupServer() = default;
  std::unique_ptr<State> state_;
};

struct RunSetupOptions {
  SetupServerOptions server;
  // Shows the page; openBrowser by default.
  std::function<void(const std::string&)> open_browser;
  // Ends the wait (SIGINT or SIGTERM by default).
  std::optional<core::Context> stop;
  // First-run mode: how often readiness is checked, and the pause once it holds.
  core::Duration check_interval = std::chrono::seconds(2);
  core::Duration settle = std::chrono::seconds(1);
};

// Runs the whole assistant: prints "Setup UI: <page address>", opens it and serves. With
// keepAlive it waits until the page's "Close Setup" or a stop and gives the signed-in
// configuration, if any. Without, it waits until a signed-in state exists and an engine is
// installed (then 1 s more) and gives that configuration, or nothing when stopped first. Gives
// nothing when the server could not start ("Failed to start setup server: " and the cause on
// standard error).
[[nodiscard]] std::optional<core::Config> RunSetupServer(const std::string& serverURL,
                                                         bool keepAlive,
                                                         RunSetupOptions options = {});

}  // namespace vexa::setup
