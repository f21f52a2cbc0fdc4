#include "api/records/operator_records.h"

#include <gtest/gtest.h>

#include <mutex>

#include "api/client.h"
#include "core/log.h"
#include "tests/support/fake_server.h"

namespace vexa::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;

// A client on a fake server whose retry waits are recorded instead of slept.
struct OperatorHarness {
  FakeServer server;
  Client client{server.url(), "op-key",
                std::make_shared<core::HttpClient>(core::HttpClientOptions{.timeout = 5s})};
  std::mutex mu;
  std::vector<core::Duration> waits;  // guarded by mu
  core::LogSink old_sink = core::setLogSink([](std::string_view) {});

  OperatorHarness() {
    client.sleep = [this](const core::Context&, core::Duration d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      return true;
    };
  }
  ~OperatorHarness() { core::setLogSink(std::move(old_sink)); }
};

TEST(GetStatus, AssemblesDepthWorkersAndItems) {
  OperatorHarness h;
  h.server.On("GET", "/api/queue/depth", [](const FakeRequest&) {
    return FakeResponse{200, R"({"depth":7})"};
  });
  h.server.On("GET", "/api/workers", [](const FakeRequest&) {
    return FakeResponse{
        200,
        R"([{"id":"w-1","project_id":"p","task_id":12,"status":"running","pid":4321,"extra":true}])"};
  });
  h.server.On("GET", "/api/mh", [](const FakeRequest&) {
    return FakeResponse{
        200,
        R"([{"id":3,"title":"needs a key","project_id":"p","urgency":"high","status":"open","task_title":"Deploy","project_name":"Shop","created_at":"2024-01-02T03:04:05Z"}])"};
  });
  auto status = h.client.GetStatus();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->QueueDepth, 7);
  ASSERT_EQ(status->Workers.size(), 1u);
  const Worker& w = status->Workers[0];
  EXPECT_EQ(std::tie(w.ID, w.ProjectID, w.TaskID, w.Status, w.PID),
            std::make_tuple("w-1", "p", 12, "running", 4321));
  ASSERT_EQ(status->MHPending.size(), 1u);
  const MHItem& m = status->MHPending[0];
  EXPECT_EQ(std::tie(m.ID, m.Title, m.ProjectID, m.Urgency, m.Status, m.TaskTitle, m.ProjectName,
                     m.CreatedAt),
            std::make_tuple(3, "needs a key", "p", "high", "open", "Deploy", "Shop",
                            "2024-01-02T03:04:05Z"));
  EXPECT_EQ(h.server.requests("GET", "/api/mh")[0].header("X-API-Key"), "op-key");
}

TEST(GetStatus, WorkersThatKeepFailingLeaveAnEmptyList) {
  OperatorHarness h;
  h.server.On("GET", "/api/queue/depth", [](const FakeRequest&) {
    return FakeResponse{200, R"({"depth":2})"};
  });
  h.server.On("GET", "/api/workers", [](const FakeRequest&) { return FakeResponse{500, "down"}; });
  h.server.On("GET", "/api/mh", [](const FakeRequest&) {
    return FakeResponse{200, "{\"not\":\"a list\"}"};
  });
  auto status = h.client.GetStatus();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->QueueDepth, 2);
  EXPECT_TRUE(status->Workers.empty());
  EXPECT_TRUE(status->MHPending.empty());
  EXPECT_EQ(h.server.requests("GET", "/api/workers").size(), 4u);
  EXPECT_EQ(h.waits, (std::vector<core::Duration>{1s, 2s, 4s}));
}

