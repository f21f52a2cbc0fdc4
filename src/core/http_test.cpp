#include "core/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "tests/support/fake_server.h"
#include "tests/support/test_env.h"

namespace vexa::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;

// Releases a server handler that waits on the context when the test leaves, also through a failed
// assertion; declared after the server, it runs before the server stops and joins its handlers.
struct ReleaseOnExit {
  Context& release;
  ~ReleaseOnExit() { release.Cancel(); }
};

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

TEST(HttpClient, ErrorsHideTheCredentialsOfTheURL) {
  HttpClient http;
  struct Case {
    const char* name;
    std::string url, want_prefix;
  };
  const Case cases[] = {
      {"refused", "http://user:PASSW0RD@127.0.0.1:1/x", "Get \"http://xxxxx@127.0.0.1:1/x\": "},
      {"token only", "http://PASSW0RD@127.0.0.1:1/x", "Get \"http://xxxxx@127.0.0.1:1/x\": "},
      {"cannot be built", "ftp://u:PASSW0RD@host/x", "parse \"ftp://xxxxx@host/x\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http.Do(Context(), {.url = c.url});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
    EXPECT_EQ(r.error().message().find("PASSW0RD"), std::string::npos) << r.error().message();
  }
}

TEST(HttpClient, CancelAndTimeoutEndAHangingRequest) {
  Context release;
  FakeServer server;
  ReleaseOnExit released{release};  // before the server stops, also when an assertion fails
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

  auto deadline = http.Do(Context().WithTimeout(200ms), {.url = server.url() + "/hang"});
  ASSERT_FALSE(deadline.has_value());
  EXPECT_EQ(deadline.error().message(),
            "Get \"" + server.url() + "/hang\": context deadline exceeded");
}

TEST(HttpClient, CancelEndsAStalledTransferAtOnce) {
  // The server sends the first part of a body and then nothing, as a stalled peer would.
  Context release;
  std::atomic<int> parts_sent{0};
  FakeServer server([&](httplib::Server& s) {
    s.Get("/stall", [&](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
        sink.write("first part", 10);
        ++parts_sent;
        release.Wait();
        return false;
      });
    });
  });
  ReleaseOnExit released{release};
  HttpClient http;
  for (bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "collected");
    const int before = parts_sent.load();
    std::atomic<bool> got_piece{false};
    HttpRequest request{.url = server.url() + "/stall"};
    if (streamed) {
      request.on_body = [&](std::string_view) {
        got_piece = true;
        return true;
      };
    }
    Context ctx;
    SteadyClock::time_point cancelled_at;
    std::jthread canceller([&] {
      testing::waitFor([&] { return parts_sent.load() > before && (!streamed || got_piece); });
      cancelled_at = SteadyClock::now();
      ctx.Cancel();
    });
    auto resp = http.Do(ctx, request);
    auto returned_at = SteadyClock::now();
    canceller.join();
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().kind(), ErrorKind::Cancelled) << resp.error().message();
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(returned_at - cancelled_at);
    std::printf("[ measured ] %s transfer returned %.1f ms after the cancel\n",
                streamed ? "streamed" : "collected", took.count() / 1000.0);
    // The transfer wakes on the cancel itself; the loose bound only keeps a loaded machine
    // from failing the test.
    EXPECT_LT(took, 1s);
  }
}

TEST(HttpClient, HeadArrivesBeforeASilentBody) {
  Context release;
  FakeServer server([&](httplib::Server& s) {
    s.Get("/silent", [&](const httplib::Request&, httplib::Response& w) {
      w.set_header("X-Stream", "events");
      w.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink&) {
        release.Wait();
        return false;
      });
    });
  });
  ReleaseOnExit released{release};
  HttpClient http;
  std::vector<std::string> seen;
  auto resp = http.Do(Context().WithTimeout(10s),
                      {.url = server.url() + "/silent",
                       .on_body =
                           [&](std::string_view piece) {
                             seen.push_back("body " + std::string(piece));
                             return true;
                           },
                       .on_status = [&](int status) { seen.push_back(std::to_string(status)); },
                       .on_response =
                           [&](const HttpResponse& head) {
                             seen.push_back(head.status_text + " " + head.header("content-type") +
                                            " " + head.header("x-stream"));
                             return false;  // the caller has what it needs: stop here
                           }});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(seen, (std::vector<std::string>{"200", "200 OK text/event-stream events"}));
}

