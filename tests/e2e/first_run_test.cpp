// A first run of the binary: no token anywhere, so the setup assistant opens; the user signs in
// and installs an engine through it, and the client goes on in worker mode with the new login.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/files.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_env.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::waitFor;

TEST(FirstRun, SetupPageThenWorkerMode) {
  testing::TempDir home;
  const std::string bin = home.path() + "/bin";
  const std::string opened = home.path() + "/opened";
  const std::string installed = home.path() + "/ollama-installed";
  // The desktop's opener records what it was asked to open.
  testing::writeScript(bin + "/xdg-open", "echo \"$1\" >> " + opened + "\n");
  // The vendor's install script "installs" ollama; ollama answers `list` once installed.
  testing::writeScript(bin + "/sh", "echo 'installing'\ntouch " + installed + "\n");
  testing::writeScript(bin + "/ollama",
                       "case \"$1\" in\n"
                       "  list) [ -e " +
                           installed +
                           " ] || exit 1; echo 'NAME ID SIZE'; "
                           "echo 'qwen3.5:4b 1 1GB';;\n"
                           "  pull) echo 'pulled';;\n"
                           "esac\n");

  testing::FakeCoordinator coordinator;
  coordinator.setDevicePolls(
      {FakeResponse{200, R"({"status":"approved","token":"tok-9","email":"ada@example.com"})"}});
  testing::FakeServer models;  // the served engines are not there

  std::mutex mu;
  std::vector<std::string> lines;
  core::Command cmd{.program = VEXA_BINARY_PATH,
                    .args = {},
                    .dir = home.path(),
                    .env = {{"HOME", home.path()},
                            {"XDG_CONFIG_HOME", home.path() + "/.config"},
                            {"PATH", bin + ":/usr/bin:/bin"},
                            {"VT_LLAMA_CPP_BASE_URL", models.url() + "/llama/v1"},
                            {"VT_VLLM_BASE_URL", models.url() + "/vllm/v1"}},
                    .unset_env = {"VT_API_KEY", "VT_LOCAL_LLM_BASE_URL"},
                    .keep_output = false};
  cmd.args = {"--server", coordinator.url()};
  cmd.on_stdout_line = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  auto started = core::Process::Start(std::move(cmd));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto& vexa = **started;
  auto find = [&](std::string_view prefix) -> std::optional<std::string> {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) return l;
    }
    return std::nullopt;
  };
  auto output = [&] {
    std::lock_guard lock(mu);
    return core::join(lines, "\n");
  };

  ASSERT_TRUE(waitFor([&] { return find("Setup UI: ").has_value(); }, 30s)) << output();
  const std::string url = find("Setup UI: ")->substr(std::string("Setup UI: ").size());
  EXPECT_EQ(output().rfind("No authentication found. Opening setup UI...\nSetup UI: ", 0), 0u)
      << output();
  ASSERT_TRUE(waitFor([&] { return core::readFile(opened).value_or("") == url + "\n"; }));

  // The page's requests: sign in, install ollama.
  // The page first trades the address's one-time code for the token.
  auto hash = url.find("/#code=");
  ASSERT_NE(hash, std::string::npos);
  httplib::Client page(url.substr(0, hash));
  auto session =
      page.Post("/api/session", {{"X-Setup-Code", url.substr(hash + 7)}}, "", "text/plain");
  ASSERT_TRUE(session);
  ASSERT_EQ(session->status, 200) << session->body;
  httplib::Headers token{
      {"X-Setup-Token", nlohmann::json::parse(session->body)["token"].get<std::string>()}};
  auto signin = page.Post("/api/auth/device/start", token, "", "text/plain");
  ASSERT_TRUE(signin);
  EXPECT_EQ(signin->body, R"({"ok":true})");
  auto install = page.Post("/api/install/ollama", token, "", "text/plain");
  ASSERT_TRUE(install);
  EXPECT_EQ(install->body, R"({"ok":true})");

  // Signed in with an engine, the assistant ends on its own and the worker starts.
  ASSERT_TRUE(waitFor([&] { return find("Detected engines: ").has_value(); }, 60s)) << output();
  EXPECT_EQ(*find("Detected engines: "), "Detected engines: [ollama]");
  EXPECT_EQ(*find("Connected to VT server at "), "Connected to VT server at " + coordinator.url());
  ::kill(vexa.pid(), SIGINT);
  auto res = vexa.Wait(core::Context().WithTimeout(20s));
  EXPECT_EQ(res.exit_code, 0) << output();

  auto pings = coordinator.requests("GET", "/api/queue/depth");
  ASSERT_FALSE(pings.empty());
  EXPECT_EQ(pings[0].header("X-API-Key"), "tok-9");
  const std::string config_path = home.path() + "/.vntrl/config.json";
  struct stat st {};
  ASSERT_EQ(::stat(config_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cfg = core::decodeConfig(core::readFile(config_path).value_or(""));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Token, "tok-9");
  EXPECT_EQ(cfg->Server, coordinator.url());
  // The worker never installs the user service on a first run.
  EXPECT_FALSE(core::pathExists(home.path() + "/.config/systemd/user/vexa.service"));
  EXPECT_EQ(output().find("tok-9"), std::string::npos);  // the token is never printed
}

}  // namespace
}  // namespace vexa
