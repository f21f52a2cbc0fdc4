/*
 * Runs two HTTP servers inside the test process, each on its own thread and a free local port: one
 * plays the task coordinator with its event stream, the other a model that streams its answer as
 * JSON lines. Tests set the answers through setters while server threads read them, so the shared
 * state is guarded by one mutex per object. Streaming responses are produced by callbacks that the
 * HTTP library calls again and again; they wait briefly on the condition variable, which setters
 * signal to deliver, end or release a stream.
 */
#include "tests/support/fake_coordinator.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

namespace vexa::testing {

namespace {

using namespace std::chrono_literals;

// How often a held response checks whether there is more to send or its client has gone.
constexpr auto kStreamCheck = 20ms;
// Idle checks between two keep-alive comments on an event stream (about one a second).
constexpr int kKeepAliveEvery = 50;

FakeRequest toFake(const httplib::Request& r) {
  FakeRequest req;
  req.method = r.method;
  req.path = r.path;
  // A target of "/a?b=1" gives the query "b=1"; without a question mark the query stays empty.
  auto q = r.target.find('?');
  if (q != std::string::npos) req.query = r.target.substr(q + 1);
  req.body = r.body;
  for (const auto& [k, v] : r.headers) req.headers.emplace_back(k, v);
  return req;
}

// Starts the server on a free port and waits until its loop runs (stop() is a no-op before).
int startServer(httplib::Server& server, std::unique_ptr<std::jthread>& thread) {
  server.set_keep_alive_max_count(100000);
  server.set_tcp_nodelay(true);  // answers go out at once, as from a real server
  // Binding comes before the thread starts, so the port is known here and the thread only has to
  // accept.
  int port = server.bind_to_any_port("127.0.0.1");
  thread = std::make_unique<std::jthread>([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  return port;
}

}  // namespace

FakeCoordinator::FakeCoordinator() : server_(std::make_unique<httplib::Server>()) {
  auto json = [](httplib::Response& w, const std::string& body, int status = 200) {
    w.status = status;
    w.set_content(body, "application/json");
  };
  server_->Get("/api/events", [this](const httplib::Request& r, httplib::Response& w) {
    record(toFake(r));
    std::unique_lock lock(mu_);
    // A refused request is recorded but does not count as an opened stream.
    if (events_status_ != 200) {
      w.status = events_status_;
      w.set_content("events unavailable", "text/plain");
      return;
    }
    ++opened_;
    ++open_;
    cv_.notify_all();
    // A stream starts at the end of the list and sees only events sent after it opened. A test
    // therefore waits for streamsOpen() before it calls sendEvent().
    auto cursor = std::make_shared<std::size_t>(events_.size());
    auto idle_checks = std::make_shared<int>(0);
    // The counters are remembered per stream: closing or dropping changes them, which ends the
    // streams open at that moment but not one that reconnects later.
    int generation = generation_;
    int drop_generation = drop_generation_;
    lock.unlock();
    w.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor, idle_checks, generation, drop_generation](std::size_t,
                                                                 httplib::DataSink& sink) {
          // Each call sends what is pending or waits up to kStreamCheck. Returning true gets the
          // callback called again, false aborts the connection, and sink.done() ends the response
          // properly.
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, kStreamCheck, [&] {
            return stopping_ || generation_ != generation || drop_generation_ != drop_generation ||
                   *cursor < events_.size();
          });
          if (drop_generation_ != drop_generation) return false;  // closes without a last chunk
          // What was sent before a close still goes out first.
          std::string out;
          while (*cursor < events_.size()) out += events_[(*cursor)++];
          bool end = stopping_ || generation_ != generation;
          lock.unlock();
          if (end) {
            if (!out.empty() && !sink.write(out.data(), out.size())) return false;
            sink.done();
            return true;
          }
          // Now and then a comment line, so a client that went away is noticed without
          // waking a connected one many times a second.
          if (out.empty() && ++*idle_checks % kKeepAliveEvery == 0) out = ":\n";
          if (out.empty()) return true;
          return sink.write(out.data(), out.size());
        },
        [this](bool) {
          // Runs however the stream ended, so open_ also falls when the client went away.
          std::lock_guard lock(mu_);
          --open_;
          cv_.notify_all();
        });
  });
  server_->Post("/api/dequeue", [this, json](const httplib::Request& r, httplib::Response& w) {
    record(toFake(r));
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = before_dequeue_;
    }
    // Called without the lock, so the hook may use the setters itself; a task it adds can be
    // handed out by this same request.
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (queue_.empty()) return json(w, "null");
    std::int64_t id = queue_.front();
    // Only the queue entry goes. The task stays in tasks_, where the worker fetches it by id
    // afterwards.
    queue_.pop_front();
    json(w, nlohmann::json{{"id", id}}.dump());
  });
  server_->Get(R"(/api/task/(\d+))", [this, json](const httplib::Request& r, httplib::Response& w) {
    record(toFake(r));
    std::lock_guard lock(mu_);
    auto it = tasks_.find(std::stoll(r.matches[1]));
    if (it == tasks_.end()) return json(w, R"({"error":"not found"})", 404);
    json(w, it->second);
  });
  server_->Post("/api/client/heartbeat",
                [this, json](const httplib::Request& r, httplib::Response& w) {
                  record(toFake(r));
                  std::lock_guard lock(mu_);
                  json(w, client_heartbeat_);
                });
  server_->Post(R"(/api/worker/([^/]+)/heartbeat)",
                [this, json](const httplib::Request& r, httplib::Response& w) {
                  record(toFake(r));
                  std::lock_guard lock(mu_);
                  json(w, worker_heartbeat_);
                });
  auto ok = [this, json](const httplib::Request& r, httplib::Response& w) {
    record(toFake(r));
    json(w, "{}");
  };
  server_->Post("/api/worker/register", ok);
  server_->Delete(R"(/api/worker/([^/]+))", ok);
  // Reports change neither tasks_ nor the queue; tests look for them among the recorded requests.
  server_->Post(R"(/api/task/(\d+)/(complete|fail))",
                [this](const httplib::Request& r, httplib::Response& w) {
                  record(toFake(r));
                  std::lock_guard lock(mu_);
                  w.status = report_answer_.status;
                  w.set_content(report_answer_.body, report_answer_.content_type);
                });
  server_->Get("/api/queue/depth", [this, json](const httplib::Request& r, httplib::Response& w) {
    record(toFake(r));
    std::lock_guard lock(mu_);
    json(w, nlohmann::json{{"depth", queue_.size()}}.dump());
  });
  server_->Post(
      "/api/auth/device/request", [this](const httplib::Request& r, httplib::Response& w) {
        record(toFake(r));
        std::lock_guard lock(mu_);
        // Without a scripted answer the login address points back at this server. Calling url()
        // under the lock is fine because it takes none.
        FakeResponse a = device_request_.value_or(FakeResponse{
            200, nlohmann::json{{"login_url", url() + "/login"}, {"expires_in", 600}}.dump()});
        w.status = a.status;
        w.set_content(a.body, a.content_type);
      });
  server_->Post("/api/auth/device/poll", [this](const httplib::Request& r, httplib::Response& w) {
    record(toFake(r));
    std::lock_guard lock(mu_);
    // The last answer repeats: with three scripted, the polls get 0, 1, 2, 2 and so on.
    const FakeResponse& a = device_polls_[std::min(device_poll_next_, device_polls_.size() - 1)];
    ++device_poll_next_;
    w.status = a.status;
    w.set_content(a.body, a.content_type);
  });
  port_ = startServer(*server_, thread_);
}

