#include "setup/setup_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "core/fd.h"
#include "core/files.h"
#include "core/text.h"
#include "tests/support/console_capture.h"
#include "tests/support/test_env.h"

namespace vexa::setup {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::waitFor;

// A setup server on 127.0.0.1 with fake installers first on PATH (npm, curl, sh, ollama,
// opencode), scripted detection and autostart switches, and a HOME of its own.
struct SetupWorld {
  testing::TempDir dir;
  std::string bin = core::joinPath(dir.path(), "bin");
  std::string home = core::joinPath(dir.path(), "home");
  testing::ScopedEnv path{"PATH", bin + ":/usr/bin:/bin"};
  testing::ScopedEnv home_env{"HOME", home};

  std::mutex mu;
  std::condition_variable cv;
  std::vector<engines::ProviderStatus> detected = {{.Name = "opencode"},
                                                   {.Name = "llama.cpp",
                                                    .ProbeURL = "http://127.0.0.1:8080/v1/models",
                                                    .ProbeError = "connection refused"},
                                                   {.Name = "vllm"},
                                                   {.Name = "ollama"}};
  bool enable_fails = false;
  std::vector<core::Duration> sleeps;
  // Gates: with hold_sleep the background pause waits; with hold_detect every detection after
  // the first (the one at start) waits, so a finished session stays listed.
  bool hold_sleep = false, hold_detect = false;
  int detections = 0;
  std::unique_ptr<SetupServer> server;

  SetupWorld() {
    (void)core::makeDirs(bin, 0755);
    (void)core::makeDirs(home, 0755);
  }
  ~SetupWorld() {
    open();
    server.reset();
  }
  void open() {
    std::lock_guard lock(mu);
    hold_sleep = hold_detect = false;
    cv.notify_all();
  }
  bool waitLocked(const std::function<bool()>& cond) {
    return waitFor([&] {
      std::lock_guard lock(mu);
      return cond();
    });
  }

  // The path of a marker file under the world's directory.
  std::string marker(const std::string& name) const { return core::joinPath(dir.path(), name); }
  void program(const std::string& name, const std::string& body) {
    testing::writeScript(core::joinPath(bin, name), body);
  }
  std::string log() const { return core::readFile(marker("calls.log")).value_or(""); }

  SetupServerOptions options() {
    return {.detect =
                [this] {
                  std::unique_lock lock(mu);
                  if (++detections > 1) cv.wait(lock, [&] { return !hold_detect; });
                  return detected;
                },
            .autostart_status =
                [] {
                  return AutostartState{true, "/x/autostart/vexa.desktop"};
                },
            .autostart_enable = [this]() -> core::Result<void> {
              if (enable_fails) return core::fail("cannot write the autostart entry");
              return {};
            },
            .autostart_disable = []() -> core::Result<void> { return {}; },
            .device_auth = [](const std::string& url,
                              const core::Context&) -> core::Result<core::Config> {
              return core::Config{.Server = url, .Token = "t", .Email = "ada@example.com"};
            },
            .sleep =
                [this](const core::Context&, core::Duration d) {
                  std::unique_lock lock(mu);
                  sleeps.push_back(d);
                  cv.notify_all();
                  cv.wait(lock, [&] { return !hold_sleep; });
                  return true;
                }};
  }
  void start(SetupServerOptions opts) {
    auto s = SetupServer::New("http://vt.example", std::move(opts));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server = std::move(*s);
    server->Serve();
  }
  void start() { start(options()); }

  httplib::Client client() const {
    httplib::Client c(server->URL());
    c.set_read_timeout(20, 0);
    return c;
  }
  httplib::Headers withToken() const { return {{"X-Setup-Token", server->token()}}; }
  // The whole request for an installation's progress, for a raw connection.
  std::string progressRequest(const std::string& name) const {
    return "GET /api/install/" + name + "/progress HTTP/1.1\r\nHost: " + server->URL().substr(7) +
           "\r\nX-Setup-Token: " + server->token() + "\r\n\r\n";
  }
  httplib::Result post(const std::string& path) const {
    return client().Post(path.c_str(), withToken(), "", "text/plain");
  }
  httplib::Result get(const std::string& path) const {
    return client().Get(path.c_str(), withToken());
  }

