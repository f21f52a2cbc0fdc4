/*
 * Checks the planner state functions against real files in a sandbox. Expected paths are built
 * from the sandbox's home directory, so the code under test has to resolve the home directory to
 * the same place. The tests store a state with the public functions or as raw JSON, then look at
 * it through the loader or as text. One test also drives a planner kernel to get memory and a
 * completion that can be saved.
 */
#include "runtime/planner/planner_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json.h"
#include "tests/support/git_sandbox.h"

namespace vexa::runtime {
namespace {

using core::OJson;

// Gives a memory with a single note, whose id and text let a test tell which of two memories
// survived. Id 5 gives NextID 6, one past the note.
KernelMemoryState memoryWithNote(std::int64_t id, const std::string& text) {
  KernelMemoryState m;
  m.NextID = id + 1;
  m.Notes = {{.ID = id, .Kind = "note", .CreatedAt = "2024-01-02T03:04:05Z", .Text = text}};
  return m;
}

// A failed read becomes the text "<missing>", so a comparison shows it in its failure message.
std::string readText(const std::string& path) { return core::readFile(path).value_or("<missing>"); }

// Each test gets a fresh fixture, and with it a sandbox and project directory of its own, so state
// files do not pass from one test to the next.
class PlannerStateTest : public ::testing::Test {
 protected:
  PlannerStateTest() : root_(sandbox_.path("project")) {
    sandbox_.writeFile(root_, "a.txt", "a\n");
  }

  // Spells the location out instead of asking PlannerKernelStatePath, so that a change of the
  // layout makes the tests fail.
  std::string statePath(const std::string& name) const {
    return core::joinPath(sandbox_.home(), ".vntrl/state/planner-kernel/" + name);
  }

