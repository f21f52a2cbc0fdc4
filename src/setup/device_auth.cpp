/*
 * Signs the user in with a device code. A random code is sent to the server, which answers with a
 * login page to show and open; the same code is then polled until it is approved, it expires or
 * the polls run out. A failure in the first request ends the sign-in, while a failed poll is only
 * skipped. Approval yields a configuration that is saved with the earlier Gitea settings and
 * returned to the caller.
 */
#include "setup/device_auth.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "core/console.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "setup/open_browser.h"

namespace vexa::setup {

using namespace std::chrono_literals;

namespace {

struct RequestAnswer {
  std::string login_url;
  std::int64_t expires_in = 0;
  // Set by the server in an answer that otherwise decodes well; a non-empty text ends the sign-in.
  std::string error;
};

struct PollAnswer {
  // Only "expired" and "approved" end the wait; with any other value the polling goes on.
  std::string status;
  std::string token;
  std::string email;
  std::string error;
};

core::Result<RequestAnswer> parseRequestAnswer(std::string_view body) {
  auto v = core::parseJson(body);
  if (!v) return std::unexpected(v.error());
  RequestAnswer a;
  core::ObjectDecoder d(*v, "device request answer");
  d.field("login_url", a.login_url).field("expires_in", a.expires_in).field("error", a.error);
  // Decoding errors are collected from finish(), so the record is handed out only after this
  // check.
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return a;
}

core::Result<PollAnswer> parsePollAnswer(std::string_view body) {
  auto v = core::parseJson(body);
  if (!v) return std::unexpected(v.error());
  PollAnswer a;
  core::ObjectDecoder d(*v, "device poll answer");
  d.field("status", a.status)
      .field("token", a.token)
      .field("email", a.email)
      .field("error", a.error);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  return a;
}

// The file replaces the whole record, so Gitea settings saved earlier are carried over.
core::Config withKeptGitea(core::Config cfg) {
  // If no configuration can be loaded, cfg goes back unchanged, so a first sign-in works as well.
  if (auto old = core::LoadConfig()) {
    cfg.GiteaURL = old->GiteaURL;
    cfg.GiteaToken = old->GiteaToken;
  }
  return cfg;
}

// The server names the page; only a web address is handed to the desktop, which would open a
// file, a script or any registered scheme just as readily. The address is shown escaped and
// redacted; a refused one leaves the user the device code to sign in by hand.
void showLoginPage(const std::string& url, const std::string& code,
                   const DeviceAuthOptions& options) {
  // Only for display. The browser gets the address as it came, since redacting or escaping could
  // change where it leads.
  const std::string shown = core::escapeControls(core::redactURL(url));
  if (!isWebURL(url)) {
    core::printOut("\nNot opening the login address " + shown +
                   ": only http and https addresses are opened.\n"
                   "To sign in by hand, open the server's device login page and enter this "
                   "device code: " +
                   code + "\n\n");
    return;
  }
  core::printOut("\nOpening browser for authentication...\nIf it doesn't open, go to: " + shown +
                 "\n\n");
  // A caller's own opener takes the place of the desktop's browser, but only after the address
  // check above.
  if (options.open_browser) {
    options.open_browser(url);
  } else {
    openBrowser(url);
  }
}

}  // namespace

core::Result<std::string> newDeviceCode() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop goes on from where it stopped
  // until all 16 are filled.
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      // A signal interrupted the call before any bytes came; this is no failure, so it is tried
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(core::errnoError("getrandom", errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string code;
  // Each byte gives two digits, high half first: 0xA7 becomes "a7". The code is therefore 32
  // characters long, leading zeros included.
  for (unsigned char b : bytes) {
    code += kHex[b >> 4];
    code += kHex[b & 0xF];
  }
  return code;
}

core::Result<core::Config> DeviceAuth(const std::string& serverURL,
                                      const DeviceAuthOptions& options) {
  auto code = newDeviceCode();
  if (!code) return core::failWrap("generate device code", code.error());

  auto http = std::make_shared<core::HttpClient>(core::HttpClientOptions{.timeout = 30s});
  api::Client client(serverURL, "", std::move(http));
  // The client shares the caller's sleep function with the poll loop. It must be set, because the
  // loop calls it without a check, unlike open_browser.
  client.sleep = options.sleep;
  // Sent unchanged with the request and with each poll, which ties them to one sign-in.
  const core::Json payload = {{"device_code", *code}};

  auto body = client.post("/api/auth/device/request", payload);
  if (!body) return core::failWrap("device auth request failed", body.error());
  auto answer = parseRequestAnswer(*body);
  if (!answer) return core::failWrap("parse auth response", answer.error());
  if (!answer->error.empty()) return core::fail("server error: " + answer->error);

  // Trimmed first, so that stray blanks around the address do not reach the web address check.
  showLoginPage(core::trim(answer->login_url), *code, options);
  core::printOut("Waiting for approval");

  // Each turn sleeps before it polls, so the first poll comes one interval after the page is
  // shown. With 3 polls 5 seconds apart the sleeps add up to 15 seconds, plus the time of the
  // requests.
  for (int i = 0; i < options.max_polls; ++i) {
    // A false return means the wait was cut short, and the context's error goes to the caller.
    if (!options.sleep(options.ctx, options.poll_interval)) {
      core::printOut("\n");
      return std::unexpected(options.ctx.Err());
    }
    core::printOut(".");
    auto polled = client.post("/api/auth/device/poll", payload);
    // A failed request, like an unreadable answer below, uses up one turn but does not end the
    // sign-in, so a brief network fault is survived.
    if (!polled) continue;
    auto poll = parsePollAnswer(*polled);
    if (!poll) continue;
    if (poll->status == "expired") {
      core::printOut(" expired!\n");
      return core::fail("device code expired — please try again");
    }
    if (poll->status != "approved") continue;
    core::printOut(" approved!\n");
    core::Config cfg =
        withKeptGitea({.Server = serverURL, .Token = poll->token, .Email = poll->email});
    if (auto saved = core::SaveConfig(cfg); !saved) {
      core::printErr("Warning: could not save config: " + saved.error().message() + "\n");
    }
    // The address comes from the server, so its control characters are escaped before they reach
    // the terminal.
    core::printOut("Authenticated as " + core::escapeControls(poll->email) + "\nConfig saved to " +
                   core::configPath() + "\n");
    return cfg;
  }
  // Reached only when every turn is used up without approval or expiry, or at once when max_polls
  // is zero.
  core::printOut(" timed out!\n");
  return core::fail("authentication timed out — please try again");
}

}  // namespace vexa::setup
