// A scripted coordination server on 127.0.0.1 for worker tests: the worker endpoints answer from
// a queue of tasks and scripted heartbeat answers, /api/events streams the events the test sends,
// and every request is recorded.
//   FakeCoordinator server;
//   server.addTask(R"({"id":7,"title":"Fix it","stage":"code"})");
//   server.sendEvent("task", R"({"action":"created"})");
//   waitFor([&] { return server.count("POST", "/api/task/7/complete") == 1; });
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_server.h"

namespace httplib {
class Server;
}

namespace vexa::testing {

class FakeCoordinator {
 public:
  FakeCoordinator();
  ~FakeCoordinator();  // ends open streams, stops the server and joins its thread
  FakeCoordinator(const FakeCoordinator&) = delete;
  FakeCoordinator& operator=(const FakeCoordinator&) = delete;

  std::string url() const;  // http://127.0.0.1:PORT
  int port() const { return port_; }

  // Queues a task record (JSON with an "id"): the next dequeue answers {"id":N} and
  // GET /api/task/N the whole record.
  void addTask(const std::string& taskJSON);
  // The answer of POST /api/client/heartbeat (default {"ok":true}).
  void setClientHeartbeat(std::string json);
  // The answer of every worker heartbeat (default {}).
  void setWorkerHeartbeat(std::string json);
  // The answer of POST /api/task/N/complete and /fail (default 200 with {}).
  void setReportAnswer(FakeResponse answer);
  // The status of /api/events (default 200, a stream).
  void setEventsStatus(int status);
  // Runs before each dequeue is answered, on the server's thread: a test may block it.
  void setBeforeDequeue(std::function<void()> hook);

  // Device login: the answer of POST /api/auth/device/request (default a login_url on this
  // server and expires_in 600), and the answers of POST /api/auth/device/poll in turn, the last
  // one repeated (default {"status":"pending"}).
  void setDeviceRequest(FakeResponse answer);
  void setDevicePolls(std::vector<FakeResponse> answers);

  // Called with every request as it is recorded, on the server's thread.
  void setOnRequest(std::function<void(const FakeRequest&)> hook);

  // Sends an event to every connected stream ("event: type\ndata: data\n\n").
  void sendEvent(const std::string& type, const std::string& data);
  // Sends raw bytes to every connected stream.
  void sendRaw(const std::string& bytes);
  // Ends every open stream; later connections stream again.
  void closeStreams();
  // Cuts every open stream off mid-body (no closing chunk), as a server that went away.
  void dropStreams();
  // Streams answered with 200 so far, and those still open.
  int streamsOpened() const;
  int streamsOpen() const;

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(const std::string& method, const std::string& path) const;
  std::size_t count(const std::string& method, const std::string& path) const;

 private:
  void record(FakeRequest req);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<FakeRequest> requests_;
  std::deque<std::int64_t> queue_;
  std::map<std::int64_t, std::string> tasks_;
  std::string client_heartbeat_ = R"({"ok":true})";
  std::string worker_heartbeat_ = "{}";
  int events_status_ = 200;
  FakeResponse report_answer_{200, "{}"};
  std::function<void()> before_dequeue_;
  std::function<void(const FakeRequest&)> on_request_;
  std::optional<FakeResponse> device_request_;
  std::vector<FakeResponse> device_polls_{FakeResponse{200, R"({"status":"pending"})"}};
  std::size_t device_poll_next_ = 0;
  std::vector<std::string> events_;  // every chunk sent; a stream starts at the end
  int generation_ = 0;               // closeStreams moves it on
  int drop_generation_ = 0;          // dropStreams moves it on
  int opened_ = 0;
  int open_ = 0;
  bool stopping_ = false;

  std::unique_ptr<std::jthread> thread_;
};

// An Ollama generate endpoint on 127.0.0.1: POST /api/generate answers the scripted chunks as
// NDJSON lines, then either ends or holds the response open until released or the client goes.
class FakeOllama {
 public:
  FakeOllama();
  ~FakeOllama();
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  std::string url() const;  // http://127.0.0.1:PORT/api/generate
  // Each text becomes {"response":text,"done":false}; a final {"response":"","done":true}
  // follows unless hold is set, in which case the response stays open after the chunks until
  // release() (then the final chunk is sent) or the client disconnects.
  void script(std::vector<std::string> chunks, bool hold = false);
  // Raw lines sent as they are (after the chunks, before the final one).
  void scriptRaw(std::vector<std::string> lines);
  // Answers with this status and body instead of a stream.
  void fail(int status, std::string body);
  void release();

  std::vector<std::string> bodies() const;  // request bodies received
  int streamsOpen() const;                  // responses being written right now

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<std::string> chunks_, raw_;
  bool hold_ = false;
  bool released_ = false;
  bool stopping_ = false;
  int fail_status_ = 0;
  std::string fail_body_;
  std::vector<std::string> bodies_;
  int open_ = 0;
  std::unique_ptr<std::jthread> thread_;
};

}  // namespace vexa::testing
