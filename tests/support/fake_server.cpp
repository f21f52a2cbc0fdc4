/*
 * Records the HTTP requests that reach its catch-all routes and answers them from a table of
 * handlers that tests fill in. httplib calls in on its own threads, so the table and the record
 * share one mutex, while the handlers themselves run outside it. The constructor returns only once
 * the server loop is running, and routes may be added at any time after that.
 */
#include "tests/support/fake_server.h"

#include <httplib.h>

#include <thread>

#include "core/text.h"

namespace vexa::testing {

std::string FakeRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (core::asciiLower(k) == core::asciiLower(name)) return v;
  }
  return "";
}

FakeServer::FakeServer(const std::function<void(httplib::Server&)>& special_routes)
    : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& r, httplib::Response& w) {
    FakeRequest req;
    req.method = r.method;
    req.path = r.path;
    auto q = r.target.find('?');
    if (q != std::string::npos) req.query = r.target.substr(q + 1);
    req.body = r.body;
    for (const auto& [k, v] : r.headers) req.headers.emplace_back(k, v);
    FakeResponse resp = dispatch(req);
    w.status = resp.status;
    if (!resp.body.empty()) w.set_content(resp.body, resp.content_type);
  };
  // Special routes come first: httplib takes the first pattern that matches.
  if (special_routes) special_routes(*server_);
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->set_keep_alive_max_count(100000);
  port_ = server_->bind_to_any_port("127.0.0.1");
  // The socket already listens after binding, so requests queue until the loop runs.
  thread_ = std::make_unique<std::jthread>([this] { server_->listen_after_bind(); });
  // stop() is a no-op before the loop runs, so wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  // The jthread only joins and cannot end the listen loop by itself, so stopping must come first
  // or the join would wait forever.
  server_->stop();
  thread_.reset();
}

void FakeServer::On(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard lock(mu_);
  routes_.push_back({method, path, std::move(handler)});
}

void FakeServer::Sequence(const std::string& method, const std::string& path,
                          std::vector<FakeResponse> responses) {
  // dispatch copies the handler for each call, so the position lives behind a shared pointer and
  // all copies advance the same one. With two responses the calls get index 0, 1, 1 and so on; the
  // list must not be empty.
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  On(method, path, [state, responses = std::move(responses)](const FakeRequest&) {
    std::lock_guard lock(state->first);
    std::size_t i = std::min(state->second++, responses.size() - 1);
    return responses[i];
  });
}

FakeResponse FakeServer::dispatch(const FakeRequest& req) {
  FakeHandler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // Searching from the back lets a test override an earlier route by registering it again.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method == req.method && it->path == req.path) {
        handler = it->handler;
        break;
      }
    }
  }
  if (!handler) return FakeResponse{404, "", "text/plain"};
  // Runs with mu_ released, so a handler may call On() or requests() on this server without
  // deadlock.
  return handler(req);
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<FakeRequest> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeRequest> FakeServer::requests(const std::string& method,
                                              const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<FakeRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}


}  // namespace vexa::testing