  // Has to stay declared before root_, whose initialiser calls sandbox_.path.
  testing::GitSandbox sandbox_;
  std::string root_;
};

TEST_F(PlannerStateTest, PathFromTheProjectKey) {
  // Trimming leaves team/app x\y, and the slash, the space and the single backslash each become
  // "_", which gives team_app_x_y.
  auto path = PlannerKernelStatePath(" team/app x\\y ");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, statePath("team_app_x_y.json"));
  // A key that is blank after trimming has to be refused, not turned into a file without a name.
  auto blank = PlannerKernelStatePath("  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "project key is required");
}

TEST_F(PlannerStateTest, WritesTheFileLayout) {
  PlannerInit init;
  init.RootDir = root_;
  init.DesignDocs = {"docs/a.md"};
  init.ActiveTasks = {{.ID = 1,
                       .Title = "T",
                       .Stage = "code",
                       .Status = "queued",
                       .Branch = "vt/1",
                       .WorkstreamID = 0}};
  // The expected text below holds "plan", so the spaces must be gone on disk and not just after
  // loading.
  init.Notes = "  plan  ";
  init.AllowWorkstreams = true;
  auto path = WritePlannerKernelState("p7", init);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, statePath("p7.json"));
  // Comparing the whole text pins the member order, the indentation and the missing final line
  // break. It also shows that last_failure and last_result are left out when unset, while empty
  // lists are written.
  EXPECT_EQ(readText(*path),
            "{\n"
            "  \"root_dir\": \"" +
                root_ +
                "\",\n"
                "  \"design_docs\": [\n"
                "    \"docs/a.md\"\n"
                "  ],\n"
                "  \"active_tasks\": [\n"
                "    {\n"
                "      \"id\": 1,\n"
                "      \"title\": \"T\",\n"
                "      \"stage\": \"code\",\n"
                "      \"status\": \"queued\",\n"
                "      \"branch\": \"vt/1\",\n"
                "      \"workstream_id\": 0\n"
                "    }\n"
                "  ],\n"
                "  \"active_workstreams\": [],\n"
                "  \"loop_events\": [],\n"
                "  \"notes\": \"plan\",\n"
                "  \"allow_workstreams\": true,\n"
                "  \"memory\": {\n"
                "    \"next_id\": 0\n"
                "  },\n"
                "  \"completion\": {\n"
                "    \"active\": false,\n"
                "    \"actions\": [],\n"
                "    \"empty_warned\": false\n"
                "  }\n"
                "}");
  // The mask removes the file type bits, which st_mode holds beside the permissions.
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(core::dirName(*path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(PlannerStateTest, WriteCarriesOverFromThePreviousFile) {
  // Each row pairs the texts of the new init with what the file must hold afterwards. The previous
  // file is rebuilt for each row, because the write replaces it.
  struct Case {
    const char* name;
    std::string notes, failure;  // the new init's
    std::string want_notes, want_failure;
  };
  const Case cases[] = {
      {"empty values keep the old ones", "", "  ", "old plan", "old failure"},
      {"new values replace them", " new plan ", "new failure", "new plan", "new failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlannerStateFile previous;
    previous.RootDir = root_;
    // The padding gets into the file because toJson does not trim, so the expected "old plan"
    // proves that the carry-over trims.
    previous.Notes = " old plan ";
    previous.LastFailure = "old failure ";
    previous.Memory = memoryWithNote(5, "kept");
    // Present only so that the last check of the loop can show that the write drops it.
    previous.Completion.LastResult = PlannerCompletionResult{.Summary = "s", .Notes = "n"};
    std::string path = statePath("p.json");
    // This file is not made through WritePlannerKernelState, so its directory has to be created
    // here.
    ASSERT_TRUE(core::makeDirs(core::dirName(path), 0755).has_value());
    ASSERT_TRUE(core::writeFileAtomic(path, core::encodeIndented(toJson(previous)), 0644));

    // Its memory has note 9 and the stored one note 5, so the check below can tell which was kept.
    PlannerInit init{.RootDir = root_,
                     .Notes = c.notes,
                     .LastFailure = c.failure,
                     .Memory = memoryWithNote(9, "ignored")};
    ASSERT_TRUE(WritePlannerKernelState("p", init).has_value());
    auto file = LoadPlannerKernelStateFile(path);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->Notes, c.want_notes);
    EXPECT_EQ(file->LastFailure, c.want_failure);
    EXPECT_EQ(file->Memory, memoryWithNote(5, "kept"));
    EXPECT_FALSE(file->Completion.LastResult.has_value());
  }
}

// The counterpart of the case above: with no stored memory to prefer, the one in init has to reach
// the file.
TEST_F(PlannerStateTest, WriteWithoutAPreviousFileUsesTheInitMemory) {
  PlannerInit init{.RootDir = root_, .Memory = memoryWithNote(3, "mine")};
  auto path = WritePlannerKernelState("fresh", init);
  ASSERT_TRUE(path.has_value());
  auto file = LoadPlannerKernelStateFile(*path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->Memory, memoryWithNote(3, "mine"));
}

TEST_F(PlannerStateTest, LoadReadsNullListsAsEmpty) {
  std::string path = sandbox_.path("state.json");
  // Raw text is needed because toJson writes empty lists as [] and would not give the null lists
  // this test is about.
  sandbox_.writeFile(
      sandbox_.root(), "state.json",
      R"({"root_dir":"/r","design_docs":null,"active_tasks":null,"active_workstreams":null,)"
      R"("loop_events":[{"type":"t","fields":{"z":1,"a":[2]}}],"allow_workstreams":true,)"
      R"("memory":{"next_id":2,"notes":null},"completion":{"active":true,"actions":null,)"
      R"("last_result":{"summary":"s","actions":null}}})");
  auto file = LoadPlannerKernelStateFile(path);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_TRUE(file->DesignDocs.empty());
  EXPECT_TRUE(file->ActiveTasks.empty());
  EXPECT_TRUE(file->ActiveWorkstreams.empty());
  ASSERT_EQ(file->LoopEvents.size(), 1u);
  // The fields come back as "a" before "z" although the file has "z" first, so their order in the
  // file is not kept.
  EXPECT_EQ(core::encode(toJson(file->LoopEvents[0])), R"({"type":"t","fields":{"a":[2],"z":1}})");
  // Loading reports the stored flag; it does not apply the reset that saving a completion does.
  EXPECT_TRUE(file->Completion.Active);
  ASSERT_TRUE(file->Completion.LastResult.has_value());
  EXPECT_TRUE(file->Completion.LastResult->Actions.empty());

  // A string in place of a list has to be an error, unlike the null accepted above. A missing file
  // is an error for this loader too.
  sandbox_.writeFile(sandbox_.root(), "bad.json", R"({"design_docs":"x"})");
  EXPECT_FALSE(LoadPlannerKernelStateFile(sandbox_.path("bad.json")).has_value());
  EXPECT_FALSE(LoadPlannerKernelStateFile(sandbox_.path("none.json")).has_value());
}

TEST_F(PlannerStateTest, LoadInitFromState) {
  // The root is stored with its spaces, since WritePlannerKernelState does not trim it; the loader
  // has to remove them.
  PlannerInit written{.RootDir = " /from/file ",
                      .DesignDocs = {"d.md"},
                      .Notes = " plan ",
                      .LastFailure = " failed ",
                      .AllowWorkstreams = true,
                      .Memory = memoryWithNote(1, "m")};
  auto path = WritePlannerKernelState("proj", written);
  ASSERT_TRUE(path.has_value());

  // The second argument must lose here, because the stored root is not blank.
  auto loaded = LoadPlannerKernelInitFromState(*path, " /override ");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->StatePath, *path);
  EXPECT_EQ(loaded->Init.RootDir, "/from/file");
  EXPECT_EQ(loaded->Init.DesignDocs, std::vector<std::string>{"d.md"});
  EXPECT_EQ(loaded->Init.Notes, "plan");
  EXPECT_EQ(loaded->Init.LastFailure, "failed");
  EXPECT_TRUE(loaded->Init.AllowWorkstreams);
  EXPECT_EQ(loaded->Init.Memory, memoryWithNote(1, "m"));
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Compared in whole seconds, since the clock's tick may be coarser than the nanoseconds stat
  // reports.
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::seconds>(loaded->ModTime.time_since_epoch()).count(),
      st.st_mtim.tv_sec);

  // The same key rewrites the same file, now with a blank root, so the caller's root is used and
  // trimmed.
  written.RootDir = "  ";
  ASSERT_TRUE(WritePlannerKernelState("proj", written).has_value());
  EXPECT_EQ(LoadPlannerKernelInitFromState(*path, " /override ")->Init.RootDir, "/override");

  struct Case {
    const char* name;
    std::string path;
    std::string want_path;
  };
  // Both rows succeed with nothing but the root. They differ in StatePath, which stays empty for
  // the blank path and is kept for the missing file.
  const Case missing[] = {{"blank path", "  ", ""},
                          {"missing file", statePath("none.json"), statePath("none.json")}};
  for (const auto& c : missing) {
    SCOPED_TRACE(c.name);
    auto only_root = LoadPlannerKernelInitFromState(c.path, " /r ");
    ASSERT_TRUE(only_root.has_value());
    EXPECT_EQ(only_root->Init.RootDir, "/r");
    EXPECT_TRUE(only_root->Init.DesignDocs.empty());
    EXPECT_EQ(only_root->ModTime.time_since_epoch().count(), 0);
    EXPECT_EQ(only_root->StatePath, c.want_path);
  }

  // A file that exists but does not parse must not be treated like a missing one.
  sandbox_.writeFile(sandbox_.root(), "broken.json", "{");
  EXPECT_FALSE(LoadPlannerKernelInitFromState(sandbox_.path("broken.json"), "/r").has_value());
}

TEST_F(PlannerStateTest, SaveRuntimeState) {
  // The same init feeds the file and the kernel, so both start with the notes "plan".
  PlannerInit init{.RootDir = root_,
                   .DesignDocs = {"d.md"},
                   .Notes = "plan",
                   .LastFailure = "failed",
                   .AllowWorkstreams = true};
  auto path = WritePlannerKernelState("proj", init);
  ASSERT_TRUE(path.has_value());
  auto kernel = NewPlannerKernel(core::Context(), init);
  ASSERT_TRUE(kernel.has_value());
  ASSERT_TRUE(
      (*kernel)
          ->Handle(core::Context(), {.Method = "add_note", .Params = OJson{{"text", "learned"}}})
          .OK);
  // After this call and the one before it the memory holds one note and one tool call, which the
  // checks below count.
  ASSERT_TRUE((*kernel)->Handle(core::Context(), {.Method = "list_repo_tree"}).OK);

  // Without a completion only the memory changes.
  auto before = LoadPlannerKernelStateFile(*path);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(SavePlannerKernelRuntimeState(*path, kernel->get()).has_value());
  auto file = LoadPlannerKernelStateFile(*path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->Memory, (*kernel)->MemoryState());
  EXPECT_EQ(file->Memory.Notes.size(), 1u);
  EXPECT_EQ(file->Memory.ToolCalls.size(), 1u);
  // Putting the old memory back lets one comparison of the encoded text cover every other member.
  file->Memory = before->Memory;
  EXPECT_EQ(core::encode(toJson(*file)), core::encode(toJson(*before)));

  // With a completion: last_result, its notes, and no last failure.
  ASSERT_TRUE((*kernel)->Handle(core::Context(), {.Method = "no_action"}).OK);
  // The submission gives no notes, yet the result checked below has "plan" from init, and the
  // earlier no_action appears as its only action.
  ASSERT_TRUE((*kernel)
                  ->Handle(core::Context(),
                           {.Method = "submit_complete", .Params = OJson{{"summary", "done"}}})
                  .OK);
  ASSERT_TRUE(SavePlannerKernelRuntimeState(*path, kernel->get()).has_value());
  file = LoadPlannerKernelStateFile(*path);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->Completion.LastResult.has_value());
  EXPECT_EQ(core::encode(toJson(*file->Completion.LastResult)),
            R"({"summary":"done","notes":"plan","actions":[{"type":"no_action"}]})");
  EXPECT_EQ(file->Notes, "plan");
  EXPECT_EQ(file->LastFailure, "");
  EXPECT_EQ(file->DesignDocs, std::vector<std::string>{"d.md"});
  EXPECT_EQ(file->RootDir, root_);
  // Looks at the raw text because the loader gives "" both for a missing member and for an empty
  // one.
  EXPECT_EQ(readText(*path).find("last_failure"), std::string::npos);

