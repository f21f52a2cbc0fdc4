// One table of fields per record, read by both its decoder and its encoder, so that a record's
// JSON names, their order and each member's quirks are written down once. A field is a JSON
// name, a member pointer, a Presence (how the encoder treats an empty value) and a codec (how
// the member is read and written; Plain unless the member has a quirk).
//   constexpr auto kTaskStateFields =
//       core::fieldTable<TaskState>("TaskState")
//           .field("id", &TaskState::ID)
//           .field("branch", &TaskState::Branch, core::Presence::kOmitEmpty)
//           .field("events", &TaskState::Events, core::Presence::kAlways,
//                  core::nested(decodeEvents));
//   Result<TaskState> state = kTaskStateFields.decode(value);  // ObjectDecoder's rules
//   OJson json = kTaskStateFields.encode(state);                // members in table order
// It brings in the whole JSON library: include it only from the .cpp file that defines a table.
#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vexa::core {

// How the encoder writes a member whose value is empty: an empty text or list, zero, false, an
// absent optional, or what the codec's empty() says (a record without == is never empty).
enum class Presence {
  kAlways,         // written whatever its value
  kOmitEmpty,      // left out when empty
  kNullWhenEmpty,  // written as null when empty
};

// Members ObjectDecoder reads as they are (texts, integers, booleans, floats, lists of texts,
// optional integers where null means absent), written as the same JSON value.
struct Plain {
  template <typename T>
  void decode(ObjectDecoder& d, std::string_view key, T& out) const {
    if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
      d.optional(key, out);
    } else {
      d.field(key, out);
    }
  }
  template <typename T>
  OJson encode(const T& value) const {
    if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
      return value ? OJson(*value) : OJson();
    } else {
      return OJson(value);
    }
  }
};

// Members that are records, optional records or lists of records: read by read(const OJson&),
// which returns Result<member or its record>, when the member is present and not null; written
// by the record's own toJson. Without a reader the member can only be written.
struct NoReader {};
template <typename Read = NoReader>
struct Nested {
  Read read;

  template <typename T>
  void decode(ObjectDecoder& d, std::string_view key, T& out) const {
    static_assert(!std::is_same_v<Read, NoReader>, "a member without a reader is only written");
    d.with(key, [&](const OJson& value) -> Result<void> {
      auto decoded = read(value);
      if (!decoded) return std::unexpected(decoded.error());
      out = std::move(*decoded);
      return {};
    });
  }
  template <typename T>
  OJson encode(const T& value) const {
    return encodeRecord(value);
  }

 private:
  template <typename R>
  static OJson encodeRecord(const std::optional<R>& record) {
    return record ? encodeRecord(*record) : OJson();
  }
  template <typename R>
  static OJson encodeRecord(const std::vector<R>& records) {
    OJson out = OJson::array();
    for (const R& r : records) out.push_back(encodeRecord(r));
    return out;
  }
  template <typename R>
  static OJson encodeRecord(const R& record) {
    return toJson(record);  // found beside the record's type
  }
};

template <typename Read>
constexpr Nested<Read> nested(Read read) {
  return Nested<Read>{read};
}
constexpr Nested<> nested() { return Nested<>{}; }

namespace internal {

template <typename Codec, typename T>
bool isEmptyValue(const Codec& codec, const T& value) {
  if constexpr (requires { codec.empty(value); }) {
    return codec.empty(value);
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else if constexpr (requires { value.has_value(); }) {
    return !value.has_value();
  } else if constexpr (std::equality_comparable<T>) {
    return value == T{};
  } else {
    return false;  // a record without a notion of empty is always written
  }
}

template <typename Record, typename Member, typename Codec>
struct Field {
  std::string_view name;
  Member Record::*member;
  Presence presence;
  Codec codec;

  void decodeInto(ObjectDecoder& d, Record& record) const { codec.decode(d, name, record.*member); }
  void encodeInto(OJson& out, const Record& record) const {
    const Member& value = record.*member;
    if (presence != Presence::kAlways && isEmptyValue(codec, value)) {
      if (presence == Presence::kNullWhenEmpty) out[std::string(name)] = nullptr;
      return;
    }
    out[std::string(name)] = codec.encode(value);
  }
};
}  // namespace internal

// The fields of Record in JSON order; built by fieldTable<Record>("Record").field(...)....
template <typename Record, typename... Fields>
class FieldTable {
 public:
  constexpr FieldTable(std::string_view type_name, std::tuple<Fields...> fields)
      : type_name_(type_name), fields_(fields) {}

  // This table with one more field after the others.
  template <typename Member, typename Codec = Plain>
  [[nodiscard]] constexpr auto field(std::string_view name, Member Record::*member,
                                     Presence presence = Presence::kAlways,
                                     Codec codec = {}) const {
    using Added = internal::Field<Record, Member, Codec>;
    return FieldTable<Record, Fields..., Added>(
        type_name_,
        std::tuple_cat(fields_, std::tuple<Added>(Added{name, member, presence, codec})));
  }

  // The record from a JSON object: members in table order, a missing member or null keeps the
  // zero value, unknown members are ignored; the first member of the wrong type (or a value
  // that is neither an object nor null) fails with ObjectDecoder's error text.
  [[nodiscard]] Result<Record> decode(const OJson& value) const {
    Record record;
    ObjectDecoder d(value, type_name_);
    std::apply([&](const auto&... f) { (f.decodeInto(d, record), ...); }, fields_);
    if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
    return record;
  }

  // A JSON list of records, decoded as decodeList does; errors name the list as "[]Record".
  [[nodiscard]] Result<std::vector<Record>> decodeList(const OJson& value) const {
    return core::decodeList<Record>(value, "[]" + std::string(type_name_),
                                    [this](const OJson& item) { return decode(item); });
  }

  // The record with every member decoded on its own: a member that does not decode keeps its
  // zero value and hides none of the others. Never fails.
  [[nodiscard]] Record decodeEach(const OJson& value) const {
    Record record;
    std::apply([&](const auto&... f) { (decodeAlone(value, f, record), ...); }, fields_);
    return record;
  }

  // A JSON object with the members in table order, each as its Presence says.
  [[nodiscard]] OJson encode(const Record& record) const {
    OJson out = OJson::object();
    std::apply([&](const auto&... f) { (f.encodeInto(out, record), ...); }, fields_);
    return out;
  }

 private:
  template <typename F>
  void decodeAlone(const OJson& value, const F& f, Record& record) const {
    ObjectDecoder d(value, type_name_);
    f.decodeInto(d, record);
  }

  std::string_view type_name_;  // as decode errors name the record
  std::tuple<Fields...> fields_;
};

// An empty table for Record; type_name names it in decode errors.
template <typename Record>
constexpr FieldTable<Record> fieldTable(std::string_view type_name) {
  return FieldTable<Record>(type_name, std::tuple<>());
}

}  // namespace vexa::core
