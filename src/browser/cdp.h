// A DevTools Protocol connection over one WebSocket: numbered commands matched with their
// replies, and the events the browser sends, kept in arrival order until read. The WebSocket
// itself stays inside cdp.cpp; this header exposes plain types only.
//   auto conn = CdpConnection::Dial(ctx, ws_url);
//   auto reply = (*conn)->Call(ctx, "Target.setDiscoverTargets", OJson{{"discover", true}});
//   auto event = (*conn)->NextEvent(ctx);   // e.g. Target.targetCreated
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"

namespace vexa::browser {

struct CdpEvent {
  std::string method;      // "Page.loadEventFired"
  std::string session_id;  // empty for events of the browser itself
  core::JsonValue params;  // an object; absent when the browser sent none
};

class CdpConnection {
 public:
  // Opens a WebSocket to a ws:// URL. Blocks until the handshake is done, the peer refuses or
  // ctx ends.
  [[nodiscard]] static core::Result<std::unique_ptr<CdpConnection>> Dial(const core::Context& ctx,
                                                                         std::string_view ws_url);
  // Drops the connection (no close handshake) and joins its I/O thread.
  ~CdpConnection();
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;

  // Sends one command (params an object, or null for none) to the browser or, with a
  // session id, to an attached target, and waits for its reply. A protocol error reply gives
  // "<message> (<code>)"; a closed connection or an ended ctx fails too. Thread-safe.
  [[nodiscard]] core::Result<core::OJson> Call(const core::Context& ctx, std::string_view method,
                                               const core::OJson& params,
                                               std::string_view session_id = {});
  // The oldest event not yet read, waiting for one when there is none. Fails when the
  // connection closed, ctx ended, or more events arrived unread than the connection keeps.
  [[nodiscard]] core::Result<CdpEvent> NextEvent(const core::Context& ctx);

  struct Impl;

 private:
  explicit CdpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The DevTools WebSocket URL of an address: a ws:// URL as it is; for an http:// or https://
// address, the webSocketDebuggerUrl the browser reports at <address>/json/version.
[[nodiscard]] core::Result<std::string> resolveWebSocketURL(const core::Context& ctx,
                                                            const core::HttpClient& http,
                                                            std::string_view cdp_url);

}  // namespace vexa::browser
