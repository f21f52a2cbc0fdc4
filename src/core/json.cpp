#include "core/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.h"

namespace vexa::core {
namespace {

// ASCII bytes that a JSON string can hold as they stand (0: needs an escape); '<', '>' and
// '&' are marked 2, as they stand only when HTML escaping is off.
constexpr std::array<unsigned char, 128> kPlainASCII = [] {
  std::array<unsigned char, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = 1;
  t['"'] = 0;
  t['\\'] = 0;
  t['<'] = t['>'] = t['&'] = 2;
  return t;
}();

// The length of the run at p (at most n bytes) of ASCII bytes that stand in a JSON string as
// they are: from 0x20 up, not '"' or '\\', and not '<', '>' or '&' when html. Sixteen bytes
// are judged at a time where the machine has SSE2, then eight at a time.
template <bool kHTML>
std::size_t plainRun(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // One bit for each of the sixteen bytes at `at` that is not plain.
  auto marks = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Signed: bytes from 0x80 up are negative, so one comparison finds them and the controls.
    __m128i bad =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if constexpr (kHTML) {
      bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(bad));
  };
  for (; i + 16 <= n; i += 16) {
    if (const unsigned mask = marks(p + i); mask != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
  if (i < n && n >= 16) {
    // The tail as the last sixteen bytes: those judged already are plain, so the first mark,
    // if any, lies in the tail proper.
    const unsigned mask = marks(p + n - 16);
    return mask == 0 ? n : n - 16 + static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    // Eight at a time (the tail beyond sixteen-byte blocks, or everything without SSE2). Each
    // test marks the high bit of the matching bytes; a borrow can only mark bytes above
    // a true match, so the lowest mark is exact.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    auto zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      std::uint64_t bad = (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) |
                          zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\'));
      if constexpr (kHTML) {
        bad |= zero(w ^ (kOnes * '<')) | zero(w ^ (kOnes * '>')) | zero(w ^ (kOnes * '&'));
      }
      if (bad != 0) return i + static_cast<std::size_t>(std::countr_zero(bad) >> 3);
    }
  }
  constexpr unsigned char kLimit = kHTML ? 1 : 2;
  for (; i < n; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b >= 0x80 || kPlainASCII[b] == 0 || kPlainASCII[b] > kLimit) break;
  }
  return i;
}

std::size_t plainRun(const char* p, std::size_t n, bool html) {
  return html ? plainRun<true>(p, n) : plainRun<false>(p, n);
}

// The length of the run at p (at most n bytes) holding none of '<', '>' and '&'.
std::size_t htmlFreeRun(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, lt),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp)));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '<' || p[i] == '>' || p[i] == '&') break;
  }
  return i;
}

// The text of a JSON string grows into out through a write position: room is made before each
// write, never a byte at a time.
class StringSink {
 public:
  // Makes room for expected bytes at once.
  StringSink(std::string& out, std::size_t expected) : out_(out), len_(out.size()) {
    out_.resize(len_ + expected);
  }
  // Room for k more bytes, then a pointer to them. The room made grows geometrically with
  // each shortfall, so zero-filling it costs at most twice the bytes written.
  char* take(std::size_t k) {
    if (len_ + k > out_.size()) {
      grow_ = std::max<std::size_t>(grow_ * 2, 64);
      out_.resize(len_ + k + grow_);
    }
    char* at = out_.data() + len_;
    len_ += k;
    return at;
  }
  void put(const char* p, std::size_t k) { std::memcpy(take(k), p, k); }
  void put(char c) { *take(1) = c; }
  // Drops the room not written.
  void finish() { out_.resize(len_); }

 private:
  std::string& out_;
  std::size_t len_;
  std::size_t grow_ = 0;
};

// Writes the one character at s[i] that is not part of a plain run and returns its length.
std::size_t writeSpecial(StringSink& out, std::string_view s, std::size_t i, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    char short_form = 0;
    switch (b) {
      case '"':
        short_form = '"';
        break;
      case '\\':
        short_form = '\\';
        break;
      case '\n':
        short_form = 'n';
        break;
      case '\r':
        short_form = 'r';
        break;
      case '\t':
        short_form = 't';
        break;
      case '\b':
        short_form = 'b';
        break;
      case '\f':
        short_form = 'f';
        break;
      default:
        break;
    }
    if (short_form != 0) {
      char* w = out.take(2);
      w[0] = '\\';
      w[1] = short_form;
    } else if (b < 0x20 || escape_html) {
      char* w = out.take(6);
      std::memcpy(w, "\\u00", 4);
      w[4] = kHex[b >> 4];
      w[5] = kHex[b & 0xF];
    } else {
      out.put(static_cast<char>(b));
    }
    return 1;
  }
  Rune r = decodeRune(s, i);
  if (r.value == 0x2028 || r.value == 0x2029) {
    out.put(r.value == 0x2028 ? "\\u2028" : "\\u2029", 6);
  } else if (r.value == 0xFFFD && r.size == 1) {
    out.put("\xEF\xBF\xBD", 3);  // invalid byte
  } else {
    out.put(s.data() + i, r.size);
  }
  return r.size;
}

