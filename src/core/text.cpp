/*
 * Walks UTF-8 text one code point at a time and builds trimming, splitting, escaping and cutting
 * on that walk, next to formatting and parsing of durations and integers and an edit distance.
 * decodeRune is the centre: its callers advance by the size it returns, and isError tells them
 * whether the bytes were really valid. Bad input never stops a walk, because an invalid byte
 * counts as one step and each function decides what to write for it. quote and escapeControls
 * share appendHex, and quote also asks isPrintable. The functions keep no state between calls.
 */
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vexa::core {

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// pos must be less than s.size(), as the first byte is read unchecked. The lead byte fixes need,
// the number of continuation bytes, and min, the smallest value that length may encode. For E2 82
// AC, c goes 0x2, 0x82, 0x20AC, and the size is 3.
Rune decodeRune(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    // Stray continuation bytes land here, as do 0xC0 and 0xC1, which could only start overlong
    // forms, and 0xF5 and up, which would exceed U+10FFFF.
    return {0xFFFD, 1};
  }
  // need leaves out the lead byte, so the last byte wanted is s[pos + need] and has to lie inside
  // s.
  if (pos + need >= s.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode limit and surrogates. ED A0 80 decodes to
  // 0xD800 and so fails as a size of 1; its two other bytes then fail on their own.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1};
  return {c, need + 1};
}

// The reverse of decodeRune: surrogates and values above U+10FFFF are replaced by U+FFFD first, so
// only valid UTF-8 is appended. U+00E9 becomes C3 (0xC0 | 3) and A9 (0x80 | 0x29).
void appendRune(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {
// A U+FFFD that really stands in the text takes three bytes, so the size of 1 is what marks a
// decoding error. r must be the result of decodeRune(s, pos).
bool isError(std::string_view s, std::size_t pos, Rune r) {
  return r.value == 0xFFFD && r.size == 1 && static_cast<unsigned char>(s[pos]) >= 0x80;
}
}  // namespace

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Plain ASCII, eight bytes at a time, needs no decoding.
    std::uint64_t word;
    // The length test comes first so that memcpy never reads past the end; memcpy also allows any
    // alignment. The mask keeps the top bit of each byte, so zero means all eight are ASCII,
    // whatever the byte order. Otherwise one code point is decoded and the block test is tried
    // again behind it.
    if (i + 8 <= s.size() &&
        (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ULL) == 0)) {
      i += 8;
      continue;
    }
    Rune r = decodeRune(s, i);
    if (isError(s, i, r)) return false;
    i += r.size;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (isError(s, i, r)) {
      // One U+FFFD for each invalid byte, so ED A0 80 turns into three. The result can therefore
      // grow beyond the reserved size.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decodeRune(s, i).size) ++n;
  return n;
}

// The result points into s and is usable only as long as those bytes live. Text of nothing but
// white space gives an empty view.
std::string_view trimView(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    Rune r = decodeRune(s, start);
    if (!isUnicodeSpace(r.value) || isError(s, start, r)) break;
    start += r.size;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    // The decoded code point must end exactly at end, or the last byte is a stray one and trimming
    // stops. For "x" C2 A0, p moves from 2 to 1, U+00A0 has size 2, 1 + 2 equals end, and end
    // becomes 1.
    Rune r = decodeRune(s, p);
    if (p + r.size != end || isError(s, p, r) || !isUnicodeSpace(r.value)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

// Changes only the bytes A to Z. Bytes of multi-byte characters are all 0x80 or above, so UTF-8
// text stays intact.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// n separators give n + 1 parts, empty ones included: "a,,b" gives "a", "", "b", and an empty s
// gives one empty part. An empty sep returns s whole, since searching for it would match without
// moving on.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (isUnicodeSpace(r.value) && !isError(s, i, r)) {
      // A moved-from string has an unspecified value; clear() makes cur empty again for the next
      // field.
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// The search goes on behind each match in s, never in the output, so replacing "a" with "aa" ends.
// An empty from would match at the same place forever, hence the early return.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

namespace {
// Decides what quote may copy as it is. Besides control characters it turns down invisible and
// direction-changing code points, which would make two different texts look alike.
bool isPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0x9F) return false;
  if (c == 0xAD || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  if (c >= 0x200B && c <= 0x200F) return false;
  if (c >= 0x202A && c <= 0x202E) return false;
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if (c == 0xFFFE || c == 0xFFFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  return true;
}

// Writes exactly the given number of digits, highest first, padded with zeros: 0x1b with 2 digits
// takes shift 4 for '1', then shift 0 for 'b'. Higher digits that don't fit are left out.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}
}  // namespace

// Backslashes are copied unchanged, unlike in quote, so the result is meant for reading and can't
// be turned back into the input for certain.
std::string escapeControls(std::string_view s, bool keep_line_feeds) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (isError(s, i, r)) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    char32_t c = r.value;
    if (c == '\n') {
      out += keep_line_feeds ? "\n" : "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c >= 0x80 && c <= 0x9f) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

// s[end] is the first byte left out, and the early return keeps it inside s. "ab😀" cut at 5 backs
// up from 5 to 2, the lead byte, and gives "ab".
std::string_view cutAtCharBoundary(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  // Back up over continuation bytes to the start of the character that would be split; a
  // character has at most three of them, more are invalid bytes that may be cut anywhere.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80;
       ++back) {
    --end;
  }
  // Still on a continuation byte, so no character starts within reach and the plain byte limit
  // applies.
  if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end = max_bytes;
  return s.substr(0, end);
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (isError(s, i, r)) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    char32_t c = r.value;
    // The quote and the backslash are printable, so they need their own cases ahead of the
    // isPrintable test.
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(c)) {
          out.append(s.substr(i, r.size));
        } else if (c < 0x80) {
          out += "\\x";
          appendHex(out, c, 2);
        } else if (c < 0x10000) {
          out += "\\u";
          appendHex(out, c, 4);
        } else {
          out += "\\U";
          appendHex(out, c, 8);
        }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

namespace {
// Writes v / 10^prec with trailing zeros of the fraction removed.
void appendFraction(std::string& out, std::uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  // Pads to prec + 1 digits so that at least one is left for the whole part: 250000000 with prec 9
  // becomes "0250000000" and prints as 0.25.
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, prec + 1 - digits.size(), '0');
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out += whole;
  if (!frac.empty()) out += "." + frac;
}
}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  bool neg = ns < 0;
  // Negating in unsigned arithmetic also holds for the smallest int64, whose magnitude has no
  // signed form.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (neg) out += '-';
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      appendFraction(out, u, 3);
      out += "µs";
    } else {
      appendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  std::uint64_t hours = u / 3'600'000'000'000ULL;
  u -= hours * 3'600'000'000'000ULL;
  std::uint64_t minutes = u / 60'000'000'000ULL;
  u -= minutes * 60'000'000'000ULL;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes appear once there are hours, even as 0m, so two hours read "2h0m0s". 5400.25s leaves
  // 1h, then 30m, then 0.25s.
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  appendFraction(out, u, 9);
  out += "s";
  return out;
}

// Reads number and unit pairs and adds them up, in any order; a leading sign applies to the whole
// sum. Only "0" may go without a unit, so "5" fails on its empty unit.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    std::string_view num = s.substr(0, i);
    if (num.empty() || num == "." || std::count(num.begin(), num.end(), '.') > 1) {
      return std::nullopt;
    }
    s.remove_prefix(i);
    std::size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "µs" || unit == "\xCE\xBCs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else
      return std::nullopt;
    // strtold needs a terminated string, which a view doesn't promise, hence the copy.
    long double value = std::strtold(std::string(num).c_str(), nullptr);
    total += value * scale;
  }
  if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  auto ns = static_cast<std::int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::string formatList(const std::vector<std::string>& items) {
  return "[" + join(items, " ") + "]";
}

std::optional<std::int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars takes a minus but no plus, so the plus is removed here, and a second sign is
  // refused or "+-1" would read as -1.
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring ptr at the end rejects trailing text such as "4 2"; overflow arrives as ec.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// prev is the row for one byte less of a, before the row for two less. Lengths and edits count
// bytes, so one accented letter can cost more than 1.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment over three rolling rows.
  std::vector<std::size_t> before(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      // A swap of neighbours continues from two rows and two columns back. For "stauts" and
      // "status" at i = j = 5, before[3] is 0, so the cell becomes 1 instead of 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], before[j - 2] + 1);
      }
    }
    // Rotates the rows: before gets row i - 1, prev gets row i, and cur gets the oldest, which the
    // next round overwrites. The answer is thus read from prev, also when a is empty.
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace vexa::core
