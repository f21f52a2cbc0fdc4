#include "setup/setup_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/console.h"
#include "core/embed.h"
#include "core/env.h"
#include "core/files.h"
#include "core/json.h"
#include "core/signals.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "core/thread_group.h"
#include "core/url.h"
#include "setup/autostart.h"
#include "setup/engine_detection.h"
#include "setup/engine_install.h"
#include "setup/internal/install_session.h"
#include "setup/open_browser.h"

namespace vexa::setup {

using namespace std::chrono_literals;
using core::OJson;
using internal::InstallSession;
using internal::StreamItem;

namespace {

constexpr const char* kPlatform = "Linux (XDG autostart)";
constexpr const char* kOK = R"({"ok":true})";
constexpr const char* kTokenHeader = "X-Setup-Token";
constexpr const char* kCodeHeader = "X-Setup-Code";
constexpr const char* kCookieName = "vexa_setup";
// No route takes a body; a request head of a browser is far below this.
constexpr std::size_t kMaxBody = 4 * 1024;
constexpr std::size_t kMaxHead = 32 * 1024;
constexpr std::size_t kReadBuffer = 4096;
// A line of a command's output is cut at this size; the rest is still drained.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kRequestThreads = 16;

const char* descriptionOf(std::string_view name) {
  if (name == "opencode") return "OpenCode — the coding agent that runs the worker's tasks";
  if (name == "ollama") return "Run local AI models — free, private, no API key needed";
  if (name == "llama.cpp") return "A llama.cpp server you run yourself";
  if (name == "vllm") return "A vLLM server you run yourself";
  return "";
}

// The engines this page can install. The served engines run as the user's own servers.
bool installable(std::string_view name) { return name == "opencode" || name == "ollama"; }

// Why name cannot be installed here; empty when it can.
std::string installRefusal(std::string_view name) {
  if (installable(name)) return "";
  std::string n(name);
  if (name == "llama.cpp" || name == "vllm") {
    return n + " is not installed by vexa: start your server and set " +
           std::string(servedEnvName(name));
  }
  return "unknown engine: " + n + " (installable: opencode, ollama)";
}

bool nodeOnPath() { return core::lookPath("node").has_value(); }

struct ProviderState {
  std::string Name;
  std::string Description;
  bool Installed = false;
  bool Authenticated = false;
  std::string Version;
  bool Installing = false;
  bool NeedsNode = false;
  std::string ProbeURL, ProbeError;  // served engines
};

OJson providerJSON(const ProviderState& p) {
  OJson o = OJson::object();
  o["name"] = p.Name;
  o["description"] = p.Description;
  o["installed"] = p.Installed;
  o["authenticated"] = p.Authenticated;
  if (!p.Version.empty()) o["version"] = p.Version;
  o["installing"] = p.Installing;
  o["needs_node"] = p.NeedsNode;
  o["installable"] = installable(p.Name);
  if (!installable(p.Name) && !p.Installed) {
    o["hint"] = installRefusal(p.Name);
    if (!p.ProbeURL.empty()) o["probe_url"] = core::redactURL(p.ProbeURL);
    if (!p.ProbeError.empty()) o["probe_error"] = core::redactURL(p.ProbeError);
  }
  return o;
}

void answerJSON(httplib::Response& w, const OJson& body, int status = 200) {
  w.status = status;
  w.set_content(core::encode(body), "application/json");
}

void answerOK(httplib::Response& w) { w.set_content(kOK, "application/json"); }

void answerText(httplib::Response& w, int status, const std::string& text) {
  w.status = status;
  w.set_content(text, "text/plain; charset=utf-8");
}

std::string streamEvent(const StreamItem& item) {
  std::string out =
      item.done ? R"(data: {"type":"done","error":)" : R"(data: {"type":"line","text":)";
  core::appendEncodedString(out, item.text, /*escape_html=*/true);
  out += "}\n\n";
  return out;
}

// Compares without an early exit, so the time taken says nothing about the token.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The value of the cookie `name` in a Cookie header ("a=1; name=v"), or "".
std::string cookieValue(const httplib::Request& r, std::string_view name) {
  for (const auto& part : core::split(r.get_header_value("Cookie"), ";")) {
    std::string_view kv = core::trimView(part);
    if (kv.size() > name.size() && kv.starts_with(name) && kv[name.size()] == '=') {
      return std::string(kv.substr(name.size() + 1));
    }
  }
  return "";
}

// Whether fd becomes ready for events within timeout.
bool waitFd(int fd, short events, core::Duration timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  pollfd p{.fd = fd, .events = events, .revents = 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(ms, 0)));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

std::string socketAddress(const sockaddr_in& a, int* port) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  if (port != nullptr) *port = ntohs(a.sin_port);
  return ip;
}

// Who is at the other end of a loopback connection: the user id that owns the peer's socket
// (from the kernel's socket table), else its address. Every local client shares 127.0.0.1, and
// may use any 127.x address, so the user is what tells one client from another.
std::string clientOf(int fd) {
  sockaddr_in peer{}, self{};
  socklen_t n = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) return "unknown";
  n = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n) != 0) return "unknown";
  // /proc/net/tcp writes an address as the 32-bit value in host order, the port in hex.
  auto hex = [](const sockaddr_in& a) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
    return std::string(buf);
  };
  const std::string local = hex(peer), remote = hex(self);
  if (auto table = core::readFile("/proc/net/tcp")) {
    for (const auto& line : core::split(*table, "\n")) {
      auto f = core::fields(line);
      if (f.size() > 7 && f[1] == local && f[2] == remote) return "uid " + f[7];
    }
  }
  return "address " + socketAddress(peer, nullptr);
}