// Copies runs of bytes that need no escape in bulk: plain ASCII is found many bytes at a time,
// and other characters only need their UTF-8 validated, a character at a time.
void writeString(std::string& out, std::string_view s, bool escape_html) {
  const char* data = s.data();
  const std::size_t n = s.size();
  std::size_t i = plainRun(data, n, escape_html);
  // Most strings (keys, names, lines of code) are plain ASCII through and through: one copy,
  // without setting up the sink.
  if (i == n) {
    const std::size_t len = out.size();
    out.resize(len + n + 2);
    char* at = out.data() + len;
    *at++ = '"';
    std::memcpy(at, data, n);
    at[n] = '"';
    return;
  }
  // Room for the usual case, every byte as it stands; escapes make more as they come.
  StringSink sink(out, n + 2);
  sink.put('"');
  std::size_t run = 0;  // where the bytes not yet written start
  for (;;) {
    // Valid characters beyond ASCII are copied as they stand, with the plain runs after them.
    while (i < n && static_cast<unsigned char>(data[i]) >= 0x80) {
      Rune r = decodeRune(s, i);
      if (r.size == 1 || r.value == 0x2028 || r.value == 0x2029) break;
      i += r.size;
      i += plainRun(data + i, n - i, escape_html);
    }
    sink.put(data + run, i - run);
    if (i == n) break;
    // Quotes and backslashes, the most common escapes (JSON inside JSON), right here.
    if (const char c = data[i]; c == '"' || c == '\\') {
      char* w = sink.take(2);
      w[0] = '\\';
      w[1] = c;
      ++i;
    } else {
      i += writeSpecial(sink, s, i, escape_html);
    }
    run = i;
    i += plainRun(data + i, n - i, escape_html);
  }
  sink.put('"');
  sink.finish();
}

void writeDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no spelling for these
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result res;
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  if (sci) {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  std::string text(buf, res.ptr);
  if (sci) {
    // e-07 -> e-7, the short exponent form.
    auto e = text.find('e');
    if (e != std::string::npos && e + 3 < text.size() + 1 && text.size() > e + 3 &&
        text[e + 2] == '0') {
      text.erase(e + 2, 1);
    }
  }
  out += text;
}

template <typename J>
void write(std::string& out, const J& v, const EncodeOptions& opt, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d * opt.indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      writeDouble(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      writeString(out, v.template get_ref<const std::string&>(), opt.escape_html);
      return;
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (opt.indent >= 0) newline(depth + 1);
        write(out, item, opt, depth + 1);
      }
      if (opt.indent >= 0) newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (opt.indent >= 0) newline(depth + 1);
        writeString(out, it.key(), opt.escape_html);
        out += opt.indent >= 0 ? ": " : ":";
        write(out, it.value(), opt, depth + 1);
      }
      if (opt.indent >= 0) newline(depth);
      out += '}';
      return;
    }
  }
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string encode(const Json& value, EncodeOptions options) {
  std::string out;
  write(out, value, options, 0);
  return out;
}

std::string encode(const OJson& value, EncodeOptions options) {
  std::string out;
  write(out, value, options, 0);
  return out;
}

std::string encodeIndented(const OJson& value) { return encode(value, {.indent = 2}); }
std::string encodeIndented(const Json& value) { return encode(value, {.indent = 2}); }

std::string encodeString(std::string_view s, bool escape_html) {
  std::string out;
  writeString(out, s, escape_html);
  return out;
}

void appendEncodedString(std::string& out, std::string_view s, bool escape_html) {
  writeString(out, s, escape_html);
}

void appendCanonicalAsString(std::string& out, std::string_view canonical) {
  const char* p = canonical.data();
  const std::size_t n = canonical.size();
  const std::size_t len = out.size();
  // Room for the worst case, every byte escaped; each input byte writes at most two, so a
  // sixteen-byte store while sixteen input bytes remain always lands inside it.
  out.resize(len + 2 * n + 2);
  char* w = out.data() + len;
  *w++ = '"';
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    const auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    if (mask == 0) {
      w += 16;
      i += 16;
      continue;
    }
    // The bytes before the first escape are in place; the escape follows them.
    const auto k = static_cast<std::size_t>(std::countr_zero(mask));
    w += k;
    *w++ = '\\';
    *w++ = p[i + k];
    i += k + 1;
  }