  // The whole body of a progress stream, read until the server ends it; on_data runs after
  // each piece of it.
  std::string stream(
      const std::string& path, const std::function<void()>& on_data = [] {}) const {
    std::string body;
    auto res = client().Get(path.c_str(), withToken(), [&](const char* data, std::size_t n) {
      body.append(data, n);
      on_data();
      return true;
    });
    EXPECT_TRUE(res) << "stream " << path;
    if (res) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
    }
    return body;
  }
  bool installing(const std::string& name) const {
    auto res = get("/api/status");
    if (!res) return false;
    json status = json::parse(res->body);
    for (const auto& p : status["providers"]) {
      if (p["name"] == name) return p["installing"].get<bool>();
    }
    return false;
  }
};

// The events of a progress stream as (type, text or error) pairs.
std::vector<std::pair<std::string, std::string>> events(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& chunk : core::split(body, "\n\n")) {
    if (chunk.empty()) continue;
    EXPECT_TRUE(chunk.starts_with("data: ")) << chunk;
    auto ev = json::parse(chunk.substr(6));
    out.emplace_back(ev["type"], ev["type"] == "line" ? ev["text"] : ev["error"]);
  }
  return out;
}

// Fakes of the vendor's install script (through sh) and of ollama, logging their calls.
void fakeOllamaInstall(SetupWorld& w) {
  const std::string log = w.marker("calls.log");
  // `sh -c "<the vendor's script>"`: a hundred numbered lines, then wait.
  w.program("sh", "echo \"sh $*\" >> " + log +
                      "\ni=1; while [ $i -le 100 ]; do echo \"line $i\"; i=$((i+1)); done\n"
                      "touch " +
                      w.marker("printed") + "\n");
  w.program("ollama", "echo \"ollama $*\" >> " + log +
                          "\ncase \"$1\" in list) exit 1;; serve) exit 0;; "
                          "pull) echo 'pulling manifest'; echo 'success';; esac\n");
}

// A raw connection to the server, for what a well-behaved client never sends.
core::UniqueFd connectTo(const SetupServer& s) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(s.URL().substr(17))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Sends data, stopping quietly when the server has ended the connection.
void sendSome(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What the server sent until it ended the connection; nullopt when it had not ended it within
// the timeout. Between waits, `between` runs (a client trickling bytes).
std::optional<std::string> readToEnd(
    int fd, core::Duration timeout, const std::function<void()>& between = [] {}) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    between();
  }
  return std::nullopt;
}

// The status line of a raw answer, once it has come.
std::string statusLine(int fd) {
  std::string got;
  char c;
  while (!got.ends_with("\r\n") && ::recv(fd, &c, 1, 0) == 1) got += c;
  return got;
}

TEST(SetupServer, PlainRoutes) {
  SetupWorld w;
  w.start();
  struct Case {
    const char* name;
    std::string method, path;
    int status;
    std::string body;  // exact, or a prefix when ends with "..."
    std::string content_type;
  };
  const Case cases[] = {
      {"page", "GET", "/", 200, "<!doctype html>...", "text/html; charset=utf-8"},
      {"unknown path", "GET", "/favicon.ico", 404, "404 page not found",
       "text/plain; charset=utf-8"},
      {"unknown api path", "POST", "/api/nope", 404, "404 page not found",
       "text/plain; charset=utf-8"},
      {"status", "GET", "/api/status", 200,
       R"({"authenticated":false,"server_url":"http://vt.example","providers":[)"
       R"({"name":"opencode","description":"OpenCode — the coding agent that runs the worker's tasks","installed":false,"authenticated":false,"installing":false,"needs_node":false,"installable":true},)"
       R"({"name":"llama.cpp","description":"A llama.cpp server you run yourself","installed":false,"authenticated":false,"installing":false,"needs_node":false,"installable":false,)"
       R"("hint":"llama.cpp is not installed by vexa: start your server and set VT_LLAMA_CPP_BASE_URL","probe_url":"http://127.0.0.1:8080/v1/models","probe_error":"connection refused"},)"
       R"({"name":"vllm","description":"A vLLM server you run yourself","installed":false,"authenticated":false,"installing":false,"needs_node":false,"installable":false,)"
       R"("hint":"vllm is not installed by vexa: start your server and set VT_VLLM_BASE_URL"},)"
       R"({"name":"ollama","description":"Run local AI models — free, private, no API key needed","installed":false,"authenticated":false,"installing":false,"needs_node":false,"installable":true}],)"
       R"("node_installed":...)",
       "application/json"},
      {"sign-in state", "GET", "/api/auth/device/poll", 200, R"({"authenticated":false})",
       "application/json"},
      {"autostart status", "GET", "/api/autostart/status", 200,
       R"j({"enabled":true,"path":"/x/autostart/vexa.desktop","platform":"Linux (XDG autostart)"})j",
       "application/json"},
      {"GET on an install", "GET", "/api/install/ollama", 405, "POST only",
       "text/plain; charset=utf-8"},
      {"GET on done", "GET", "/api/done", 405, "POST only", "text/plain; charset=utf-8"},
      {"PUT on device start", "PUT", "/api/auth/device/start", 405, "POST only",
       "text/plain; charset=utf-8"},
      {"no installation running", "GET", "/api/install/ollama/progress", 200,
       "data: {\"type\":\"done\",\"error\":\"\"}\n\n", "text/event-stream"},
      {"no node installation running", "POST", "/api/install-node/progress", 200,
       "data: {\"type\":\"done\",\"error\":\"\"}\n\n", "text/event-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cli = w.client();
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = w.withToken();
    auto res = cli.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type);
    if (c.body.ends_with("...")) {
      EXPECT_TRUE(res->body.starts_with(c.body.substr(0, c.body.size() - 3))) << res->body;
    } else {
      EXPECT_EQ(res->body, c.body);
    }
    if (c.content_type == "text/event-stream") {
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
    }
  }
  EXPECT_TRUE(
      w.get("/api/status")
          ->body.ends_with(
              R"j(,"autostart_enabled":true,"autostart_path":"/x/autostart/vexa.desktop","platform":"Linux (XDG autostart)"})j"));
}

