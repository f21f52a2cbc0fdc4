// The byte-level pieces of JSON string writing that the encoder and the canonical-text
// recogniser share: runs of bytes that stand in a string literal as they are, found sixteen
// bytes at a time where the machine has SSE2; an output buffer grown ahead of the writes; and
// the writer of one string literal.
//   std::size_t n = plainRun<false>(p, size);   // bytes at p that need no escape
//   writeString(out, text, /*escape_html=*/true);
// plainRun is defined here so that the loops calling it keep it inline.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vexa::core::internal {

// ASCII bytes that a JSON string can hold as they stand (0: needs an escape); '<', '>' and
// '&' are marked 2, as they stand only when HTML escaping is off.
inline constexpr std::array<unsigned char, 128> kPlainASCII = [] {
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

inline std::size_t plainRun(const char* p, std::size_t n, bool html) {
  return html ? plainRun<true>(p, n) : plainRun<false>(p, n);
}

// The length of the run at p (at most n bytes) holding none of '<', '>' and '&'.
[[nodiscard]] std::size_t htmlFreeRun(const char* p, std::size_t n);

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

// Appends the JSON string literal for s to out (see appendEncodedString in core/json.h).
void writeString(std::string& out, std::string_view s, bool escape_html);

}  // namespace vexa::core::internal
