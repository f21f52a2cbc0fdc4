/*
 * Exercises a field table, which maps the members of a struct to JSON keys in both directions. Two
 * small record types with defaulted equality serve as samples, one nested in the other both singly
 * and as a list, and their tables are built as constants that the tests share. The tests check the
 * encoded text and its round trip, the exact error messages of strict decoding, and the lenient
 * decoding that keeps whatever members it can.
 */
#include "core/field_table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vexa::core {
namespace {

struct Item {
  std::string Name;
  std::int64_t Size = 0;

  friend bool operator==(const Item&, const Item&) = default;
};

struct Box {
  std::string Label;
  std::vector<std::string> Tags;
  std::optional<std::int64_t> Limit;
  bool Open = false;
  std::optional<Item> Main;
  std::vector<Item> Items;

  friend bool operator==(const Box&, const Box&) = default;
};

constexpr auto kItemFields =
    core::fieldTable<Item>("Item").field("name", &Item::Name).field("size", &Item::Size);

// Wraps the table in plain functions so that kBoxFields can pass them to nested(); they must
// therefore be declared before that table.
Result<Item> decodeItem(const OJson& value) { return kItemFields.decode(value); }
Result<std::vector<Item>> decodeItems(const OJson& value) { return kItemFields.decodeList(value); }
OJson toJson(const Item& item) { return kItemFields.encode(item); }

constexpr auto kBoxFields =
    core::fieldTable<Box>("Box")
        .field("label", &Box::Label)
        .field("tags", &Box::Tags, Presence::kNullWhenEmpty)
        .field("limit", &Box::Limit, Presence::kOmitEmpty)
        .field("open", &Box::Open, Presence::kOmitEmpty)
        .field("main", &Box::Main, Presence::kOmitEmpty, nested(decodeItem))
        .field("items", &Box::Items, Presence::kAlways, nested(decodeItems));

TEST(FieldTable, EncodesInTableOrderAsPresenceSays) {
  struct Case {
    const char* name;
    Box box;
    const char* want;
  };
  // The first case shows each presence rule on an empty member: tags becomes null, items stays as
  // [], and limit, open and main vanish. In the second, limit holds 0 and is still written,
  // because an optional counts as empty only without a value.
  const Case cases[] = {
      {"empty members", {}, R"({"label":"","tags":null,"items":[]})"},
      {"every member",
       {.Label = "l",
        .Tags = {"a"},
        .Limit = 0,
        .Open = true,
        .Main = Item{.Name = "m", .Size = 1},
        .Items = {{.Name = "i", .Size = 2}}},
       R"({"label":"l","tags":["a"],"limit":0,"open":true,"main":{"name":"m","size":1},)"
       R"("items":[{"name":"i","size":2}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(kBoxFields.encode(c.box)), c.want);
    // Decoding must undo the omissions too: a null or absent member has to come back equal to its
    // default.
    auto back = kBoxFields.decode(kBoxFields.encode(c.box));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.box);
  }
}

TEST(FieldTable, DecodeErrorsAreObjectDecoders) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  };
  // The JSON of the second case puts the bad "open" before the bad "label", yet the error names
  // label, since the table's order decides. Errors in nested records name the inner type,
  // Item.size, and not the path through Box.
  const Case cases[] = {
      {"not an object", "[]", "json: cannot unmarshal array into Box"},
      {"first bad member in table order", R"({"open":1,"label":2})",
       "json: cannot unmarshal number into field Box.label of type string"},
      {"optional integer", R"({"limit":"3"})",
       "json: cannot unmarshal string into field Box.limit of type int64"},
      {"nested record", R"({"main":{"size":"1"}})",
       "json: cannot unmarshal string into field Item.size of type int64"},
      {"nested list", R"({"items":{}})", "json: cannot unmarshal object into []Item"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto box = kBoxFields.decode(parseJson(c.json).value());
    ASSERT_FALSE(box.has_value());
    EXPECT_EQ(box.error().message(), c.want);
  }
}

TEST(FieldTable, DecodeEachKeepsTheMembersThatDecode) {
  // Here label and main have wrong types and keep their defaults, while limit and items are still
  // read. A failure inside main drops the whole record, so it stays nullopt.
  Box box = kBoxFields.decodeEach(parseJson(R"({"label":1,"limit":7,"main":{"size":"x"},)"
                                            R"("items":[{"name":"i"}]})")
                                      .value());
  EXPECT_EQ(box, (Box{.Limit = 7, .Items = {{.Name = "i"}}}));
  EXPECT_EQ(kBoxFields.decodeEach(parseJson("5").value()), Box{});
}

}  // namespace
}  // namespace vexa::core
