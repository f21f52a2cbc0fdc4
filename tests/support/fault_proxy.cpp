/*
 * Sits between a client and a loopback server, passes HTTP requests through and injects faults
 * chosen by rules on method and path. One accepting thread owns the listening socket and starts a
 * thread per connection, which reads a single request, records it, takes the first matching rule
 * and then refuses, fails, holds or relays it. The threads share State, whose mutex guards the
 * flags, rules and records, and a generation number tells a connection that it was accepted before
 * the latest cut. On shutdown the acceptor joins the connection threads before it ends itself.
 */
#include "tests/support/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "core/fd.h"
#include "core/text.h"

namespace vexa::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMaxHead = 64 << 10;
constexpr std::size_t kMaxBody = 32 << 20;
constexpr int kPollMs = 50;  // how often blocked loops look at the stop and down flags

struct Head {
  std::string method, path, raw_headers;  // raw_headers: the forwarded header lines
  std::size_t content_length = 0;
  bool expect_continue = false;
};

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

core::UniqueFd listenOn(int port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  // Lets the same port be bound again after down() while its old connections are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  if (::listen(fd.get(), 64) != 0) return {};
  return fd;
}

core::UniqueFd connectTo(int port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  sockaddr_in addr = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// Parses the request line and headers; the hop-by-hop headers are left out of raw_headers.
std::optional<Head> parseHead(std::string_view text) {
  auto lines = core::split(text, "\r\n");
  if (lines.empty()) return std::nullopt;
  auto parts = core::split(lines[0], " ");
  if (parts.size() != 3) return std::nullopt;
  Head head;
  head.method = parts[0];
  // The path used for matching loses its query, but the request line is forwarded whole: "GET
  // /a?b=1 HTTP/1.1" is matched as /a.
  head.path = parts[1].substr(0, parts[1].find('?'));
  head.raw_headers = lines[0] + "\r\n";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string name = core::asciiLower(core::trim(lines[i].substr(0, colon)));
    std::string value = core::trim(lines[i].substr(colon + 1));
    if (name == "content-length") {
      head.content_length = std::strtoull(value.c_str(), nullptr, 10);
    } else if (name == "expect") {
      head.expect_continue = core::asciiLower(value) == "100-continue";
      continue;
    } else if (name == "transfer-encoding") {
      return std::nullopt;  // clients here send bodies of known length
    }
    if (name == "connection" || name == "keep-alive" || name == "proxy-connection") continue;
    head.raw_headers += lines[i] + "\r\n";
  }
  // Asking the upstream to close after its answer lets relay take end of file as the end of the
  // response, without parsing lengths or chunks.
  head.raw_headers += "Connection: close\r\n\r\n";
  return head;
}

