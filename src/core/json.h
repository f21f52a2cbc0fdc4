// JSON encoding and decoding with the program's conventions. Records are built as
// OJson (members in declared order); maps are built as Json (keys sorted ascending). Every
// encoder here replaces invalid UTF-8 with U+FFFD, never throws, writes floats in their
// shortest round-trip form and, on request, escapes <, > and & as \u003c, \u003e, \u0026.
//   std::string body = encode(Json{{"b", 1}, {"a", 2}});          // {"a":2,"b":1}
//   std::string state = encodeIndented(record);                    // two-space indentation
//   ObjectDecoder d(value, "Task"); d.field("id", task.ID).field("title", task.Title);
//   if (auto ok = d.finish(); !ok) ...
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vexa::core {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// An immutable JSON value that records can carry without the JSON library in their headers.
// Copies share the value. A default-constructed JsonValue is absent, which is distinct from a
// present JSON null; dereferencing an absent value gives a JSON null. A value may carry its
// compact text too, encoded once and shared by every reader of text().
class JsonValue {
 public:
  JsonValue() = default;
  JsonValue(OJson value);        // NOLINT(google-explicit-constructor): results are JSON
  JsonValue(const Json& value);  // NOLINT(google-explicit-constructor): keeps key order

  // The same value carrying its compact text (encode(*value)), computed here once.
  [[nodiscard]] static JsonValue withText(JsonValue value);
  // A value given as its compact text, exactly as encode writes it: what only passes on as
  // text is never parsed; the value is parsed from it the first time it is looked into.
  [[nodiscard]] static JsonValue fromEncoded(std::string text);
  // The compact text when the value carries it, else null.
  [[nodiscard]] const std::string* encodedText() const { return text_.get(); }

  [[nodiscard]] bool has_value() const { return value_ != nullptr || text_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // True when absent or a JSON null: the cases a record leaves out.
  [[nodiscard]] bool isNull() const;
  [[nodiscard]] const OJson& operator*() const;
  [[nodiscard]] const OJson* operator->() const { return &**this; }
  // Compact JSON text; "" when absent.
  [[nodiscard]] std::string text() const;

 private:
  struct Lazy;
  std::shared_ptr<const OJson> value_;
  std::shared_ptr<const std::string> text_;  // compact text of the value, when carried
  std::shared_ptr<Lazy> lazy_;               // a value given as text: parsed on first use
};

struct EncodeOptions {
  bool escape_html = false;  // write <, >, & as \u003c, \u003e, \u0026
  int indent = -1;           // -1: compact; otherwise spaces per level
};

[[nodiscard]] std::string encode(const Json& value, EncodeOptions options = {});
[[nodiscard]] std::string encode(const OJson& value, EncodeOptions options = {});
// Two-space indentation, no trailing line feed: the form of every state file.
[[nodiscard]] std::string encodeIndented(const OJson& value);
[[nodiscard]] std::string encodeIndented(const Json& value);
// A JSON string literal for s (with quotes).
[[nodiscard]] std::string encodeString(std::string_view s, bool escape_html = false);
// Appends the JSON string literal for s to out.
void appendEncodedString(std::string& out, std::string_view s, bool escape_html = false);
// Appends compact JSON text that encode wrote without HTML escaping, as encode with HTML
// escaping would have written it: <, > and & can only stand inside strings there, so each
// becomes its escape and nothing else changes.
void appendHTMLEscaped(std::string& out, std::string_view json_text);

// Arrays and objects nested deeper than this are refused by parseJson.
inline constexpr std::size_t kMaxJsonDepth = 512;

// When text is one JSON value exactly as encode writes it compactly (with or without HTML
// escaping; numbers integers only, in 64 bits), returns it as encode would write it without
// HTML escaping: the form encode(parseJson(text)) has. Otherwise nullopt, and a caller that
// needs the value parses it. One pass and one copy: for text that only passes through.
[[nodiscard]] std::optional<std::string> canonicalCompactJson(std::string_view text);
// Appends the JSON string literal for text that canonicalCompactJson returned, exactly as
// appendEncodedString would write it. Such text holds no control byte, no invalid UTF-8 and
// no U+2028 or U+2029, so only quotes and backslashes need escapes: copied sixteen bytes at a
// time, without looking at characters. For any other text, use appendEncodedString.
void appendCanonicalAsString(std::string& out, std::string_view canonical);

// Parses one JSON document (trailing white space allowed). Invalid UTF-8 inside the text is
// read as U+FFFD. The error carries the parser's message; nesting deeper than kMaxJsonDepth
// is a parse error too.
[[nodiscard]] Result<OJson> parseJson(std::string_view text);

// The member named key: an exact match first, else the first case-insensitive match.
[[nodiscard]] const OJson* findMember(const OJson& object, std::string_view key);

// "string", "number", "object", "array", "bool" or "null": names used in decode errors.
[[nodiscard]] const char* jsonTypeName(const OJson& value);

// Decodes the members of one JSON object into fields. A missing member or null leaves the
// field as it is; a member of the wrong type records the first error, which finish() returns.
// A value that is neither an object nor null is an error too.
class ObjectDecoder {
 public:
  ObjectDecoder(const OJson& value, std::string_view type_name);

  ObjectDecoder& field(std::string_view key, std::string& out);
  ObjectDecoder& field(std::string_view key, std::int64_t& out);
  ObjectDecoder& field(std::string_view key, int& out);
  ObjectDecoder& field(std::string_view key, bool& out);
  ObjectDecoder& field(std::string_view key, double& out);
  ObjectDecoder& field(std::string_view key, std::vector<std::string>& out);
  // The raw member value (null when missing).
  ObjectDecoder& raw(std::string_view key, OJson& out);
  // Integer member where null and missing mean "absent".
  ObjectDecoder& optional(std::string_view key, std::optional<std::int64_t>& out);

  // Reads a member with a custom reader: fn(const OJson&) -> Result<void>; not called when the
  // member is missing or null.
  template <typename Fn>
  ObjectDecoder& with(std::string_view key, Fn&& fn) {
    if (const OJson* v = member(key)) {
      if (auto r = fn(*v); !r && error_.message().empty()) error_ = r.error();
    }
    return *this;
  }

  [[nodiscard]] Result<void> finish() const;
  [[nodiscard]] bool ok() const { return error_.message().empty(); }

  // The member value, or nullptr when missing, null or when decoding already failed.
  [[nodiscard]] const OJson* member(std::string_view key) const;

  // Records a type mismatch for key unless an error is already recorded.
  void mismatch(std::string_view key, const OJson& value, std::string_view want);

 private:
  const OJson& value_;
  std::string type_name_;
  Error error_;
};

// A JSON list of records: null is an empty list, anything but an array is an error naming
// what ("[]Task"), and the first element that fails ends the decode.
//   auto tasks = decodeList<Task>(value, "[]Task", decodeTask);
template <typename T, typename Fn>
[[nodiscard]] Result<std::vector<T>> decodeList(const OJson& value, std::string_view what,
                                                Fn&& decode);

// Decoders for single values with the same rules (wrong type is an error).
[[nodiscard]] Result<std::string> jsonString(const OJson& value);
[[nodiscard]] Result<std::int64_t> jsonInt(const OJson& value);

namespace internal {
[[nodiscard]] bool jsonIsNull(const OJson& value);
[[nodiscard]] bool jsonIsArray(const OJson& value);
[[nodiscard]] Error notAList(const OJson& value, std::string_view what);
// Calls each(element) for every element of an array value.
void forEachElement(const OJson& value, const std::function<bool(const OJson&)>& each);
}  // namespace internal

template <typename T, typename Fn>
Result<std::vector<T>> decodeList(const OJson& value, std::string_view what, Fn&& decode) {
  std::vector<T> out;
  if (internal::jsonIsNull(value)) return out;
  if (!internal::jsonIsArray(value)) return std::unexpected(internal::notAList(value, what));
  std::optional<Error> failed;
  internal::forEachElement(value, [&](const OJson& item) {
    auto v = decode(item);
    if (!v) {
      failed = v.error();
      return false;
    }
    out.push_back(std::move(*v));
    return true;
  });
  if (failed) return std::unexpected(*failed);
  return out;
}

}  // namespace vexa::core
