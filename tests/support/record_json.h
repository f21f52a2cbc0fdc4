// Table rows for the JSON form of records: each row decodes its input, encodes the record
// again and compares the compact text (or the decode error) with what it wants; a record that
// encoded decodes to the same text again.
//   const RecordJsonCase cases[] = {
//       {"empty branch left out", reencode<decodeTaskState>, R"({"branch":""})", R"({...})"},
//       {"id as text", reencode<decodeTaskState>, R"({"id":"7"})", "error: json: ..."},
//   };
//   expectRecordJson(cases);
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "core/json.h"

namespace vexa::testing {

struct RecordJsonCase {
  const char* name;
  std::string (*run)(const char* json);
  const char* in;
  const char* want;  // nullptr: the input itself
};

// The record Decode reads from json, encoded again compactly by its toJson, or "error: " and
// the decode error.
template <auto Decode>
std::string reencode(const char* json) {
  auto value = core::parseJson(json);
  if (!value) return "parse: " + value.error().message();
  auto record = Decode(*value);
  if (!record) return "error: " + record.error().message();
  return core::encode(toJson(*record));
}

inline void expectRecordJson(std::span<const RecordJsonCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = c.want != nullptr ? c.want : c.in;
    EXPECT_EQ(c.run(c.in), want);
    if (!want.starts_with("error: ")) {
      EXPECT_EQ(c.run(want.c_str()), want) << "what was encoded decodes to the same record";
    }
  }
}

}  // namespace vexa::testing
