// A loopback HTTP proxy placed in front of a test's server that misbehaves on cue: it refuses
// connections (the server is down), answers 500 for the next requests of a route, holds a request
// unanswered until the client gives up, cuts responses (an event stream every few seconds, a model
// answer after its first bytes), and passes everything else through. Every request is recorded
// with what became of it, so a test can count the reports that reached the server.
//   FaultProxy proxy(server.port());
//   proxy.downAt("POST", "/api/dequeue");          // the next dequeue finds the server gone
//   ASSERT_TRUE(waitFor([&] { return proxy.isDown(); }, 60s));
//   proxy.up();
//   EXPECT_EQ(proxy.delivered("POST", R"(/api/task/1/(complete|fail))"), 1u);
// Each request travels on a connection of its own (the proxy asks both ends to close), so a
// fault hits exactly the request it names.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vexa::testing {

class FaultProxy {
 public:
  // What became of a request.
  enum class Fate {
    Pending,    // still being handled
    Forwarded,  // passed to the server; `status` is its answer (0: none came)
    Failed,     // answered with an injected error status
    Held,       // held unanswered until the client closed
    Refused,    // closed unanswered: the server was, or went, down
  };
  struct Request {
    std::string method;
    std::string path;  // without the query
    std::string body;
    Fate fate = Fate::Pending;
    int status = 0;                   // the status the client got, 0 when none
    std::chrono::milliseconds at{0};  // when it came, from the proxy's start
  };

  // Listens on 127.0.0.1 (a free port) in front of the server at 127.0.0.1:upstream_port.
  explicit FaultProxy(int upstream_port);
  ~FaultProxy();  // stops listening, cuts every connection and joins its threads
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  [[nodiscard]] std::string url() const;  // http://127.0.0.1:PORT
  [[nodiscard]] int port() const;

  // The server goes down: the listening socket is closed, so new connections are refused, and
  // open connections are cut. up() listens on the same port again.
  void down();
  void up();
  [[nodiscard]] bool isDown() const;
  // Cuts every open connection (an event stream, a request in flight) and stays up.
  void cutConnections();

  // Rules apply to requests whose method is `method` and whose whole path matches the regular
  // expression `path`; the oldest rule with uses left wins, and count < 0 means every match.
  // The next `count` matching requests take the server down before they are answered.
  void downAt(const std::string& method, const std::string& path, int count = 1);
  // The next `count` matching requests are answered with `status` and a JSON error body.
  void failNext(const std::string& method, const std::string& path, int count, int status = 500);
  // The next `count` matching requests are held unanswered until their client closes.
  void holdNext(const std::string& method, const std::string& path, int count = 1);
  // Responses to matching requests are cut (the connection closed mid-body) `after` they began.
  void cutAfter(const std::string& method, const std::string& path, std::chrono::milliseconds after,
                int count = -1);
  // Responses to matching requests are cut once `bytes` bytes of the answer went through.
  void cutAfterBytes(const std::string& method, const std::string& path, std::size_t bytes,
                     int count = 1);
  // Drops every rule not used up yet.
  void clearRules();

  [[nodiscard]] std::vector<Request> requests() const;
  // Requests that match and were answered by the server with a 2xx status.
  [[nodiscard]] std::size_t delivered(const std::string& method, const std::string& path) const;
  // Requests that match, whatever became of them.
  [[nodiscard]] std::size_t seen(const std::string& method, const std::string& path) const;
  // Connections being handled right now.
  [[nodiscard]] int openConnections() const;

  struct State;

 private:
  enum class Action;
  struct Rule;
  void addRule(const std::string& method, const std::string& path, Rule rule);

  std::shared_ptr<State> state_;
  std::jthread acceptor_;  // accepts, and owns the connection threads
};

// POST /api/task/<id>/(complete|fail) as a path expression for FaultProxy.
[[nodiscard]] std::string reportPath(long long taskID);

}  // namespace vexa::testing
