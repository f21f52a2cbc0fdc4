#include "tools/devserver/dev_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/fd.h"
#include "core/text.h"
#include "tests/support/test_env.h"

namespace vexa::devserver {
namespace {

using namespace std::chrono_literals;

// Sends the head of a request and the first bytes of its body, never the rest, and gives the
// status line of the answer; "" when none came within the timeout (the server waits for the
// body it was promised).
std::string statusWithoutTheWholeBody(int port, const std::string& head, std::size_t sent,
                                      std::chrono::milliseconds timeout) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  if (!core::writeAll(fd.get(), head + "\r\n" + std::string(sent, 'x'))) return "";
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.find("\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[512];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return "";
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

// A body over the cap is refused from its announced length alone, with or without the token,
// on every kind of route: the server neither reads it nor waits for it.
TEST(DevServer, RefusesABodyOverTheCapBeforeReadingIt) {
  testing::TempDir data;
  DevServer server({.dataDir = data.path(), .token = "tok", .model = true, .maxBodyBytes = 4096});
  ASSERT_TRUE(server.Start().has_value());
  const std::string huge = "Content-Length: 1073741824\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string want;
  };
  const Case cases[] = {
      {"without the token", "POST /api/tasks HTTP/1.1\r\nHost: x\r\n" + huge,
       "HTTP/1.1 413 Payload Too Large"},
      {"with the token", "POST /api/tasks HTTP/1.1\r\nHost: x\r\nX-API-Key: tok\r\n" + huge,
       "HTTP/1.1 413 Payload Too Large"},
      {"gitea route", "POST /api/v1/repos/a/b/pulls HTTP/1.1\r\nHost: x\r\n" + huge,
       "HTTP/1.1 413 Payload Too Large"},
      {"model route", "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + huge,
       "HTTP/1.1 413 Payload Too Large"},
      {"just over the cap", "POST /api/tasks HTTP/1.1\r\nHost: x\r\nContent-Length: 4097\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"no length number", "POST /api/tasks HTTP/1.1\r\nHost: x\r\nContent-Length: 1e9\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      // Within the cap the token decides, still before the body is read.
      {"within the cap without the token",
       "POST /api/tasks HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n",
       "HTTP/1.1 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusWithoutTheWholeBody(server.port(), c.head, 100, 10s), c.want);
  }
}

// A port another server already listens on is refused, whether that server is another
// DevServer or any listener; the first keeps answering every request.
TEST(DevServer, RefusesAPortInUse) {
  testing::TempDir first_data, second_data;
  DevServer first({.dataDir = first_data.path(), .token = "first"});
  ASSERT_TRUE(first.Start().has_value());
  DevServer second({.dataDir = second_data.path(), .token = "second", .port = first.port()});
  auto started = second.Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message().rfind("port " + std::to_string(first.port()) + " in use", 0),
            0u)
      << started.error().message();
  httplib::Client client("127.0.0.1", first.port());
  for (int i = 0; i < 20; ++i) {
    auto res = client.Get("/api/queue/depth", {{"X-API-Key", "first"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

// The html_url of a recorded pull request opens in a browser (no token) and names the request;
// a number never recorded answers 404.
TEST(DevServer, PullRequestHtmlUrlOpens) {
  testing::TempDir data;
  DevServer server({.dataDir = data.path(), .token = "tok"});
  ASSERT_TRUE(server.Start().has_value());
  httplib::Client client("127.0.0.1", server.port());
  auto made = client.Post("/api/v1/repos/dev/demo/pulls", {{"Authorization", "token tok"}},
                          R"({"title":"Add a greeting","head":"main","base":"main"})",
                          "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  const std::string url = nlohmann::json::parse(made->body)["html_url"];
  ASSERT_EQ(url.rfind(server.url(), 0), 0u) << url;
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string contains;
  };
  const Case cases[] = {
      {"recorded", url.substr(server.url().size()), 200, "Add a greeting"},
      {"never recorded", "/dev/demo/pulls/7", 404, "no pull request #7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_NE(res->body.find(c.contains), std::string::npos) << res->body;
  }
}

// GET /api/clients lists each address the client heartbeats came from while its last one is
// younger than the liveness window; an update check without an email keeps the one heard.
TEST(DevServer, ListsTheClientsHeardFromLately) {
  struct Case {
    const char* name;
    std::chrono::milliseconds liveness;
    std::string want;
  };
  const Case cases[] = {
      {"within the window", 1h,
       R"([{"email":"ada","last_heartbeat":"T","providers":["opencode"],"version":"1.2.0"}])"},
      {"after the window", 0ms, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    DevServer server({.dataDir = data.path(), .token = "tok", .clientLiveness = c.liveness});
    ASSERT_TRUE(server.Start().has_value());
    httplib::Client cli("127.0.0.1", server.port());
    const httplib::Headers key{{"X-API-Key", "tok"}};
    auto listed = cli.Get("/api/clients", key);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->body, "[]");
    for (const char* body : {R"({"email":"ada","providers":["opencode"],"version":"1.2.0"})",
                             R"({"email":"","providers":["opencode"],"version":"1.2.0"})"}) {
      auto beat = cli.Post("/api/client/heartbeat", key, body, "application/json");
      ASSERT_TRUE(beat);
      EXPECT_EQ(beat->status, 200);
    }
    listed = cli.Get("/api/clients", key);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);
    nlohmann::json got = nlohmann::json::parse(listed->body, nullptr, false);
    for (auto& client : got) client["last_heartbeat"] = "T";
    EXPECT_EQ(got.dump(), c.want);
    EXPECT_EQ(cli.Get("/api/clients")->status, 401);
  }
}

}  // namespace
}  // namespace vexa::devserver
