// HTTP client over libcurl. One HttpClient is safe to share between threads and keeps
// connections alive across calls. Every request can be cancelled through its Context (it
// returns within 100 ms, also when the peer has stalled), has a whole-request time limit, a cap
// on the body it collects, and can stream the body to a callback (server-sent events) instead.
//   HttpClient http({.timeout = 30s});
//   auto resp = http.Do(ctx, {.method = "GET", .url = base + "/api/queue/depth"});
//   if (resp && resp->status == 200) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vexa::core {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  Headers headers;          // of the final response
  std::string body;
  // The first header with this name (case-insensitive), or "".
  [[nodiscard]] std::string header(std::string_view name) const;
};

// A floor under a transfer's speed: fewer than bytes_per_second * period bytes (head and body)
// arriving within one period, counted in consecutive periods from the start of the request,
// ends the transfer with a Timeout error. It gives up on a stalled or trickling peer long before
// a whole-request limit would.
struct LowSpeedLimit {
  std::size_t bytes_per_second = 0;
  Duration period = Duration::zero();
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Overrides the client's whole-request limit for this call; zero means no limit.
  std::optional<Duration> timeout;
  // Called with each piece of the body as it arrives; the body is then not collected, and capped
  // only by the request's own max_body_bytes. Returning false ends the transfer early (not an
  // error).
  std::function<bool(std::string_view)> on_body;
  // Called once the status is known, right before on_response.
  std::function<void(int status)> on_status;
  // Called once with the status, status text and headers of the final response (its body
  // empty), before any body piece and even when the body stays silent. Returning false ends
  // the transfer early (not an error).
  std::function<bool(const HttpResponse& head)> on_response;
  // Overrides the client's cap on a collected body for this call; zero means no cap. Set here, it
  // caps a body streamed to on_body as well (the client's cap never does): the transfer ends
  // with the cap's error before on_body sees a byte past it.
  std::optional<std::size_t> max_body_bytes;
  std::optional<LowSpeedLimit> low_speed;
  // The callbacks run on the calling thread. One that throws ends the transfer, and Do gives
  // the exception's text as its error: no exception leaves Do.
};

// Large enough for any JSON answer of the servers the client talks to.
inline constexpr std::size_t kDefaultMaxBodyBytes = 4u << 20;

struct HttpClientOptions {
  Duration timeout = Duration::zero();  // whole-request limit per call; zero: none
  bool follow_redirects = false;
  Duration connect_timeout = std::chrono::seconds(30);
  // A collected body past this size ends the transfer with an error; zero: no cap.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request. A response with any status is a success; the error covers requests that
  // cannot be built ("parse ..."), transport failures, time-outs, cancellation, a body over the
  // cap and a callback that threw, in the form `Get "url": reason`, the URL's credentials
  // hidden. Thread-safe.
  [[nodiscard]] Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const;

  // Whether a URL can be sent at all (scheme http or https and a host); the error explains.
  [[nodiscard]] static Result<void> ValidateURL(std::string_view url);

  // Connections opened since construction: tests use it to see that calls reuse one.
  [[nodiscard]] long connectionsOpened() const;

  const HttpClientOptions& options() const { return options_; }

  struct Impl;

 private:
  HttpClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

// A response body as shown in a message or a log line: whole up to 4 KiB; a longer one cut to
// its first 4 KiB (at a character boundary) followed by "... (N bytes)" with its full length.
[[nodiscard]] std::string clipBody(std::string_view body);

// Escapes text as one URL path segment ("a b/c" -> "a%20b%2Fc").
[[nodiscard]] std::string escapePathSegment(std::string_view s);
// Escapes text as a query component (blank as "+").
[[nodiscard]] std::string escapeQueryComponent(std::string_view s);
// "Get", "Post", ...: the method with only its first letter upper-case.
[[nodiscard]] std::string methodWord(std::string_view method);

}  // namespace vexa::core