#endif
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '"' || c == '\\') *w++ = '\\';
    *w++ = c;
  }
  *w++ = '"';
  out.resize(static_cast<std::size_t>(w - out.data()));
}

void appendHTMLEscaped(std::string& out, std::string_view json_text) {
  const char* p = json_text.data();
  const std::size_t n = json_text.size();
  StringSink sink(out, n);
  for (std::size_t i = 0; i < n;) {
    const std::size_t run = htmlFreeRun(p + i, n - i);
    sink.put(p + i, run);
    i += run;
    if (i == n) break;
    const char c = p[i++];
    sink.put(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026", 6);
  }
  sink.finish();
}

namespace {

// The deepest nesting of arrays and objects in text, counted outside strings; stops counting
// once past limit. Malformed text is left to the parser.
std::size_t nestingDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest && (deepest = depth) > limit) return deepest;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace

namespace {

// Reads one canonical compact value at text[i], writing it to out with HTML escapes undone.
// What it writes is never longer than what it reads, so out is sized once to the text and
// written through a pointer.
class CanonicalReader {
 public:
  CanonicalReader(std::string_view text, char* out) : s_(text), w_(out) {}

  bool document() {
    if (!value(0)) return false;
    return i_ == s_.size();
  }
  [[nodiscard]] char* end() const { return w_; }

 private:
  void emit(char c) { *w_++ = c; }
  void emit(const char* p, std::size_t n) {
    std::memcpy(w_, p, n);
    w_ += n;
  }
  // emit for the n bytes of the text at `at`. Most runs are short (keys, words): those are
  // copied as one sixteen-byte block where the text has that many bytes from `at`. The block
  // fits the output too, as the output never runs ahead of the text read.
  void emitRun(std::size_t at, std::size_t n) {
#if defined(__SSE2__)
    if (n <= 16 && at + 16 <= s_.size()) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w_),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + at)));
      w_ += n;
      return;
    }
