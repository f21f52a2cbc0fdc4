#include "api/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/build_info.h"
#include "core/log.h"
#include "tests/support/fake_server.h"

namespace vexa::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;

// A client on the fake server whose waits are recorded instead of slept, with the log captured.
struct Harness {
  FakeServer server;
  std::shared_ptr<core::HttpClient> http =
      std::make_shared<core::HttpClient>(core::HttpClientOptions{.timeout = 5s});
  Client client{server.url(), "secret-token", http};
  std::vector<core::Duration> waits;
  std::vector<std::string> log;
  std::mutex mu;
  core::LogSink old_sink;

  Harness() {
    client.sleep = [this](const core::Context&, core::Duration d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      return true;
    };
    old_sink = core::setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      log.emplace_back(line.substr(20));  // without "YYYY/MM/DD HH:MM:SS "
    });
  }
  ~Harness() { core::setLogSink(std::move(old_sink)); }
};

const std::vector<core::Duration> kAllWaits = {1s, 2s, 4s};

TEST(RetryHTTP, ServerErrorsAreRetriedWithGrowingWaits) {
  Harness h;
  h.server.Sequence("GET", "/api/task/7", {{503, "busy"}, {503, "busy"}, {503, "busy"}, {503, "still busy"}});
  auto task = h.client.GetTask(7);
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error().message(), "HTTP 503: still busy");
  EXPECT_EQ(h.waits, kAllWaits);
  EXPECT_EQ(h.server.requests().size(), 4u);
  EXPECT_EQ(h.log, (std::vector<std::string>{
                       "retryHTTP: attempt 1 for GET /api/task/7, waiting 1s (last error: HTTP 503: busy)\n",
                       "retryHTTP: attempt 2 for GET /api/task/7, waiting 2s (last error: HTTP 503: busy)\n",
                       "retryHTTP: attempt 3 for GET /api/task/7, waiting 4s (last error: HTTP 503: busy)\n",
                   }));
}

TEST(RetryHTTP, DequeueRetriesSilently) {
  Harness h;
  h.server.Sequence("POST", "/api/dequeue",
                    {{503, ""}, {502, ""}, {500, ""}, {200, R"({"id":12,"stage":"code"})"}});
  auto task = h.client.DequeueTask({});
  ASSERT_TRUE(task.has_value()) << task.error().message();
  ASSERT_TRUE(task->has_value());
  EXPECT_EQ((*task)->ID, 12);
  EXPECT_EQ(h.waits, kAllWaits);
  EXPECT_TRUE(h.log.empty());
}

TEST(RetryHTTP, StatusHandling) {
  struct Case {
    const char* name;
    std::string method;
    int status;
    std::string body;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {"GET 404 not retried", "GET", 404, "missing", false, "HTTP 404: missing"},
      {"GET 204 is not 200", "GET", 204, "", false, "HTTP 204: "},
      {"POST 204 succeeds", "POST", 204, "", true, ""},
      {"POST 409 fails", "POST", 409, "conflict", false, "HTTP 409: conflict"},
      {"DELETE 204 is not 200", "DELETE", 204, "", false, "HTTP 204: "},
      {"DELETE 200", "DELETE", 200, "", true, ""},
      {"401 says what to do", "GET", 401, "nope", false,
       "the server refused the API key (HTTP 401): pass --api-key or set VT_API_KEY"},
      {"JSON error body shows its text", "POST", 409, R"({"error":"task is queued"})", false,
       "HTTP 409: task is queued"},
      {"JSON error that is no text stays whole", "GET", 400, R"({"error":{"code":1}})", false,
       R"(HTTP 400: {"error":{"code":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.server.On(c.method, "/x", [&](const FakeRequest&) { return FakeResponse{c.status, c.body}; });
    core::Error err;
    if (c.method == "GET") {
      auto r = h.client.get("/x");
      if (!r) err = r.error();
    } else if (c.method == "POST") {
      auto r = h.client.post("/x", core::Json::object());
      if (!r) err = r.error();
    } else {
      auto r = h.client.delete_("/x");
      if (!r) err = r.error();
    }
    EXPECT_EQ(err.message().empty(), c.ok);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_TRUE(h.waits.empty());
    EXPECT_EQ(h.server.requests().size(), 1u);
  }
}

TEST(RetryHTTP, UnbuildableRequestAndTransportErrors) {
  Harness h;
  Client bad("::not a url", "", h.http);
  bad.sleep = h.client.sleep;
  auto r = bad.get("/api/queue/depth");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("parse ")) << r.error().message();
  EXPECT_TRUE(h.waits.empty());  // not retried

  Client refused("http://127.0.0.1:1", "", h.http);
  refused.sleep = h.client.sleep;
  auto ping = refused.Ping();
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(h.waits, kAllWaits);  // transport errors are retried
  EXPECT_EQ(h.log.size(), 3u);
}

