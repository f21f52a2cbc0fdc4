#include "core/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "core/text.h"

#define VEXA_CURL_FNS(X) X(curl_global_init) X(curl_share_init) X(curl_share_setopt) X(curl_share_cleanup) X(curl_easy_init) X(curl_easy_setopt) X(curl_easy_perform) X(curl_easy_getinfo) X(curl_easy_reset) X(curl_easy_cleanup) X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all) X(curl_url) X(curl_url_set) X(curl_url_get) X(curl_url_cleanup) X(curl_url_strerror) X(curl_free)

namespace vexa::core {
namespace {

// libcurl and the tree of libraries under it are loaded on the first HTTP request rather than
// at process start, so commands that never talk to the network (--version, help, mcp-stdio)
// start in a fraction of the time.
struct CurlApi {
#define VEXA_CURL_FN(name) decltype(&::name) name = nullptr;
  VEXA_CURL_FNS(VEXA_CURL_FN)
#undef VEXA_CURL_FN
  std::string error;  // why loading failed; empty when loaded
};

const CurlApi& curl() {
  static const CurlApi api = [] {
    CurlApi a;
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      a.error = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
      return a;
    }
#define VEXA_CURL_FN(name)                                                   \
  a.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name));         \
  if (a.name == nullptr && a.error.empty()) a.error = "cannot load libcurl: missing " #name;
    VEXA_CURL_FNS(VEXA_CURL_FN)
#undef VEXA_CURL_FN
    if (a.error.empty()) a.curl_global_init(CURL_GLOBAL_DEFAULT);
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
  const Context* ctx;
  const HttpRequest* request;
  HttpResponse response;
  bool status_reported = false;
  bool stopped_by_reader = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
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
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->status_reported) {
    t->status_reported = true;
    if (t->request->on_status) t->request->on_status(t->response.status);
  }
  std::string_view piece(data, size * n);
  if (t->request->on_body) {
    if (!t->request->on_body(piece)) {
      t->stopped_by_reader = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response.body.append(piece);
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

}  // namespace

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex pool_mu;
  std::vector<CURL*> pool;  // guarded by pool_mu
  std::atomic<long> connections{0};

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }

  CURL* acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!pool.empty()) {
        CURL* h = pool.back();
        pool.pop_back();
        return h;
      }
    }
    return curl().curl_easy_init();
  }
  void release(CURL* h) {
    curl().curl_easy_reset(h);
    std::lock_guard lock(pool_mu);
    pool.push_back(h);
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(options), impl_(std::make_unique<Impl>()) {
  if (!curlLoaded()) return;  // Do() reports why
  impl_->share = curl().curl_share_init();
  curl().curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl().curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl().curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl().curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl().curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl().curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
  if (impl_->share == nullptr) return;
  for (CURL* h : impl_->pool) curl().curl_easy_cleanup(h);
  curl().curl_share_cleanup(impl_->share);
}

long HttpClient::connectionsOpened() const { return impl_->connections.load(); }

Result<void> HttpClient::ValidateURL(std::string_view url) {
  if (auto ok = curlLoaded(); !ok) return ok;
  std::string u(url);
  auto bad = [&](std::string_view why) {
    return fail("parse " + quote(u) + ": " + std::string(why), ErrorKind::InvalidArgument);
  };
  CURLU* h = curl().curl_url();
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
  const std::string what = methodWord(request.method) + " " + quote(request.url);
  if (auto ok = ValidateURL(request.url); !ok) return fail(ok.error());
  if (impl_->share == nullptr) return fail(what + ": " + curl().error);
  if (ctx.Done()) return fail(wrap(what, ctx.Err()));

  CURL* h = impl_->acquire();
  if (h == nullptr) return fail(what + ": cannot create transfer");
  Transfer t{&ctx, &request, {}, false, false};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl().curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl().curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl().curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl().curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl().curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl().curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl().curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl().curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl().curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         options_.connect_timeout)
                                         .count()));
  Duration limit = request.timeout.value_or(options_.timeout);
  if (auto left = ctx.Remaining(); left && (limit == Duration::zero() || *left < limit)) {
    limit = std::max<Duration>(*left, std::chrono::milliseconds(1));
  }
  if (limit > Duration::zero()) {
    curl().curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(
                         1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())));
  }
  curl().curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl().curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl().curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl().curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl().curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl().curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  const std::string method = request.method.empty() ? "GET" : request.method;
  if (method == "GET") {
    curl().curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl().curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl().curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl().curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl().curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (asciiLower(name) == "content-type") has_content_type = true;
    std::string line = name + ": " + value;
    headers = curl().curl_slist_append(headers, line.c_str());
  }
  // No implicit form content type and no 100-continue round trip.
  if (!has_content_type) headers = curl().curl_slist_append(headers, "Content-Type:");
  headers = curl().curl_slist_append(headers, "Expect:");
  curl().curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl().curl_easy_perform(h);
  long connects = 0;
  curl().curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  impl_->connections += connects;
  curl().curl_slist_free_all(headers);
  impl_->release(h);

  if (rc == CURLE_WRITE_ERROR && t.stopped_by_reader) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK || (ctx.Done() && rc == CURLE_OPERATION_TIMEDOUT &&
                                            !request.timeout && options_.timeout == Duration::zero())) {
      return fail(wrap(what, ctx.Err().message().empty() ? Error("context canceled", ErrorKind::Cancelled)
                                                        : ctx.Err()));
    }
    std::string reason = errbuf[0] ? errbuf : curl().curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      if (ctx.Done()) return fail(wrap(what, ctx.Err()));
      return fail(what + ": " + reason + " (Client.Timeout exceeded)", ErrorKind::Timeout);
    }
    return fail(what + ": " + reason);
  }
  if (!t.status_reported) {
    t.status_reported = true;
    if (request.on_status) request.on_status(t.response.status);
  }
  return std::move(t.response);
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
