// Device login: the client makes a one-time device code, registers it with the coordination
// server, shows the server's login page in the user's browser and polls until the user has
// approved the device there; the approved token and e-mail address are saved to the
// configuration file.
//   auto cfg = DeviceAuth("https://server.example");   // blocks up to about 6 minutes
//   if (!cfg) printErr("Device auth failed: " + cfg.error().message() + "\n");
#pragma once

#include <functional>
#include <string>

#include "core/config.h"
#include "core/context.h"
#include "core/error.h"

namespace vexa::setup {

struct DeviceAuthOptions {
  // Waits between polls and between the client's retries; tests record them instead.
  core::SleepFunc sleep = core::realSleep();
  core::Duration poll_interval = std::chrono::seconds(3);
  int max_polls = 120;
  // Shows the login page; openBrowser by default.
  std::function<void(const std::string&)> open_browser;
  // Ends the attempt early ("context canceled") when it ends.
  core::Context ctx;
};

// 32 lower-case hexadecimal digits from 16 bytes of the system's secure random source.
[[nodiscard]] core::Result<std::string> newDeviceCode();

// Runs one login attempt against serverURL and gives the saved configuration. Progress goes
// to standard output; a failed save is a warning on standard error and still succeeds. Gitea
// settings already in the configuration file are kept. Errors, each followed by its cause:
// "generate device code: ", "device auth request failed: ", "parse auth response: ",
// "server error: " (the server's text),
// "device code expired — please try again", "authentication timed out — please try again".
[[nodiscard]] core::Result<core::Config> DeviceAuth(const std::string& serverURL,
                                                    const DeviceAuthOptions& options = {});

}  // namespace vexa::setup
