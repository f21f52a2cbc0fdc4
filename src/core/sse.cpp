#include "core/sse.h"

#include <charconv>
#include <cstdint>

namespace vexa::core {

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
}  // namespace

SseParser::SseParser(std::size_t max_bytes) : max_bytes_(max_bytes), lines_(max_bytes) {
  pending_.type.clear();
}

void SseParser::Feed(std::string_view data, const std::function<void(const SseEvent&)>& on_event) {
  lines_.Feed(data, [&](const Line& l) { line(l, on_event); });
}

void SseParser::Finish() {
  // An unterminated last line is not a line: it and the event it belongs to are dropped.
  lines_.Finish([](const Line&) {});
  pending_ = SseEvent{};
  pending_.type.clear();
  has_data_ = false;
  first_line_ = true;
  line_overlong_ = false;
}

void SseParser::line(const Line& l, const std::function<void(const SseEvent&)>& on_event) {
  std::string_view text = l.text;
  if (l.truncated) line_overlong_ = true;
  if (first_line_) {
    first_line_ = false;
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  }

  if (text.empty() && !l.truncated) {
    if (has_data_) {
      SseEvent event = std::move(pending_);
      if (event.type.empty()) event.type = "message";
      if (!event.data.empty() && event.data.back() == '\n') event.data.pop_back();
      event.id = last_id_;
      on_event(event);
    }
    pending_ = SseEvent{};
    pending_.type.clear();
    has_data_ = false;
    return;
  }
  if (text.starts_with(':')) return;  // a comment, often a keep-alive
  if (l.truncated) pending_.truncated = true;

  std::string_view field = text;
  std::string_view value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }

  if (field == "data") {
    has_data_ = true;
    std::string& d = pending_.data;
    // The stored data ends with the line feed that joins it to the next line; that byte is not
    // counted against the cap because dispatch removes the last one.
    std::size_t held = d.empty() ? 0 : d.size() - 1;
    std::size_t room = max_bytes_ > held ? max_bytes_ - held : 0;
    if (!d.empty() && room == 0) {
      pending_.truncated = true;
      return;
    }
    if (!d.empty()) --room;  // the line feed kept before this line counts as data now
    if (value.size() > room) {
      pending_.truncated = true;
      value = value.substr(0, room);
    }
    d.append(value);
    d.push_back('\n');
  } else if (field == "event") {
    pending_.type.assign(value);
  } else if (field == "id") {
    // A cut id would name an event that never existed; a NUL makes the id unusable in a header.
    if (!l.truncated && value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    if (l.truncated || value.empty()) return;
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec == std::errc() && end == value.data() + value.size() &&
        ms <= static_cast<std::uint64_t>(INT64_MAX / 1000000)) {
      retry_ = std::chrono::milliseconds(ms);
    }
  }
}

}  // namespace vexa::core
