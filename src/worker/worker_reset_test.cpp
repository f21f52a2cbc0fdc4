/*
 * Checks the worker reset against real files in temporary directories, first one state file at a
 * time and then a whole home. Each test writes its input, calls the function and reads the files
 * back, so both the returned value and the bytes on disk are compared. The results of a whole
 * reset have two layers: an error fails the outer check, while an empty optional means that
 * nothing was applied. That keeps a skipped generation apart from an applied one that changed 0
 * files.
 */
#include "worker/worker_reset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "tests/support/test_env.h"

namespace vexa::worker {
namespace {

using testing::TempDir;

// An unreadable file yields a marker text, so a comparison fails with a visible value instead of
// dereferencing an error.
std::string read(const std::string& path) { return core::readFile(path).value_or("<missing>"); }

TEST(ClearKernelCarryoverFile, ClearsNotesKeepsTheRest) {
  struct Case {
    const char* name;
    std::string before;
    bool changed;
    std::string after;  // the file afterwards
  };
  // Rows that change expect sorted keys, two-space indentation and a final newline. Rows that do
  // not change expect the compact input byte for byte, so a needless rewrite would show as
  // reformatting.
  const Case cases[] = {
      {"missing notes gain an empty member", R"({"z":1,"last_failure":""})", true,
       "{\n  \"last_failure\": \"\",\n  \"notes\": \"\",\n  \"z\": 1\n}\n"},
      {"already clear: not rewritten", R"({"notes":"","last_failure":"","b":[1]})", false,
       R"({"notes":"","last_failure":"","b":[1]})"},
      {"planner last result notes",
       R"({"notes":"","last_failure":"","completion":{"last_result":{"notes":"n","summary":"s"}}})",
       true,
       "{\n  \"completion\": {\n    \"last_result\": {\n      \"notes\": \"\",\n      \"summary\": "
       "\"s\"\n    }\n  },\n  \"last_failure\": \"\",\n  \"notes\": \"\"\n}\n"},
      {"notes of another type", R"({"notes":null,"last_failure":""})", true,
       "{\n  \"last_failure\": \"\",\n  \"notes\": \"\"\n}\n"},
      {"completion without last_result object",
       R"({"notes":"","last_failure":"","completion":{"last_result":"x"}})", false,
       R"({"notes":"","last_failure":"","completion":{"last_result":"x"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The file starts as 0600, unlike the 0644 of a rewrite, so the mode checked below also tells
    // whether the file was written.
    std::string path = dir.file("coder-kernel/a.json", c.before, 0600);
    auto changed = clearKernelCarryoverFile(path);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, c.changed);
    EXPECT_EQ(read(path), c.after);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.changed ? 0644u : 0600u);
  }
}

TEST(ClearKernelCarryoverFile, RefusesWhatIsNotAnObject) {
  // Two valid JSON values of the wrong type and one text that does not parse; all three must give
  // an error and leave the file as it was.
  for (const char* content : {"null", "[]", "{broken"}) {
    SCOPED_TRACE(content);
    TempDir dir;
    std::string path = dir.file("x-kernel/a.json", content);
    EXPECT_FALSE(clearKernelCarryoverFile(path));
    EXPECT_EQ(read(path), content);
  }
}

TEST(ApplyWorkerResetGeneration, AppliesOnceAndTouchesOnlyKernelFiles) {
  TempDir home;
  std::string session = home.file(".vntrl/opencode-planner-session.id", "ses_1");
  std::string coder = home.file(".vntrl/state/coder-kernel/p-task-1.json", R"({"notes":"n"})");
  std::string nested =
      home.file(".vntrl/state/deep/planner-kernel/p.json", R"({"notes":"","last_failure":"x"})");
  std::string top = home.file(".vntrl/state/x.json", R"({"notes":"keep"})");
  std::string other = home.file(".vntrl/state/coder-kernel/notes.txt", "keep");
  std::string generation = home.path() + "/.vntrl/state/worker-reset-generation";

  auto applied = applyWorkerResetGeneration(home.path(), "  gen-2 ");
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_TRUE(applied->has_value());
  // The two are p-task-1.json and the nested p.json. x.json has no "-kernel" directory and
  // notes.txt has the wrong extension, so neither counts.
  EXPECT_EQ(**applied, 2);
  EXPECT_EQ(read(generation), "gen-2\n");
  EXPECT_FALSE(core::pathExists(session));
  EXPECT_EQ(read(coder), "{\n  \"last_failure\": \"\",\n  \"notes\": \"\"\n}\n");
  EXPECT_EQ(read(top), R"({"notes":"keep"})");
  EXPECT_EQ(read(other), "keep");

  // The same generation again changes nothing, even files that gained notes since.
  home.file(".vntrl/state/coder-kernel/p-task-1.json", R"({"notes":"new"})");
  // The stored text is "gen-2" plus a newline, yet it must compare equal to the bare "gen-2" given
  // here.
  auto again = applyWorkerResetGeneration(home.path(), "gen-2");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(read(coder), R"({"notes":"new"})");

  // An empty generation does nothing at all.
  auto empty = applyWorkerResetGeneration(home.path(), " ");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
}

TEST(ApplyWorkerResetGeneration, WithoutStateDirectoryStoresTheGeneration) {
  TempDir home;
  auto applied = applyWorkerResetGeneration(home.path(), "g1");
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_TRUE(applied->has_value());
  // With no state files the count is 0, but the optional holds a value because the generation was
  // applied.
  EXPECT_EQ(**applied, 0);
  std::string dir = home.path() + "/.vntrl/state";
  EXPECT_EQ(read(dir + "/worker-reset-generation"), "g1\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir + "/worker-reset-generation").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(ApplyWorkerResetGeneration, ABrokenStateFileStopsAndLeavesTheGenerationUnstored) {
  TempDir home;
  // "null" parses as JSON but is not an object, so clearing this file fails and the error must
  // reach the caller before the generation is written.
  home.file(".vntrl/state/coder-kernel/bad.json", "null");
  auto applied = applyWorkerResetGeneration(home.path(), "g1");
  EXPECT_FALSE(applied);
  EXPECT_FALSE(core::pathExists(home.path() + "/.vntrl/state/worker-reset-generation"));
}

}  // namespace
}  // namespace vexa::worker
