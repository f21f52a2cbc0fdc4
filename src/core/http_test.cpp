#include "core/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "tests/support/fake_server.h"
#include "tests/support/test_env.h"

namespace vexa::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;

TEST(HttpClient, StatusBodyHeadersAndMethods) {
  FakeServer server;
  server.On("POST", "/echo", [](const FakeRequest& r) {
    return FakeResponse{201, r.method + " " + r.body + " " + r.header("X-Test") + " [" +
                                 r.header("Content-Type") + "]"};
  });
  HttpClient http;
  auto resp = http.Do(Context(), {.method = "POST",
                                  .url = server.url() + "/echo",
                                  .headers = {{"X-Test", "yes"}},
                                  .body = "payload"});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->status_text, "201 Created");
  EXPECT_EQ(resp->body, "POST payload yes []");  // no implicit form content type

  auto missing = http.Do(Context(), {.url = server.url() + "/nope"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status_text, "404 Not Found");
}

TEST(HttpClient, RequestsThatCannotBeBuiltOrSent) {
  HttpClient http;
  for (const char* url : {"::bad", "ftp://host/x", "http://"}) {
    SCOPED_TRACE(url);
    auto r = http.Do(Context(), {.url = url});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_TRUE(r.error().message().starts_with("parse \"")) << r.error().message();
  }
  // A port nobody listens on: a transport error naming the request.
  auto refused = http.Do(Context(), {.url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("Get \"http://127.0.0.1:1/x\": "))
      << refused.error().message();
}

TEST(HttpClient, CancelAndTimeoutEndAHangingRequest) {
  FakeServer server;
  Context release;
  server.On("GET", "/hang", [&](const FakeRequest&) {
    release.Wait();
    return FakeResponse{200, "late"};
  });
  HttpClient http;
  Context ctx;
  std::jthread canceller([&] {
    testing::waitFor([&] { return !server.requests().empty(); });
    ctx.Cancel();
  });
  auto cancelled = http.Do(ctx, {.url = server.url() + "/hang"});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);

  auto timed = http.Do(Context(), {.url = server.url() + "/hang", .timeout = 200ms});
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().kind(), ErrorKind::Timeout);
  release.Cancel();
}

TEST(HttpClient, StreamsBodyPieces) {
  FakeServer server([](httplib::Server& s) {
    s.Get("/events", [](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        sink.write("data: one\n\n", 11);
        sink.write("data: two\n\n", 11);
        sink.done();
        return true;
      });
    });
  });
  HttpClient http;
  std::string seen;
  int status = 0;
  auto resp = http.Do(Context(), {.url = server.url() + "/events",
                                  .on_body = [&](std::string_view piece) {
                                    seen.append(piece);
                                    return true;
                                  },
                                  .on_status = [&](int s) { status = s; }});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(seen, "data: one\n\ndata: two\n\n");
  EXPECT_TRUE(resp->body.empty());
}

TEST(HttpClient, ConcurrentCallsShareConnections) {
  FakeServer server;
  server.On("GET", "/x", [](const FakeRequest&) { return FakeResponse{200, "ok"}; });
  HttpClient http;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          auto r = http.Do(Context(), {.url = server.url() + "/x"});
          if (r && r->body == "ok") ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 40);
  EXPECT_LE(http.connectionsOpened(), 4);
}

TEST(Escape, PathSegmentsAndQueryComponents) {
  EXPECT_EQ(escapePathSegment("a b/c?d@e"), "a%20b%2Fc%3Fd@e");
  EXPECT_EQ(escapeQueryComponent("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(methodWord("DELETE"), "Delete");
}

}  // namespace
}  // namespace vexa::core
