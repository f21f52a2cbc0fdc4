// An HTTP server on 127.0.0.1 (port 0) for tests: routes answer with canned or computed
// responses, and every request is recorded for assertions.
//   FakeServer server;
//   server.On("GET", "/api/queue/depth", [](const FakeRequest&) { return FakeResponse{200, "{\"depth\":0}"}; });
//   api::Client client(server.url(), "token", http);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "core/http.h"

namespace httplib {
class Server;
}

namespace vexa::testing {

struct FakeRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw text after "?", or ""
  std::string body;
  core::Headers headers;
  std::string header(const std::string& name) const;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

class FakeServer {
 public:
  // special_routes may register handlers of its own on the underlying server (streamed
  // responses, for example); they take precedence over On().
  explicit FakeServer(const std::function<void(httplib::Server&)>& special_routes = {});
  ~FakeServer();  // stops the server and joins its thread

  // Routes match method and exact path; the most recent registration wins. Unmatched
  // requests get 404 with an empty body.
  void On(const std::string& method, const std::string& path, FakeHandler handler);
  // Answers the next calls of the route with these responses in turn, the last one repeated.
  void Sequence(const std::string& method, const std::string& path,
                std::vector<FakeResponse> responses);

  std::string url() const;  // http://127.0.0.1:PORT
  int port() const { return port_; }
  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(const std::string& method, const std::string& path) const;

 private:
  struct Route {
    std::string method, path;
    FakeHandler handler;
  };
  FakeResponse dispatch(const FakeRequest& req);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Route> routes_;          // guarded by mu_
  std::vector<FakeRequest> requests_;  // guarded by mu_
  std::unique_ptr<std::jthread> thread_;
};

}  // namespace vexa::testing
