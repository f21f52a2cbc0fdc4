#include "api/records/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vexa::api {
namespace {

core::OJson parse(const char* text) { return core::parseJson(text).value(); }

TEST(NormalizeJSONBool, TolerantReading) {
  struct Case {
    const char* json;
    bool want;
  };
  const Case cases[] = {
      {"true", true},  {"false", false},     {"1", true},        {"0", false},
      {"2.5", true},   {"\"Yes\"", true},    {"\" on \"", true}, {"\"TRUE\"", true},
      {"\"1\"", true}, {"\"maybe\"", false}, {"\"off\"", false}, {"\"\"", false},
      {"null", false}, {"{}", false},        {"[true]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = parse(c.json);
    EXPECT_EQ(normalizeJSONBool(&v), c.want);
  }
  EXPECT_FALSE(normalizeJSONBool(nullptr));
}

TEST(ScopeFileEntry, BareStringsAndObjects) {
  auto entries = decodeScopeFileEntries(parse(
      R"([" src/a.go ", {"path":"  b.txt ","kind":"","ops":["edit"]}, {"path":"c","kind":" new "}])"));
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].Path, "src/a.go");
  EXPECT_EQ((*entries)[0].Kind, "existing");
  EXPECT_EQ((*entries)[1].Path, "b.txt");
  EXPECT_EQ((*entries)[1].Kind, "existing");
  EXPECT_EQ((*entries)[1].Ops, std::vector<std::string>{"edit"});
  EXPECT_EQ((*entries)[2].Kind, "new");
  EXPECT_FALSE(decodeScopeFileEntries(parse(R"(["a", 5])")).has_value());
  EXPECT_EQ(core::encode(toJson((*entries)[0])), R"({"path":"src/a.go","kind":"existing"})");
}

TEST(Task, DecodesNestedRecordsAndRejectsWrongTypes) {
  auto task = decodeTask(parse(R"({
    "id": 5, "stage": "code", "unknown": [1,2],
    "workstream": {"id": 2, "branch_name": "ws/x", "scope_files": ["a", {"path":"b"}]},
    "branch_policy": {"task_branch": "task/5"}
  })"));
  ASSERT_TRUE(task.has_value()) << task.error().message();
  EXPECT_EQ(task->ID, 5);
  EXPECT_EQ(task->Title, "");
  ASSERT_TRUE(task->Workstream.has_value());
  EXPECT_EQ(task->Workstream->ScopeFiles.size(), 2u);
  ASSERT_TRUE(task->BranchPolicy.has_value());
  EXPECT_EQ(task->BranchPolicy->TaskBranch, "task/5");
  EXPECT_FALSE(decodeTask(parse(R"({"id":"5"})")).has_value());
  EXPECT_FALSE(decodeTask(parse(R"({"workstream":{"scope_files":[true]}})")).has_value());

  Task plain;
  plain.ID = 1;
  std::string encoded = core::encode(toJson(plain));
  EXPECT_EQ(encoded.find("workstream\""), std::string::npos);  // absent objects left out
  EXPECT_TRUE(encoded.starts_with(R"({"id":1,"project_id":"","title":"")"));
}

}  // namespace
}  // namespace vexa::api
