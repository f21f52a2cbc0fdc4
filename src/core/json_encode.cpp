// The encoders of core/json.h: a value is walked member by member; its strings go through the
// scanner of core/internal/json_scan.h.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/internal/json_scan.h"
#include "core/json.h"

namespace vexa::core {
namespace {

using internal::StringSink;
using internal::writeString;

// Without a precision, to_chars writes the fewest digits that read back as the same double. A
// whole number gets no decimal point: 3.0 is written as 3, which parses back as an integer.
void writeDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no spelling for these
    return;
  }
  // Ample for both forms: fixed is used only below 1e21, so at most 21 digits stand before the
  // point. The result's error code is therefore not looked at.
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result res;
  // Zero is kept out of the scientific form by its own test, as it is also below 1e-6.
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
    // to_chars writes at least two exponent digits. In 1e-07 the zero after the sign goes, giving
    // 1e-7; 1e-10 and 1e+21 have no leading zero and stay.
    if (e != std::string::npos && e + 3 < text.size() + 1 && text.size() > e + 3 &&
        text[e + 2] == '0') {
      text.erase(e + 2, 1);
    }
  }
  out += text;
}

// Calls itself for each element and member. The depth only sets the indentation; nothing here
// limits it, so a value built in code recurses as deep as it is nested.
template <typename J>
void write(std::string& out, const J& v, const EncodeOptions& opt, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    // Called only when indent is 0 or more, so the product is never negative before the cast. An
    // indent of 0 gives line feeds without spaces.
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
      // Kept apart from the signed case so that values above INT64_MAX come out whole.
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      writeDouble(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      writeString(out, v.template get_ref<const std::string&>(), opt.escape_html);
      return;
    case nlohmann::json::value_t::binary:
      // JSON has no binary type, so the bytes are dropped and a null is written.
      out += "null";
      return;
    case nlohmann::json::value_t::array: {
      // An empty array stays "[]" when indented too, with no line feed inside.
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
      // Members are written in the container's own order: sorted for Json, as inserted for OJson.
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

void appendHTMLEscaped(std::string& out, std::string_view json_text) {
  const char* p = json_text.data();
  const std::size_t n = json_text.size();
  // Makes room for the text unescaped; each escape takes six bytes for one, and the sink grows as
  // needed. The text must not be a view of out, whose buffer may move.
  StringSink sink(out, n);
  for (std::size_t i = 0; i < n;) {
    const std::size_t run = internal::htmlFreeRun(p + i, n - i);
    sink.put(p + i, run);
    i += run;
    if (i == n) break;
    // The run stopped before the end, so this byte is one of the three, and what is neither < nor
    // > must be &.
    const char c = p[i++];
    sink.put(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026", 6);
  }
  sink.finish();
}

}  // namespace vexa::core