void FakeCoordinator::setDeviceRequest(FakeResponse answer) {
  std::lock_guard lock(mu_);
  device_request_ = std::move(answer);
}

void FakeCoordinator::setDevicePolls(std::vector<FakeResponse> answers) {
  std::lock_guard lock(mu_);
  device_polls_ = std::move(answers);
  device_poll_next_ = 0;
}

FakeCoordinator::~FakeCoordinator() {
  {
    std::lock_guard lock(mu_);
    // Set before stop(), so that open event streams finish by themselves. Resetting the thread
    // then joins it, while the members its handlers use still exist.
    stopping_ = true;
    cv_.notify_all();
  }
  server_->stop();
  thread_.reset();
}

std::string FakeCoordinator::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeCoordinator::addTask(const std::string& taskJSON) {
  // Malformed JSON or a missing id throws before anything is stored. Adding an id again replaces
  // its text but queues it a second time. No event is sent; the test does that itself.
  auto parsed = nlohmann::json::parse(taskJSON);
  std::int64_t id = parsed.at("id").get<std::int64_t>();
  std::lock_guard lock(mu_);
  tasks_[id] = taskJSON;
  queue_.push_back(id);
}

void FakeCoordinator::setClientHeartbeat(std::string json) {
  std::lock_guard lock(mu_);
  client_heartbeat_ = std::move(json);
}

void FakeCoordinator::setWorkerHeartbeat(std::string json) {
  std::lock_guard lock(mu_);
  worker_heartbeat_ = std::move(json);
}

void FakeCoordinator::setReportAnswer(FakeResponse answer) {
  std::lock_guard lock(mu_);
  report_answer_ = std::move(answer);
}

void FakeCoordinator::setEventsStatus(int status) {
  std::lock_guard lock(mu_);
  events_status_ = status;
}

void FakeCoordinator::setBeforeDequeue(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  before_dequeue_ = std::move(hook);
}

void FakeCoordinator::sendEvent(const std::string& type, const std::string& data) {
  // The empty line ends the event, and data has to be a single line, since only its first line
  // gets the "data: " prefix.
  sendRaw("event: " + type + "\ndata: " + data + "\n\n");
}

void FakeCoordinator::sendRaw(const std::string& bytes) {
  std::lock_guard lock(mu_);
  // Events are kept for good, because each stream's cursor is an index into this list.
  events_.push_back(bytes);
  cv_.notify_all();
}

