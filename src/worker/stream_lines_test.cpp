/*
 * Checks streamReaderLines through a real pipe, with line ends, blank lines and lengths around the
 * 1 MiB cap.
 */
#include "worker/stream_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace vexa::worker {
namespace {

// The lines handed out for input written to a pipe and closed.
std::vector<std::string> linesOf(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Written from a second thread because the long inputs exceed what a pipe normally holds: a
  // write before any reading would block for good.
  std::jthread writer([&] {
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  std::vector<std::string> out;
  streamReaderLines(fds[0], [&](std::string_view line) { out.emplace_back(line); });
  // Joined before the read end is closed, since a write to a pipe without a reader raises SIGPIPE.
  writer.join();
  ::close(fds[0]);
  return out;
}

TEST(StreamReaderLines, HandsOutEveryLineWithoutItsEnd) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  // A last line without an end, "b", still counts. Exactly 1048576 bytes pass; one more ends the
  // reading, so "z" is missing.
  const Case cases[] = {
      {"plain", "a\nb\n", {"a", "b"}},
      {"CRLF and blank", "a\r\n\nb", {"a", "", "b"}},
      {"empty", "", {}},
      {"long line within the cap",
       std::string(1 << 20, 'x') + "\nz\n",
       {std::string(1 << 20, 'x'), "z"}},
      {"line past the cap ends the reading",
       "a\n" + std::string((1 << 20) + 1, 'x') + "\nz\n",
       {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linesOf(c.input), c.want);
  }
}

}  // namespace
}  // namespace vexa::worker