TEST(SetupServer, RefusesForeignHostsOriginsAndMissingToken) {
  SetupWorld w;
  w.start();
  const std::string own = w.server->URL();
  const std::string host = own.substr(std::string("http://").size());
  struct Case {
    const char* name;
    std::string method, path;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"rebound host name",
       "GET",
       "/api/status",
       {{"Host", "evil.example:" + host.substr(10)}},
       403},
      {"localhost is not our address", "GET", "/", {{"Host", "localhost:" + host.substr(10)}}, 403},
      {"own host with token", "GET", "/api/status", {{"X-Setup-Token", w.server->token()}}, 200},
      {"the page itself", "GET", "/", {}, 200},
      // Reading the state needs the page's cookie or token: it holds the e-mail and the logs.
      {"status without token", "GET", "/api/status", {}, 403},
      {"sign-in state without token", "GET", "/api/auth/device/poll", {}, 403},
      {"autostart status without token", "GET", "/api/autostart/status", {}, 403},
      {"progress without token", "GET", "/api/install/ollama/progress", {}, 403},
      {"status with a wrong cookie", "GET", "/api/status", {{"Cookie", "vexa_setup=0123"}}, 403},
      {"token from a cookie-less session", "GET", "/api/session", {}, 403},
      {"no token", "POST", "/api/done", {}, 403},
      {"wrong token", "POST", "/api/done", {{"X-Setup-Token", "0123"}}, 403},
      {"other origin",
       "POST",
       "/api/done",
       {{"X-Setup-Token", w.server->token()}, {"Origin", "http://evil.example"}},
       403},
      {"rebound host with token",
       "POST",
       "/api/install/ollama",
       {{"X-Setup-Token", w.server->token()}, {"Host", "evil.example"}},
       403},
      {"own origin and token",
       "POST",
       "/api/autostart/disable",
       {{"X-Setup-Token", w.server->token()}, {"Origin", own}},
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    auto res = w.client().send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
  }
  EXPECT_FALSE(w.server->done().HasBeenNotified());
  EXPECT_EQ(w.log(), "");  // nothing was installed
  // The opened address holds no lasting secret: only a code that works once.
  EXPECT_TRUE(w.server->PageURL().starts_with(own + "/#code="));
  EXPECT_EQ(w.server->PageURL().find(w.server->token()), std::string::npos);
}