// One connection's bytes as the HTTP library reads them, with the limits the library lacks: a
// request's head and body must arrive within a deadline (a client trickling a byte at a time
// holds a thread for no longer), and no more than a request's worth of bytes is read at all (a
// body announced as large is refused after this, not read to its end). The deadline ends when
// the answer begins.
class GuardedStream final : public httplib::Stream {
 public:
  struct Connection {
    int fd = -1;
    std::string buffer;  // received, not yet read
    bool over = false;   // a limit was hit: no further request is read
  };

  GuardedStream(Connection& c, core::Duration head_timeout, core::Duration read_timeout,
                core::Duration write_timeout)
      : c_(c),
        deadline_(std::chrono::steady_clock::now() + head_timeout),
        read_timeout_(read_timeout),
        write_timeout_(write_timeout) {}

  bool is_readable() const override {
    return !c_.buffer.empty() || waitFd(c_.fd, POLLIN, readWait());
  }
  bool is_writable() const override { return waitFd(c_.fd, POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.over || read_ >= kMaxHead + kMaxBody) {
      c_.over = true;
      return -1;
    }
    if (c_.buffer.empty()) {
      if (!waitFd(c_.fd, POLLIN, readWait())) {
        c_.over = true;
        return -1;
      }
      char buf[kReadBuffer];
      ssize_t n;
      do {
        n = ::recv(c_.fd, buf, sizeof buf, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      c_.buffer.assign(buf, static_cast<std::size_t>(n));
    }
    std::size_t n = std::min(size, c_.buffer.size());
    std::memcpy(ptr, c_.buffer.data(), n);
    c_.buffer.erase(0, n);
    read_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    answering_ = true;
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (::getpeername(c_.fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      ip = socketAddress(a, &port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      ip = socketAddress(a, &port);
  }
  socket_t socket() const override { return c_.fd; }

 private:
  // Reading waits at most the read timeout, and before the answer no longer than the deadline.
  core::Duration readWait() const {
    if (answering_) return read_timeout_;
    auto left = deadline_ - std::chrono::steady_clock::now();
    return std::max(core::Duration(0), std::min<core::Duration>(left, read_timeout_));
  }

  Connection& c_;
  const std::chrono::steady_clock::time_point deadline_;
  const core::Duration read_timeout_, write_timeout_;
  std::size_t read_ = 0;
  bool answering_ = false;
};

// The HTTP server with its connections guarded: each request through a GuardedStream, and at
// most max_per_client connections at a time from one client (clientOf); the next ones are
// answered 503 at once, so one client cannot take every request thread.
class GuardedServer final : public httplib::Server {
 public:
  core::Duration head_timeout = std::chrono::seconds(10);
  std::size_t max_per_client = 8;

 private:
  bool process_and_close_socket(socket_t sock) override {
    const std::string client = clientOf(sock);
    bool ret = false;
    if (admit(client)) {
      ret = serveConnection(sock);
      std::lock_guard lock(mu_);
      if (--open_[client] == 0) open_.erase(client);
    } else {
      refuseBusy(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  // Answers 503 without parsing the request. What the client sends meanwhile is taken off
  // the socket until it closes its end (a bounded amount, for at most kLinger), so that closing
  // sends an orderly end and not a reset that would overtake the answer.
  static void refuseBusy(int fd) {
    constexpr auto kLinger = std::chrono::milliseconds(100);
    const std::string body = "too many connections from this client\n";
    const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    char buf[kReadBuffer];
    const auto end = std::chrono::steady_clock::now() + kLinger;
    for (std::size_t taken = 0; taken < kMaxHead;) {
      auto left = end - std::chrono::steady_clock::now();
      if (left <= core::Duration(0) || !waitFd(fd, POLLIN, left)) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      taken += static_cast<std::size_t>(n);
    }
  }

  bool admit(const std::string& client) {
    std::lock_guard lock(mu_);
    if (open_[client] >= max_per_client) return false;
    ++open_[client];
    return true;
  }

  // The library's keep-alive loop, with a GuardedStream per request.
  bool serveConnection(int fd) {
    using std::chrono::seconds, std::chrono::microseconds;
    const core::Duration read_timeout =
        seconds(read_timeout_sec_) + microseconds(read_timeout_usec_);
    const core::Duration write_timeout =
        seconds(write_timeout_sec_) + microseconds(write_timeout_usec_);
    GuardedStream::Connection c{.fd = fd};
    bool ret = false;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (c.buffer.empty() && !awaitRequest(fd)) break;
      GuardedStream strm(c, head_timeout, read_timeout, write_timeout);
      bool closed = false;
      ret = process_request(strm, left == 1, closed, nullptr);
      if (!ret || closed || c.over) break;
    }
    return ret;
  }

  // Waits for the next request's first byte, up to the keep-alive timeout or a shutdown.
  bool awaitRequest(int fd) const {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      if (waitFd(fd, POLLIN, std::chrono::milliseconds(50))) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
    }
    return false;
  }

  std::mutex mu_;
  std::map<std::string, std::size_t> open_;  // guarded by mu_: connections being served
};

}  // namespace

struct SetupServer::State {
  std::string vtServerURL;
  SetupServerOptions options;
  std::string token;
  std::string session;  // the cookie value the page gets for the one-time code
  int port = 0;
  std::string hostPort;  // 127.0.0.1:PORT

  GuardedServer server;
  std::jthread serve_thread;
  core::Notification serve_ended;  // the accept loop has returned
  core::Context streams;           // cancelled by Shutdown: ends open progress streams
  core::Notification doneCh;

  mutable std::mutex mu;  // guards vtServerURL, code, authState, providers, installs, finished
  std::string code;       // the page address's one-time code; empty once exchanged
  std::optional<core::Config> authState;
  std::vector<ProviderState> providers;
  std::map<std::string, std::shared_ptr<InstallSession>> installs;
  // Each name's last finished installation, whose whole log a progress request that comes after
  // the end still gets (an installation that fails at once ends before the page asks).
  std::map<std::string, std::shared_ptr<InstallSession>> finished;
  // The error of each name's last finished installation ("" when it worked), so a progress
  // request that comes after the end still learns how it ended.
  std::map<std::string, std::string> last_errors;

  // Installations and logins; declared last so it is joined first.
  std::unique_ptr<core::ThreadGroup> workers = std::make_unique<core::ThreadGroup>();

  void refreshProviders();
  void route(const httplib::Request& r, httplib::Response& w);
  bool read(const httplib::Request& r, httplib::Response& w);
  void change(const httplib::Request& r, httplib::Response& w);
  void exchange(const httplib::Request& r, httplib::Response& w);
  bool allowed(const httplib::Request& r, httplib::Response& w) const;
  bool signedIn(const httplib::Request& r, httplib::Response& w) const;
  OJson statusJSON() const;
  void startInstall(const std::string& name, httplib::Response& w);
  void changeServer(const std::string& raw, httplib::Response& w);
  void progress(const std::string& name, httplib::Response& w);
  void runInstall(const core::Context& ctx, const std::string& name, InstallSession& session);
  core::Result<void> pipeCmd(const core::Context& ctx, InstallSession& session, std::string program,
                             std::vector<std::string> args);
  core::Result<void> installEngine(const core::Context& ctx, const std::string& name,
                                   InstallSession& session);
  core::Result<void> installNode(const core::Context& ctx, InstallSession& session);
  void providerLogin(const core::Context& ctx, const std::string& name);
  void startOllamaServe(const core::Context& ctx);
  void background(std::function<void(const core::Context&)> task);
};

void SetupServer::State::background(std::function<void(const core::Context&)> task) {
  if (auto ok = workers->Start(std::move(task)); !ok) {
    core::printErr("Setup: " + ok.error().message() + "\n");
  }
}

void SetupServer::State::refreshProviders() {
  auto detected = options.detect();
  const bool node = nodeOnPath();
  std::lock_guard lock(mu);
  providers.clear();
  for (const auto& d : detected) {
    providers.push_back({.Name = d.Name,
                         .Description = descriptionOf(d.Name),
                         .Installed = d.Installed,
                         .Authenticated = d.Authenticated,
                         .Version = d.Version,
                         .Installing = false,
                         .NeedsNode = d.Name == "opencode" && !node,
                         .ProbeURL = d.ProbeURL,
                         .ProbeError = d.ProbeError});
  }
}

OJson SetupServer::State::statusJSON() const {
  AutostartState autostart = options.autostart_status();
  const bool node = nodeOnPath();
  std::lock_guard lock(mu);
  OJson o = OJson::object();
  o["authenticated"] = authState.has_value();
  if (authState && !authState->Email.empty()) o["email"] = authState->Email;
  o["server_url"] = vtServerURL;
  OJson list = OJson::array();
  for (const auto& p : providers) list.push_back(providerJSON(p));
  o["providers"] = std::move(list);
  o["node_installed"] = node;
  o["autostart_enabled"] = autostart.enabled;
  o["autostart_path"] = autostart.path;
  o["platform"] = kPlatform;
  return o;
}

// Refuses state changes from other origins or without the page's token (the Host was checked
// by route).
bool SetupServer::State::allowed(const httplib::Request& r, httplib::Response& w) const {
  if (r.has_header("Origin") && r.get_header_value("Origin") != "http://" + hostPort) {
    answerText(w, 403, "forbidden: request from another origin");
    return false;
  }
  if (!sameSecret(r.get_header_value(kTokenHeader), token)) {
    answerText(w, 403, "forbidden: missing or wrong setup token");
    return false;
  }
  return true;
}

// Reading the state needs the page's cookie or its token: the answers hold the account's
// e-mail address and the installation logs.
bool SetupServer::State::signedIn(const httplib::Request& r, httplib::Response& w) const {
  if (sameSecret(cookieValue(r, kCookieName), session) ||
      sameSecret(r.get_header_value(kTokenHeader), token)) {
    return true;
  }
  answerText(w, 403, "forbidden: open the setup page from the address vexa printed");
  return false;
}

// POST /api/session trades the one-time code of the opened address for the cookie and the
// token, once; GET /api/session gives the token again to a page that holds the cookie (after
// a reload).
void SetupServer::State::exchange(const httplib::Request& r, httplib::Response& w) {
  if (r.method != "POST") {
    if (!signedIn(r, w)) return;
    return answerJSON(w, OJson{{"token", token}});
  }
  if (r.has_header("Origin") && r.get_header_value("Origin") != "http://" + hostPort) {
    return answerText(w, 403, "forbidden: request from another origin");
  }
  {
    std::lock_guard lock(mu);
    if (code.empty() || !sameSecret(r.get_header_value(kCodeHeader), code)) {
      return answerText(w, 403, "forbidden: this setup address was already used or is wrong");
    }
    code.clear();
  }
  w.set_header("Set-Cookie",
               std::string(kCookieName) + "=" + session + "; HttpOnly; SameSite=Strict; Path=/");
  answerJSON(w, OJson{{"token", token}});
}

void SetupServer::State::route(const httplib::Request& r, httplib::Response& w) {
  // Another host name is a page that rebound its name to 127.0.0.1.
  if (r.get_header_value("Host") != hostPort) return answerText(w, 403, "forbidden: unknown host");
  if (r.path == "/") {
    auto page = core::embeddedAsset("setup/static/setup.html");
    w.set_content(std::string(page.value_or("")), "text/html; charset=utf-8");
    return;
  }
  if (r.path == "/api/session") return exchange(r, w);
  if (read(r, w)) return;
  change(r, w);
}

// The routes that read, any method, for a signed-in page. False when the path is none of them.
bool SetupServer::State::read(const httplib::Request& r, httplib::Response& w) {
  const std::string& path = r.path;
  std::optional<std::string> stream;  // the installation whose progress is asked for
  if (path == "/api/install-node/progress") stream = "node";
  if (path.starts_with("/api/install/")) {
    auto pieces =
        core::split(std::string_view(path).substr(std::string_view("/api/install/").size()), "/");
    if (pieces.size() == 2 && pieces[1] == "progress") stream = pieces[0];
  }
  const bool known = stream || path == "/api/status" || path == "/api/auth/device/poll" ||
                     path == "/api/autostart/status";
  if (!known) return false;
  if (!signedIn(r, w)) return true;
  if (stream) {
    progress(*stream, w);
  } else if (path == "/api/status") {
    answerJSON(w, statusJSON());
  } else if (path == "/api/auth/device/poll") {
    OJson o = OJson::object();
    std::lock_guard lock(mu);
    o["authenticated"] = authState.has_value();
    if (authState && !authState->Email.empty()) o["email"] = authState->Email;
    answerJSON(w, o);
  } else {
    AutostartState s = options.autostart_status();
    answerJSON(w, OJson{{"enabled", s.enabled}, {"path", s.path}, {"platform", kPlatform}});
  }
  return true;
}

// The routes that change state: POST only (decided before the origin and token are looked
// at), from the page's origin with its token.
void SetupServer::State::change(const httplib::Request& r, httplib::Response& w) {
  const std::string& path = r.path;
  bool known = path.starts_with("/api/install/") || path == "/api/auth/device/start" ||
               path == "/api/install-node" || path.starts_with("/api/auth/provider/") ||
               path == "/api/autostart/enable" || path == "/api/autostart/disable" ||
               path == "/api/done" || path == "/api/server";
  if (!known) return answerText(w, 404, "404 page not found");
  if (r.method != "POST") return answerText(w, 405, "POST only");
  if (!allowed(r, w)) return;

  if (path.starts_with("/api/install/")) {
    auto pieces =
        core::split(std::string_view(path).substr(std::string_view("/api/install/").size()), "/");
    return startInstall(pieces.empty() ? std::string() : pieces[0], w);
  }
  if (path == "/api/auth/device/start") {
    background([this](const core::Context& ctx) {
      std::string url;
      {
        std::lock_guard lock(mu);
        url = vtServerURL;
      }
      auto cfg = options.device_auth(url, ctx);
      if (!cfg) {
        core::printErr("Device auth failed: " + core::escapeControls(cfg.error().message()) + "\n");
        return;
      }
      std::lock_guard lock(mu);
      if (url == vtServerURL) authState = std::move(*cfg);
    });
    return answerOK(w);
  }
  if (path == "/api/install-node") return startInstall("node", w);
  if (path == "/api/server") return changeServer(r.get_param_value("url"), w);
  if (path.starts_with("/api/auth/provider/")) {
    std::string name = path.substr(std::string_view("/api/auth/provider/").size());
    if (std::string why = installRefusal(name); !why.empty()) {
      return answerJSON(w, OJson{{"ok", false}, {"error", why}}, 404);
    }
    background([this, name](const core::Context& ctx) { providerLogin(ctx, name); });
    return answerOK(w);
  }
  if (path == "/api/autostart/enable" || path == "/api/autostart/disable") {
    const auto& fn =
        path == "/api/autostart/enable" ? options.autostart_enable : options.autostart_disable;
    core::Result<void> ok =
        fn ? fn() : core::Result<void>(core::fail("autostart switching is not available"));
    if (!ok) return answerJSON(w, OJson{{"error", ok.error().message()}}, 500);
    return answerOK(w);
  }
  answerOK(w);  // /api/done
  doneCh.Notify();
}

// POST /api/server?url=...: the server the page signs in to from now on. A sign-in made with
// another server no longer counts.
void SetupServer::State::changeServer(const std::string& raw, httplib::Response& w) {
  auto url = core::checkServerURL(raw);
  if (!url) return answerJSON(w, OJson{{"ok", false}, {"error", url.error().message()}}, 400);
  std::lock_guard lock(mu);
  if (*url != vtServerURL) authState.reset();
  vtServerURL = *url;
  answerJSON(w, OJson{{"ok", true}, {"server_url", vtServerURL}});
}

void SetupServer::State::startInstall(const std::string& name, httplib::Response& w) {
  if (name != "node") {
    if (std::string why = installRefusal(name); !why.empty()) {
      return answerJSON(w, OJson{{"ok", false}, {"error", why}}, 404);
    }
  }
  auto session = std::make_shared<InstallSession>();
  {
    std::lock_guard lock(mu);
    if (installs.contains(name)) {
      w.set_content(R"({"ok":true,"msg":"already installing"})", "application/json");
      return;
    }
    installs[name] = session;
    for (auto& p : providers) {
      if (p.Name == name) p.Installing = true;
    }
  }
  background([this, name, session](const core::Context& ctx) { runInstall(ctx, name, *session); });
  answerOK(w);
}

void SetupServer::State::progress(const std::string& name, httplib::Response& w) {
  w.set_header("Cache-Control", "no-cache");
  w.set_header("Connection", "keep-alive");
  std::shared_ptr<InstallSession> session;
  std::string why;  // without a running installation: how the last one ended, or the refusal
  {
    std::lock_guard lock(mu);
    if (auto it = installs.find(name); it != installs.end()) {
      session = it->second;
    } else if (auto done = finished.find(name); done != finished.end()) {
      session = done->second;
    }
    if (auto it = last_errors.find(name); it != last_errors.end()) why = it->second;
  }
  if (!session) {
    if (name != "node" && why.empty()) why = installRefusal(name);
    w.set_content(streamEvent({.done = true, .text = why}), "text/event-stream");
    return;
  }
  // The queue lives as long as this stream's provider: when the stream ends, the session no
  // longer counts or feeds it.
  auto queue = session->subscribe();
  if (!queue) return answerText(w, 503, "too many progress streams for this installation");
  core::Context streams_ctx = streams;
  w.set_chunked_content_provider("text/event-stream",
                                 [queue, streams_ctx](std::size_t, httplib::DataSink& sink) {
                                   auto item = queue->take(streams_ctx);
                                   if (!item) return false;
                                   std::string event = streamEvent(*item);
                                   if (!sink.write(event.data(), event.size())) return false;
                                   if (item->done) sink.done();
                                   return true;
                                 });
}

core::Result<void> SetupServer::State::pipeCmd(const core::Context& ctx, InstallSession& session,
                                               std::string program, std::vector<std::string> args) {
  core::Command cmd{
      .program = std::move(program),
      .args = std::move(args),
      .stdin_data = std::string(),
      .on_stdout_line = [&session](std::string_view line) { session.addLine(std::string(line)); },
      .keep_output = false,
      .max_line = kMaxLine};
  auto res = core::runProcess(ctx, std::move(cmd));
  if (!res) return std::unexpected(res.error());
  if (!res->ok()) return std::unexpected(res->error());
  return {};
}

void SetupServer::State::startOllamaServe(const core::Context& ctx) {
  (void)startInBackground(core::Command{.program = "ollama", .args = {"serve"}});
  (void)options.sleep(ctx, 2s);
}

core::Result<void> SetupServer::State::installEngine(const core::Context& ctx,
                                                     const std::string& name,
                                                     InstallSession& session) {
  if (name == "opencode") {
    // As the user: into ~/.local (its bin folder is on a usual PATH), never through sudo.
    std::string prefix = core::joinPath(core::envText("HOME"), ".local");
    session.addLine("Installing OpenCode via npm into " + prefix + "...");
    return pipeCmd(ctx, session, "npm",
                   {"install", "-g", "--prefix", prefix, std::string(kOpenCodeNpmPackage)});
  }
  if (name == "ollama") {
    session.addLine("Installing Ollama...");
    if (auto ok = pipeCmd(ctx, session, "sh", {"-c", kOllamaInstallCommand}); !ok) return ok;
    auto list = core::runProcess(ctx, core::Command{.program = "ollama", .args = {"list"}});
    if (!list || !list->ok()) {
      session.addLine("Starting ollama serve...");
      startOllamaServe(ctx);
    }
    session.addLine(std::string("Pulling default model (") + kOllamaDefaultModel + ")...");
    return pipeCmd(ctx, session, "ollama", {"pull", kOllamaDefaultModel});
  }
  return core::fail("unknown provider: " + name);
}

core::Result<void> SetupServer::State::installNode(const core::Context& ctx,
                                                   InstallSession& session) {
  session.addLine("Installing Node.js...");
  session.addLine("Downloading Node.js via NodeSource...");
  auto ok = pipeCmd(ctx, session, "sh",
                    {"-c",
                     "curl -fsSL https://deb.nodesource.com/setup_lts.x | sudo -E bash - && "
                     "sudo apt-get install -y nodejs"});
  if (ok) return ok;
  session.addLine("Trying nvm fallback...");
  return pipeCmd(ctx, session, "sh",
                 {"-c",
                  "curl -o- https://raw.githubusercontent.com/nvm-sh/nvm/v0.40.3/install.sh | bash "
                  "&& export NVM_DIR=\"$HOME/.nvm\" && "
                  "{ [ -s \"$NVM_DIR/nvm.sh\" ] && . \"$NVM_DIR/nvm.sh\"; true; } && "
                  "nvm install --lts"});
}

void SetupServer::State::runInstall(const core::Context& ctx, const std::string& name,
                                    InstallSession& session) {
  auto ok = name == "node" ? installNode(ctx, session) : installEngine(ctx, name, session);
  if (!ok) {
    session.addLine("ERROR: " + ok.error().message());
    session.finish(ok.error().message());
  } else {
    session.addLine(name == "node" ? "Node.js installed!" : "Installation complete!");
    session.finish("");
  }
  // The session stays visible until detection has caught up, so a progress request in between
  // still gets the whole log and its end.
  refreshProviders();
  std::lock_guard lock(mu);
  if (auto it = installs.find(name); it != installs.end()) {
    finished[name] = it->second;
    installs.erase(it);
  }
  last_errors[name] = ok ? std::string() : ok.error().message();
}

void SetupServer::State::providerLogin(const core::Context& ctx, const std::string& name) {
  core::Result<void> ok;
  if (name == "opencode") {
    ok = runCmdDetached(name, {"auth", "login"});
  } else if (name == "ollama") {
    auto list = core::runProcess(ctx, core::Command{.program = "ollama", .args = {"list"}});
    if (!list || !list->ok()) startOllamaServe(ctx);
  }
  if (!ok) core::printErr("Provider auth for " + name + " failed: " + ok.error().message() + "\n");
  refreshProviders();
}

core::Result<std::unique_ptr<SetupServer>> SetupServer::New(const std::string& serverURL,
                                                            SetupServerOptions options) {
  if (!options.autostart_enable) options.autostart_enable = autostartEnable;
  if (!options.autostart_disable) options.autostart_disable = autostartDisable;
  std::unique_ptr<SetupServer> s(new SetupServer());
  s->state_ = std::make_unique<State>();
  State& st = *s->state_;
  st.vtServerURL = core::checkServerURL(serverURL).value_or(serverURL);
  if (!options.detect) options.detect = [] { return DetectProviders(); };
  if (!options.autostart_status) options.autostart_status = autostartStatus;
  if (!options.device_auth) {
    options.device_auth = [](const std::string& url, const core::Context& ctx) {
      return DeviceAuth(url, DeviceAuthOptions{.ctx = ctx});
    };
  }
  st.options = std::move(options);
  for (std::string* secret : {&st.token, &st.session, &st.code}) {
    auto value = newDeviceCode();
    if (!value) return core::failWrap("setup token", value.error());
    *secret = *value;
  }

  st.server.new_task_queue = [] { return new httplib::ThreadPool(kRequestThreads); };
  st.server.head_timeout = st.options.head_timeout;
  st.server.max_per_client = st.options.max_connections_per_client;
  st.server.set_payload_max_length(kMaxBody);
  st.server.set_keep_alive_timeout(1);
  st.server.set_tcp_nodelay(true);
  auto handler = [&st](const httplib::Request& r, httplib::Response& w) { st.route(r, w); };
  st.server.Get(".*", handler);
  st.server.Post(".*", handler);
  st.server.Put(".*", handler);
  st.server.Patch(".*", handler);
  st.server.Delete(".*", handler);
  st.server.Options(".*", handler);
  st.port = st.server.bind_to_any_port("127.0.0.1");
  if (st.port <= 0) {
    return core::failWrap("failed to bind setup server",
                          core::errnoError("listen tcp 127.0.0.1:0", errno));
  }
  st.hostPort = "127.0.0.1:" + std::to_string(st.port);

  st.refreshProviders();
  if (auto cfg = core::LoadConfig(); cfg && !core::trim(cfg->Token).empty()) st.authState = *cfg;
  return s;
}

SetupServer::~SetupServer() {
  Shutdown();
  state_->workers.reset();
}

std::string SetupServer::URL() const { return "http://" + state_->hostPort; }
std::string SetupServer::PageURL() const {
  std::lock_guard lock(state_->mu);
  return URL() + "/#code=" + state_->code;
}
const std::string& SetupServer::token() const { return state_->token; }

void SetupServer::Serve() {
  State& st = *state_;
  if (st.serve_thread.joinable()) return;
  st.serve_thread = std::jthread([&st] {
    st.server.listen_after_bind();
    st.serve_ended.Notify();
  });
}

void SetupServer::Shutdown() {
  State& st = *state_;
  st.streams.Cancel();
  if (!st.serve_thread.joinable()) return;
  // The server's stop() does nothing before its accept loop has begun, and the loop would then
  // wait for a connection for ever: a stop right after Serve (an interrupt as soon as the
  // address is shown) first waits for the loop to be running, or for it to have ended.
  while (!st.server.is_running() && !st.serve_ended.HasBeenNotified()) {
    std::this_thread::sleep_for(1ms);
  }
  st.server.stop();
  st.serve_thread.join();
}

void SetupServer::refreshProviders() { state_->refreshProviders(); }

std::optional<core::Config> SetupServer::authState() const {
  std::lock_guard lock(state_->mu);
  return state_->authState;
}

bool SetupServer::ready() const {
  std::lock_guard lock(state_->mu);
  if (!state_->authState) return false;
  for (const auto& p : state_->providers) {
    if (p.Installed) return true;
  }
  return false;
}

const core::Notification& SetupServer::done() const { return state_->doneCh; }

std::optional<core::Config> RunSetupServer(const std::string& serverURL, bool keepAlive,
                                           RunSetupOptions options) {
  auto server = SetupServer::New(serverURL, std::move(options.server));
  if (!server) {
    core::printErr("Failed to start setup server: " + server.error().message() + "\n");
    return std::nullopt;
  }
  SetupServer& s = **server;
  // Asked for before the address is shown: an interrupt from then on ends the wait.
  core::Context stop = options.stop ? *options.stop : core::shutdownSignalContext();
  core::printOut("Setup UI: " + s.PageURL() + "\n");
  if (options.open_browser) {
    options.open_browser(s.PageURL());
  } else {
    openBrowser(s.PageURL());
  }
  s.Serve();
  if (keepAlive) {
    (void)s.done().Wait(stop);
  } else {
    bool ready = false;
    while (!ready && stop.SleepFor(options.check_interval)) ready = s.ready();
    if (ready) (void)stop.SleepFor(options.settle);
    // Interrupted before the first run could go on: nothing to go on with.
    if (!ready) {
      s.Shutdown();
      return std::nullopt;
    }
  }
  auto cfg = s.authState();
  s.Shutdown();
  return cfg;
}

}  // namespace vexa::setup
