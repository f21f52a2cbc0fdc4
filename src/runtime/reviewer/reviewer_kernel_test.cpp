/*
 * Drives a reviewer kernel through Handle and compares the JSON answers with exact text or with
 * their opening characters, so member order and error wording are pinned too. The kernel tests
 * root themselves in a temporary directory; the state tests use a sandbox whose home directory the
 * state path is built from. The longest test follows one state file through a first write, a
 * session that saves, a reload and a second write, and each stage depends on what the one before
 * left on disk.
 */
#include "runtime/reviewer/reviewer_kernel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json.h"
#include "tests/support/git_sandbox.h"

namespace vexa::runtime {
namespace {

using core::OJson;

// NextID is kept one past the only note's id, so id 2 gives next_id 3. The fixed CreatedAt lets
// the saved file be compared byte for byte.
KernelMemoryState memoryWithNote(std::int64_t id, const std::string& text) {
  KernelMemoryState m;
  m.NextID = id + 1;
  m.Notes = {{.ID = id, .Kind = "note", .CreatedAt = "2024-01-02T03:04:05Z", .Text = text}};
  return m;
}

// Sends one request and gives the whole answer as text. Empty params leave Params at its default;
// a malformed literal makes value() throw, so a typing slip in a test shows at once.
std::string call(ReviewerKernel& k, std::string method, std::string_view params = "") {
  Request req{.Method = std::move(method)};
  if (!params.empty()) req.Params = core::parseJson(params).value();
  return core::encode(toJson(k.Handle(core::Context(), req)));
}

TEST(ReviewerKernel, Verdicts) {
  struct Case {
    const char* name;
    std::string params;
    std::string want;
  };
  // Shared by two cases: a missing verdict and an unknown one must give the same error.
  const std::string invalid_verdict =
      R"({"ok":false,"error":{"code":"invalid_verdict","message":"verdict must be APPROVED, REJECTED, NEEDS_REWORK, or OBSOLETE"}})";
  // The verdict is matched after trimming and upper-casing, so " needs_rework " is answered as
  // "NEEDS_REWORK". The "obsolete" case gets past the verdict check and fails on its blank
  // summary, which counts as absent. In the accepted answers the result's members stand in
  // alphabetical order.
  const Case cases[] = {
      {"lower case with blanks",
       R"({"verdict":" needs_rework ","summary":" fix tests ","reason":" r "})",
       R"({"ok":true,"result":{"accepted":true,"reason":"r","summary":"fix tests","verdict":"NEEDS_REWORK"}})"},
      {"reason stands in for the summary", R"({"verdict":"APPROVED","reason":"  small change "})",
       R"({"ok":true,"result":{"accepted":true,"reason":"small change","summary":"small change","verdict":"APPROVED"}})"},
      {"unknown verdict despite a summary", R"({"verdict":"LGTM","summary":"fine"})",
       invalid_verdict},
      {"no verdict", R"({"summary":"fine"})", invalid_verdict},
      {"neither summary nor reason", R"({"verdict":"obsolete","summary":" "})",
       R"({"ok":false,"error":{"code":"invalid_completion","message":"summary or reason is required"}})"},
      {"wrong type", R"({"verdict":1})",
       R"({"ok":false,"error":{"code":"invalid_params","message":"invalid params","details":"json: cannot unmarshal number into field reviewerSubmitCompleteParams.verdict of type string"}})"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new kernel for each case keeps a verdict recorded by one case from showing up in the check
    // of a later, refused one.
    auto k = NewReviewerKernel({.RootDir = dir.path()});
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(call(**k, "submit_complete", c.params), c.want);
    // A refused submission must leave no completion behind; the expected answer's own prefix tells
    // which cases are accepted.
    EXPECT_EQ((*k)->CompletionResult().has_value(), c.want.starts_with(R"({"ok":true)"));
  }
}

TEST(ReviewerKernel, OffersOnlyMemoryAndCompletion) {
  testing::TempDir dir;
  auto k = NewReviewerKernel({.RootDir = dir.path()});
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ((*k)->Role(), "reviewer");
  EXPECT_EQ(
      call(**k, "read_file", R"({"path":"a"})"),
      R"({"ok":false,"error":{"code":"unknown_method","message":"unknown method \"read_file\""}})");
  // The ten characters compared are exactly {"ok":true, so the rest of the answer is left open
  // here.
  EXPECT_EQ(call(**k, "add_note", R"({"text":"x"})").substr(0, 10), R"({"ok":true)");
  ASSERT_EQ(call(**k, "submit_complete", R"({"verdict":"REJECTED","summary":"a"})").substr(0, 10),
            R"({"ok":true)");
  // A second submission is accepted and replaces the first. The recorded Reason stays empty: a
  // summary is not copied into it, though a reason does fill in for a missing summary.
  ASSERT_EQ(call(**k, "submit_complete", R"({"verdict":"APPROVED","summary":"b"})").substr(0, 10),
            R"({"ok":true)");
  EXPECT_EQ((*k)->CompletionResult(),
            (ReviewerCompletionResult{.Verdict = "APPROVED", .Summary = "b", .Reason = ""}));
}

// Runs the scope in dir, returning to the previous working directory after.
class ScopedChdir {
 public:
  // The old directory is read in the initializer list, before the change in the body; otherwise
  // the destructor would return to the wrong place. The working directory belongs to the whole
  // process, hence the restore.
  explicit ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(NewReviewerKernel, RootIsMadeAbsolute) {
  testing::TempDir dir;
  // Declared after dir and so destroyed first: the process has left the directory by the time the
  // TempDir goes away.
  ScopedChdir in_dir(dir.path());
  // The test never creates "wt", so making the root absolute must not need an existing directory.
  // The blank worktree takes the absolute root, not the relative text given.
  auto k = NewReviewerKernel({.RootDir = " wt ", .TaskID = 3, .Worktree = "  "});
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ((*k)->RootDir(), dir.path() + "/wt");
  EXPECT_EQ((*k)->Init().RootDir, dir.path() + "/wt");
  EXPECT_EQ((*k)->Init().Worktree, dir.path() + "/wt");
  auto kept = NewReviewerKernel({.RootDir = "/a", .Worktree = "/b"});
  EXPECT_EQ((*kept)->Init().Worktree, "/b");

  auto blank = NewReviewerKernel({.RootDir = " \n"});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "reviewer kernel rootDir is required");
}

TEST(ReviewerKernelState, PathFromTheKey) {
  testing::GitSandbox sandbox;
  // The outer blanks are trimmed before the replacement, so they leave no underscores at the ends.
  // Inside, "/", the blank and the single backslash (written "\\") each become "_", giving
  // p7_x_y_z.
  auto path = ReviewerKernelStatePath(" p7/x y\\z-task-42-review ");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, core::joinPath(sandbox.home(),
                                  ".vntrl/state/reviewer-kernel/p7_x_y_z-task-42-review.json"));
  auto blank = ReviewerKernelStatePath("");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "project task key is required");
}

