#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>

#include "core/shared_library.h"
#include "core/text.h"
#include "core/url.h"

// clang-format off
#define VEXA_CURL_FNS(X) \
  X(curl_global_init) \
  X(curl_share_init) \
  X(curl_share_setopt) \
  X(curl_share_cleanup) \
  X(curl_easy_init) \
  X(curl_easy_setopt) \
  X(curl_easy_getinfo) \
  X(curl_easy_reset) \
  X(curl_easy_cleanup) \
  X(curl_easy_strerror) \
  X(curl_slist_append) \
  X(curl_slist_free_all) \
  X(curl_url) \
  X(curl_url_set) \
  X(curl_url_get) \
  X(curl_url_cleanup) \
  X(curl_url_strerror) \
  X(curl_free) \
  X(curl_multi_init) \
  X(curl_multi_add_handle) \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform) \
  X(curl_multi_poll) \
  X(curl_multi_wakeup) \
  X(curl_multi_info_read) \
  X(curl_multi_cleanup) \
  X(curl_multi_strerror)
// clang-format on

namespace vexa::core {
namespace {

// libcurl and the tree of libraries under it are loaded on the first HTTP request rather than
// at process start, so commands that never talk to the network (--version, help, mcp-stdio)
// start faster: libcurl brings 25 shared libraries of its own (ldd lists 44, not 19). Medians
// of 50 interleaved runs of release builds on a loaded 2-core machine: `vexa --version` exits
// after 47 ms with libcurl loaded here and after 69 ms with it linked (18-20 against 25-26 ms
// of CPU); `vexa mcp-stdio coder-kernel` answers an MCP initialize after 40 against 64 ms.
// A missing libcurl is then the error of the first request rather than a failure to start.
struct CurlApi {
#define VEXA_CURL_FN(name) decltype(&::name) name = nullptr;
  VEXA_CURL_FNS(VEXA_CURL_FN)
#undef VEXA_CURL_FN
  std::string error;  // why loading failed; empty when loaded
};

const CurlApi& curl() {
  static const CurlApi api = [] {
    CurlApi a;
#define VEXA_CURL_FN(name) {#name, reinterpret_cast<void**>(&a.name)},
    const SharedFunction functions[] = {VEXA_CURL_FNS(VEXA_CURL_FN)};
#undef VEXA_CURL_FN
    if (auto loaded = openSharedLibrary("libcurl.so.4", functions); !loaded) {
      a.error = "cannot load libcurl: " + loaded.error().message();
      return a;
    }
    a.curl_global_init(CURL_GLOBAL_DEFAULT);
    return a;
  }();
  return api;
}

// Whether libcurl could be loaded; the error says why not.
Result<void> curlLoaded() {
  if (!curl().error.empty()) return fail(curl().error);
  return {};
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct Transfer {
  const HttpRequest* request = nullptr;
  bool follow_redirects = false;
  std::size_t max_body = 0;  // for a collected body; zero: no cap
  HttpResponse response;
  bool head_reported = false;
  bool stopped_by_reader = false;
  bool too_large = false;
  std::size_t received = 0;                     // bytes of heads and body so far
  std::size_t streamed = 0;                     // body bytes handed to on_body
  std::optional<std::string> callback_failure;  // what a callback threw
  char errbuf[CURL_ERROR_SIZE] = {0};           // libcurl's words for a failure
};

// Runs a caller's callback. An exception must not unwind through libcurl's C frames: it is kept
// as text and the transfer is ended by the caller of this function.
template <typename F>
bool guarded(Transfer* t, F&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    t->callback_failure = e.what();
  } catch (...) {
    t->callback_failure = "unknown exception";
  }
  return false;
}

// Hands the final response's head to the caller once. False ends the transfer.
bool reportHead(Transfer* t) {
  if (t->head_reported) return true;
  t->head_reported = true;
  const HttpRequest& r = *t->request;
  if (!r.on_status && !r.on_response) return true;
  return guarded(t, [&] {
    if (r.on_status) r.on_status(t->response.status);
    if (r.on_response && !r.on_response(t->response)) {
      t->stopped_by_reader = true;
      return false;
    }
    return true;
  });
}

// Whether the header block that just ended is the last before the body: not an interim 1xx
// answer and not a redirect that is about to be followed.
bool finalHead(const Transfer& t) {
  int s = t.response.status;
  if (s < 200) return false;
  bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
  return !(t.follow_redirects && redirect && !t.response.header("Location").empty());
}

// libcurl's callbacks are noexcept: the caller's callbacks inside them are guarded, and anything
// else that throws (only allocation can) ends the process instead of unwinding through C frames.
size_t onHeader(char* data, size_t size, size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->received += len;
  if (t->head_reported) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 1xx): start over.
    t->response.headers.clear();
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    int code = 0;
    for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      code = code * 10 + (rest[i] - '0');
    }
    t->response.status = code;
    std::string text = trim(rest);
    if (text.size() <= 3) {
      const char* reason = reasonPhrase(code);
      text = std::to_string(code) + (*reason ? std::string(" ") + reason : "");
    }
    t->response.status_text = text;
  } else if (line.empty()) {
    if (finalHead(*t) && !reportHead(t)) return 0;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  if (!reportHead(t)) return CURL_WRITEFUNC_ERROR;
  std::string_view piece(data, size * n);
  t->received += piece.size();
  if (t->request->on_body) {
    if (t->max_body != 0 && piece.size() > t->max_body - t->streamed) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->streamed += piece.size();
    bool more = guarded(t, [&] { return t->request->on_body(piece); });
    if (!more) {
      if (!t->callback_failure) t->stopped_by_reader = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    if (t->max_body != 0 && piece.size() > t->max_body - t->response.body.size()) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->response.body.append(piece);
  }
  return size * n;
}

// Sets the options of one transfer, keeping the first failure: an option libcurl refuses (an
// old libcurl without the protocol restriction, say) must fail the request, not be lost.
class Options {
 public:
  explicit Options(CURL* h) : h_(h) {}
  template <typename T>
  void set(CURLoption option, const char* name, T value) {
    if (failed_ != nullptr) return;
    CURLcode rc = curl().curl_easy_setopt(h_, option, value);
    if (rc != CURLE_OK) {
      failed_ = name;
      rc_ = rc;
    }
  }
  // "cannot set CURLOPT_X: reason", or "" when every option was taken.
  [[nodiscard]] std::string failure() const {
    if (failed_ == nullptr) return "";
    return std::string("cannot set ") + failed_ + ": " + curl().curl_easy_strerror(rc_);
  }

 private:
  CURL* h_;
  const char* failed_ = nullptr;
  CURLcode rc_ = CURLE_OK;
};
#define VEXA_SET(opts, option, value) (opts).set(option, #option, value)

long milliseconds(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<std::int64_t>(ms, 1, std::numeric_limits<long>::max()));
}

