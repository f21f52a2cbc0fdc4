#include "browser/cdp.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/sync.h"
#include "core/text.h"

namespace vexa::browser {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using core::OJson;
using core::Result;

namespace {

// A full-page screenshot of a long page arrives as one Base64 message.
constexpr std::size_t kMaxMessageBytes = std::size_t{256} << 20;
// Events a reader leaves unread beyond this mean it is not keeping up; the connection fails
// rather than growing without bound.
constexpr std::size_t kMaxQueuedEvents = 100000;

struct WsAddress {
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

Result<WsAddress> parseWsURL(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!core::startsWith(url, kScheme)) {
    return core::fail("unsupported DevTools URL " + core::quote(url) + ": want ws://",
                      core::ErrorKind::InvalidArgument);
  }
  std::string_view rest = url.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  WsAddress a;
  a.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  a.host_header = std::string(authority);
  std::string_view host = authority;
  std::string_view port = "80";
  if (core::startsWith(authority, "[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return core::fail("bad host in " + core::quote(url));
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return core::fail("bad host in " + core::quote(url));
  a.host = std::string(host);
  a.port = std::string(port);
  return a;
}

core::Error protocolError(const OJson& err) {
  std::string message = err.value("message", std::string("unknown error"));
  std::string code = err.contains("code") ? core::encode(err["code"]) : "?";
  std::string text = message + " (" + code + ")";
  if (auto data = err.find("data"); data != err.end() && data->is_string()) {
    text += ": " + data->get<std::string>();
  }
  return core::Error(text);
}

}  // namespace

// All socket work runs on the I/O thread; callers meet it under mu through the reply table
// and the event queue.
struct CdpConnection::Impl {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::resolver resolver{ioc};
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;       // I/O thread only
  std::deque<std::string> outbox;  // I/O thread only
  WsAddress address;
  std::jthread thread;

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool open = false;
  bool closed = false;
  core::Error close_error;
  std::int64_t next_id = 0;
  std::map<std::int64_t, std::optional<Result<OJson>>> replies;
  std::deque<CdpEvent> events;
  bool overflowed = false;

  ~Impl() {
    net::post(ioc, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws).socket().close(ec);
    });
    work.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  void fail(const std::string& what, const beast::error_code& ec) {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    close_error = core::Error(what + ": " + ec.message());
    cv.notify_all();
  }

  void start() {
    resolver.async_resolve(address.host, address.port,
                           [this](beast::error_code ec, tcp::resolver::results_type results) {
                             if (ec) return fail("resolve " + address.host, ec);
                             beast::get_lowest_layer(ws).async_connect(
                                 results, [this](beast::error_code ec2, const tcp::endpoint&) {
                                   if (ec2) return fail("dial " + address.host_header, ec2);
                                   handshake();
                                 });
                           });
  }

  void handshake() {
    ws.read_message_max(kMaxMessageBytes);
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.async_handshake(address.host_header, address.target, [this](beast::error_code ec) {
      if (ec) return fail("websocket handshake", ec);
      {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
      }
      read();
    });
  }

  void read() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) return fail("read", ec);
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      dispatch(text);
      read();
    });
  }

  void dispatch(std::string_view text) {
    auto msg = core::parseJson(text);
    if (!msg || !msg->is_object()) return;  // nothing a caller waits for
    std::lock_guard lock(mu);
    if (auto id = msg->find("id"); id != msg->end() && id->is_number_integer()) {
      auto it = replies.find(id->get<std::int64_t>());
      if (it == replies.end()) return;  // its caller gave up
      if (auto err = msg->find("error"); err != msg->end() && err->is_object()) {
        it->second = std::unexpected(protocolError(*err));
      } else {
        auto result = msg->find("result");
        it->second = result != msg->end() ? *result : OJson::object();
      }
      cv.notify_all();
      return;
    }
    auto method = msg->find("method");
    if (method == msg->end() || !method->is_string()) return;
    if (events.size() >= kMaxQueuedEvents) {
      overflowed = true;
    } else {
      CdpEvent ev;
      ev.method = method->get<std::string>();
      if (auto sid = msg->find("sessionId"); sid != msg->end() && sid->is_string()) {
        ev.session_id = sid->get<std::string>();
      }
      if (auto params = msg->find("params"); params != msg->end()) ev.params = std::move(*params);
      events.push_back(std::move(ev));
    }
    cv.notify_all();
  }

  void send(std::string text) {
    net::post(ioc, [this, text = std::move(text)]() mutable {
      outbox.push_back(std::move(text));
      if (outbox.size() == 1) write();
    });
  }

  void write() {
    ws.text(true);
    ws.async_write(net::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
      if (ec) return fail("write", ec);
      outbox.pop_front();
      if (!outbox.empty()) write();
    });
  }

  // Runs then() under mu once done() holds, the connection has closed or ctx has ended.
  template <typename Pred, typename Then>
  auto waitFor(const core::Context& ctx, Pred done, Then then) {
    return core::waitWithContext(
        ctx, mu, cv, [&] { return done() || closed; }, then);
  }
};