// Cuts the connections without a proper end, and events a stream has not yet sent are lost to it.
// closeStreams() sends those first and then finishes the response.
void FakeCoordinator::dropStreams() {
  std::lock_guard lock(mu_);
  ++drop_generation_;
  cv_.notify_all();
}

void FakeCoordinator::closeStreams() {
  std::lock_guard lock(mu_);
  ++generation_;
  cv_.notify_all();
}

int FakeCoordinator::streamsOpened() const {
  std::lock_guard lock(mu_);
  // A total that never falls, so a reconnect shows as 2 even when the first stream is gone.
  return opened_;
}

int FakeCoordinator::streamsOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

void FakeCoordinator::setOnRequest(std::function<void(const FakeRequest&)> hook) {
  std::lock_guard lock(mu_);
  on_request_ = std::move(hook);
}

// Takes the lock itself, so handlers call it before they lock. The hook runs after the request is
// stored and the lock released, and may therefore call requests() or count().
void FakeCoordinator::record(FakeRequest req) {
  std::function<void(const FakeRequest&)> hook;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    hook = on_request_;
  }
  if (hook) hook(req);
}

std::vector<FakeRequest> FakeCoordinator::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeRequest> FakeCoordinator::requests(const std::string& method,
                                                   const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<FakeRequest> out;
  for (const auto& r : requests_) {
    // The path is compared without its query, which toFake() keeps apart.
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeCoordinator::count(const std::string& method, const std::string& path) const {
  return requests(method, path).size();
}

// Answers a generate request in steps: all scripted lines at once, then an optional hold, then a
// closing line with "done" true. The lines are copied when the request arrives, so a later
// script() does not change them, while hold and release are read live.
FakeOllama::FakeOllama() : server_(std::make_unique<httplib::Server>()) {
  server_->Post("/api/generate", [this](const httplib::Request& r, httplib::Response& w) {
    std::unique_lock lock(mu_);
    // Recorded ahead of the failure check, so refused requests show up in bodies() too.
    bodies_.push_back(r.body);
    if (fail_status_ != 0) {
      w.status = fail_status_;
      w.set_content(fail_body_, "text/plain");
      return;
    }
    std::vector<std::string> lines;
    for (const auto& c : chunks_) {
      lines.push_back(nlohmann::json{{"response", c}, {"done", false}}.dump() + "\n");
    }
    for (const auto& raw : raw_) lines.push_back(raw + "\n");
    ++open_;
    lock.unlock();
    // Shared between the calls of the callback, so the scripted lines go out only once.
    auto sent = std::make_shared<bool>(false);
    w.set_chunked_content_provider(
        "application/x-ndjson",
        [this, lines, sent](std::size_t, httplib::DataSink& sink) {
          if (!*sent) {
            *sent = true;
            std::string all;
            for (const auto& l : lines) all += l;
            if (!all.empty() && !sink.write(all.data(), all.size())) return false;
            return true;
          }
          std::unique_lock lock(mu_);
          if (hold_ && !released_ && !stopping_) {
            cv_.wait_for(lock, kStreamCheck, [&] { return released_ || stopping_; });
            // Still held after the wait: a failed write here ends the stream, which lowers open_
            // and lets a test see that the client hung up.
            if (!released_ && !stopping_) {
              lock.unlock();
              // A blank line is skipped by the reader; writing it shows whether the client left.
              return sink.write("\n", 1);
            }
          }
          lock.unlock();
          std::string last = nlohmann::json{{"response", ""}, {"done", true}}.dump() + "\n";
          sink.write(last.data(), last.size());
          sink.done();
          return true;
        },
        [this](bool) {
          std::lock_guard lock(mu_);
          --open_;
          cv_.notify_all();
        });
  });
  port_ = startServer(*server_, thread_);
}

FakeOllama::~FakeOllama() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  server_->stop();
  thread_.reset();
}

std::string FakeOllama::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/api/generate";
}

void FakeOllama::script(std::vector<std::string> chunks, bool hold) {
  std::lock_guard lock(mu_);
  chunks_ = std::move(chunks);
  hold_ = hold;
  // A release from an earlier script must not let the new one through.
  released_ = false;
}

void FakeOllama::scriptRaw(std::vector<std::string> lines) {
  std::lock_guard lock(mu_);
  // These go out after the chunks of script(), each with a newline added, and stay set until
  // replaced.
  raw_ = std::move(lines);
}

void FakeOllama::fail(int status, std::string body) {
  std::lock_guard lock(mu_);
  // A status of 0 turns failing off again.
  fail_status_ = status;
  fail_body_ = std::move(body);
}

void FakeOllama::release() {
  std::lock_guard lock(mu_);
  // Stays in force until the next script(), so later requests are not held either.
  released_ = true;
  cv_.notify_all();
}

std::vector<std::string> FakeOllama::bodies() const {
  std::lock_guard lock(mu_);
  return bodies_;
}

int FakeOllama::streamsOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace vexa::testing
