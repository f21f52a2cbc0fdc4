#include "tools/devserver/dev_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/clock.h"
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

// The worker-facing calls of the requeue test, with the token.
struct WorkerCalls {
  httplib::Client client;
  explicit WorkerCalls(int port) : client("127.0.0.1", port) {}
  httplib::Headers headers() const { return {{"X-API-Key", "tok"}}; }
  int post(const std::string& path, const std::string& body) {
    auto res = client.Post(path, headers(), body, "application/json");
    return res ? res->status : 0;
  }
  nlohmann::json get(const std::string& path) {
    auto res = client.Get(path, headers());
    return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
  }
  bool heartbeatCancels(const std::string& worker) {
    auto res =
        client.Post("/api/worker/" + worker + "/heartbeat", headers(), "{}", "application/json");
    return res && nlohmann::json::parse(res->body, nullptr, false).value("cancel_task", false);
  }
};

// The task events the server streams, gathered on a thread of their own.
class EventTap {
 public:
  explicit EventTap(int port)
      : thread_([this, port](std::stop_token stop) {
          httplib::Client client("127.0.0.1", port);
          client.set_read_timeout(30s);
          client.Get(
              "/api/events", {{"X-API-Key", "tok"}},
              [this](const httplib::Response&) { return connected_ = true; },
              [this, stop](const char* data, std::size_t n) {
                std::lock_guard lock(mu_);
                seen_.append(data, n);
                return !stop.stop_requested();
              });
        }) {}
  bool connected() const { return connected_; }
  std::string seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::atomic<bool> connected_{false};
  mutable std::mutex mu_;
  std::string seen_;  // guarded by mu_
  std::jthread thread_;
};

// A running task whose worker falls silent for the requeue period goes back to the queue and is
// announced as a task to take; a heartbeat within the period keeps it. The old worker is told to
// cancel, and its late report is refused: only a running task takes a report, and only once.
TEST(DevServer, RequeuesATaskWhoseWorkerFellSilent) {
  testing::TempDir data;
  core::FakeClock clock;
  DevServer server({.dataDir = data.path(), .token = "tok", .clock = &clock});
  ASSERT_TRUE(server.Start().has_value());
  WorkerCalls calls(server.port());
  EventTap events(server.port());
  ASSERT_TRUE(testing::waitFor([&] { return events.connected(); }));
  const std::int64_t id = server.AddTask({.title = "Outlive a worker"});
  ASSERT_EQ(calls.post("/api/dequeue", "{}"), 200);
  ASSERT_EQ(calls.post("/api/worker/register", R"({"worker_id":"local-7-1","task_id":1})"), 200);
  const auto task = [&] { return calls.get("/api/task/" + std::to_string(id)); };
  // Advances the clock and waits until the requeue sweep has looked at the tasks again.
  const auto advance = [&](core::Duration d) {
    const core::Context ctx = core::Context().WithTimeout(30s);
    ASSERT_TRUE(clock.WaitForWaiters(1, ctx));
    const std::size_t waits = clock.Waits().size();
    clock.Advance(d);
    ASSERT_TRUE(testing::waitFor([&] { return clock.Waits().size() > waits; }));
  };

  advance(119s);
  EXPECT_FALSE(calls.heartbeatCancels("local-7-1"));
  advance(119s);
  EXPECT_EQ(task()["status"], "running") << "a heartbeat keeps the task with its worker";
  advance(1s);
  EXPECT_EQ(task()["status"], "queued");
  EXPECT_EQ(task()["worker_id"], "");
  EXPECT_TRUE(testing::waitFor([&] {
    return events.seen().find(R"({"action":"created","requeued":true,"task_id":1})") !=
           std::string::npos;
  })) << events.seen();
  EXPECT_TRUE(calls.heartbeatCancels("local-7-1"));

  // The old worker's late report finds the task back in the queue: refused, nothing changes.
  const std::string report = R"({"result":"r","error":"e"})";
  EXPECT_EQ(calls.post("/api/task/1/complete", report), 409);
  EXPECT_EQ(task()["status"], "queued");
  // The worker that takes it next ends it, once.
  ASSERT_EQ(calls.post("/api/dequeue", "{}"), 200);
  ASSERT_EQ(calls.post("/api/worker/register", R"({"worker_id":"local-8-1","task_id":1})"), 200);
  EXPECT_EQ(calls.post("/api/task/1/fail", report), 200);
  EXPECT_EQ(calls.get("/api/workers"), nlohmann::json::array())
      << "the report ends the registration its worker could not remove";
  EXPECT_EQ(calls.post("/api/task/1/complete", report), 409);
  EXPECT_EQ(task()["status"], "failed");
  EXPECT_EQ(task()["result"], "e");
  server.Stop();  // ends the event stream
}

}  // namespace
}  // namespace vexa::devserver
