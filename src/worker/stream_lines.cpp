/*
 * Reads a descriptor in blocks of up to 64 KiB and hands the lines that core::LineSplitter cuts
 * from them to the caller's handler.
 */
#include "worker/stream_lines.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/line_splitter.h"

namespace vexa::worker {

void streamReaderLines(int fd, const std::function<void(std::string_view)>& handler) {
  constexpr std::size_t kMaxLine = 1u << 20;
  core::LineSplitter lines(kMaxLine);
  std::vector<char> buf(64u << 10);
  bool stop = false;
  auto on_line = [&](const core::Line& line) {
    // Feed can deliver several lines from one block, so those after an over-long line are dropped
    // here.
    if (stop) return;
    if (line.truncated) {
      stop = true;
      return;
    }
    handler(line.text);
  };
  while (!stop) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    lines.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), on_line);
  }
  if (!stop) lines.Finish(on_line);
}

}  // namespace vexa::worker
