// Parsing and reading JSON values: parseJson, the decoders of records and JsonValue. Encoding
// is in json_encode.cpp, the recogniser of canonical text in internal/json_canonical.cpp.
#include "core/json.h"

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace vexa::core {
namespace {

// Only A to Z are folded, so "ID" matches "id", while bytes beyond ASCII must be equal as they
// stand. The size test comes first because the loop indexes b by the length of a.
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

// The deepest nesting of arrays and objects in text, counted outside strings; stops counting
// once past limit. Malformed text is left to the parser.
std::size_t nestingDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so the inner quote of "a\"[" neither ends the string
        // nor lets the bracket count. A backslash as the last byte just ends the loop.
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
        // Stops at limit + 1: with a limit of 512, the 513th open bracket returns 513, which is
        // enough for the caller's test.
        if (++depth > deepest && (deepest = depth) > limit) return deepest;
        break;
      case ']':
      case '}':
        // The depth is unsigned, so a stray closing bracket must not take it below zero, where it
        // would wrap to a huge number.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace

Result<OJson> parseJson(std::string_view text) {
  // Everything that walks a parsed value recurses, so depth is bounded before parsing.
  if (nestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    return fail("json: syntax error: nesting deeper than " + std::to_string(kMaxJsonDepth) +
                " levels");
  }
  // Declared outside the if because text may become a view of it and has to stay valid through the
  // parse.
  std::string fixed;
  if (!validUTF8(text)) {
    fixed = toValidUTF8(text);
    text = fixed;
  }
  // The library reports bad input by throwing; its exceptions are turned into an error result
  // here.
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

// The result points into object, so it is good only while object lives and is not changed.
// Anything but an object gives nullptr.
const OJson* findMember(const OJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // In {"ID":1,"id":2} the key "id" finds 2 here, while "Id" has no exact match and takes 1 from
  // the loop below.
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
    // Binary and discarded values end here too and are reported as "null".
    default:
      return "null";
  }
}

// Holds a reference to value, which must outlive the decoder. A null is accepted: findMember finds
// nothing in it, so the fields keep what they had.
ObjectDecoder::ObjectDecoder(const OJson& value, std::string_view type_name)
    : value_(value), type_name_(type_name) {
  if (!value.is_object() && !value.is_null()) {
    error_ =
        Error("json: cannot unmarshal " + std::string(jsonTypeName(value)) + " into " + type_name_);
  }
}

// Once an error is recorded this returns nullptr, so later fields are left alone, while fields
// decoded before the error keep their new values.
const OJson* ObjectDecoder::member(std::string_view key) const {
  if (!ok()) return nullptr;
  const OJson* v = findMember(value_, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

// For the type name "Task", a string found under "id" where an int64 is wanted gives "json: cannot
// unmarshal string into field Task.id of type int64".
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
// The parser stores non-negative integers as unsigned, so both kinds are handled:
// 9223372036854775807 passes and 9223372036854775808 gives nullopt. A float gives nullopt even
// when whole, such as 1.0.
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
    // The range is checked before the cast: 2147483648 fits in 64 bits but is a mismatch here.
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
    // Integers are taken too, but above 2^53 they may be rounded: 9007199254740993 is read as
    // 9007199254740992.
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
    // Collected aside, so that a bad element leaves out untouched instead of half filled.
    std::vector<std::string> items;
    items.reserve(v->size());
    for (const auto& item : *v) {
      if (item.is_string()) {
        items.push_back(item.get<std::string>());
      } else if (item.is_null()) {
        // A null element becomes an empty string and keeps its place: ["a",null] gives two items.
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

// Looks up with findMember, not member, so an explicit null is copied into out; a missing member
// leaves out as it was.
ObjectDecoder& ObjectDecoder::raw(std::string_view key, OJson& out) {
  if (!ok()) return *this;
  if (const OJson* v = findMember(value_, key)) out = *v;
  return *this;
}

// A missing or null member does not clear out, so it reads as absent only if it came in empty.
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
  // Also reached by numbers that are not 64-bit integers: 1.5 gives "json: cannot unmarshal number
  // into int64".
  return fail("json: cannot unmarshal " + std::string(jsonTypeName(value)) + " into int64");
}

JsonValue::JsonValue(OJson value) : value_(std::make_shared<const OJson>(std::move(value))) {}

JsonValue::JsonValue(const Json& value) : value_(std::make_shared<const OJson>(value)) {}

// Copies of a JsonValue share one Lazy, so a single parse serves them all. A once_flag can be
// neither copied nor moved, which is why it sits behind a shared pointer.
struct JsonValue::Lazy {
  std::once_flag parsed;
  OJson value;
};

// The text is not checked here, and value_ stays null for good: later reads go through lazy_.
JsonValue JsonValue::fromEncoded(std::string text) {
  JsonValue out;
  out.text_ = std::make_shared<const std::string>(std::move(text));
  out.lazy_ = std::make_shared<Lazy>();
  return out;
}

bool JsonValue::isNull() const {
  if (value_) return value_->is_null();
  // Answers from the text without parsing it. This relies on the compact form, as "null" with
  // spaces around it would not match.
  return text_ == nullptr || *text_ == "null";
}

const OJson& JsonValue::operator*() const {
  static const OJson kNull;
  if (value_) return *value_;
  if (lazy_) {
    // Concurrent first readers wait for one parse. If the text does not parse, the value stays a
    // JSON null and is not tried again.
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
  // The parameter is a copy, so the caller's own value gains no text; both still share the parsed
  // value.
  if (!value.text_) value.text_ = std::make_shared<const std::string>(value.text());
  return value;
}

namespace internal {

// The decodeList template lives in a header where OJson is only declared, so it reaches the value
// through these functions, compiled where the type is complete.
bool jsonIsNull(const OJson& value) { return value.is_null(); }
bool jsonIsArray(const OJson& value) { return value.is_array(); }

Error notAList(const OJson& value, std::string_view what) {
  return Error("json: cannot unmarshal " + std::string(jsonTypeName(value)) + " into " +
               std::string(what));
}

// Stops as soon as each returns false, which is how decodeList ends at the first element that
// fails.
void forEachElement(const OJson& value, const std::function<bool(const OJson&)>& each) {
  for (const auto& item : value) {
    if (!each(item)) return;
  }
}

}  // namespace internal

}  // namespace vexa::core
