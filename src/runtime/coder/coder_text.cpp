/*
 * Reads text files line by line and splits and rejoins text that is being edited in memory.
 * Counting and range reading both run on scanLines, which reads at explicit offsets from the start
 * of the file, so a descriptor's own position neither matters nor moves and one descriptor can
 * serve several calls. Path forms open, delegate and close; descriptor forms leave closing to the
 * caller. The two halves count lines differently: scanning "a\n" gives one line, while splitting
 * it gives "a" and an empty last piece, which joining needs to restore the final line feed.
 */
#include "runtime/coder/coder_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "core/text.h"

namespace vexa::runtime {

namespace {

// Closes the descriptor of the path forms.
struct FdCloser {
  // Negative when the open failed; the destructor then has nothing to close.
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
// terminal from becoming the controlling one.
int openForRead(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

const core::Error& lineTooLong() {
  static const core::Error err("line longer than " + std::to_string(kMaxLineBytes) + " bytes");
  return err;
}

// Calls fn(line) for each line, line end removed, until fn returns false or the file ends.
// Fails on a read error or a line over kMaxLineBytes.
template <typename Fn>
core::Result<void> scanLines(int fd, Fn&& fn) {
  // The start of a line whose line feed has not been read yet. While it is empty, a line lies
  // wholly inside buf and is handed on without a copy.
  std::string partial;
  char buf[65536];
  off_t off = 0;
  // The line end removed once; nothing longer than kMaxLineBytes is handed on.
  auto emit = [&](std::string_view line) -> std::optional<bool> {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineBytes) return std::nullopt;
    return fn(line);
  };
  while (true) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::errnoError("read", errno));
    }
    if (n == 0) break;
    off += n;
    const char* at = buf;
    const char* const chunk_end = buf + n;
    while (at < chunk_end) {
      const auto* nl =
          static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(chunk_end - at)));
      if (nl == nullptr) {
        partial.append(at, static_cast<std::size_t>(chunk_end - at));
        // The extra byte leaves room for a "\r" whose "\n" is still to come: a line of exactly
        // kMaxLineBytes with a CRLF end is allowed. Checking here also stops a file without line
        // feeds from being gathered whole in memory.
        if (partial.size() > kMaxLineBytes + 1) return core::fail(lineTooLong());
        break;
      }
      std::string_view line(at, static_cast<std::size_t>(nl - at));
      at = nl + 1;
      std::optional<bool> more;
      if (partial.empty()) {
        more = emit(line);
      } else {
        partial.append(line);
        more = emit(partial);
        partial.clear();
      }
      if (!more.has_value()) return core::fail(lineTooLong());
      // Stopping at fn's request counts as success, and the rest of the file is not read.
      if (!*more) return {};
    }
  }
  // The last line when the file does not end in a line feed. Nothing follows it, so fn's answer is
  // not needed.
  if (!partial.empty() && !emit(partial).has_value()) return core::fail(lineTooLong());
  return {};
}

// Returns the text after the marker, trimmed: "<!-- VNTRL_SUMMARY: Parser -->" gives "Parser". A
// marker with no text gives an empty string, not nullopt.
std::optional<std::string> summaryMarker(std::string_view line) {
  static constexpr std::string_view kPrefixes[] = {
      "# VNTRL_SUMMARY:", "// VNTRL_SUMMARY:", "<!-- VNTRL_SUMMARY:"};
  std::string_view t = core::trimView(line);
  for (std::string_view prefix : kPrefixes) {
    if (!t.starts_with(prefix)) continue;
    t.remove_prefix(prefix.size());
    if (t.ends_with("-->")) t.remove_suffix(3);
    return core::trim(t);
  }
  return std::nullopt;
}

}  // namespace

bool fileLooksText(int fd) {
  char buf[kTextProbeBytes];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  std::string_view data(buf, static_cast<std::size_t>(n));
  // NUL is valid UTF-8, so it needs its own check.
  return data.find('\0') == std::string_view::npos && core::validUTF8(data);
}

bool fileLooksText(const std::string& path) {
  FdCloser fd{openForRead(path)};
  return fd.fd >= 0 && fileLooksText(fd.fd);
}

TextLineStats textLineCountAndSummary(int fd) {
  TextLineStats out;
  // A line too long ends the count where it stands: the error is not reported.
  (void)scanLines(fd, [&](std::string_view line) {
    ++out.line_count;
    if (out.line_count <= kSummaryScanLines) {
      // A later marker within the first kSummaryScanLines lines overwrites an earlier one, even
      // when the later one is empty; the check after the scan then turns empty into no summary.
      if (auto summary = summaryMarker(line)) out.summary = std::move(*summary);
    }
    return true;
  });
  if (out.summary && out.summary->empty()) out.summary.reset();
  return out;
}