TEST(RetryHTTP, LinesShowNoCredentialsAndOnlyTheStartOfABody) {
  Harness h;
  const std::string big(1 << 20, 'b');
  h.server.Sequence("GET", "/api/task/7", {{500, big}});
  auto task = h.client.GetTask(7);
  ASSERT_FALSE(task.has_value());
  const std::string shown = "HTTP 500: " + std::string(4096, 'b') + "... (1048576 bytes)";
  EXPECT_EQ(task.error().message(), shown);
  ASSERT_EQ(h.log.size(), 3u);
  EXPECT_EQ(h.log[0],
            "retryHTTP: attempt 1 for GET /api/task/7, waiting 1s (last error: " + shown + ")\n");

  h.log.clear();
  Client secret("http://user:PASSW0RD@127.0.0.1:1", "", h.http);
  secret.sleep = h.client.sleep;
  auto ping = secret.Ping();
  ASSERT_FALSE(ping.has_value());
  std::vector<std::string> lines = h.log;
  lines.push_back(ping.error().message());
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find("PASSW0RD"), std::string::npos);
    EXPECT_NE(line.find("http://xxxxx@127.0.0.1:1/api/queue/depth"), std::string::npos);
  }
}

TEST(RetryHTTP, AnEndlessAnswerStopsAtTheBodyCap) {
  const std::string chunk(64 << 10, '[');
  FakeServer server([&](httplib::Server& s) {
    s.Get("/api/queue/depth", [&](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
        return sink.write(chunk.data(), chunk.size());
      });
    });
  });
  // The worker's client keeps the default cap; a small one keeps four attempts quick here.
  auto http = std::make_shared<core::HttpClient>(
      core::HttpClientOptions{.timeout = 30s, .max_body_bytes = 256 << 10});
  Client client(server.url(), "", http);
  std::vector<core::Duration> waits;
  client.sleep = [&](const core::Context&, core::Duration d) {
    waits.push_back(d);
    return true;
  };
  auto ping = client.Ping();
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(ping.error().message(), "Get \"" + server.url() +
                                        "/api/queue/depth\": response body exceeds the limit of " +
                                        "262144 bytes");
  EXPECT_EQ(waits, kAllWaits);
}

TEST(Client, HeadersAndConnectionReuse) {
  Harness h;
  h.server.On("GET", "/api/queue/depth", [](const FakeRequest&) { return FakeResponse{200, R"({"depth":3})"}; });
  h.server.On("POST", "/api/worker/register", [](const FakeRequest&) { return FakeResponse{200, ""}; });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.client.Ping().has_value());
  ASSERT_TRUE(h.client.RegisterWorkerWithProvider("w-1", "p", 3, 42, "opencode").has_value());
  EXPECT_EQ(h.http->connectionsOpened(), 1);
  auto reqs = h.server.requests();
  EXPECT_EQ(reqs[0].header("X-API-Key"), "secret-token");
  EXPECT_EQ(reqs[0].header("Content-Type"), "");
  EXPECT_EQ(reqs.back().header("Content-Type"), "application/json");

  Client anonymous(h.server.url(), "", h.http);
  ASSERT_TRUE(anonymous.Ping().has_value());
  EXPECT_EQ(h.server.requests().back().header("X-API-Key"), "");
}

