// Recognises JSON text that is already in the form encode writes, so that the bridge can pass
// a kernel's answer on as text without parsing and encoding it again.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/internal/json_scan.h"
#include "core/json.h"
#include "core/text.h"

namespace vexa::core {
namespace {

using internal::plainRun;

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

}  // namespace vexa::core