// Wakes a transfer's poll from the thread that cancels its Context. It is shared with the
// cancellation callback so that a late callback finds it disarmed instead of a freed handle.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu; null once the transfer is over
  void wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl().curl_multi_wakeup(multi);
  }
  void disarm() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// Longest a transfer sleeps in one poll. Cancellation wakes it at once; the bound only matters
// should a wake-up ever be missed.
constexpr int kMaxPollMs = 1000;

// Holds a transfer to its LowSpeedLimit, one period after the other.
class SpeedFloor {
 public:
  explicit SpeedFloor(const std::optional<LowSpeedLimit>& limit)
      : limit_(limit && limit->period > Duration::zero() ? limit : std::nullopt) {}

  // True when the period that has ended by now brought too few bytes; else starts the next one
  // once the current has ended.
  bool tooSlow(std::size_t received, SteadyClock::time_point now) {
    if (!limit_ || now - start_ < limit_->period) return false;
    const double want = static_cast<double>(limit_->bytes_per_second) *
                        std::chrono::duration<double>(limit_->period).count();
    if (static_cast<double>(received - start_bytes_) < want) return true;
    start_ = now;
    start_bytes_ = received;
    return false;
  }
  // wait_ms, shortened so that the poll wakes when the current period ends.
  int boundWait(int wait_ms, SteadyClock::time_point now) const {
    if (!limit_) return wait_ms;
    return static_cast<int>(std::min<long>(wait_ms, milliseconds(start_ + limit_->period - now)));
  }
  std::string describe() const {
    return "transfer slower than " + std::to_string(limit_->bytes_per_second) + " bytes/s for " +
           formatDuration(limit_->period);
  }

 private:
  std::optional<LowSpeedLimit> limit_;
  SteadyClock::time_point start_ = SteadyClock::now();
  std::size_t start_bytes_ = 0;
};

enum class LoopEnd { Finished, Cancelled, TooSlow, MultiError };