TEST(ReviewerKernelState, WriteKeepsMemoryAndDropsTheVerdict) {
  testing::GitSandbox sandbox;
  std::string path = *ReviewerKernelStatePath("p-task-1-review");
  ReviewerInit init{.RootDir = "/wt",
                    .TaskID = 1,
                    .TaskTitle = "Title",
                    .TaskBranch = "vt/1",
                    .Worktree = "/wt",
                    .Memory = memoryWithNote(2, "first")};
  ASSERT_TRUE(WriteReviewerKernelState(path, init).has_value());
  // Pins the layout on disk: two-space indent, members in declared order, no newline at the end,
  // and no completion member at all while there is no verdict.
  EXPECT_EQ(core::readFile(path).value_or(""),
            "{\n"
            "  \"root_dir\": \"/wt\",\n"
            "  \"task_id\": 1,\n"
            "  \"task_title\": \"Title\",\n"
            "  \"task_branch\": \"vt/1\",\n"
            "  \"worktree\": \"/wt\",\n"
            "  \"memory\": {\n"
            "    \"next_id\": 3,\n"
            "    \"notes\": [\n"
            "      {\n"
            "        \"id\": 2,\n"
            "        \"kind\": \"note\",\n"
            "        \"created_at\": \"2024-01-02T03:04:05Z\",\n"
            "        \"text\": \"first\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A session records a verdict and a note and saves.
  auto kernel = NewReviewerKernelFromStateFile(path);
  ASSERT_TRUE(kernel.has_value()) << kernel.error().message();
  // This note joins the one loaded from the file, which is why two notes are expected after the
  // save.
  EXPECT_EQ(call(**kernel, "add_note", R"({"text":"second"})").substr(0, 10), R"({"ok":true)");
  EXPECT_EQ(
      call(**kernel, "submit_complete", R"({"verdict":"approved","summary":"ok"})").substr(0, 10),
      R"({"ok":true)");
  ASSERT_TRUE((*kernel)->SaveState(path).has_value());
  auto saved = LoadReviewerKernelStateFile(path);
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(saved->Completion.has_value());
  EXPECT_EQ(saved->Completion->Verdict, "APPROVED");
  EXPECT_EQ(saved->Init.Memory.Notes.size(), 2u);
  auto restored = NewReviewerKernelFromStateFile(path);
  ASSERT_TRUE(restored.has_value());
  // The verdict comes back with the kernel, so a restored session reports it without a new
  // submit_complete.
  EXPECT_EQ((*restored)->CompletionResult(), saved->Completion);
  EXPECT_EQ((*restored)->MemoryState(), saved->Init.Memory);

  // The next review session keeps the memory, not the verdict or the new init's memory.
  init.TaskTitle = "Again";
  // Note 9 is a decoy: the file already holds a memory, which must win over this one.
  init.Memory = memoryWithNote(9, "ignored");
  ASSERT_TRUE(WriteReviewerKernelState(path, init).has_value());
  auto next = LoadReviewerKernelStateFile(path);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->Completion.has_value());
  EXPECT_EQ(next->Init.TaskTitle, "Again");
  // Compares the whole memory with the one saved by the session, so a lost note or a reset id
  // counter would both fail.
  EXPECT_EQ(next->Init.Memory, saved->Init.Memory);

  auto blank = WriteReviewerKernelState("  ", init);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "reviewer state path is required");
  // Loading needs the file to exist, whereas the first WriteReviewerKernelState above succeeded
  // with none there.
  EXPECT_FALSE(NewReviewerKernelFromStateFile(path + ".missing").has_value());
  // SaveState does not create missing directories, unlike WriteReviewerKernelState, so this path
  // must fail.
  EXPECT_FALSE((*restored)->SaveState(core::joinPath(sandbox.root(), "no/dir/x.json")).has_value());
}

}  // namespace
}  // namespace vexa::runtime