TEST(GetStatus, QueueDepthFailureEndsIt) {
  struct Case {
    const char* name;
    FakeResponse depth;
    std::string error;
  };
  const Case cases[] = {
      {"status",
       {401, "bad key"},
       "queue depth: the server refused the API key (HTTP 401): pass --api-key or set VT_API_KEY"},
      {"wrong type",
       {200, R"({"depth":"many"})"},
       "queue depth: json: cannot unmarshal string into field depth.depth of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorHarness h;
    h.server.On("GET", "/api/queue/depth", [&](const FakeRequest&) { return c.depth; });
    auto status = h.client.GetStatus();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_TRUE(h.server.requests("GET", "/api/workers").empty());
  }
}

TEST(GetQueuedTasks, RunningThenQueued) {
  struct Case {
    const char* name;
    std::string running, queued;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {"none running", "[]", R"([{"id":4},{"id":2}])", {4, 2}},
      {"null list", "null", R"([{"id":4}])", {4}},
      {"both", R"([{"id":9,"status":"running"}])", R"([{"id":4},{"id":2}])", {9, 4, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorHarness h;
    h.server.On("GET", "/api/tasks", [&](const FakeRequest& r) {
      return FakeResponse{200, r.query == "status=running" ? c.running : c.queued};
    });
    auto tasks = h.client.GetQueuedTasks();
    ASSERT_TRUE(tasks.has_value()) << tasks.error().message();
    std::vector<std::int64_t> ids;
    for (const auto& t : *tasks) ids.push_back(t.ID);
    EXPECT_EQ(ids, c.ids);
  }
  OperatorHarness h;
  h.server.On("GET", "/api/tasks", [](const FakeRequest& r) {
    return r.query == "status=running" ? FakeResponse{200, "[]"} : FakeResponse{403, "no"};
  });
  auto tasks = h.client.GetQueuedTasks();
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(tasks.error().message(), "HTTP 403: no");
}

TEST(GetActivity, SendsTheLimit) {
  OperatorHarness h;
  h.server.On("GET", "/api/activity", [](const FakeRequest&) {
    return FakeResponse{
        200,
        R"([{"id":1,"project_id":"p","task_id":5,"worker_id":"w","action":"task.done","detail":"ok","timestamp":"2024-05-01 10:00:00"}])"};
  });
  auto entries = h.client.GetActivity(5);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  const ActivityEntry& e = (*entries)[0];
  EXPECT_EQ(std::tie(e.ID, e.ProjectID, e.TaskID, e.WorkerID, e.Action, e.Detail, e.Timestamp),
            std::make_tuple(1, "p", 5, "w", "task.done", "ok", "2024-05-01 10:00:00"));
  EXPECT_EQ(h.server.requests()[0].query, "limit=5");
}

TEST(CreateTask, BodyAndAnswer) {
  EXPECT_EQ(
      Client::createTaskBody("Fix <a> & \"b\"", "", 3),
      R"({"description":"","priority":3,"project_id":"ventrel","title":"Fix \u003ca\u003e \u0026 \"b\""})");
  struct Case {
    const char* name;
    FakeResponse answer;
    std::int64_t id;
    std::string error;
  };
  const Case cases[] = {
      {"created", {201, R"({"id":42,"status":"queued"})"}, 42, ""},
      {"no id", {200, "{}"}, 0, ""},
      {"not JSON", {200, "created!"}, 0, "decode create-task response: "},
      {"id of the wrong type",
       {200, R"({"id":"42"})"},
       0,
       "decode create-task response: json: cannot unmarshal string into field create-task "
       "response.id of type int64"},
      {"refused", {400, "title required"}, 0, "HTTP 400: title required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorHarness h;
    h.server.On("POST", "/api/task/create-json", [&](const FakeRequest&) { return c.answer; });
    auto id = h.client.CreateTask("Add search", "", 5);
    if (c.error.empty()) {
      ASSERT_TRUE(id.has_value()) << id.error().message();
      EXPECT_EQ(*id, c.id);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_TRUE(id.error().message().starts_with(c.error)) << id.error().message();
    }
    auto sent = h.server.requests("POST", "/api/task/create-json");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body,
              R"({"description":"","priority":5,"project_id":"ventrel","title":"Add search"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  }
}

TEST(CancelTask, PostsAnEmptyObject) {
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string error;
  };
  const Case cases[] = {
      {"accepted", {200, "not even JSON"}, ""},
      {"no content", {204, ""}, ""},
      {"unknown task", {404, "no task 9"}, "HTTP 404: no task 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorHarness h;
    h.server.On("POST", "/api/task/9/cancel", [&](const FakeRequest&) { return c.answer; });
    auto ok = h.client.CancelTask(9);
    EXPECT_EQ(ok.has_value() ? "" : ok.error().message(), c.error);
    auto sent = h.server.requests("POST", "/api/task/9/cancel");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "{}");
  }
}

TEST(GetConnectedClients, ReadsTheListAndGivesOtherAnswersAsErrors) {
  struct Case {
    const char* name;
    FakeResponse answer;
    std::size_t clients;  // when the call succeeds
    std::string error;    // else its message
  };
  const Case cases[] = {
      {"two clients",
       {200, R"([{"email":"ada","providers":["opencode","ollama"],"version":"1.2.0",)"
             R"("last_heartbeat":"2024-05-01T11:59:30Z","extra":1},{"email":"bob"}])"},
       2,
       ""},
      {"none", {200, "[]"}, 0, ""},
      {"a server without the list", {404, "404 page not found"}, 0, "HTTP 404: 404 page not found"},
      {"not a list",
       {200, R"({"clients":[]})"},
       0,
       "json: cannot unmarshal object into []ConnectedClient"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorHarness h;
    h.server.On("GET", "/api/clients", [&c](const FakeRequest&) { return c.answer; });
    auto clients = h.client.GetConnectedClients();
    if (!c.error.empty()) {
      ASSERT_FALSE(clients.has_value());
      EXPECT_EQ(clients.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(clients.has_value()) << clients.error().message();
    ASSERT_EQ(clients->size(), c.clients);
    if (c.clients == 2) {
      const ConnectedClient& a = (*clients)[0];
      EXPECT_EQ(a.Email, "ada");
      EXPECT_EQ(a.Providers, (std::vector<std::string>{"opencode", "ollama"}));
      EXPECT_EQ(a.Version, "1.2.0");
      EXPECT_EQ(a.LastHeartbeat, "2024-05-01T11:59:30Z");
      EXPECT_EQ((*clients)[1].Email, "bob");
    }
    EXPECT_EQ(h.server.requests("GET", "/api/clients")[0].header("X-API-Key"), "op-key");
  }
}

}  // namespace
}  // namespace vexa::api
