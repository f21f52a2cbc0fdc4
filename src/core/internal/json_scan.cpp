#include "core/internal/json_scan.h"

#include "core/text.h"

namespace vexa::core::internal {
namespace {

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

}  // namespace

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

}  // namespace vexa::core::internal