// The opened address's code buys the page its cookie and the token once; the cookie then
// reads the state but changes nothing without the token.
TEST(SetupServer, OneTimeCodeTradesForCookieOnce) {
  SetupWorld w;
  w.start();
  const std::string url = w.server->PageURL();
  const std::string code = url.substr(url.find("/#code=") + 7);
  ASSERT_EQ(code.size(), 32u);
  auto exchange = [&](httplib::Headers headers) {
    auto res = w.client().Post("/api/session", headers, "", "text/plain");
    EXPECT_TRUE(res);
    return res ? *res : httplib::Response();
  };

  EXPECT_EQ(exchange({{"X-Setup-Code", "0123"}}).status, 403);
  EXPECT_EQ(exchange({{"X-Setup-Code", code}, {"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(exchange({{"X-Setup-Token", w.server->token()}}).status, 403);

  auto first = exchange({{"X-Setup-Code", code}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"token":")" + w.server->token() + R"("})");
  const std::string set_cookie = first.get_header_value("Set-Cookie");
  ASSERT_TRUE(set_cookie.starts_with("vexa_setup=")) << set_cookie;
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  EXPECT_EQ(set_cookie, cookie + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(cookie.find(w.server->token()), std::string::npos);

  auto second = exchange({{"X-Setup-Code", code}});
  EXPECT_EQ(second.status, 403);
  EXPECT_EQ(second.get_header_value("Set-Cookie"), "");

  // The cookie reads, and gets the token again after a reload; a change still needs the token.
  httplib::Headers with_cookie{{"Cookie", "theme=dark; " + cookie}};
  EXPECT_EQ(w.client().Get("/api/status", with_cookie)->status, 200);
  EXPECT_EQ(w.client().Get("/api/session", with_cookie)->body, first.body);
  EXPECT_EQ(w.client().Post("/api/done", with_cookie, "", "text/plain")->status, 403);
  EXPECT_FALSE(w.server->done().HasBeenNotified());
}

// No route takes a body: a large one is refused after a few KiB, however it is framed, and the
// answer comes while the client has sent only the start of it.
TEST(SetupServer, LargeBodyIsRefusedWithoutBeingRead) {
  SetupWorld w;
  w.start();
  const std::string host = w.server->URL().substr(7);
  const std::string part(256 * 1024, 'x');
  struct Case {
    const char* name;
    std::string head;
    std::string want_status;
  };
  const Case cases[] = {
      {"512 MiB announced", "Content-Length: 536870912\r\n\r\n", "HTTP/1.1 413"},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n20000000\r\n", "HTTP/1.1 400"},
      {"no length", "\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = connectTo(*w.server);
    sendSome(fd.get(), "POST /api/done HTTP/1.1\r\nHost: " + host + "\r\n" + c.head);
    sendSome(fd.get(), part);
    auto answer = readToEnd(fd.get(), 10s);
    ASSERT_TRUE(answer) << "the server waited for the rest of the body";
    EXPECT_TRUE(answer->starts_with(c.want_status)) << answer->substr(0, 200);
  }
  EXPECT_FALSE(w.server->done().HasBeenNotified());
}

// A client that trickles its request head a byte at a time is cut at the head deadline, and
// one client holds only so many connections at a time.
TEST(SetupServer, SlowHeadsAndConnectionFloodsAreCut) {
  SetupWorld w;
  auto opts = w.options();
  opts.head_timeout = 300ms;
  opts.max_connections_per_client = 3;
  w.start(std::move(opts));
  const std::string head = "GET /api/status HTTP/1.1\r\nHost: " + w.server->URL().substr(7) +
                           "\r\nX-Setup-Token: " + w.server->token() + "\r\n";
  {
    auto slow = connectTo(*w.server);
    sendSome(slow.get(), head);
    const auto start = std::chrono::steady_clock::now();
    auto answer = readToEnd(slow.get(), 5s, [&] { sendSome(slow.get(), "X"); });
    ASSERT_TRUE(answer) << "a header byte every 50 ms kept the connection";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }

  // Three connections held by progress streams (an answer begun shows each was let in): the
  // next connection is refused at once, and let in again once they have gone.
  w.server.reset();
  const std::string release = w.marker("release");
  w.program("npm", "while [ ! -e " + release + " ]; do echo tick; sleep 0.05; done\n");
  opts = w.options();
  opts.max_connections_per_client = 3;
  w.start(std::move(opts));
  ASSERT_EQ(w.post("/api/install/opencode")->body, R"({"ok":true})");
  const std::string request = w.progressRequest("opencode");
  std::vector<core::UniqueFd> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connectTo(*w.server));
    sendSome(held.back().get(), request);
    ASSERT_EQ(statusLine(held.back().get()), "HTTP/1.1 200 OK\r\n");
  }
  auto refused = w.get("/api/status");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "too many connections from this client\n");
  held.clear();  // the next lines written end their streams
  EXPECT_TRUE(waitFor([&] {
    auto res = w.get("/api/status");
    return res && res->status == 200;
  }));
  ASSERT_TRUE(core::writeFileAtomic(release, "", 0644).has_value());
}

// Progress streams of one installation are capped; a stream whose reader went away stops
// counting, so later readers get in again.
TEST(SetupServer, ProgressStreamsAreCappedAndLetGoWhenTheyEnd) {
  SetupWorld w;
  const std::string release = w.marker("release");
  w.program("npm", "while [ ! -e " + release + " ]; do echo tick; sleep 0.05; done\n");
  auto opts = w.options();
  opts.max_connections_per_client = 20;
  w.start(std::move(opts));
  ASSERT_EQ(w.post("/api/install/opencode")->body, R"({"ok":true})");

  const std::string request = w.progressRequest("opencode");
  auto open = [&] {
    auto fd = connectTo(*w.server);
    sendSome(fd.get(), request);
    return std::pair(std::move(fd), statusLine(fd.get()));
  };
  std::vector<core::UniqueFd> readers;
  for (int i = 0; i < 8; ++i) {
    auto [fd, status] = open();
    ASSERT_EQ(status, "HTTP/1.1 200 OK\r\n");
    readers.push_back(std::move(fd));
  }
  auto ninth = w.get("/api/install/opencode/progress");
  ASSERT_TRUE(ninth);
  EXPECT_EQ(ninth->status, 503);
  EXPECT_EQ(ninth->body, "too many progress streams for this installation");

  readers.clear();  // the readers go away; the next lines written end their streams
  EXPECT_TRUE(waitFor([&] { return open().second == "HTTP/1.1 200 OK\r\n"; }));
  ASSERT_TRUE(core::writeFileAtomic(release, "", 0644).has_value());
}

TEST(SetupServer, OneInstallationPerNameWithItsWholeBacklog) {
  SetupWorld w;
  fakeOllamaInstall(w);
  w.hold_sleep = true;  // the installation pauses after starting `ollama serve`
  w.start();

  auto first = w.post("/api/install/ollama");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, R"({"ok":true})");
  EXPECT_TRUE(w.installing("ollama"));
  ASSERT_TRUE(w.waitLocked([&] { return !w.sleeps.empty(); }));
  auto second = w.post("/api/install/ollama");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, R"({"ok":true,"msg":"already installing"})");

  // A stream opened now gets the 102 lines so far, more than a watcher holds, then the rest.
  // The installation goes on only once the stream is open: finished, it would be forgotten.
  std::string body;
  std::atomic<bool> streaming{false};
  std::jthread reader(
      [&] { body = w.stream("/api/install/ollama/progress", [&] { streaming = true; }); });
  EXPECT_TRUE(waitFor([&] { return streaming.load(); }));
  w.open();
  reader.join();

  std::vector<std::pair<std::string, std::string>> want = {{"line", "Installing Ollama..."}};
  for (int i = 1; i <= 100; ++i) want.emplace_back("line", "line " + std::to_string(i));
  for (const char* l : {"Starting ollama serve...", "Pulling default model (qwen3.5:4b)...",
                        "pulling manifest", "success", "Installation complete!"}) {
    want.emplace_back("line", l);
  }
  want.emplace_back("done", "");
  EXPECT_EQ(events(body), want);
  // `ollama serve` runs on its own, so its line may come at any point after `ollama list`.
  ASSERT_TRUE(waitFor([&] { return w.log().find("ollama serve\n") != std::string::npos; }));
  std::string log = w.log();
  log.erase(log.find("ollama serve\n"), std::string("ollama serve\n").size());
  EXPECT_EQ(log,
            "sh -c curl -fsSL https://ollama.com/install.sh | sh\nollama list\n"
            "ollama pull qwen3.5:4b\n");
  std::lock_guard lock(w.mu);
  EXPECT_EQ(w.sleeps, std::vector<core::Duration>{2s});
}

// Only the engines the page can install are started; any other name is refused on the route
// and on its progress stream with the same reason. OpenCode goes through npm as the user.
TEST(SetupServer, InstallRefusesWhatItCannotInstall) {
  struct Case {
    const char* name;
    std::string engine;
    int status;
    std::string answer;
    std::vector<std::pair<std::string, std::string>> stream;
  };
  const std::string served = " is not installed by vexa: start your server and set ";
  const Case cases[] = {
      {"unknown name",
       "claude",
       404,
       R"j({"ok":false,"error":"unknown engine: claude (installable: opencode, ollama)"})j",
       {{"done", "unknown engine: claude (installable: opencode, ollama)"}}},
      {"llama.cpp is the user's server",
       "llama.cpp",
       404,
       R"({"ok":false,"error":"llama.cpp)" + served + R"(VT_LLAMA_CPP_BASE_URL"})",
       {{"done", "llama.cpp" + served + "VT_LLAMA_CPP_BASE_URL"}}},
      {"vllm is the user's server",
       "vllm",
       404,
       R"({"ok":false,"error":"vllm)" + served + R"(VT_VLLM_BASE_URL"})",
       {{"done", "vllm" + served + "VT_VLLM_BASE_URL"}}},
      {"opencode through npm",
       "opencode",
       200,
       R"({"ok":true})",
       {{"line", "Installing OpenCode via npm into HOME/.local..."},
        {"line", "added 1 package"},
        {"line", "Installation complete!"},
        {"done", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupWorld w;
    w.program("npm", "echo \"npm $*\" >> " + w.marker("calls.log") + "\necho 'added 1 package'\n");
    w.hold_detect = true;  // the finished session stays listed until the test has read it
    w.start();
    auto res = w.post("/api/install/" + c.engine);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.answer);
    if (c.status == 200) {
      ASSERT_TRUE(w.waitLocked([&] { return w.detections > 1; }));
    }
    auto want = c.stream;
    for (auto& [type, text] : want) {
      if (auto at = text.find("HOME/"); at != std::string::npos) text.replace(at, 4, w.home);
    }
    EXPECT_EQ(events(w.stream("/api/install/" + c.engine + "/progress")), want);
    w.open();
    EXPECT_EQ(w.log(),
              c.status == 200 ? "npm install -g --prefix " + w.home + "/.local opencode-ai\n" : "");
  }
}

TEST(SetupServer, InstallationEndsWithItsError) {
  struct Case {
    const char* name;
    std::string path, progress;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"failing command",
       "/api/install/opencode",
       "/api/install/opencode/progress",
       {{"line", "Installing OpenCode via npm into HOME/.local..."},
        {"line", "npm ERR! code EACCES"},
        {"line", "ERROR: exit status 243"},
        {"done", "exit status 243"}}},
      {"node through the fallback",
       "/api/install-node",
       "/api/install-node/progress",
       {{"line", "Installing Node.js..."},
        {"line", "Downloading Node.js via NodeSource..."},
        {"line", "no sudo here"},
        {"line", "Trying nvm fallback..."},
        {"line", "nvm installed <lts> & ready"},
        {"line", "Node.js installed!"},
        {"done", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupWorld w;
    w.program("npm", "echo 'npm ERR! code EACCES'\nexit 243\n");
    w.program("sh",
              "case \"$2\" in *nodesource*) echo 'no sudo here'; exit 1;; esac\n"
              "echo 'nvm installed <lts> & ready'\n");
    w.hold_detect = true;  // the finished session stays listed until the test has read it
    w.start();
    ASSERT_EQ(w.post(c.path)->body, R"({"ok":true})");
    ASSERT_TRUE(w.waitLocked([&] { return w.detections > 1; }));
    std::string body = w.stream(c.progress);
    w.open();
    auto want = c.want;
    for (auto& [type, text] : want) {
      if (auto at = text.find("HOME/"); at != std::string::npos) text.replace(at, 4, w.home);
    }
    EXPECT_EQ(events(body), want);
    // The JSON strings escape markup characters.
    if (c.name == std::string("node through the fallback")) {
      EXPECT_NE(body.find(R"(nvm installed \u003clts\u003e \u0026 ready)"), std::string::npos);
    }
    // Once the installation is over, a late progress request still gets its whole log and how
    // it ended: an installation that fails at once ends before the page asks.
    ASSERT_TRUE(waitFor([&] { return events(w.stream(c.progress)) == want; }));
  }
}

TEST(SetupServer, ASlowReaderNeverHoldsUpAnInstallation) {
  SetupWorld w;
  // Far more output than the socket buffers hold, and a line past 64 KiB.
  w.program(
      "npm",
      "i=0; while [ $i -lt 3000 ]; do echo \"progress line $i of a long and chatty install\"; "
      "i=$((i+1)); done\nhead -c 200000 /dev/zero | tr '\\0' x; echo\necho after-long-line\n");
  w.hold_detect = true;  // the finished session stays listed until the test has read it
  w.start();
  ASSERT_EQ(w.post("/api/install/opencode")->body, R"({"ok":true})");

  // A reader that connects and never reads.
  auto reader = connectTo(*w.server);
  const int fd = reader.get();
  std::string req = w.progressRequest("opencode");
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));

  // The installation ends all the same; its log is whole, the long line cut at 64 KiB.
  ASSERT_TRUE(w.waitLocked([&] { return w.detections > 1; }));
  std::string body = w.stream("/api/install/opencode/progress");
  w.open();
  reader = core::UniqueFd();
  auto ev = events(body);
  ASSERT_EQ(ev.size(), 3000u + 5u);
  EXPECT_EQ(ev[1].second, "progress line 0 of a long and chatty install");
  EXPECT_EQ(ev[3001].second, std::string(64 * 1024, 'x'));
  EXPECT_EQ(ev[3002].second, "after-long-line");
  EXPECT_EQ(ev[3003].second, "Installation complete!");
}

TEST(SetupServer, SignInLoginsAutostartAndDone) {
  SetupWorld w;
  w.program("opencode", "echo \"opencode $*\" >> " + w.marker("calls.log") + "\nexit 3\n");
  w.enable_fails = true;
  testing::ConsoleCapture console;
  w.start();

  EXPECT_EQ(w.post("/api/auth/device/start")->body, R"({"ok":true})");
  ASSERT_TRUE(waitFor([&] {
    return w.get("/api/auth/device/poll")->body ==
           R"({"authenticated":true,"email":"ada@example.com"})";
  }));
  EXPECT_TRUE(
      w.get("/api/status")
          ->body.starts_with(
              R"({"authenticated":true,"email":"ada@example.com","server_url":"http://vt.example",)"));

  EXPECT_EQ(w.post("/api/auth/provider/opencode")->body, R"({"ok":true})");
  auto unknown = w.post("/api/auth/provider/codex");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body,
            R"j({"ok":false,"error":"unknown engine: codex (installable: opencode, ollama)"})j");
  ASSERT_TRUE(waitFor([&] { return w.log() == "opencode auth login\n"; }));
  ASSERT_TRUE(waitFor([&] {
    return console.err().find("Provider auth for opencode failed: exit status 3\n") !=
           std::string::npos;
  })) << console.err();

  auto enable = w.post("/api/autostart/enable");
  EXPECT_EQ(enable->status, 500);
  EXPECT_EQ(enable->body, R"({"error":"cannot write the autostart entry"})");
  EXPECT_EQ(w.post("/api/autostart/disable")->body, R"({"ok":true})");

  EXPECT_FALSE(w.server->done().HasBeenNotified());
  EXPECT_EQ(w.post("/api/done")->body, R"({"ok":true})");
  EXPECT_EQ(w.post("/api/done")->body, R"({"ok":true})");
  EXPECT_TRUE(w.server->done().HasBeenNotified());
}

// The page can change the server it signs in to; a sign-in made with the old one no longer
// counts, and the next one goes to the new server.
TEST(SetupServer, ServerAddressCanBeChanged) {
  SetupWorld w;
  w.start();
  EXPECT_EQ(w.post("/api/auth/device/start")->body, R"({"ok":true})");
  ASSERT_TRUE(waitFor([&] { return w.server->authState().has_value(); }));

  struct Case {
    const char* name;
    std::string url;  // as typed, percent-encoded for the query
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no scheme", "vt.example.org", 400,
       R"({"ok":false,"error":"server address must start with http:// or https://"})"},
      {"no host", "https://", 400, R"({"ok":false,"error":"server address has no host"})"},
      {"blank inside", "https://vt.example.org/a%20b", 400,
       R"({"ok":false,"error":"server address must not contain blanks or control characters"})"},
      {"trimmed, trailing slash dropped", "%20https://vt2.example.org/%20", 200,
       R"({"ok":true,"server_url":"https://vt2.example.org"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = w.post("/api/server?url=" + c.url);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
  EXPECT_TRUE(
      w.get("/api/status")
          ->body.starts_with(R"({"authenticated":false,"server_url":"https://vt2.example.org",)"));
  EXPECT_FALSE(w.server->authState().has_value());
  EXPECT_EQ(w.post("/api/auth/device/start")->body, R"({"ok":true})");
  ASSERT_TRUE(waitFor([&] { return w.server->authState().has_value(); }));
  EXPECT_EQ(w.server->authState()->Server, "https://vt2.example.org");
}

TEST(SetupServer, FailedSignInLeavesTheStateAlone) {
  SetupWorld w;
  auto opts = w.options();
  opts.device_auth = [](const std::string&, const core::Context&) -> core::Result<core::Config> {
    return core::fail("device code expired — please try again");
  };
  testing::ConsoleCapture console;
  w.start(std::move(opts));
  EXPECT_EQ(w.post("/api/auth/device/start")->body, R"({"ok":true})");
  ASSERT_TRUE(waitFor([&] { return !console.err().empty(); }));
  EXPECT_EQ(console.err(), "Device auth failed: device code expired — please try again\n");
  EXPECT_EQ(w.get("/api/auth/device/poll")->body, R"({"authenticated":false})");
}

// A stop that comes as soon as the server was started (an interrupt right after the address is
// shown) ends it: the stop may come before the accept loop has begun.
TEST(SetupServer, ShutdownRightAfterServeEnds) {
  SetupWorld w;
  std::atomic<int> rounds{0};
  std::jthread runs([&] {
    for (int i = 0; i < 50; ++i) {
      auto s = SetupServer::New("http://vt.example", w.options());
      ASSERT_TRUE(s.has_value()) << s.error().message();
      (*s)->Serve();
      (*s)->Shutdown();
      rounds++;
    }
  });
  EXPECT_TRUE(waitFor([&] { return rounds.load() == 50; }, 60s))
      << "a Shutdown right after Serve hung after " << rounds.load() << " rounds";
}

TEST(RunSetupServer, BothModes) {
  struct Case {
    const char* name;
    bool keep_alive;
    bool saved_login;  // a configuration with a token is already there
  };
  const Case cases[] = {
      {"first run returns once signed in with an engine", false, false},
      {"setup command returns on done", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupWorld w;
    if (c.saved_login) {
      (void)core::makeDirs(core::joinPath(w.home, ".vntrl"), 0700);
      (void)core::writeFileAtomic(core::joinPath(w.home, ".vntrl/config.json"),
                                  R"({"server":"http://s","token":"saved","email":"e@x"})", 0600);
    }
    testing::ConsoleCapture console;
    std::string opened;
    std::mutex opened_mu;
    RunSetupOptions opts{.server = w.options(),
                         .open_browser =
                             [&](const std::string& url) {
                               std::lock_guard lock(opened_mu);
                               opened = url;
                             },
                         .stop = core::Context().WithTimeout(30s),
                         .check_interval = 10ms,
                         .settle = 10ms};
    std::optional<core::Config> got;
    std::jthread run([&] { got = RunSetupServer("http://vt.example", c.keep_alive, opts); });
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard lock(opened_mu);
      return !opened.empty();
    }));
    std::string url;
    {
      std::lock_guard lock(opened_mu);
      url = opened;
    }
    auto hash = url.find("/#code=");
    ASSERT_NE(hash, std::string::npos);
    httplib::Client cli(url.substr(0, hash));
    auto session =
        cli.Post("/api/session", {{"X-Setup-Code", url.substr(hash + 7)}}, "", "text/plain");
    ASSERT_TRUE(session);
    ASSERT_EQ(session->status, 200);
    httplib::Headers token{{"X-Setup-Token", json::parse(session->body)["token"]}};
    if (c.keep_alive) {
      ASSERT_EQ(cli.Post("/api/done", token, "", "text/plain")->body, R"({"ok":true})");
    } else {
      ASSERT_EQ(cli.Post("/api/auth/device/start", token, "", "text/plain")->body,
                R"({"ok":true})");
      ASSERT_TRUE(waitFor([&] {
        return cli.Get("/api/auth/device/poll", token)->body.find("true") != std::string::npos;
      }));
      {
        std::lock_guard lock(w.mu);
        w.detected[3].Installed = true;
      }
      // An engine appears once detection runs again, here after a provider login.
      ASSERT_EQ(cli.Post("/api/auth/provider/ollama", token, "", "text/plain")->body,
                R"({"ok":true})");
    }
    run.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Token, c.saved_login ? "saved" : "t");
    EXPECT_EQ(console.out(), "Setup UI: " + url + "\n");
    EXPECT_FALSE(cli.Get("/api/status", token));  // the server is gone
  }
}

}  // namespace
}  // namespace vexa::setup
