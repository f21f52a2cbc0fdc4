#include "setup/device_auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/files.h"
#include "tests/support/console_capture.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/test_env.h"

namespace vexa::setup {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoordinator;
using testing::FakeResponse;

// Records every wait instead of sleeping.
struct RecordedWaits {
  std::mutex mu;
  std::vector<core::Duration> waits;
  core::SleepFunc func() {
    return [this](const core::Context&, core::Duration d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      return true;
    };
  }
};

struct LoginWorld {
  testing::TempDir home;
  testing::ScopedEnv env{"HOME", home.path()};
  FakeCoordinator server;
  RecordedWaits waits;
  std::vector<std::string> opened;
  DeviceAuthOptions options() {
    return {.sleep = waits.func(),
            .open_browser = [this](const std::string& url) { opened.push_back(url); }};
  }
  std::string configPath() const { return core::joinPath(home.path(), ".vntrl/config.json"); }
};

const FakeResponse kPending{200, R"({"status":"pending"})"};
const FakeResponse kApproved{200,
                             R"({"status":"approved","token":"tok-1","email":"ada@example.com"})"};
const FakeResponse kExpired{200, R"({"status":"expired","error":"gone"})"};
const FakeResponse kBroken{500, "oops"};

TEST(DeviceAuth, PollOutcomes) {
  struct Case {
    const char* name;
    std::vector<FakeResponse> polls;
    int max_polls;
    std::string error;  // empty: approved
    std::size_t polls_sent;
    std::string tail;  // output after "Waiting for approval"
    std::vector<core::Duration> waits;
  };
  const Case cases[] = {
      {"approved at once", {kApproved}, 120, "", 1, ". approved!\n", {3s}},
      {"expired",
       {kPending, kExpired},
       120,
       "device code expired — please try again",
       2,
       ".. expired!\n",
       {3s, 3s}},
      {"pending then approved",
       {kPending, kPending, kApproved},
       120,
       "",
       3,
       "... approved!\n",
       {3s, 3s, 3s}},
      // A poll answered 500 is retried by the client (4 attempts), then the next poll goes out.
      {"500 while polling",
       {kBroken, kBroken, kBroken, kBroken, kApproved},
       120,
       "",
       5,
       ".. approved!\n",
       {3s, 1s, 2s, 4s, 3s}},
      {"answer that does not parse",
       {FakeResponse{200, "not json"}, kApproved},
       120,
       "",
       2,
       ".. approved!\n",
       {3s, 3s}},
      {"never decided",
       {kPending},
       3,
       "authentication timed out — please try again",
       3,
       "... timed out!\n",
       {3s, 3s, 3s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginWorld w;
    w.server.setDevicePolls(c.polls);
    testing::ConsoleCapture console;
    auto opts = w.options();
    opts.max_polls = c.max_polls;
    auto cfg = DeviceAuth(w.server.url(), opts);

    ASSERT_EQ(cfg.has_value(), c.error.empty()) << (cfg ? "" : cfg.error().message());
    if (!cfg) {
      EXPECT_EQ(cfg.error().message(), c.error);
    }
    EXPECT_EQ(w.server.count("POST", "/api/auth/device/poll"), c.polls_sent);
    std::string login = w.server.url() + "/login";
    std::string want =
        "\nOpening browser for authentication...\nIf it doesn't open, go to: " + login +
        "\n\nWaiting for approval" + c.tail;
    if (c.error.empty()) {
      want += "Authenticated as ada@example.com\nConfig saved to " + w.configPath() + "\n";
    }
    EXPECT_EQ(console.out(), want);
    EXPECT_EQ(w.opened, std::vector<std::string>{login});

    // Every call carries the same one-member body; polls are 3 s apart.
    auto reqs = w.server.requests();
    ASSERT_FALSE(reqs.empty());
    auto first = nlohmann::json::parse(reqs[0].body);
    ASSERT_EQ(first.size(), 1u);
    for (const auto& r : reqs) EXPECT_EQ(r.body, reqs[0].body);
    EXPECT_EQ(w.waits.waits, c.waits);
  }
}

TEST(DeviceAuth, SavesConfigurationPrivatelyKeepingGitea) {
  LoginWorld w;
  w.home.file(
      ".vntrl/config.json",
      R"({"server":"http://old","token":"old","email":"x@y","gitea_url":"https://git.example","gitea_token":"gt"})");
  w.server.setDevicePolls({kApproved});
  testing::ConsoleCapture console;
  auto cfg = DeviceAuth(w.server.url(), w.options());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Server, w.server.url());
  EXPECT_EQ(cfg->Token, "tok-1");

  auto saved = core::LoadConfig();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Server, w.server.url());
  EXPECT_EQ(saved->Token, "tok-1");
  EXPECT_EQ(saved->Email, "ada@example.com");
  EXPECT_EQ(saved->GiteaURL, "https://git.example");
  EXPECT_EQ(saved->GiteaToken, "gt");
  struct stat st {};
  ASSERT_EQ(::stat(w.configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(console.out().find("tok-1"), std::string::npos);  // the token is never printed
}

TEST(DeviceAuth, UnwritableConfigurationStillSignsIn) {
  LoginWorld w;
  // HOME names a file, so ~/.vntrl cannot be created.
  std::string file_home = w.home.file("not-a-dir", "x");
  testing::ScopedEnv home("HOME", file_home);
  w.server.setDevicePolls({kApproved});
  testing::ConsoleCapture console;
  auto cfg = DeviceAuth(w.server.url(), w.options());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Token, "tok-1");
  EXPECT_TRUE(console.err().starts_with("Warning: could not save config: ")) << console.err();
  EXPECT_NE(console.out().find("Authenticated as ada@example.com\n"), std::string::npos);
}

TEST(DeviceAuth, RequestFailures) {
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"error member",
       {200, R"({"login_url":"http://x/login","error":"device limit reached"})"},
       "server error: device limit reached"},
      {"refused", {403, "no"}, "device auth request failed: HTTP 403: no"},
      {"not JSON", {200, "<html>"}, "parse auth response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginWorld w;
    w.server.setDeviceRequest(c.answer);
    testing::ConsoleCapture console;
    auto cfg = DeviceAuth(w.server.url(), w.options());
    ASSERT_FALSE(cfg.has_value());
    EXPECT_TRUE(cfg.error().message().starts_with(c.error_prefix)) << cfg.error().message();
    EXPECT_TRUE(w.opened.empty());
    EXPECT_EQ(w.server.count("POST", "/api/auth/device/poll"), 0u);
    EXPECT_EQ(console.out(), "");
  }
}

// The login address comes from the server: only web addresses reach the desktop opener, and
// what is printed is escaped and redacted. A refused address leaves the device code to sign in
// by hand, and the login still completes.
TEST(DeviceAuth, OpensOnlyWebAddressesAndPrintsServerTextEscaped) {
  struct Case {
    const char* name;
    std::string login_url;
    bool opened;
    std::string shown;  // the address as printed
  };
  const Case cases[] = {
      {"file", "file:///etc/passwd#", false, "file:///etc/passwd#"},
      {"script", "javascript:alert(1)", false, "javascript:alert(1)"},
      {"data", "data:text/html,<b>x</b>", false, "data:text/html,<b>x</b>"},
      {"other scheme", "ssh://host/login", false, "ssh://host/login"},
      {"no scheme", "//host/login", false, "//host/login"},
      {"upper-case scheme", "HTTPS://host/login", true, "HTTPS://host/login"},
      {"escape sequences", "http://host/\x1b]8;;x\x07login\x1b[2J", true,
       "http://host/\\x1b]8;;x\\x07login\\x1b[2J"},
      {"credentials", "https://bot:s3cret@host/login", true, "https://xxxxx@host/login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginWorld w;
    w.server.setDeviceRequest({200, nlohmann::json{{"login_url", c.login_url}}.dump()});
    w.server.setDevicePolls({FakeResponse{
        200,
        nlohmann::json{{"status", "approved"}, {"token", "t"}, {"email", "ada\x1b[2J@x\xc2\x9b"}}
            .dump()}});
    testing::ConsoleCapture console;
    auto cfg = DeviceAuth(w.server.url(), w.options());
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->Email, "ada\x1b[2J@x\xc2\x9b");

    auto reqs = w.server.requests("POST", "/api/auth/device/request");
    ASSERT_EQ(reqs.size(), 1u);
    const std::string code = nlohmann::json::parse(reqs[0].body)["device_code"];
    std::string want;
    if (c.opened) {
      EXPECT_EQ(w.opened, std::vector<std::string>{c.login_url});
      want =
          "\nOpening browser for authentication...\nIf it doesn't open, go to: " + c.shown + "\n\n";
    } else {
      EXPECT_TRUE(w.opened.empty());
      want = "\nNot opening the login address " + c.shown +
             ": only http and https addresses are opened.\nTo sign in by hand, open the server's "
             "device login page and enter this device code: " +
             code + "\n\n";
    }
    want +=
        "Waiting for approval. approved!\nAuthenticated as ada\\x1b[2J@x\\u009b\nConfig saved to " +
        w.configPath() + "\n";
    EXPECT_EQ(console.out(), want);
  }
}

TEST(DeviceAuth, CodesAreFreshHexadecimal) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto code = newDeviceCode();
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(code->size(), 32u);
    EXPECT_EQ(code->find_first_not_of("0123456789abcdef"), std::string::npos) << *code;
    seen.insert(*code);
  }
  EXPECT_EQ(seen.size(), 20u);

  // Each attempt registers a code of its own.
  LoginWorld w;
  w.server.setDevicePolls({kApproved});
  testing::ConsoleCapture console;
  ASSERT_TRUE(DeviceAuth(w.server.url(), w.options()).has_value());
  ASSERT_TRUE(DeviceAuth(w.server.url(), w.options()).has_value());
  auto reqs = w.server.requests("POST", "/api/auth/device/request");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body, reqs[1].body);
}

}  // namespace
}  // namespace vexa::setup
