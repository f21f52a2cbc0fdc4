// Parser for a server-sent event stream (text/event-stream). Body pieces go in as they arrive,
// split anywhere; each complete event comes out once. Every line and every event's data are
// capped, so a peer that never ends a line or an event cannot make the parser grow without limit.
//   SseParser sse(1 << 20);
//   http.Do(ctx, {.url = url, .on_body = [&](std::string_view piece) {
//     sse.Feed(piece, [&](const SseEvent& e) { handle(e.type, e.data); });
//     return true;
//   }});
// Lines end with LF or CRLF (a lone CR does not end a line). Comments (lines starting with ":")
// and unknown fields are ignored; an event with no data line is not dispatched.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/line_splitter.h"

namespace vexa::core {

struct SseEvent {
  std::string type = "message";  // the "event" field, or "message"
  std::string data;              // the "data" lines joined with "\n"
  std::string id;                // the last event id seen on the stream so far
  // A line of this event or its data went past the cap: data holds the first max bytes only
  // (and the event's type may be cut).
  bool truncated = false;
};

class SseParser {
 public:
  // max_bytes caps each line and the data of each event.
  explicit SseParser(std::size_t max_bytes);

  // Calls on_event for every event that data completes, in order.
  void Feed(std::string_view data, const std::function<void(const SseEvent&)>& on_event);

  // The stream ended: an event without its closing blank line is discarded and the parser is
  // ready for a new stream (the last event id is kept, for a reconnection).
  void Finish();

  // The reconnection time the server asked for with "retry", if any.
  [[nodiscard]] std::optional<std::chrono::milliseconds> retry() const { return retry_; }
  // The last event id seen ("" before any), to send as Last-Event-ID when reconnecting.
  [[nodiscard]] const std::string& lastEventId() const { return last_id_; }
  // Whether a line of the current stream went past the cap (a comment line, or one not yet
  // ended, too), for a reader that gives such a stream up. Cleared by Finish.
  [[nodiscard]] bool lineOverlong() const { return line_overlong_ || lines_.pendingTruncated(); }

 private:
  void line(const Line& l, const std::function<void(const SseEvent&)>& on_event);

  std::size_t max_bytes_;
  LineSplitter lines_;
  bool first_line_ = true;  // a byte-order mark is dropped from the first line only
  SseEvent pending_;
  bool has_data_ = false;  // a data field was seen for pending_ (even an empty one)
  bool line_overlong_ = false;
  std::string last_id_;
  std::optional<std::chrono::milliseconds> retry_;
};

}  // namespace vexa::core
