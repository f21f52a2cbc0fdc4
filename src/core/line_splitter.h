// Splits a byte stream into lines with a cap on each line's length, so a peer that never sends
// a line feed cannot make us buffer without limit. Chunks go in as they arrive; each complete
// line comes out once, without its line feed (and without one carriage return before it).
// Lines past the cap are cut to max_line bytes and flagged; the rest of such a line is dropped.
//   LineSplitter split(1 << 20);
//   split.Feed(chunk, [&](const Line& l) { handle(l.text, l.truncated); });
//   split.Finish([&](const Line& l) { handle(l.text, l.truncated); });   // at end of stream
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace vexa::core {

struct Line {
  std::string_view text;  // valid only during the callback
  bool truncated = false;
};

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  // Calls on_line(const Line&) for every line that data completes. Each byte is examined once;
  // complete lines inside one chunk are handed out without copying.
  template <typename F>
  void Feed(std::string_view data, F&& on_line) {
    while (!data.empty()) {
      const void* lf = std::memchr(data.data(), '\n', data.size());
      if (lf == nullptr) {
        append(data);
        return;
      }
      std::size_t n = static_cast<std::size_t>(static_cast<const char*>(lf) - data.data());
      std::string_view seg = data.substr(0, n);
      data.remove_prefix(n + 1);
      Line line;
      if (partial_.empty() && !truncated_) {
        line.truncated = seg.size() > max_line_;
        line.text = line.truncated ? seg.substr(0, max_line_) : seg;
      } else {
        append(seg);
        line.text = partial_;
        line.truncated = truncated_;
      }
      if (!line.truncated && !line.text.empty() && line.text.back() == '\r') {
        line.text.remove_suffix(1);
      }
      on_line(static_cast<const Line&>(line));
      partial_.clear();
      truncated_ = false;
    }
  }

  // Hands out an unterminated last line, if any bytes of one are held, and resets.
  template <typename F>
  void Finish(F&& on_line) {
    if (!partial_.empty() || truncated_) {
      Line line{partial_, truncated_};
      on_line(static_cast<const Line&>(line));
    }
    partial_.clear();
    truncated_ = false;
  }

  // Bytes of an unfinished line held so far (at most max_line).
  [[nodiscard]] std::size_t pending() const { return partial_.size(); }
  [[nodiscard]] bool pendingTruncated() const { return truncated_; }
  [[nodiscard]] std::size_t maxLine() const { return max_line_; }

 private:
  void append(std::string_view seg) {
    std::size_t room = max_line_ - partial_.size();
    if (seg.size() > room) {
      truncated_ = true;
      seg = seg.substr(0, room);
    }
    partial_.append(seg);
  }

  std::size_t max_line_;
  std::string partial_;
  bool truncated_ = false;
};

}  // namespace vexa::core