TEST(HttpClient, ACallbackThatThrowsIsAnError) {
  FakeServer server([](httplib::Server& s) {
    s.Get("/events", [](const httplib::Request&, httplib::Response& w) {
      w.set_content("data: one\n\n", "text/event-stream");
    });
  });
  HttpClient http;
  auto boom = [](auto&&...) -> bool { throw std::runtime_error("boom"); };
  struct Case {
    const char* name;
    HttpRequest request;
  };
  const std::string url = server.url() + "/events";
  const Case cases[] = {
      {"status", {.url = url, .on_status = [&](int) { boom(); }}},
      {"head", {.url = url, .on_response = boom}},
      {"body", {.url = url, .on_body = boom}},
      {"not a std::exception", {.url = url, .on_body = [](std::string_view) -> bool { throw 7; }}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http.Do(Context(), c.request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(
        r.error().message(),
        "Get \"" + url + "\": callback failed: " +
            (std::string_view(c.name) == "not a std::exception" ? "unknown exception" : "boom"));
  }
  // The client is still usable afterwards.
  auto ok = http.Do(Context(), {.url = url});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body, "data: one\n\n");
}

TEST(HttpClient, ABodyOverTheCapStopsTheTransfer) {
  const std::string chunk(64 << 10, 'x');
  std::atomic<long> endless_chunks{0};
  FakeServer server([&](httplib::Server& s) {
    s.Get("/sized", [](const httplib::Request& r, httplib::Response& w) {
      w.set_content(std::string(std::stoul(r.get_param_value("n")), 'y'), "text/plain");
    });
    s.Get("/endless", [&](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
        ++endless_chunks;
        return sink.write(chunk.data(), chunk.size());
      });
    });
  });
  constexpr std::size_t kMiB = 1 << 20;
  HttpClient http({.max_body_bytes = kMiB});
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::size_t> cap;
    std::size_t want_size;  // 0: the cap error is wanted
    std::size_t limit_named = kMiB;
  };
  const Case cases[] = {
      {"declared length over the cap", "/sized?n=2097152", std::nullopt, 0},
      {"exactly the cap", "/sized?n=1048576", std::nullopt, kMiB},
      {"cap raised for one request", "/sized?n=2097152", 4 * kMiB, 2 * kMiB},
      {"cap lowered for one request", "/sized?n=2048", 1024, 0, 1024},
      {"endless chunked body", "/endless", std::nullopt, 0},
      {"endless chunked body, default cap", "/endless", kDefaultMaxBodyBytes, 0,
       kDefaultMaxBodyBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request{.url = server.url() + c.path, .max_body_bytes = c.cap};
    auto r = http.Do(Context(), request);
    if (c.want_size != 0) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body.size(), c.want_size);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Get \"" + request.url +
                                       "\": response body exceeds the limit of " +
                                       std::to_string(c.limit_named) + " bytes");
  }
  // The endless answers were cut off near their caps (chunks sit in socket buffers too).
  EXPECT_LT(endless_chunks.load(), 400);
}
// A cap set on the request holds a streamed body too: the reader never sees a byte past it.
TEST(HttpClient, ARequestsCapHoldsAStreamedBody) {
  const std::string chunk(4096, 'x');
  FakeServer server([&](httplib::Server& s) {
    s.Get("/sized", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(std::string(20000, 'y'), "application/octet-stream");
    });
    s.Get("/endless", [&](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider(
          "application/octet-stream",
          [&](size_t, httplib::DataSink& sink) { return sink.write(chunk.data(), chunk.size()); });
    });
  });
  HttpClient http;
  struct Case {
    const char* name;
    std::string path;
    std::size_t want_seen_at_most;
  };
  const Case cases[] = {
      {"declared length over the cap: refused before the body", "/sized", 0},
      {"endless chunked body: cut at the cap", "/endless", 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t seen = 0;
    HttpRequest request{.url = server.url() + c.path,
                        .on_body =
                            [&](std::string_view piece) {
                              seen += piece.size();
                              return true;
                            },
                        .max_body_bytes = 10000};
    auto r = http.Do(Context().WithTimeout(10s), request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Get \"" + request.url + "\": response body exceeds the limit of 10000 bytes");
    EXPECT_LE(seen, c.want_seen_at_most);
  }
}

TEST(HttpClient, ALowSpeedLimitGivesUpOnATricklingPeer) {
  Context release;
  FakeServer server([&](httplib::Server& s) {
    s.Get("/trickle", [&](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
        // One byte every 20 ms: 50 bytes/s, until the client goes.
        return release.SleepFor(20ms) && sink.write("x", 1);
      });
    });
    s.Get("/silent", [&](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink&) {
        release.Wait();
        return false;
      });
    });
    s.Get("/fast", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(std::string(1 << 20, 'f'), "text/plain");
    });
  });
  ReleaseOnExit released{release};
  HttpClient http;
  const LowSpeedLimit floor{.bytes_per_second = 1000, .period = 100ms};
  for (const char* path : {"/trickle", "/silent"}) {
    SCOPED_TRACE(path);
    const std::string url = server.url() + path;
    auto r = http.Do(Context().WithTimeout(30s), {.url = url, .low_speed = floor});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(r.error().message(),
              "Get \"" + url + "\": transfer slower than 1000 bytes/s for 100ms");
  }
  auto fast =
      http.Do(Context().WithTimeout(30s), {.url = server.url() + "/fast", .low_speed = floor});
  ASSERT_TRUE(fast.has_value()) << fast.error().message();
  EXPECT_EQ(fast->body.size(), 1u << 20);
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
  HttpClient http({.max_body_bytes = 4});  // a streamed body is the reader's to bound
  std::string seen;
  auto resp = http.Do(Context(), {.url = server.url() + "/events",
                                  .on_body =
                                      [&](std::string_view piece) {
                                        seen.append(piece);
                                        return true;
                                      },
                                  .on_response =
                                      [&](const HttpResponse& head) {
                                        seen = head.status_text + " " +
                                               head.header("Content-Type") + "\n" + seen;
                                        return true;
                                      }});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(seen, "200 OK text/event-stream\ndata: one\n\ndata: two\n\n");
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

TEST(ClipBody, LongBodiesAreCutWithTheirLength) {
  struct Case {
    const char* name;
    std::string body, want;
  };
  const std::string k4(4096, 'a');
  const Case cases[] = {
      {"short", "oops", "oops"},
      {"exactly 4 KiB", k4, k4},
      {"1 MiB", std::string(1 << 20, 'a'), k4 + "... (1048576 bytes)"},
      {"no character is split", std::string(4095, 'a') + "\xC3\xA9" + "tail",
       std::string(4095, 'a') + "... (4101 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clipBody(c.body), c.want);
  }
}

TEST(Escape, PathSegmentsAndQueryComponents) {
  EXPECT_EQ(escapePathSegment("a b/c?d@e"), "a%20b%2Fc%3Fd@e");
  EXPECT_EQ(escapeQueryComponent("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(methodWord("DELETE"), "Delete");
}

}  // namespace
}  // namespace vexa::core