int statusOf(std::string_view response) {
  // "HTTP/1.1 200 OK"
  auto space = response.find(' ');
  // A partial status line gives 0, and relay tries again with more bytes. In "HTTP/1.1 200 OK" the
  // space is at 8, so at least 12 bytes are needed.
  if (space == std::string_view::npos || response.size() < space + 4) return 0;
  int status = 0;
  for (char c : response.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace

enum class FaultProxy::Action { Down, Fail, Hold, CutAfter, CutBytes };

struct FaultProxy::Rule {
  std::string method;
  std::regex path;
  Action action;
  int left;  // < 0: every match
  int status = 500;
  std::chrono::milliseconds after{0};
  std::size_t bytes = 0;
};

struct FaultProxy::State {
  const Clock::time_point born = Clock::now();
  int upstream = 0;
  // Kept while the listener is closed, so that the acceptor can bind the same port again and
  // clients keep their URL.
  int port = 0;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::vector<Rule> rules;
  std::vector<Request> requests;
  bool want_down = false;
  bool stopping = false;
  int down_generation = 0;  // moves on with each down(): older connections are cut
  int open = 0;

  struct Conn {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  std::list<std::unique_ptr<Conn>> conns;  // owned by the accepting thread, joined there

  // Takes mu, so the caller must not hold it.
  bool cut(int generation) const {
    std::lock_guard lock(mu);
    return stopping || down_generation != generation;
  }
  void setFate(std::size_t index, Fate fate, int status) {
    std::lock_guard lock(mu);
    requests[index].fate = fate;
    requests[index].status = status;
  }
  // Only sets the flags; the acceptor closes the listener on its next pass, up to one poll slice
  // later. Repeated calls while down leave the generation alone.
  void goDown() {
    std::lock_guard lock(mu);
    if (!want_down) ++down_generation;
    want_down = true;
    cv.notify_all();
  }

  void acceptLoop(core::UniqueFd listener);
  void reap(bool all);
  void serve(int generation, core::UniqueFd client);
  bool readRequest(int fd, int generation, Head& head, std::string& body);
  void relay(std::size_t index, int generation, const Head& head, const std::string& body,
             int client, const std::optional<Rule>& rule);
  void hold(std::size_t index, int generation, int client);
};

// Must run without mu: a connection thread takes mu just before it ends, so joining under the lock
// would deadlock. With all set it also waits for threads still serving, which stopping makes give
// up.
void FaultProxy::State::reap(bool all) {
  std::list<std::unique_ptr<Conn>> finished;
  for (auto it = conns.begin(); it != conns.end();) {
    if (all || (*it)->done.load()) {
      finished.push_back(std::move(*it));
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
  finished.clear();  // joins
}

void FaultProxy::State::acceptLoop(core::UniqueFd listener) {
  for (;;) {
    reap(false);
    {
      std::unique_lock lock(mu);
      if (stopping) break;
      if (want_down) {
        listener.reset();
        cv.wait_for(lock, 20ms, [&] { return stopping || !want_down; });
        continue;
      }
    }
    if (!listener.valid()) {
      listener = listenOn(port);
      if (!listener.valid()) {
        std::this_thread::sleep_for(20ms);  // the port's old connections are going away
        continue;
      }
    }
    pollfd pfd{.fd = listener.get(), .events = POLLIN, .revents = 0};
    if (::poll(&pfd, 1, kPollMs) <= 0) continue;
    core::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) continue;
    auto conn = std::make_unique<Conn>();
    Conn* raw = conn.get();
    int generation = 0;
    {
      std::lock_guard lock(mu);
      ++open;
      // Read after the accept, so a down() that came in between does not look like a cut here;
      // serve catches that case through want_down.
      generation = down_generation;
    }
    conn->thread = std::jthread([this, raw, generation, fd = client.release()] {
      serve(generation, core::UniqueFd(fd));
      std::lock_guard lock(mu);
      --open;
      raw->done = true;
    });
    conns.push_back(std::move(conn));
  }
  reap(true);
}

// Returns true once content_length bytes of body have arrived. A bad head, excess size, a closed
// client or a cut gives false, and serve then records nothing.
bool FaultProxy::State::readRequest(int fd, int generation, Head& head, std::string& body) {
  std::string buf;
  std::size_t end = std::string::npos;
  bool continued = false;
  for (;;) {
    // The whole buffer is searched after each read, so a blank line split over two reads is still
    // found. Bytes already read past it start the body.
    if (end == std::string::npos && (end = buf.find("\r\n\r\n")) != std::string::npos) {
      auto parsed = parseHead(std::string_view(buf).substr(0, end));
      if (!parsed || parsed->content_length > kMaxBody) return false;
      head = std::move(*parsed);
      body = buf.substr(end + 4);
    }
    if (end != std::string::npos) {
      if (body.size() >= head.content_length) return true;
      // The client may hold its body back until it sees this interim answer. The Expect header is
      // not forwarded, because it is dealt with here.
      if (head.expect_continue && !continued) {
        continued = core::writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      }
    }
    if (end == std::string::npos && buf.size() > kMaxHead) return false;
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = ::poll(&pfd, 1, kPollMs);
    if (cut(generation)) return false;
    if (ready <= 0) continue;
    char chunk[16384];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    (end == std::string::npos ? buf : body).append(chunk, static_cast<std::size_t>(n));
  }
}

void FaultProxy::State::serve(int generation, core::UniqueFd client) {
  Head head;
  std::string body;
  if (!readRequest(client.get(), generation, head, body)) return;
  std::optional<Rule> rule;
  std::size_t index = 0;
  bool down_now = false;
  {
    std::lock_guard lock(mu);
    index = requests.size();
    requests.push_back(
        {.method = head.method,
         .path = head.path,
         .body = body,
         .at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - born)});
    down_now = want_down;
    // The first rule added that matches and is not spent wins. It is copied so that it stays
    // usable after the lock is released, even if clearRules() runs.
    for (auto& r : rules) {
      if (r.left == 0 || r.method != head.method || !std::regex_match(head.path, r.path)) continue;
      if (r.left > 0) --r.left;
      rule = r;
      break;
    }
  }
  if (down_now || (rule && rule->action == Action::Down)) {
    // goDown and setFate lock mu themselves, so they must stay outside the block above. The client
    // gets no bytes, just a closed connection.
    if (!down_now) goDown();
    setFate(index, Fate::Refused, 0);
    return;
  }
  if (rule && rule->action == Action::Fail) {
    const std::string error = R"({"error":"injected fault"})";
    (void)core::writeAll(client.get(), "HTTP/1.1 " + std::to_string(rule->status) +
                                           " Injected\r\nContent-Type: application/json\r\n"
                                           "Content-Length: " +
                                           std::to_string(error.size()) +
                                           "\r\nConnection: close\r\n\r\n" + error);
    setFate(index, Fate::Failed, rule->status);
    return;
  }
  if (rule && rule->action == Action::Hold) {
    hold(index, generation, client.get());
    return;
  }
  relay(index, generation, head, body, client.get(), rule);
}

// Leaves the client without an answer, reading and dropping whatever it sends so that its close
// shows up as a read of 0. The fate is written only when the wait ends, by the client leaving or
// by a cut.
void FaultProxy::State::hold(std::size_t index, int generation, int client) {
  for (;;) {
    pollfd pfd{.fd = client, .events = POLLIN, .revents = 0};
    int ready = ::poll(&pfd, 1, kPollMs);
    if (cut(generation)) break;
    if (ready <= 0) continue;
    char chunk[4096];
    if (::read(client, chunk, sizeof chunk) <= 0) break;
  }
  setFate(index, Fate::Held, 0);
}

void FaultProxy::State::relay(std::size_t index, int generation, const Head& head,
                              const std::string& body, int client,
                              const std::optional<Rule>& rule) {
  core::UniqueFd server = connectTo(upstream);
  if (!server.valid() || !core::writeAll(server.get(), head.raw_headers + body)) {
    setFate(index, Fate::Refused, 0);
    return;
  }
  const auto started = Clock::now();
  std::string first;  // the start of the answer, for its status
  int status = 0;
  std::size_t passed = 0;
  for (;;) {
    if (cut(generation)) break;
    // Checked once per pass, and a quiet poll lasts 50 ms, so a cut set for 120 ms comes between
    // 120 and about 170 ms. Time counts from when the request was sent upstream.
    if (rule && rule->action == Action::CutAfter && Clock::now() - started >= rule->after) break;
    pollfd pfds[2] = {{.fd = server.get(), .events = POLLIN, .revents = 0},
                      {.fd = client, .events = POLLIN, .revents = 0}};
    if (::poll(pfds, 2, kPollMs) <= 0) continue;
    // The request has already been sent on, so later client bytes are dropped; the read is there
    // to notice a close.
    if (pfds[1].revents != 0) {
      char scratch[4096];
      if (::read(client, scratch, sizeof scratch) <= 0) break;  // the client went
    }
    if (pfds[0].revents == 0) continue;
    char chunk[16384];
    ssize_t n = ::read(server.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    std::size_t len = static_cast<std::size_t>(n);
    // With bytes at 20000, a first read of 16384 passes whole and a second full one is trimmed to
    // 3616, which ends the loop. The status line and headers count towards the limit.
    if (rule && rule->action == Action::CutBytes) len = std::min(len, rule->bytes - passed);
    if (first.size() < 32) first.append(chunk, std::min<std::size_t>(len, 32));
    if (status == 0) status = statusOf(first);
    if (!core::writeAll(client, std::string_view(chunk, len))) break;
    passed += len;
    if (rule && rule->action == Action::CutBytes && passed >= rule->bytes) break;
  }
  // Responses that were cut end here too, with the status seen so far, or 0 if none.
  setFate(index, Fate::Forwarded, status);
}

FaultProxy::FaultProxy(int upstream_port) : state_(std::make_shared<State>()) {
  state_->upstream = upstream_port;
  core::UniqueFd listener = listenOn(0);
  if (!listener.valid()) return;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  state_->port = ntohs(addr.sin_port);
  // A plain pointer is enough, because the destructor joins this thread before state_ is released.
  acceptor_ = std::jthread(
      [s = state_.get(), fd = listener.release()] { s->acceptLoop(core::UniqueFd(fd)); });
}

FaultProxy::~FaultProxy() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
  }
  // The lock must be released by now, since the acceptor and the connection threads need it to
  // finish.
  if (acceptor_.joinable()) acceptor_.join();
}

std::string FaultProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
int FaultProxy::port() const { return state_->port; }

void FaultProxy::down() { state_->goDown(); }

// Returns before the port listens again; the acceptor rebinds it, retrying every 20 ms until that
// works.
void FaultProxy::up() {
  std::lock_guard lock(state_->mu);
  state_->want_down = false;
  state_->cv.notify_all();
}

// Unlike down(), this leaves the listener open, so clients can reconnect at once.
void FaultProxy::cutConnections() {
  std::lock_guard lock(state_->mu);
  ++state_->down_generation;
}

bool FaultProxy::isDown() const {
  std::lock_guard lock(state_->mu);
  return state_->want_down;
}

// The pattern must match the whole path. It is compiled before the lock is taken, and a malformed
// one throws std::regex_error.
void FaultProxy::addRule(const std::string& method, const std::string& path, Rule rule) {
  rule.method = method;
  rule.path = std::regex(path);
  std::lock_guard lock(state_->mu);
  state_->rules.push_back(std::move(rule));
}

// After a match the proxy stays down until up() is called; count limits how many requests can
// trigger it.
void FaultProxy::downAt(const std::string& method, const std::string& path, int count) {
  addRule(method, path, {.action = Action::Down, .left = count});
}

void FaultProxy::failNext(const std::string& method, const std::string& path, int count,
                          int status) {
  addRule(method, path, {.action = Action::Fail, .left = count, .status = status});
}

void FaultProxy::holdNext(const std::string& method, const std::string& path, int count) {
  addRule(method, path, {.action = Action::Hold, .left = count});
}

void FaultProxy::cutAfter(const std::string& method, const std::string& path,
                          std::chrono::milliseconds after, int count) {
  addRule(method, path, {.action = Action::CutAfter, .left = count, .after = after});
}

void FaultProxy::cutAfterBytes(const std::string& method, const std::string& path,
                               std::size_t bytes, int count) {
  addRule(method, path, {.action = Action::CutBytes, .left = count, .bytes = bytes});
}

void FaultProxy::clearRules() {
  std::lock_guard lock(state_->mu);
  state_->rules.clear();
}

std::vector<FaultProxy::Request> FaultProxy::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

// Judges by the status line from upstream, so a 2xx answer cut off later still counts, while one
// cut before its status does not.
std::size_t FaultProxy::delivered(const std::string& method, const std::string& path) const {
  const std::regex re(path);
  std::size_t n = 0;
  for (const auto& r : requests()) {
    if (r.method == method && std::regex_match(r.path, re) && r.fate == Fate::Forwarded &&
        r.status >= 200 && r.status < 300) {
      ++n;
    }
  }
  return n;
}

// Counts recorded requests whatever their fate, refused and held ones included.
std::size_t FaultProxy::seen(const std::string& method, const std::string& path) const {
  const std::regex re(path);
  std::size_t n = 0;
  for (const auto& r : requests()) {
    if (r.method == method && std::regex_match(r.path, re)) ++n;
  }
  return n;
}

int FaultProxy::openConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

// Gives a pattern for the rule and count methods: 7 becomes /api/task/7/(complete|fail), which
// matches both report routes of task 7 but not those of task 77.
std::string reportPath(long long taskID) {
  return "/api/task/" + std::to_string(taskID) + "/(complete|fail)";
}

}  // namespace vexa::testing
