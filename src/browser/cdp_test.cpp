#include "browser/cdp.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/text.h"
#include "tests/support/chromium.h"
#include "tests/support/fake_server.h"

namespace vexa::browser {
namespace {

using namespace std::chrono_literals;
using core::OJson;
using testing::FakeResponse;
using testing::FakeServer;

TEST(ResolveWebSocketURL, AddressesAndAnswers) {
  FakeServer server;
  server.On("GET", "/good/json/version", [](const auto&) {
    return FakeResponse{
        200, R"({"Browser":"x","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/id"})"};
  });
  server.On("GET", "/empty/json/version", [](const auto&) { return FakeResponse{200, "{}"}; });
  server.On("GET", "/text/json/version", [](const auto&) { return FakeResponse{200, "hello"}; });
  struct Case {
    const char* name;
    std::string address;
    std::string want;  // the URL, or the start of the error
    bool ok;
  };
  const Case cases[] = {
      {"websocket URL as it is", " ws://10.0.0.1:9222/devtools/browser/a ",
       "ws://10.0.0.1:9222/devtools/browser/a", true},
      {"asked at /json/version", server.url() + "/good", "ws://127.0.0.1:1/devtools/browser/id",
       true},
      {"trailing slash", server.url() + "/good/", "ws://127.0.0.1:1/devtools/browser/id", true},
      {"no websocket member", server.url() + "/empty", "/json/version of ", false},
      {"not JSON", server.url() + "/text", "decode /json/version: ", false},
      {"not found", server.url() + "/none", "GET " + server.url() + "/none/json/version: 404",
       false},
  };
  core::HttpClient http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolveWebSocketURL(core::Context(), http, c.address);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(core::startsWith(got.error().message(), c.want)) << got.error().message();
    }
  }
}

TEST(CdpDial, RefusesWhatIsNotADevToolsSocket) {
  FakeServer http_only;
  std::string closed;
  {
    FakeServer gone;
    closed = gone.url();
  }
  const std::string cases[] = {
      "http://127.0.0.1:1/",                                        // not ws://
      "ws://" + closed.substr(7) + "/devtools/browser/x",           // nobody listens
      "ws://" + http_only.url().substr(7) + "/devtools/browser/x",  // no upgrade
  };
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    auto conn = CdpConnection::Dial(core::Context().WithTimeout(10s), url);
    EXPECT_FALSE(conn.has_value());
  }
}

class CdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* chrome = testing::sharedChromium(0);
    if (chrome == nullptr) GTEST_SKIP() << testing::chromiumMissing();
    auto ws = resolveWebSocketURL(ctx_, core::HttpClient(), chrome->url());
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    auto conn = CdpConnection::Dial(ctx_, *ws);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    conn_ = std::move(*conn);
  }
  core::Context ctx_;
  std::unique_ptr<CdpConnection> conn_;
};

TEST_F(CdpTest, RepliesErrorsAndEvents) {
  auto version = conn_->Call(ctx_, "Browser.getVersion", nullptr);
  ASSERT_TRUE(version.has_value()) << version.error().message();
  EXPECT_TRUE(core::contains((*version)["product"].get<std::string>(), "Chrome"));

  auto unknown = conn_->Call(ctx_, "Nothing.here", nullptr);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(core::endsWith(unknown.error().message(), "(-32601)")) << unknown.error().message();

  ASSERT_TRUE(conn_->Call(ctx_, "Target.setDiscoverTargets", {{"discover", true}}).has_value());
  auto ev = conn_->NextEvent(ctx_.WithTimeout(10s));
  ASSERT_TRUE(ev.has_value()) << ev.error().message();
  EXPECT_EQ(ev->method, "Target.targetCreated");
  EXPECT_EQ(ev->session_id, "");
  EXPECT_TRUE((*ev->params)["targetInfo"].contains("targetId"));
}

TEST_F(CdpTest, WaitsEndWithTheirContext) {
  // Nothing is sent unasked on a fresh connection, so the wait ends only by its context.
  auto timed = conn_->NextEvent(ctx_.WithTimeout(50ms));
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(core::isKind(timed.error(), core::ErrorKind::Timeout));

  core::Context cancelled = ctx_.WithCancel();
  std::jthread canceller([&] { cancelled.Cancel(); });
  auto ended = conn_->NextEvent(cancelled);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(core::isKind(ended.error(), core::ErrorKind::Cancelled));

  // The connection is still usable afterwards.
  EXPECT_TRUE(conn_->Call(ctx_, "Browser.getVersion", nullptr).has_value());
}

}  // namespace
}  // namespace vexa::browser
