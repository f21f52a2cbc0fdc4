/*
 * Runs the browser task methods of Client against a fake HTTP server and checks both directions of
 * the traffic. Each test builds its own Harness, registers replies by method and path, calls the
 * client, then looks at the decoded result or at the requests the server recorded. Replies have to
 * be registered before the call that needs them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "tests/support/fake_server.h"

namespace vexa::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::FakeServer;

// server is declared before client because members are initialised in that order and the client's
// address comes from server.url().
struct Harness {
  FakeServer server;
  Client client{server.url(), "k",
                std::make_shared<core::HttpClient>(core::HttpClientOptions{.timeout = 5s})};
  Harness() {
    // Replaces the real waits, so a test that reaches the retry path does not spend seconds
    // sleeping.
    client.sleep = [](const core::Context&, core::Duration) { return true; };
  }
};

TEST(BrowserTaskEndpoints, ListDecodesTasksAndKeepsRawParams) {
  Harness h;
  h.server.On("GET", "/api/browser/tasks", [](const auto&) {
    return FakeResponse{200, R"([
      {"id":3,"url":"http://a/","action":"navigate","target":"dc","status":"pending","extra":1},
      {"id":4,"action":"click","params":{"selector":"#b"}},
      {"id":5,"action":"scroll","params":null}])"};
  });
  auto tasks = h.client.ListPendingBrowserTasks();
  ASSERT_TRUE(tasks.has_value()) << tasks.error().message();
  ASSERT_EQ(tasks->size(), 3u);
  // The reply is registered under the bare path; the query is recorded apart from it, without the
  // question mark.
  EXPECT_EQ(h.server.requests()[0].query, "status=pending");
  const auto& t = *tasks;
  EXPECT_EQ(t[0].ID, 3);
  EXPECT_EQ(t[0].URL, "http://a/");
  EXPECT_EQ(t[0].Action, "navigate");
  EXPECT_EQ(t[0].Target, "dc");
  EXPECT_EQ(t[0].Status, "pending");
  EXPECT_FALSE(t[0].Params.has_value());
  // Params keeps the JSON text of the member, so the selector object is compared as a string.
  EXPECT_EQ(t[1].Params.text(), R"({"selector":"#b"})");
  EXPECT_TRUE(t[2].Params.has_value()) << "a present null is not a missing member";
  EXPECT_TRUE(t[2].Params.isNull());
}

TEST(BrowserTaskEndpoints, WrongTypesAndErrorStatusesFail) {
  Harness h;
  h.server.On("GET", "/api/browser/tasks", [](const auto&) {
    // The id is a string where a number is needed, so decoding fails although the status is 200.
    return FakeResponse{200, R"([{"id":"seven"}])"};
  });
  EXPECT_FALSE(h.client.ListPendingBrowserTasks().has_value());
  // Registering the same method and path again puts this reply in place of the first.
  h.server.On("GET", "/api/browser/tasks", [](const auto&) { return FakeResponse{403, "no"}; });
  auto tasks = h.client.ListPendingBrowserTasks();
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(tasks.error().message(), "HTTP 403: no");
}

TEST(BrowserTaskEndpoints, ClaimAndReportsSendExactBodies) {
  Harness h;
  h.server.On("POST", "/api/browser/tasks/9/claim", [](const auto&) {
    return FakeResponse{200, "{}"};
  });
  h.server.On("POST", "/api/browser/tasks/9/complete", [](const auto&) {
    return FakeResponse{200, ""};
  });
  h.server.On("POST", "/api/browser/tasks/9/fail", [](const auto&) {
    return FakeResponse{200, ""};
  });
  ASSERT_TRUE(h.client.ClaimBrowserTask(9).has_value());
  ASSERT_TRUE(h.client.CompleteBrowserTask(9, "a <b> & \"c\"\n").has_value());
  ASSERT_TRUE(h.client.FailBrowserTask(9, "boom").has_value());
  auto reqs = h.server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, "null");
  EXPECT_EQ(reqs[1].body, R"({"result":"a \u003cb\u003e \u0026 \"c\"\n"})");
  EXPECT_EQ(reqs[2].body, R"({"error":"boom"})");
  for (const auto& r : reqs) EXPECT_EQ(r.header("X-API-Key"), "k");
}

TEST(BrowserTaskEndpoints, RefusedClaimIsAnError) {
  Harness h;
  h.server.On("POST", "/api/browser/tasks/9/claim", [](const auto&) {
    // 409 is not among the retried statuses, so the refusal comes back from the first attempt,
    // with the plain text body kept in the message.
    return FakeResponse{409, "already claimed"};
  });
  auto ok = h.client.ClaimBrowserTask(9);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message(), "HTTP 409: already claimed");
}

}  // namespace
}  // namespace vexa::api