#endif
    emit(s_.data() + at, n);
  }

  bool value(std::size_t depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    emit(word.data(), word.size());
    i_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*) within int64 (negative) or uint64, as the encoder writes integers.
  bool number() {
    const std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    std::size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    std::size_t count = i_ - digits;
    if (count == 0 || count > 20 || (count > 1 && s_[digits] == '0')) return false;
    if (negative && count == 1 && s_[digits] == '0') return false;  // "-0" is read as a float
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    if (count >= 19) {  // may pass 64 bits
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(s_.data() + digits, s_.data() + i_, v);
      if (ec != std::errc() || end != s_.data() + i_) return false;
      if (negative && v > (std::uint64_t{1} << 63)) return false;
    }
    emit(s_.data() + start, i_ - start);
    return true;
  }

  bool string() {
    ++i_;  // the opening quote
    emit('"');
    const std::size_t n = s_.size();
    for (;;) {
      std::size_t run = i_;
      for (;;) {
        i_ += plainRun<false>(s_.data() + i_, n - i_);
        if (i_ >= n || static_cast<unsigned char>(s_[i_]) < 0x80) break;
        Rune r = decodeRune(s_, i_);
        if ((r.value == 0xFFFD && r.size == 1) || r.value == 0x2028 || r.value == 0x2029) {
          return false;  // the encoder writes neither invalid bytes nor these two raw
        }
        i_ += r.size;
      }
      emitRun(run, i_ - run);
      if (i_ >= n || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      if (s_[i_] == '"') {
        ++i_;
        emit('"');
        return true;
      }
      if (!escape()) return false;
    }
  }

  // One escape as the encoder writes it; the HTML ones become their characters.
  bool escape() {
    if (i_ + 1 >= s_.size()) return false;
    char c = s_[i_ + 1];
    if (c == '"' || c == '\\' || c == 'n' || c == 'r' || c == 't' || c == 'b' || c == 'f') {
      emit(s_.data() + i_, 2);
      i_ += 2;
      return true;
    }
    if (c != 'u' || i_ + 6 > s_.size()) return false;
    std::string_view hex = s_.substr(i_ + 2, 4);
    const char html = hex == "003c" ? '<' : hex == "003e" ? '>' : hex == "0026" ? '&' : '\0';
    if (html != '\0') {
      emit(html);
      i_ += 6;
      return true;
    }
    bool control = hex.starts_with("00") && (hex[2] == '0' || hex[2] == '1') &&
                   ((hex[3] >= '0' && hex[3] <= '9') || (hex[3] >= 'a' && hex[3] <= 'f'));
    // Controls with a short escape of their own are never written as \u00XX.
    if (control &&
        (hex == "0008" || hex == "0009" || hex == "000a" || hex == "000c" || hex == "000d")) {
      return false;
    }
    if (!control && hex != "2028" && hex != "2029") return false;
    emit(s_.data() + i_, 6);
    i_ += 6;
    return true;
  }

  bool array(std::size_t depth) {
    if (depth > kMaxJsonDepth) return false;
    ++i_;
    emit('[');
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      emit(']');
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      if (i_ >= s_.size()) return false;
      char c = s_[i_++];
      emit(c);
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(std::size_t depth) {
    if (depth > kMaxJsonDepth) return false;
    ++i_;
    emit('{');
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      emit('}');
      return true;
    }
    // A repeated key would be merged by a parse, so text holding one is not canonical. Keys
    // are compared as written out, where they stay: the few of a small object in place, a
    // large object's in a set, made only then: this runs for every object of an answer.
    constexpr std::size_t kFewKeys = 8;
    const char* few_at[kFewKeys];  // filled as keys come
    std::size_t few_size[kFewKeys];
    std::size_t count = 0;
    std::optional<std::unordered_set<std::string_view>> many;
    for (;;) {
      const char* key_at = w_;
      if (i_ >= s_.size() || s_[i_] != '"' || !string()) return false;
      const auto key_size = static_cast<std::size_t>(w_ - key_at);
      if (count < kFewKeys) {
        for (std::size_t k = 0; k < count; ++k) {
          // Keys as written hold their quotes: the first byte after the quote tells most apart.
          if (few_size[k] == key_size && few_at[k][1] == key_at[1] &&
              std::memcmp(few_at[k], key_at, key_size) == 0) {
            return false;
          }
        }
        few_at[count] = key_at;
        few_size[count++] = key_size;
      } else {
        if (!many) {
          many.emplace();
          for (std::size_t k = 0; k < kFewKeys; ++k) many->emplace(few_at[k], few_size[k]);
        }
        if (!many->emplace(key_at, key_size).second) return false;
      }
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      emit(':');
      if (!value(depth)) return false;
      if (i_ >= s_.size()) return false;
      char c = s_[i_++];
      emit(c);
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  std::string_view s_;
  char* w_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::string> canonicalCompactJson(std::string_view text) {
  std::string out(text.size(), '\0');
  CanonicalReader reader(text, out.data());
  if (!reader.document()) return std::nullopt;
  out.resize(static_cast<std::size_t>(reader.end() - out.data()));
  return out;
}

Result<OJson> parseJson(std::string_view text) {
  // Everything that walks a parsed value recurses, so depth is bounded before parsing.
  if (nestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    return fail("json: syntax error: nesting deeper than " + std::to_string(kMaxJsonDepth) +
                " levels");
  }
  std::string fixed;
  if (!validUTF8(text)) {
    fixed = toValidUTF8(text);
    text = fixed;
  }
  try {
    return OJson::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = msg.find("] ");
        msg.starts_with("[json.exception") && close != std::string::npos) {
      msg.erase(0, close + 2);
    }
    return fail("json: " + msg);
  }
}

const OJson* findMember(const OJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

const char* jsonTypeName(const OJson& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    default:
      return "null";
  }
}

ObjectDecoder::ObjectDecoder(const OJson& value, std::string_view type_name)
    : value_(value), type_name_(type_name) {
  if (!value.is_object() && !value.is_null()) {
    error_ =
        Error("json: cannot unmarshal " + std::string(jsonTypeName(value)) + " into " + type_name_);
  }
}

const OJson* ObjectDecoder::member(std::string_view key) const {
  if (!ok()) return nullptr;
  const OJson* v = findMember(value_, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

void ObjectDecoder::mismatch(std::string_view key, const OJson& value, std::string_view want) {
  if (!ok()) return;
  error_ = Error("json: cannot unmarshal " + std::string(jsonTypeName(value)) + " into field " +
                 type_name_ + "." + std::string(key) + " of type " + std::string(want));
}

ObjectDecoder& ObjectDecoder::field(std::string_view key, std::string& out) {
  if (const OJson* v = member(key)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      mismatch(key, *v, "string");
    }
  }
  return *this;
}

namespace {
std::optional<std::int64_t> asInt64(const OJson& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}
}  // namespace

ObjectDecoder& ObjectDecoder::field(std::string_view key, std::int64_t& out) {
  if (const OJson* v = member(key)) {
    if (auto i = asInt64(*v)) {
      out = *i;
    } else {
      mismatch(key, *v, "int64");
    }
  }
  return *this;
}

ObjectDecoder& ObjectDecoder::field(std::string_view key, int& out) {
  if (const OJson* v = member(key)) {
    auto i = asInt64(*v);
    if (i && *i >= INT32_MIN && *i <= INT32_MAX) {
      out = static_cast<int>(*i);
    } else {
      mismatch(key, *v, "int");
    }
  }
  return *this;
}

ObjectDecoder& ObjectDecoder::field(std::string_view key, bool& out) {
  if (const OJson* v = member(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      mismatch(key, *v, "bool");
    }
  }
  return *this;
}

ObjectDecoder& ObjectDecoder::field(std::string_view key, double& out) {
  if (const OJson* v = member(key)) {
    if (v->is_number()) {
      out = v->get<double>();
    } else {
      mismatch(key, *v, "float64");
    }
  }
  return *this;
}

ObjectDecoder& ObjectDecoder::field(std::string_view key, std::vector<std::string>& out) {
  if (const OJson* v = member(key)) {
    if (!v->is_array()) {
      mismatch(key, *v, "[]string");
      return *this;
    }
    std::vector<std::string> items;
    items.reserve(v->size());
    for (const auto& item : *v) {
      if (item.is_string()) {
        items.push_back(item.get<std::string>());
      } else if (item.is_null()) {
        items.emplace_back();
      } else {
        mismatch(key, item, "string");
        return *this;
      }
    }
    out = std::move(items);
  }
  return *this;
}

ObjectDecoder& ObjectDecoder::raw(std::string_view key, OJson& out) {
  if (!ok()) return *this;
  if (const OJson* v = findMember(value_, key)) out = *v;
  return *this;
}

ObjectDecoder& ObjectDecoder::optional(std::string_view key, std::optional<std::int64_t>& out) {
  if (const OJson* v = member(key)) {
    if (auto i = asInt64(*v)) {
      out = *i;
    } else {
      mismatch(key, *v, "int64");
    }
  }
  return *this;
}

Result<void> ObjectDecoder::finish() const {
  if (!ok()) return std::unexpected(error_);
  return {};
}

Result<std::string> jsonString(const OJson& value) {
  if (value.is_null()) return std::string();
  if (!value.is_string()) {
    return fail("json: cannot unmarshal " + std::string(jsonTypeName(value)) + " into string");
  }
  return value.get<std::string>();
}

Result<std::int64_t> jsonInt(const OJson& value) {
  if (value.is_null()) return 0;
  if (auto i = asInt64(value)) return *i;
  return fail("json: cannot unmarshal " + std::string(jsonTypeName(value)) + " into int64");
}

JsonValue::JsonValue(OJson value) : value_(std::make_shared<const OJson>(std::move(value))) {}

JsonValue::JsonValue(const Json& value) : value_(std::make_shared<const OJson>(value)) {}

struct JsonValue::Lazy {
  std::once_flag parsed;
  OJson value;
};

JsonValue JsonValue::fromEncoded(std::string text) {
  JsonValue out;
  out.text_ = std::make_shared<const std::string>(std::move(text));
  out.lazy_ = std::make_shared<Lazy>();
  return out;
}

bool JsonValue::isNull() const {
  if (value_) return value_->is_null();
  return text_ == nullptr || *text_ == "null";
}

const OJson& JsonValue::operator*() const {
  static const OJson kNull;
  if (value_) return *value_;
  if (lazy_) {
    std::call_once(lazy_->parsed, [this] {
      if (auto parsed = parseJson(*text_)) lazy_->value = std::move(*parsed);
    });
    return lazy_->value;
  }
  return kNull;
}

std::string JsonValue::text() const {
  if (text_) return *text_;
  return value_ ? encode(*value_) : std::string();
}

JsonValue JsonValue::withText(JsonValue value) {
  if (!value.has_value()) return value;  // absent stays absent
  if (!value.text_) value.text_ = std::make_shared<const std::string>(value.text());
  return value;
}

namespace internal {

bool jsonIsNull(const OJson& value) { return value.is_null(); }
bool jsonIsArray(const OJson& value) { return value.is_array(); }

Error notAList(const OJson& value, std::string_view what) {
  return Error("json: cannot unmarshal " + std::string(jsonTypeName(value)) + " into " +
               std::string(what));
}

void forEachElement(const OJson& value, const std::function<bool(const OJson&)>& each) {
  for (const auto& item : value) {
    if (!each(item)) return;
  }
}

}  // namespace internal

}  // namespace vexa::core