  EXPECT_TRUE(SavePlannerKernelRuntimeState(" ", kernel->get()).has_value());
  EXPECT_TRUE(SavePlannerKernelRuntimeState(*path, nullptr).has_value());
  // Saving needs an existing file, and the failed attempt must not leave a new one behind.
  EXPECT_FALSE(SavePlannerKernelRuntimeState(statePath("none.json"), kernel->get()).has_value());
  EXPECT_FALSE(core::pathExists(statePath("none.json")));
}

TEST_F(PlannerStateTest, PersistFailureAndCarryover) {
  auto path = WritePlannerKernelState("proj", PlannerInit{.RootDir = root_, .Notes = "plan"});
  ASSERT_TRUE(path.has_value());
  // Each call loads and rewrites the whole file, so the second one has to keep the failure stored
  // by the first.
  ASSERT_TRUE(PersistPlannerFailure(*path, " model timed out ").has_value());
  ASSERT_TRUE(PersistPlannerCarryover(*path, "  carry on ").has_value());
  auto file = LoadPlannerKernelStateFile(*path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->LastFailure, "model timed out");
  EXPECT_EQ(file->Notes, "carry on");

  // Blank and empty text both have to remove the member, which only the raw text below can show.
  ASSERT_TRUE(PersistPlannerCarryover(*path, " ").has_value());
  ASSERT_TRUE(PersistPlannerFailure(*path, "").has_value());
  std::string text = readText(*path);
  EXPECT_EQ(text.find("\"notes\""), std::string::npos);
  EXPECT_EQ(text.find("\"last_failure\""), std::string::npos);

  // A blank path is quietly accepted, while a path that names no file is an error.
  EXPECT_TRUE(PersistPlannerFailure("  ", "x").has_value());
  EXPECT_TRUE(PersistPlannerCarryover("", "x").has_value());
  EXPECT_FALSE(PersistPlannerFailure(statePath("none.json"), "x").has_value());
  EXPECT_FALSE(PersistPlannerCarryover(statePath("none.json"), "x").has_value());
}

}  // namespace
}  // namespace vexa::runtime