// Drives one transfer in a loop of our own rather than curl_easy_perform, so that a cancelled
// Context wakes it at once, even while the peer sends nothing.
LoopEnd driveTransfer(CURLM* multi, const Context& ctx, const Transfer& t, SpeedFloor& floor,
                      CURLMcode& mc) {
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  Context::CallbackHandle wake_on_cancel = ctx.OnCancel([waker] { waker->wake(); });
  LoopEnd end = LoopEnd::MultiError;
  for (;;) {
    int running = 0;
    mc = curl().curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) break;
    if (running == 0) {
      end = LoopEnd::Finished;
      break;
    }
    if (ctx.Done()) {
      end = LoopEnd::Cancelled;
      break;
    }
    if (floor.tooSlow(t.received, SteadyClock::now())) {
      end = LoopEnd::TooSlow;
      break;
    }
    int wait_ms = floor.boundWait(kMaxPollMs, SteadyClock::now());
    if (auto left = ctx.Remaining()) {
      wait_ms = static_cast<int>(std::min<long>(wait_ms, milliseconds(*left)));
    }
    mc = curl().curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) break;
  }
  waker->disarm();
  return end;
}

// The request's header lines as libcurl takes them, freed with this list.
class HeaderList {
 public:
  explicit HeaderList(const Headers& headers) {
    bool has_content_type = false;
    for (const auto& [name, value] : headers) {
      if (asciiLower(name) == "content-type") has_content_type = true;
      add(name + ": " + value);
    }
    // No implicit form content type and no 100-continue round trip.
    if (!has_content_type) add("Content-Type:");
    add("Expect:");
  }
  ~HeaderList() { curl().curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  [[nodiscard]] curl_slist* get() const { return list_; }
  // False when a line could not be added.
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  void add(const std::string& line) {
    curl_slist* more = curl().curl_slist_append(list_, line.c_str());
    if (more == nullptr) {
      ok_ = false;
    } else {
      list_ = more;
    }
  }
  curl_slist* list_ = nullptr;
  bool ok_ = true;
};

// The options every transfer has: where it goes, what it may follow, its limits, and the
// callbacks that fill t.
void setTransport(Options& opts, CURLSH* share, const HttpClientOptions& client,
                  const HttpRequest& request, Transfer& t) {
  VEXA_SET(opts, CURLOPT_SHARE, share);
  VEXA_SET(opts, CURLOPT_URL, request.url.c_str());
  VEXA_SET(opts, CURLOPT_NOSIGNAL, 1L);
  VEXA_SET(opts, CURLOPT_ERRORBUFFER, t.errbuf);
  VEXA_SET(opts, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  VEXA_SET(opts, CURLOPT_TCP_KEEPALIVE, 1L);
  VEXA_SET(opts, CURLOPT_PROTOCOLS_STR, "http,https");
  VEXA_SET(opts, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  VEXA_SET(opts, CURLOPT_FOLLOWLOCATION, client.follow_redirects ? 1L : 0L);
  VEXA_SET(opts, CURLOPT_MAXREDIRS, 10L);
  VEXA_SET(opts, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  VEXA_SET(opts, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(client.connect_timeout));
  // The Context's deadline is watched by the transfer loop; this is the request's own limit.
  if (Duration limit = request.timeout.value_or(client.timeout); limit > Duration::zero()) {
    VEXA_SET(opts, CURLOPT_TIMEOUT_MS, milliseconds(limit));
  }
  // A declared length over the cap is refused before any byte of the body is read.
  if (t.max_body != 0) {
    VEXA_SET(opts, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.max_body));
  }
  VEXA_SET(opts, CURLOPT_HEADERFUNCTION, &onHeader);
  VEXA_SET(opts, CURLOPT_HEADERDATA, &t);
  VEXA_SET(opts, CURLOPT_WRITEFUNCTION, &onBody);
  VEXA_SET(opts, CURLOPT_WRITEDATA, &t);
}

// The method and the body sent. libcurl copies the method's text, not the body: the request
// outlives the transfer.
void setMethod(Options& opts, const HttpRequest& request) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  if (method == "GET") {
    VEXA_SET(opts, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    VEXA_SET(opts, CURLOPT_NOBODY, 1L);
  } else {
    VEXA_SET(opts, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    VEXA_SET(opts, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    VEXA_SET(opts, CURLOPT_POSTFIELDS, request.body.data());
  }
}

// Sets up the transfer h for the request; "" when libcurl took every option, else why not.
std::string configure(CURL* h, CURLSH* share, const HttpClientOptions& client,
                      const HttpRequest& request, Transfer& t, const HeaderList& headers) {
  Options opts(h);
  setTransport(opts, share, client, request, t);
  setMethod(opts, request);
  VEXA_SET(opts, CURLOPT_HTTPHEADER, headers.get());
  if (std::string why = opts.failure(); !why.empty()) return why;
  if (!headers.ok()) return "cannot build the request headers";
  return "";
}

// How a transfer ended: the loop's verdict and libcurl's codes.
struct Outcome {
  LoopEnd end = LoopEnd::MultiError;
  CURLMcode mc = CURLM_OK;  // the multi interface's failure, if any
  CURLcode rc = CURLE_OK;   // the transfer's own result, once it finished
};

// Runs the configured transfer h on multi to its end and adds the connections it opened.
Outcome perform(CURL* h, CURLM* multi, const Context& ctx, const Transfer& t, SpeedFloor& floor,
                std::atomic<long>& connections) {
  Outcome out;
  out.mc = curl().curl_multi_add_handle(multi, h);
  if (out.mc != CURLM_OK) return out;
  out.end = driveTransfer(multi, ctx, t, floor, out.mc);
  if (out.end == LoopEnd::Finished) {
    int queued = 0;
    while (CURLMsg* msg = curl().curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) out.rc = msg->data.result;
    }
  }
  long connects = 0;
  curl().curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  connections += connects;
  curl().curl_multi_remove_handle(multi, h);
  return out;
}

// What Do gives for a transfer that has ended: the response, or an error naming the request
// (what) and the reason, with the kind callers branch on.
Result<HttpResponse> classify(const std::string& what, const Context& ctx, const Outcome& o,
                              Transfer& t, const SpeedFloor& floor) {
  if (o.end == LoopEnd::Cancelled) {
    Error why = ctx.Err();
    if (why.message().empty()) why = Error("context canceled", ErrorKind::Cancelled);
    return fail(wrap(what, why));
  }
  if (o.end == LoopEnd::TooSlow) return fail(what + ": " + floor.describe(), ErrorKind::Timeout);
  if (o.mc != CURLM_OK) return fail(what + ": " + curl().curl_multi_strerror(o.mc));
  auto too_large = [&] {
    return fail(what + ": response body exceeds the limit of " + std::to_string(t.max_body) +
                " bytes");
  };
  CURLcode rc = o.rc;
  if (rc == CURLE_WRITE_ERROR) {
    if (t.callback_failure) return fail(what + ": callback failed: " + *t.callback_failure);
    if (t.too_large) return too_large();
    if (t.stopped_by_reader) rc = CURLE_OK;
  }
  if (rc == CURLE_FILESIZE_EXCEEDED && t.max_body != 0) return too_large();
  if (rc != CURLE_OK) {
    std::string reason = redactURL(t.errbuf[0] ? t.errbuf : curl().curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      if (ctx.Done()) return fail(wrap(what, ctx.Err()));
      return fail(what + ": " + reason + " (Client.Timeout exceeded)", ErrorKind::Timeout);
    }
    return fail(what + ": " + reason);
  }
  // A response without a body (a HEAD, a 204) has not shown its head yet.
  if (!reportHead(&t) && t.callback_failure) {
    return fail(what + ": callback failed: " + *t.callback_failure);
  }
  return std::move(t.response);
}

}  // namespace

struct HttpClient::Impl {
  struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };

  CURLSH* share = nullptr;
  std::string setup_error;  // why the shared state could not be set up; "" when it could
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex pool_mu;
  std::vector<Handles> pool;  // guarded by pool_mu
  std::atomic<long> connections{0};

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }

  // A transfer and the multi handle that drives it; both null when libcurl cannot make them.
  Handles acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!pool.empty()) {
        Handles h = pool.back();
        pool.pop_back();
        return h;
      }
    }
    Handles h{curl().curl_easy_init(), curl().curl_multi_init()};
    if (h.easy == nullptr || h.multi == nullptr) {
      destroy(h);
      return {};
    }
    return h;
  }
  void release(Handles h) {
    curl().curl_easy_reset(h.easy);
    std::lock_guard lock(pool_mu);
    pool.push_back(h);
  }
  static void destroy(Handles h) {
    if (h.multi != nullptr) curl().curl_multi_cleanup(h.multi);
    if (h.easy != nullptr) curl().curl_easy_cleanup(h.easy);
  }

  // The handles of one call, back to the pool when it ends; false when none could be made.
  class Lease {
   public:
    explicit Lease(Impl& impl) : impl_(impl), handles_(impl.acquire()) {}
    ~Lease() {
      if (handles_.easy != nullptr) impl_.release(handles_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    explicit operator bool() const { return handles_.easy != nullptr; }
    [[nodiscard]] CURL* easy() const { return handles_.easy; }
    [[nodiscard]] CURLM* multi() const { return handles_.multi; }

   private:
    Impl& impl_;
    Handles handles_;
  };
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(options), impl_(std::make_unique<Impl>()) {
  if (!curlLoaded()) return;  // Do() reports why
  impl_->share = curl().curl_share_init();
  if (impl_->share == nullptr) {
    impl_->setup_error = "cannot create the shared connection cache";
    return;
  }
  CURLSHcode rc = CURLSHE_OK;
  auto set = [&](CURLSHoption option, auto value) {
    if (rc == CURLSHE_OK) rc = curl().curl_share_setopt(impl_->share, option, value);
  };
  set(CURLSHOPT_LOCKFUNC, &Impl::lock);
  set(CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  set(CURLSHOPT_USERDATA, impl_.get());
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc != CURLSHE_OK) {
    impl_->setup_error = "cannot set up the shared connection cache (error " +
                         std::to_string(static_cast<int>(rc)) + ")";
  }
}

HttpClient::~HttpClient() {
  for (Impl::Handles h : impl_->pool) Impl::destroy(h);
  if (impl_->share != nullptr) curl().curl_share_cleanup(impl_->share);
}

long HttpClient::connectionsOpened() const { return impl_->connections.load(); }

Result<void> HttpClient::ValidateURL(std::string_view url) {
  if (auto ok = curlLoaded(); !ok) return ok;
  std::string u(url);
  auto bad = [&](std::string_view why) {
    return fail("parse " + quote(redactURL(u)) + ": " + std::string(why),
                ErrorKind::InvalidArgument);
  };
  CURLU* h = curl().curl_url();
  if (h == nullptr) return bad("out of memory");
  CURLUcode rc = curl().curl_url_set(h, CURLUPART_URL, u.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl().curl_url_cleanup(h);
    return bad(curl().curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl().curl_url_get(h, CURLUPART_SCHEME, &scheme, 0);
  curl().curl_url_get(h, CURLUPART_HOST, &host, 0);
  std::string s = scheme ? asciiLower(scheme) : "";
  bool has_host = host != nullptr && host[0] != '\0';
  curl().curl_free(scheme);
  curl().curl_free(host);
  curl().curl_url_cleanup(h);
  if (s != "http" && s != "https") return bad("unsupported protocol scheme " + quote(s));
  if (!has_host) return bad("no Host in request URL");
  return {};
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& request) const {
  const std::string what = methodWord(request.method) + " " + quote(redactURL(request.url));
  if (auto ok = ValidateURL(request.url); !ok) return fail(ok.error());
  if (impl_->share == nullptr) {
    return fail(what + ": " + (curl().error.empty() ? impl_->setup_error : curl().error));
  }
  if (!impl_->setup_error.empty()) return fail(what + ": " + impl_->setup_error);
  if (ctx.Done()) return fail(wrap(what, ctx.Err()));

  Transfer t;
  t.request = &request;
  t.follow_redirects = options_.follow_redirects;
  t.max_body = request.on_body ? request.max_body_bytes.value_or(0)
                               : request.max_body_bytes.value_or(options_.max_body_bytes);
  SpeedFloor floor(request.low_speed);
  Outcome outcome;
  {
    // The handles go back to the pool before a callback of the request can run again.
    Impl::Lease lease(*impl_);
    if (!lease) return fail(what + ": cannot create transfer");
    HeaderList headers(request.headers);
    if (std::string why = configure(lease.easy(), impl_->share, options_, request, t, headers);
        !why.empty()) {
      return fail(what + ": " + why);
    }
    outcome = perform(lease.easy(), lease.multi(), ctx, t, floor, impl_->connections);
  }
  return classify(what, ctx, outcome, t, floor);
}

std::string HttpResponse::header(std::string_view name) const {
  std::string want = asciiLower(name);
  for (const auto& [k, v] : headers) {
    if (asciiLower(k) == want) return v;
  }
  return "";
}

namespace {
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}
void percent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}
}  // namespace

std::string clipBody(std::string_view body) {
  constexpr std::size_t kShown = 4096;
  if (body.size() <= kShown) return std::string(body);
  std::size_t cut = kShown;
  // Back up over UTF-8 continuation bytes so that no character is split.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  return std::string(body.substr(0, cut)) + "... (" + std::to_string(body.size()) + " bytes)";
}

std::string escapePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
        c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string escapeQueryComponent(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string methodWord(std::string_view method) {
  std::string out = asciiLower(method.empty() ? "GET" : method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace vexa::core
