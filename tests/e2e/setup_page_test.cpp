// The setup page in real headless Chromium, driven through the project's DevTools client, with
// the assistant running in waiting mode against a fake coordination server and fake installers.
// The page is opened as a user's browser opens it: with the one-time code of its address.
// One test walks through the steps a user takes, so the test program starts one browser.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "browser/browser.h"
#include "core/files.h"
#include "core/text.h"
#include "setup/device_auth.h"
#include "setup/setup_server.h"
#include "tests/support/chromium.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/test_env.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::waitFor;

class SetupPage {
 public:
  explicit SetupPage(browser::Browser& b) : b_(b) {}

  std::string eval(const std::string& js) {
    auto r = b_.Evaluate(ctx_, js);
    EXPECT_TRUE(r.has_value()) << js << ": " << (r ? "" : r.error().message());
    return r.value_or("");
  }
  // Waits until the script's value equals want; on a timeout the last value shows in the failure.
  void waitEq(const std::string& js, const std::string& want) {
    std::string last;
    bool ok = waitFor([&] { return (last = eval(js)) == want; }, 20s);
    EXPECT_TRUE(ok) << js << "\n  last: " << last << "\n  want: " << want;
  }
  void click(const std::string& selector) {
    auto ok = b_.Click(ctx_, selector);
    ASSERT_TRUE(ok.has_value()) << selector << ": " << ok.error().message();
  }
  // Saves the page as it looks now under the build folder.
  void shot(const std::string& name) {
    auto jpeg = b_.ScreenshotCurrent(ctx_);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message();
    std::string dir = core::joinPath(core::dirName(VEXA_BINARY_PATH), "setup_screens");
    ASSERT_TRUE(core::makeDirs(dir, 0755).has_value());
    ASSERT_TRUE(core::writeFileAtomic(core::joinPath(dir, name + ".jpg"), *jpeg, 0644).has_value());
  }

 private:
  browser::Browser& b_;
  core::Context ctx_;
};

// One card as the user sees it: name, version, badge, action and hint.
const char* const kCards = R"js(JSON.stringify([...document.querySelectorAll('.card')].map(c => [
  c.querySelector('.card-name').textContent, c.querySelector('.card-version').textContent,
  c.querySelector('.badge').textContent, c.querySelector('.card-action').textContent,
  c.querySelectorAll('.card-version b').length]))
)js";

