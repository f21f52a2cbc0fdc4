// Text files as the coder kernel sees them. Reading: a file is text when its first 8192 bytes
// hold no zero byte and are valid UTF-8; lines end at a line feed (a carriage return before it
// is dropped) and a line longer than 1 MiB stops the reader. Editing: the line model in which
// every carriage-return/line-feed pair becomes a line feed and the content is split at every
// line feed, so "a\nb\n" is the three lines "a", "b", "".
//   auto range = readLineRange(fd, 10, 20, 24576);   // lines 10..20, at most 24576 bytes
//   auto lines = splitEditLines(content);            // edit, then joinEditLines(lines)
// The fd forms read with pread from offset 0 and leave the descriptor open.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vexa::runtime {

inline constexpr std::size_t kTextProbeBytes = 8192;
inline constexpr std::size_t kMaxLineBytes = 1048576;
inline constexpr int kSummaryScanLines = 40;

// False when the file cannot be opened or read, holds a zero byte in its first 8192 bytes, or
// those bytes are not valid UTF-8 as a whole (a character cut at the boundary counts). An
// empty file is text.
[[nodiscard]] bool fileLooksText(const std::string& path);
[[nodiscard]] bool fileLooksText(int fd);

struct TextLineStats {
  std::int64_t line_count = 0;
  std::optional<std::string> summary;  // from a "VNTRL_SUMMARY:" marker in the first 40 lines
};
// Counts lines (a last line without line feed counts; reading ends at a line over 1 MiB,
// keeping the count so far) and takes the last summary marker of the first 40 lines
// ("# VNTRL_SUMMARY:", "// VNTRL_SUMMARY:" or "<!-- VNTRL_SUMMARY:" after trimming). A file
// that cannot be opened gives 0 lines.
[[nodiscard]] TextLineStats textLineCountAndSummary(const std::string& path);
[[nodiscard]] TextLineStats textLineCountAndSummary(int fd);

struct NumberedLine {
  std::int64_t line = 0;
  std::string text;
};
struct LineRange {
  std::vector<NumberedLine> lines;
  bool truncated = false;  // stopped before a line that would pass max_bytes
};
// Lines start..end (numbered from 1). Their byte lengths without line ends add up to at most
// max_bytes; the line that would pass it is left out and the range marked truncated. A line
// over 1 MiB read on the way is an error.
[[nodiscard]] core::Result<LineRange> readLineRange(const std::string& path, std::int64_t start,
                                                    std::int64_t end, std::int64_t max_bytes);
[[nodiscard]] core::Result<LineRange> readLineRange(int fd, std::int64_t start, std::int64_t end,
                                                    std::int64_t max_bytes);
// The same lines handed to fn as they are read, with nothing kept: true when the range was
// cut at max_bytes.
[[nodiscard]] core::Result<bool> forEachLineInRange(
    int fd, std::int64_t start, std::int64_t end, std::int64_t max_bytes,
    const std::function<void(std::int64_t number, std::string_view text)>& fn);

// The edit line model: "\r\n" becomes "\n", then split at every "\n" (n line feeds give n + 1
// lines; "" is one empty line). The lines view content, which must outlive them.
[[nodiscard]] std::vector<std::string_view> splitEditLines(std::string_view content);
[[nodiscard]] std::string joinEditLines(const std::vector<std::string_view>& lines);
// As splitEditLines with every carriage return kept.
[[nodiscard]] std::vector<std::string_view> splitLineFeeds(std::string_view content);

// The edit of every replace_lines, the coder kernel's and the local model's: lines 1 to
// start - 1, then replacement, then lines end + 1 to n, joined with line feeds. The caller has
// checked the range, each tool with its own rules and texts: 1 <= start <= n + 1 and
// start - 1 <= end <= n.
[[nodiscard]] std::string replaceLineSpan(const std::vector<std::string_view>& lines,
                                          std::int64_t start, std::int64_t end,
                                          const std::vector<std::string_view>& replacement);

}  // namespace vexa::runtime