TextLineStats textLineCountAndSummary(const std::string& path) {
  FdCloser fd{openForRead(path)};
  if (fd.fd < 0) return {};
  return textLineCountAndSummary(fd.fd);
}

// Numbers are 1-based and both ends are included. A file that ends before the range does is no
// error and does not count as truncated. On a read error or an overlong line, even one before
// start, fn may already have been called for earlier lines.
core::Result<bool> forEachLineInRange(
    int fd, std::int64_t start, std::int64_t end, std::int64_t max_bytes,
    const std::function<void(std::int64_t number, std::string_view text)>& fn) {
  bool truncated = false;
  std::int64_t number = 0;
  std::int64_t total = 0;
  auto scanned = scanLines(fd, [&](std::string_view line) {
    ++number;
    if (number < start) return true;
    // Reached only when end is smaller than start; a normal range stops at the return below, on
    // its last line.
    if (number > end) return false;
    total += static_cast<std::int64_t>(line.size());
    // Line ends are not counted, and a line that does not fit is left out whole: with a limit of 5
    // and two lines of 3 bytes, the first is passed on, the second makes 6 and stops the scan.
    if (total > max_bytes) {
      truncated = true;
      return false;
    }
    fn(number, line);
    return number < end;
  });
  if (!scanned) return std::unexpected(scanned.error());
  return truncated;
}

core::Result<LineRange> readLineRange(int fd, std::int64_t start, std::int64_t end,
                                      std::int64_t max_bytes) {
  LineRange out;
  auto truncated = forEachLineInRange(
      fd, start, end, max_bytes, [&](std::int64_t number, std::string_view text) {
        // The copy is needed because the view is valid only during this call.
        out.lines.push_back({.line = number, .text = std::string(text)});
      });
  if (!truncated) return std::unexpected(truncated.error());
  out.truncated = *truncated;
  return out;
}

core::Result<LineRange> readLineRange(const std::string& path, std::int64_t start, std::int64_t end,
                                      std::int64_t max_bytes) {
  FdCloser fd{openForRead(path)};
  if (fd.fd < 0) return core::fail(core::errnoError("open " + path, errno));
  return readLineRange(fd.fd, start, end, max_bytes);
}

namespace {

// Gives one piece more than there are line feeds, so empty content yields one empty piece. The
// pieces are views into content, which must outlive them. A "\r" is dropped only before a line
// feed: "a\r\nb\r" becomes "a" and "b\r".
std::vector<std::string_view> splitAtLineFeeds(std::string_view content, bool drop_cr) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(content.substr(pos));
      return lines;
    }
    std::string_view line = content.substr(pos, nl - pos);
    if (drop_cr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
}

}  // namespace

std::vector<std::string_view> splitEditLines(std::string_view content) {
  return splitAtLineFeeds(content, true);
}

std::vector<std::string_view> splitLineFeeds(std::string_view content) {
  return splitAtLineFeeds(content, false);
}

// Replaces lines start to end, 1-based and inclusive. With end equal to start - 1 nothing is
// removed and the replacement goes in before start: [a, b, c] with start 2, end 1 and [x] gives a,
// x, b, c. An empty replacement deletes the span.
std::string replaceLineSpan(const std::vector<std::string_view>& lines, std::int64_t start,
                            std::int64_t end, const std::vector<std::string_view>& replacement) {
  [[maybe_unused]] const auto n = static_cast<std::int64_t>(lines.size());
  // The iterator arithmetic below relies on these bounds, and the assert is gone under NDEBUG, so
  // callers must keep to them. The case start = n + 1, end = n appends.
  assert(start >= 1 && start <= n + 1 && end >= start - 1 && end <= n);
  std::vector<std::string_view> edited;
  edited.reserve(lines.size() + replacement.size());
  edited.insert(edited.end(), lines.begin(), lines.begin() + (start - 1));
  edited.insert(edited.end(), replacement.begin(), replacement.end());
  edited.insert(edited.end(), lines.begin() + end, lines.end());
  return joinEditLines(edited);
}

// Puts a line feed between pieces and none after the last, so joining the result of splitLineFeeds
// gives back the same text.
std::string joinEditLines(const std::vector<std::string_view>& lines) {
  // One separator fewer than there are lines; the empty case is kept apart because the unsigned
  // subtraction would wrap around.
  std::size_t size = lines.empty() ? 0 : lines.size() - 1;
  for (auto l : lines) size += l.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace vexa::runtime