TEST(SetupPage, WalkThroughInChromium) {
  testing::Chromium* chrome = testing::sharedChromium(0);
  if (chrome == nullptr) GTEST_SKIP() << testing::chromiumMissing();

  testing::TempDir dir;
  std::string bin = core::joinPath(dir.path(), "bin");
  testing::ScopedEnv home("HOME", core::joinPath(dir.path(), "home"));
  testing::ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  const std::string release = core::joinPath(dir.path(), "release");
  // The vendor's install script prints a few lines, one of them an error line, then waits.
  testing::writeScript(core::joinPath(bin, "sh"),
                       "echo 'downloading ollama'\necho 'ERROR-free so far'\necho 'line 3'\n"
                       "while [ ! -e " +
                           release + " ]; do sleep 0.02; done\n");
  testing::writeScript(core::joinPath(bin, "ollama"), "echo pulled\n");
  // npm shows its arguments and waits for its own release file; its first run fails.
  const std::string npm_release = core::joinPath(dir.path(), "npm-release");
  const std::string npm_fails = core::joinPath(dir.path(), "npm-fails");
  ASSERT_TRUE(core::writeFileAtomic(npm_fails, "", 0644).has_value());
  testing::writeScript(core::joinPath(bin, "npm"),
                       "if [ -e " + npm_fails + " ]; then rm -f " + npm_fails +
                           "; echo 'npm ERR! network ECONNRESET'; exit 1; fi\n"
                           "echo \"npm $*\"\necho 'added 1 package'\n"
                           "while [ ! -e " +
                           npm_release + " ]; do sleep 0.02; done\n");

  testing::FakeCoordinator coordinator;
  coordinator.setDevicePolls(
      {FakeResponse{200, R"({"status":"pending"})"},
       FakeResponse{200, R"({"status":"approved","token":"tok","email":"ada@example.com"})"}});

  std::mutex mu;
  std::vector<engines::ProviderStatus> detected = {
      {.Name = "opencode"},
      {.Name = "llama.cpp", .Installed = true, .Authenticated = true, .Version = "llama.cpp"},
      {.Name = "vllm",
       .ProbeURL = "http://127.0.0.1:8000/v1/models",
       .ProbeError = "connection refused"},
      {.Name = "ollama"}};
  bool autostart_on = false;
  std::atomic<int> enables{0};
  setup::RunSetupOptions opts;
  opts.server.detect = [&] {
    std::lock_guard lock(mu);
    return detected;
  };
  opts.server.autostart_status = [&] {
    std::lock_guard lock(mu);
    return setup::AutostartState{autostart_on, "/home/ada/.config/autostart/vexa.desktop"};
  };
  opts.server.autostart_enable = [&]() -> core::Result<void> {
    // The first switch fails, the second works.
    if (enables++ == 0) return core::fail("permission denied");
    std::lock_guard lock(mu);
    autostart_on = true;
    return {};
  };
  opts.server.autostart_disable = []() -> core::Result<void> { return {}; };
  opts.server.device_auth = [](const std::string& url, const core::Context& ctx) {
    return setup::DeviceAuth(
        url, {.sleep = [](const core::Context& c, core::Duration) { return c.SleepFor(20ms); },
              .open_browser = [](const std::string&) {},
              .ctx = ctx});
  };
  opts.server.sleep = [](const core::Context&, core::Duration) { return true; };
  std::string page_url;
  opts.open_browser = [&](const std::string& url) {
    std::lock_guard lock(mu);
    page_url = url;
  };
  opts.stop = core::Context().WithTimeout(120s);

  testing::ConsoleCapture console;
  std::atomic<bool> returned{false};
  std::optional<core::Config> result;
  std::jthread assistant([&] {
    result = setup::RunSetupServer(coordinator.url(), /*keepAlive=*/true, opts);
    returned = true;
  });
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return !page_url.empty();
  }));

  browser::Browser b(chrome->url());
  ASSERT_TRUE(b.Connect(core::Context()).has_value());
  ASSERT_TRUE(b.Navigate(core::Context(), page_url).has_value());
  SetupPage page(b);

  // The opened address carries a one-time code, which the page trades for a cookie that its
  // scripts cannot read, and takes out of the address bar.
  ASSERT_NE(page_url.find("/#code="), std::string::npos);
  page.waitEq("document.getElementById('auth-state').textContent", "Not connected");
  EXPECT_EQ(page.eval("location.hash"), "");
  EXPECT_EQ(page.eval("document.cookie"), "");
  // A reload no longer has the code; the cookie alone brings the page back.
  page.eval("window.beforeReload = 1");
  ASSERT_TRUE(b.Navigate(core::Context(), page_url.substr(0, page_url.find('#'))).has_value());
  page.waitEq("String(window.beforeReload)", "undefined");
  page.waitEq("document.getElementById('auth-state').textContent", "Not connected");

  // Step 1: not signed in; the later steps are inactive.
  EXPECT_EQ(page.eval("document.title"), "vntrl setup");
  EXPECT_EQ(page.eval("document.querySelector('.subtitle').textContent"),
            "AI Agent Management Platform");
  EXPECT_EQ(
      page.eval("String(document.getElementById('step-providers').classList.contains('inactive'))"),
      "true");
  page.shot("1-not-connected");

  // Sign in: the device login runs against the coordination server and the page follows it.
  page.click("#signin");
  page.waitEq("document.getElementById('auth-state').textContent", "Connected as ada@example.com");
  EXPECT_EQ(coordinator.count("POST", "/api/auth/device/request"), 1u);
  EXPECT_EQ(
      page.eval("String(document.getElementById('step-providers').classList.contains('inactive'))"),
      "false");
  page.shot("2-connected");

  // Step 2: one card per engine with its badge and action; server text stays text.
  // The cards after opencode's: llama.cpp served, vllm with its probe hint, ollama missing.
  const std::string others =
      R"(["llama.cpp","llama.cpp","✓ Ready","",0],)"
      R"(["vllm","","✗ Not running","vllm is not installed by vexa: start your server and )"
      R"(set VT_VLLM_BASE_URL)"
      R"(Probed http://127.0.0.1:8000/v1/models: connection refused",0],)"
      R"(["ollama","","✗ Not installed","Install",0]])";
  page.waitEq(kCards, R"([["opencode","","✗ Not installed","Install",0],)" + others);
  page.shot("3-providers");
  EXPECT_EQ(page.eval("document.querySelectorAll('#card-vllm button').length"), "0");
  EXPECT_EQ(page.eval("document.getElementById('server-url').textContent"), coordinator.url());

  // A server address without a scheme is refused on the page; the page keeps the old one.
  page.click("#change-server");
  page.eval("document.getElementById('server-input').value = 'vt.example.org'");
  page.click("#save-server");
  page.waitEq("document.getElementById('server-error').textContent",
              "server address must start with http:// or https://");
  page.shot("3b-server-refused");
  EXPECT_EQ(page.eval("document.getElementById('server-url').textContent"), coordinator.url());
  page.eval("document.getElementById('server-form').hidden = true");

  // An installation that fails says why in the card, which offers Install again.
  page.click("#card-opencode button.install");
  page.waitEq("String(document.querySelector('#card-opencode .log').innerText.includes('ERROR: '))",
              "true");
  page.waitEq(kCards, R"([["opencode","","✗ Not installed","Install",0],)" + others);
  EXPECT_NE(page.eval("document.querySelector('#card-opencode .log').innerText")
                .find("npm ERR! network ECONNRESET"),
            std::string::npos);
  page.shot("3b2-opencode-failed");
  // The retry's log is read on its own.
  page.eval("document.querySelector('#card-opencode .log').textContent = ''");

  // OpenCode installs through npm as the user; once detected, it offers its own login.
  {
    std::lock_guard lock(mu);
    detected[0] = {.Name = "opencode", .Installed = true, .Version = "1.2.3<b>x</b>"};
  }
  page.click("#card-opencode button.install");
  const std::string prefix = core::joinPath(dir.path(), "home") + "/.local";
  page.waitEq("document.querySelector('#card-opencode .log').innerText",
              "Installing OpenCode via npm into " + prefix + "...\nnpm install -g --prefix " +
                  prefix + " opencode-ai\nadded 1 package");
  EXPECT_EQ(page.eval("document.querySelector('#card-opencode .badge').textContent"), "Installing");
  page.shot("3c-opencode-installing");
  ASSERT_TRUE(core::writeFileAtomic(npm_release, "", 0644).has_value());
  page.waitEq("document.querySelector('#card-opencode .badge').textContent", "✓ Installed");
  EXPECT_NE(page.eval("document.querySelector('#card-opencode .log').innerText")
                .find("Installation complete!"),
            std::string::npos);
  page.waitEq(kCards, R"([["opencode","v1.2.3<b>x</b>","✓ Installed","Authenticate",0],)" + others);
  page.shot("3d-opencode-installed");

  // Install: the log streams into the card while the badge says "Installing".
  page.click("#card-ollama button.install");
  page.waitEq("document.querySelector('#card-ollama .log').innerText",
              "Installing Ollama...\ndownloading ollama\nERROR-free so far\nline 3");
  EXPECT_EQ(page.eval("document.querySelector('#card-ollama .badge').textContent"), "Installing");
  EXPECT_EQ(page.eval("document.querySelector('#card-ollama .log div:nth-child(3)').className"),
            "error");
  page.shot("4-installing");
  {
    std::lock_guard lock(mu);
    detected[3].Installed = true;
  }
  ASSERT_TRUE(core::writeFileAtomic(release, "", 0644).has_value());
  page.waitEq("document.querySelector('#card-ollama .badge').textContent", "✓ Installed");
  EXPECT_NE(page.eval("document.querySelector('#card-ollama .log').innerText")
                .find("Pulling default model (qwen3.5:4b)...\npulled\nInstallation complete!"),
            std::string::npos);

  // Step 3: ready, with the dashboard link and the autostart switch.
  page.waitEq("String(document.getElementById('step-ready').classList.contains('inactive'))",
              "false");
  EXPECT_EQ(page.eval("document.getElementById('installed-list').innerText"),
            "opencode\nllama.cpp\nollama");
  EXPECT_EQ(page.eval("document.getElementById('dashboard').href"), coordinator.url() + "/");
  EXPECT_EQ(page.eval("String(document.getElementById('autostart').checked)"), "false");
  page.shot("5-ready");

  // A switch that fails goes back; one that works stays.
  page.click("#autostart");
  ASSERT_TRUE(waitFor([&] { return enables.load() == 1; }));
  page.waitEq("String(document.getElementById('autostart').checked)", "false");
  page.click("#autostart");
  ASSERT_TRUE(waitFor([&] { return enables.load() == 2; }));
  page.waitEq("String(document.getElementById('autostart').checked)", "true");
  page.shot("6-autostart");

  // Close Setup ends the waiting assistant and replaces the page.
  EXPECT_FALSE(returned.load());
  page.click("#close-setup");
  page.waitEq("document.body.innerText", "Setup complete. You can close this tab.");
  ASSERT_TRUE(waitFor([&] { return returned.load(); }));
  assistant.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Token, "tok");
  page.shot("7-complete");
  b.Close();
}

}  // namespace
}  // namespace vexa