TEST(Client, RequestBodiesAreExact) {
  Harness h;
  for (const char* path : {"/api/dequeue", "/api/worker/register", "/api/worker/w-1/heartbeat",
                           "/api/task/9/complete", "/api/task/9/fail", "/api/client/heartbeat"}) {
    h.server.On("POST", path, [](const FakeRequest&) { return FakeResponse{200, ""}; });
  }
  TaskSessionRef ref{.ProviderName = "opencode", .SessionID = "ses_1", .SessionData = R"({"b":1,"a":2})"};
  TaskSessionRef blank{.ProviderName = "opencode", .SessionID = "  "};
  ASSERT_TRUE(h.client.DequeueTask({}).has_value());
  ASSERT_TRUE(h.client.DequeueTask({"opencode", "ollama"}).has_value());
  ASSERT_TRUE(h.client.RegisterWorkerWithProvider("w-1", "proj", 9, 321, "vllm").has_value());
  ASSERT_TRUE(h.client.WorkerHeartbeat("w-1", "").has_value());
  ASSERT_TRUE(h.client.WorkerHeartbeat("w-1", "tail <x>").has_value());
  ASSERT_TRUE(h.client.CompleteTask(9, "done", "task/9", "M a.txt", 0.25, 4, "", &blank).has_value());
  ASSERT_TRUE(h.client.CompleteTask(9, "ok", "b", "", 1, 2, "approve", &ref).has_value());
  ASSERT_TRUE(h.client.FailTask(9, "boom", "", "", nullptr).has_value());
  ASSERT_TRUE(h.client.ClientHeartbeat("me@x", {"opencode"}, true).has_value());

  std::vector<std::string> bodies;
  for (const auto& r : h.server.requests()) bodies.push_back(r.body);
  const std::string hb = std::string(R"({"arch":"amd64","auto_update_enabled":true,"commit":")") +
                         core::CommitHash + R"(","email":"me@x","os":"linux","providers":["opencode"],)"
                         R"("variant":"headless","version":")" + core::Version + R"("})";
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        "{}",
                        R"({"allowed_providers":["opencode","ollama"]})",
                        R"({"pid":321,"project_id":"proj","provider_name":"vllm","task_id":9,"worker_id":"w-1"})",
                        "{}",
                        R"({"output_tail":"tail \u003cx\u003e"})",
                        R"({"cost_usd":0.25,"git_branch":"task/9","git_status":"M a.txt","result":"done","turns":4})",
                        R"({"cost_usd":1,"git_branch":"b","git_status":"","result":"ok","session_ref":{"provider_name":"opencode","session_id":"ses_1","session_data":{"b":1,"a":2}},"turns":2,"verdict":"approve"})",
                        R"({"error":"boom","git_branch":"","git_status":""})",
                        hb,
                    }));
}

TEST(Client, ListQueriesAndProjectPath) {
  EXPECT_EQ(Client::listQuery("", " "), "");
  EXPECT_EQ(Client::listQuery(" p 1 ", ""), "?project_id=p+1");
  EXPECT_EQ(Client::listQuery("p&x", "queued"), "?project_id=p%26x&status=queued");
  Harness h;
  h.server.On("GET", "/api/project/a b", [](const FakeRequest&) {
    return FakeResponse{200, R"({"id":"a b","allow_workstreams":"Yes"})"};
  });
  auto p = h.client.GetProject("a b");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(p->AllowWorkstreams);
}

TEST(Client, ResponseDecoding) {
  Harness h;
  h.server.Sequence("POST", "/api/dequeue", {{200, "null"}, {200, "null\n"}, {200, ""}, {200, "[1]"}});
  for (int i = 0; i < 3; ++i) {
    auto none = h.client.DequeueTask({});
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
  auto bad = h.client.DequeueTask({});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("decode dequeue response: ")) << bad.error().message();

  h.server.Sequence("POST", "/api/worker/w/heartbeat",
                    {{200, R"({"max_workers":null,"cancel_task":true})"},
                     {200, R"({"max_workers":3,"cancel_task":"yes","worker_reset_generation":"g2"})"},
                     {200, "garbage"}});
  auto hb = h.client.WorkerHeartbeat("w", "");
  ASSERT_TRUE(hb.has_value());
  EXPECT_FALSE(hb->MaxWorkers.has_value());
  EXPECT_TRUE(hb->CancelTask);
  hb = h.client.WorkerHeartbeat("w", "");
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(hb->MaxWorkers, 3);  // the bad member does not hide the good ones
  EXPECT_FALSE(hb->CancelTask);
  EXPECT_EQ(hb->WorkerResetGeneration, "g2");
  EXPECT_TRUE(h.client.WorkerHeartbeat("w", "").has_value());

  h.server.Sequence("POST", "/api/client/heartbeat",
                    {{200, ""}, {200, R"({"update_needed":true,"download_url":"https://d"})"}, {200, "x"}});
  auto chb = h.client.ClientHeartbeat("", {}, false);
  ASSERT_TRUE(chb.has_value());
  EXPECT_TRUE(chb->OK);
  EXPECT_FALSE(chb->UpdateNeeded);
  chb = h.client.ClientHeartbeat("", {}, false);
  ASSERT_TRUE(chb.has_value());
  EXPECT_TRUE(chb->UpdateNeeded);
  EXPECT_EQ(chb->DownloadURL, "https://d");
  EXPECT_FALSE(h.client.ClientHeartbeat("", {}, false).has_value());
}

}  // namespace
}  // namespace vexa::api
