/*
 * Checks the coder state file from path to resumed kernel, using real files in a temporary
 * directory. The tests follow the life of such a file: it is named, written fresh, loaded into a
 * kernel, changed by tool calls, saved, and then either resumed or prepared again for another run.
 * Expected values are compared with the raw text on disk where the format matters, and with
 * reloaded structs where only the content does.
 */
#include "runtime/coder/coder_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "tests/support/coder_world.h"

namespace vexa::runtime {
namespace {

using core::OJson;
using testing::call;
using testing::CoderWorld;
using testing::entry;
using testing::slurp;
using vexa::testing::ScopedEnv;

// Untidy on purpose: the path has a leading "./", the kind has blanks and capitals, and the budget
// is 0. A written file must therefore show "a.txt", "existing" and the default 262144, which
// proves that the writer normalised them.
CoderInit initFor(const CoderWorld& w) {
  return CoderInit{.RootDir = w.root,
                   .TaskID = 7,
                   .TaskTitle = "Add retries",
                   .TaskBranch = "task/7-add-retries",
                   .Worktree = w.root,
                   .Scope = {entry("./a.txt", " EXISTING ")},
                   .IOBudgetBytes = 0};
}

TEST(CoderKernelStatePath, NamesAFileUnderTheStateDirectory) {
  // The blanks around the directory check that HOME is trimmed before the path is joined.
  ScopedEnv home("HOME", " /home/dev ");
  struct Case {
    std::string key, want;
  };
  // The second key shows the order of work: the outer blanks are trimmed first, then the slash,
  // backslash and inner blank each become an underscore, giving a_b_c_d.
  const Case cases[] = {
      {"p7-task-42-code", "/home/dev/.vntrl/state/coder-kernel/p7-task-42-code.json"},
      {"  a/b\\c d  ", "/home/dev/.vntrl/state/coder-kernel/a_b_c_d.json"},
      {"../../etc", "/home/dev/.vntrl/state/coder-kernel/.._.._etc.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto path = CoderKernelStatePath(c.key);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, c.want);
  }
  // HOME is still set here, so the home check, which comes first, passes and the error is the one
  // about the key.
  auto blank = CoderKernelStatePath(" ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "project key is required");
}

// Compares the whole file as text, so key order, indentation, the missing final line feed and the
// absence of a completion key are all pinned down.
TEST(WriteCoderKernelState, WritesAFreshFileInItsFormat) {
  CoderWorld w;
  // The state/coder-kernel levels are not created by this test; the write has to make them.
  std::string path = w.tmp.path() + "/state/coder-kernel/p-task-7-code.json";
  ASSERT_TRUE(WriteCoderKernelState(path, initFor(w)).has_value());
  // The root is pasted in unescaped, so the comparison holds only while that path needs no JSON
  // escaping.
  std::string want = "{\n"
                     "  \"root_dir\": \"" + w.root + "\",\n"
                     "  \"task_id\": 7,\n"
                     "  \"task_title\": \"Add retries\",\n"
                     "  \"task_branch\": \"task/7-add-retries\",\n"
                     "  \"worktree\": \"" + w.root + "\",\n"
                     "  \"scope\": [\n"
                     "    {\n"
                     "      \"path\": \"a.txt\",\n"
                     "      \"kind\": \"existing\",\n"
                     "      \"ops\": [\n"
                     "        \"read\",\n"
                     "        \"edit\"\n"
                     "      ]\n"
                     "    }\n"
                     "  ],\n"
                     "  \"io_budget_bytes\": 262144,\n"
                     "  \"consumed_bytes\": 0,\n"
                     "  \"memory\": {\n"
                     "    \"next_id\": 0\n"
                     "  }\n"
                     "}";
  EXPECT_EQ(slurp(path), want);
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits from st_mode and leaves the permission bits to compare.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ::stat((w.tmp.path() + "/state/coder-kernel").c_str(), &st);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  auto blank = WriteCoderKernelState("  ", initFor(w));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "coder state path is required");
}

// Plays one session to its end, prepares the same path for a second one, and checks which parts
// carry over: memory does, budget use and completion do not.
TEST(WriteCoderKernelState, KeepsMemoryAndResetsBudgetAndCompletion) {
  CoderWorld w;
  w.write("a.txt", "one\n");
  std::string path = w.tmp.path() + "/state.json";
  ASSERT_TRUE(WriteCoderKernelState(path, initFor(w)).has_value());
  {
    auto k = NewCoderKernelFromStateFile(path);
    ASSERT_TRUE(k.has_value());
    // These calls give the saved file a note in memory, some consumed bytes and a completion, so
    // that each part has something to keep or to lose.
    ASSERT_TRUE(call(**k, "add_note", R"({"text":"parser lives in a.txt"})").OK);
    ASSERT_TRUE(call(**k, "read_file", R"({"path":"a.txt","start_line":1,"end_line":1})").OK);
    ASSERT_TRUE(call(**k, "submit_complete", R"({"status":"failed","summary":"blocked"})").OK);
    ASSERT_TRUE((*k)->SaveState(path).has_value());
  }
  auto saved = LoadCoderKernelStateFile(path);
  ASSERT_TRUE(saved.has_value());
  // Premises for the checks below: if nothing had been consumed or completed, the later reset
  // checks would pass without proving anything.
  EXPECT_GT(saved->ConsumedBytes, 0);
  EXPECT_TRUE(saved->Completion.has_value());

  CoderInit next = initFor(w);
  next.TaskTitle = "Second run";
  // A positive budget, unlike the 0 from initFor, must be kept as given and not replaced by the
  // default.
  next.IOBudgetBytes = 5000;
  ASSERT_TRUE(WriteCoderKernelState(path, next).has_value());
  auto fresh = LoadCoderKernelStateFile(path);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->Memory, saved->Memory);
  EXPECT_EQ(fresh->ConsumedBytes, 0);
  EXPECT_FALSE(fresh->Completion.has_value());
  EXPECT_EQ(fresh->Init.TaskTitle, "Second run");
  EXPECT_EQ(fresh->Init.IOBudgetBytes, 5000);
  // Searches the raw text for the word, so no note, title or path used in this test may contain
  // "completion".
  EXPECT_FALSE(core::contains(slurp(path), "completion"));

  // A file that does not load is replaced with an empty memory.
  std::string broken = w.tmp.path() + "/broken.json";
  w.tmp.file("broken.json", "{not json");
  ASSERT_TRUE(WriteCoderKernelState(broken, initFor(w)).has_value());
  EXPECT_EQ(LoadCoderKernelStateFile(broken)->Memory, KernelMemoryState{});
}

// Saves a kernel that has edited, noted and completed, then builds a second one from the file and
// compares the two.
TEST(NewCoderKernelFromStateFile, ResumesWhereTheSavedKernelStopped) {
  CoderWorld w;
  w.write("a.txt", "one\ntwo\n");
  std::string path = w.tmp.path() + "/state.json";
  ASSERT_TRUE(WriteCoderKernelState(path, initFor(w)).has_value());
  // Declared outside the block so that they outlive the first kernel. That kernel is destroyed
  // before the second is built, which leaves the file as the way for its state to get across.
  std::int64_t consumed = 0;
  KernelMemoryState memory;
  {
    auto k = NewCoderKernelFromStateFile(path);
    ASSERT_TRUE(k.has_value());
    ASSERT_TRUE(call(**k, "replace_lines",
                     R"({"path":"a.txt","start_line":2,"end_line":2,"content":"TWO"})")
                    .OK);
    ASSERT_TRUE(call(**k, "add_note", R"({"text":"edited line two"})").OK);
    ASSERT_TRUE(call(**k, "submit_complete",
                     R"({"status":"done","summary":"Edited","commit_message":"Edit line two"})")
                    .OK);
    consumed = (*k)->ConsumedBytes();
    memory = (*k)->Base().MemoryState();
    ASSERT_TRUE((*k)->SaveState(path).has_value());
  }
  // The atomic write must not leave a temporary file behind next to the target.
  for (const auto& e : std::filesystem::directory_iterator(w.tmp.path())) {
    EXPECT_FALSE(core::contains(e.path().filename().string(), ".tmp")) << e.path();
  }
  auto k = NewCoderKernelFromStateFile(path);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ((*k)->ConsumedBytes(), consumed);
  EXPECT_EQ((*k)->Base().MemoryState(), memory);
  EXPECT_EQ((*k)->CompletionResult(),
            (CoderCompletionResult{.Status = "done", .Summary = "Edited",
                                   .CommitMessage = "Edit line two"}));
  // The scope went in as "./a.txt" with kind " EXISTING " and must come back in normalised form.
  EXPECT_EQ((*k)->Init().Scope, normalizeCoderScope({entry("a.txt")}));
  // Searching through the tool, not just comparing structs, shows that the restored memory is
  // usable: the note "edited line two" has to be found.
  auto hits = call(**k, "search_memory", R"({"query":"edited"})");
  ASSERT_TRUE(hits.OK);
  EXPECT_EQ((*hits.Result)["total_matches"], 1);
  // The next entry continues the id sequence of the saved memory.
  auto note = call(**k, "add_note", R"({"text":"more"})");
  EXPECT_EQ((*note.Result)["note_id"], memory.NextID);

  (*k)->ResetIOBudget();
  // Saving over the earlier file must replace its positive count with the reset one.
  ASSERT_TRUE((*k)->SaveState(path).has_value());
  EXPECT_EQ(LoadCoderKernelStateFile(path)->ConsumedBytes, 0);
}

// Loads a hand-made file to show what reading repairs, what it tolerates and what it refuses.
TEST(LoadCoderKernelStateFile, NormalisesAndReportsErrors) {
  CoderWorld w;
  // Keys such as task_id, consumed_bytes and memory are left out and an unknown one is added;
  // neither may stop the load.
  std::string path = w.tmp.file("s.json", R"({"root_dir":")" + w.root +
                                              R"(","scope":[{"path":"./x//y","kind":"NEW"}],)"
                                              R"("io_budget_bytes":-1,"unknown":true})");
  auto state = LoadCoderKernelStateFile(path);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(state->Init.IOBudgetBytes, 262144);
  // The entry gave no ops, so the ones expected here, create and edit, come from normalising a
  // "new" entry.
  EXPECT_EQ(state->Init.Scope, (std::vector<CoderScopeEntry>{CoderScopeEntry{
                                   .Path = "x/y", .Kind = "new", .Ops = {"create", "edit"}}}));
  // One failure for each stage: no file to read, a string where task_id needs a number, and text
  // that is not JSON, the last one seen through the kernel builder.
  EXPECT_FALSE(LoadCoderKernelStateFile(w.tmp.path() + "/missing.json").has_value());
  EXPECT_FALSE(LoadCoderKernelStateFile(w.tmp.file("bad.json", R"({"task_id":"7"})")).has_value());
  EXPECT_FALSE(NewCoderKernelFromStateFile(w.tmp.file("bad2.json", "[")).has_value());
}

TEST(CoderSaveState, NeedsAnExistingDirectory) {
  CoderWorld w;
  auto k = w.kernel();
  EXPECT_FALSE(k->SaveState(w.tmp.path() + "/no/such/dir/state.json").has_value());
  ASSERT_TRUE(k->SaveState(w.tmp.path() + "/state.json").has_value());
  auto saved = LoadCoderKernelStateFile(w.tmp.path() + "/state.json");
  ASSERT_TRUE(saved.has_value());
  // Loading normalises the init, so equality also shows that the kernel's own init was already in
  // normalised form.
  EXPECT_EQ(saved->Init, k->Init());
}

}  // namespace
}  // namespace vexa::runtime