CdpConnection::CdpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CdpConnection::~CdpConnection() = default;

Result<std::unique_ptr<CdpConnection>> CdpConnection::Dial(const core::Context& ctx,
                                                           std::string_view ws_url) {
  auto address = parseWsURL(ws_url);
  if (!address) return std::unexpected(address.error());
  auto impl = std::make_unique<Impl>();
  impl->address = std::move(*address);
  Impl* p = impl.get();
  impl->thread = std::jthread([p] { p->ioc.run(); });
  net::post(impl->ioc, [p] { p->start(); });
  auto opened = p->waitFor(
      ctx, [p] { return p->open; },
      [&]() -> Result<void> {
        if (p->open) return {};
        return std::unexpected(p->closed ? p->close_error : ctx.Err());
      });
  if (!opened) return std::unexpected(opened.error());
  return std::unique_ptr<CdpConnection>(new CdpConnection(std::move(impl)));
}

Result<OJson> CdpConnection::Call(const core::Context& ctx, std::string_view method,
                                  const OJson& params, std::string_view session_id) {
  Impl& m = *impl_;
  std::int64_t id = 0;
  {
    std::lock_guard lock(m.mu);
    if (m.closed) return std::unexpected(m.close_error);
    if (ctx.Done()) return std::unexpected(ctx.Err());
    id = ++m.next_id;
    m.replies.emplace(id, std::nullopt);
    OJson msg = OJson::object();
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = params.is_null() ? OJson::object() : params;
    if (!session_id.empty()) msg["sessionId"] = session_id;
    m.send(core::encode(msg));
  }
  return m.waitFor(
      ctx, [&] { return m.replies[id].has_value(); },
      [&]() -> Result<OJson> {
        auto node = m.replies.extract(id);
        if (node.mapped()) return std::move(*node.mapped());
        if (m.closed) return std::unexpected(core::wrap(std::string(method), m.close_error));
        return std::unexpected(ctx.Err());
      });
}

Result<CdpEvent> CdpConnection::NextEvent(const core::Context& ctx) {
  Impl& m = *impl_;
  return m.waitFor(
      ctx, [&] { return m.overflowed || !m.events.empty(); },
      [&]() -> Result<CdpEvent> {
        if (m.overflowed) return core::fail("too many unread DevTools events");
        if (m.events.empty()) return std::unexpected(m.closed ? m.close_error : ctx.Err());
        CdpEvent ev = std::move(m.events.front());
        m.events.pop_front();
        return ev;
      });
}

Result<std::string> resolveWebSocketURL(const core::Context& ctx, const core::HttpClient& http,
                                        std::string_view cdp_url) {
  std::string url = core::trim(cdp_url);
  if (core::startsWith(url, "ws://") || core::startsWith(url, "wss://")) return url;
  while (core::endsWith(url, "/")) url.pop_back();
  auto resp = http.Do(ctx, {.method = "GET", .url = url + "/json/version"});
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    return core::fail("GET " + url + "/json/version: " + resp->status_text);
  }
  auto body = core::parseJson(resp->body);
  if (!body) return core::failWrap("decode /json/version", body.error());
  const OJson* ws = body->is_object() ? core::findMember(*body, "webSocketDebuggerUrl") : nullptr;
  if (ws == nullptr || !ws->is_string() || ws->get<std::string>().empty()) {
    return core::fail("/json/version of " + url + " names no webSocketDebuggerUrl");
  }
  return ws->get<std::string>();
}

}  // namespace vexa::browser
