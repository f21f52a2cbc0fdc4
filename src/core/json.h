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
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vexa::core {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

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

// Parses one JSON document (trailing white space allowed). Invalid UTF-8 inside the text is
// read as U+FFFD. The error carries the parser's message.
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

// Decoders for single values with the same rules (wrong type is an error).
[[nodiscard]] Result<std::string> jsonString(const OJson& value);
[[nodiscard]] Result<std::int64_t> jsonInt(const OJson& value);

}  // namespace vexa::core
