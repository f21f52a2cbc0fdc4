/*
 * Launches a headless browser with its own profile, learns the port it bound from a file in that
 * profile, and keeps at most one browser per slot for the whole test program. A slot is filled on
 * the first request for it and handed out again afterwards, and a GoogleTest environment empties
 * the slots at the end of the run.
 */
#include "tests/support/chromium.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>

#include "core/files.h"
#include "core/text.h"

namespace vexa::testing {

using namespace std::chrono_literals;

core::Result<std::unique_ptr<Chromium>> Chromium::Start() {
  std::unique_ptr<Chromium> c(new Chromium());
  core::Command cmd{
      .program = kChromiumPath,
      .args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + c->profile_.path(), "--remote-debugging-address=127.0.0.1",
               "--remote-debugging-port=0", "about:blank"},
      .keep_output = false};
  auto process = core::Process::Start(std::move(cmd));
  if (!process) return std::unexpected(process.error());
  // Handed over before the wait, so that giving up below destroys c and thereby terminates the
  // browser.
  c->process_ = std::move(*process);
  // With port 0 the browser writes the port it bound into the profile once it listens.
  const std::string port_file = core::joinPath(c->profile_.path(), "DevToolsActivePort");
  std::string port;
  waitFor(
      [&] {
        auto text = core::readFile(port_file);
        if (!text) return false;
        auto lines = core::split(*text, "\n");
        // Text after a newline shows the port line is complete: a half-written "412" of "41273" is
        // one piece and is polled again.
        if (lines.size() < 2 || lines[0].empty()) return false;
        port = core::trim(lines[0]);
        return true;
      },
      30s);
  if (port.empty()) return core::fail("chromium did not report its DevTools port");
  c->url_ = "http://127.0.0.1:" + port;
  return c;
}

Chromium::~Chromium() {
  if (process_) process_->Terminate(2s);
}

namespace {
// Stops the shared browsers after the last test, before static destruction begins.
class SharedChromium : public ::testing::Environment {
 public:
  Chromium* get(int slot) {
    std::lock_guard lock(mu_);
    // A slot other than 0 or 1 throws here.
    auto& c = slots_.at(static_cast<std::size_t>(slot));
    if (!c && core::isRegularFile(kChromiumPath)) {
      auto started = Chromium::Start();
      if (!started) {
        ADD_FAILURE() << "start chromium: " << started.error().message();
        // The slot stays empty, so the next call tries to start again.
        return nullptr;
      }
      c = std::move(*started);
    }
    return c.get();
  }
  void TearDown() override {
    std::lock_guard lock(mu_);
    for (auto& c : slots_) c.reset();
  }

 private:
  std::mutex mu_;
  std::array<std::unique_ptr<Chromium>, 2> slots_;  // guarded by mu_
};

// GoogleTest owns and deletes the environment, hence the plain pointer.
SharedChromium* const kShared =
    static_cast<SharedChromium*>(::testing::AddGlobalTestEnvironment(new SharedChromium()));
}  // namespace

Chromium* sharedChromium(int slot) { return kShared->get(slot); }

std::string chromiumMissing() {
  return std::string(kChromiumPath) + " is not installed (scripts/install-deps.sh installs it)";
}

}  // namespace vexa::testing
