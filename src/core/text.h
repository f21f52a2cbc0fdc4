// Text helpers shared by every message the program prints: Unicode trimming, UTF-8 walking,
// quoting with escapes, durations in their shortest form and lists written as [a b c].
//   trim("  x\u00a0") == "x";   formatDuration(90s) == "1m30s";   formatList({"a","b"}) == "[a b]"
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::core {

// True for the Unicode white-space code points (space, \t \n \v \f \r, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] bool isUnicodeSpace(char32_t c);

// Removes Unicode white space from both ends.
[[nodiscard]] std::string_view trimView(std::string_view s);
[[nodiscard]] std::string trim(std::string_view s);

// Decodes one code point at s[pos]. An invalid or truncated sequence yields U+FFFD with a
// length of 1, so every byte is visited exactly once.
struct Rune {
  char32_t value;
  std::size_t size;
};
[[nodiscard]] Rune decodeRune(std::string_view s, std::size_t pos);
void appendRune(std::string& out, char32_t c);
[[nodiscard]] bool validUTF8(std::string_view s);
// Replaces every invalid byte sequence with U+FFFD.
[[nodiscard]] std::string toValidUTF8(std::string_view s);
// Number of code points (invalid bytes count one each).
[[nodiscard]] std::size_t runeCount(std::string_view s);

[[nodiscard]] std::string asciiLower(std::string_view s);
[[nodiscard]] bool startsWith(std::string_view s, std::string_view prefix);
[[nodiscard]] bool endsWith(std::string_view s, std::string_view suffix);
[[nodiscard]] bool contains(std::string_view s, std::string_view part);
[[nodiscard]] std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits on runs of Unicode white space, dropping empty fields.
[[nodiscard]] std::vector<std::string> fields(std::string_view s);
[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view sep);
[[nodiscard]] std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// A double-quoted literal with backslash escapes for quotes, backslashes, control characters,
// invalid UTF-8 bytes (\xNN) and non-printable code points (\uNNNN).
[[nodiscard]] std::string quote(std::string_view s);

// Text from a peer made safe to print on a terminal: control characters (C0 except tab, DEL,
// the C1 range U+0080..U+009F) and invalid UTF-8 bytes are written as escapes (\n, \x1b,
// \u009b, \xff), so no escape sequence reaches the terminal. Everything else stays as it is;
// with keep_line_feeds a multi-line text keeps its line feeds.
[[nodiscard]] std::string escapeControls(std::string_view s, bool keep_line_feeds = false);

// The longest prefix of s of at most max_bytes bytes that ends on a character boundary.
[[nodiscard]] std::string_view cutAtCharBoundary(std::string_view s, std::size_t max_bytes);

// Durations in the shortest form: "0s", "250ms", "1.5µs", "1s", "1m30s", "2h0m0s".
[[nodiscard]] std::string formatDuration(std::chrono::nanoseconds d);
// Parses the same forms ("90s", "10m", "1h30m", "1.5h", "250ms", "-1s"); nullopt if invalid.
[[nodiscard]] std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s);

// Texts separated by single blanks inside square brackets: [a b c].
[[nodiscard]] std::string formatList(const std::vector<std::string>& items);

// Decimal integer with an optional sign, nothing else; nullopt otherwise or on overflow.
[[nodiscard]] std::optional<std::int64_t> parseInt(std::string_view s);

// The number of single-byte insertions, deletions, substitutions and swaps of neighbours that
// turn one text into the other ("stauts" -> "status" is 1).
[[nodiscard]] std::size_t editDistance(std::string_view a, std::string_view b);

}  // namespace vexa::core
