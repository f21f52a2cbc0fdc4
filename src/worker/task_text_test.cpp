/*
 * Checks the task text builders against literal inputs and exact expected strings. Most tests are
 * tables of named cases run in a loop under SCOPED_TRACE, so a failure names its case and the
 * remaining cases still run. Two tests pass the result of extractTaskMeta on to a builder, which
 * checks parsing and rendering together.
 */
#include "worker/task_text.h"

#include <gtest/gtest.h>

namespace vexa::worker {
namespace {

// Takes the path first and the kind second, the reverse of the "kind:path" order in the expected
// strings.
api::ScopeFileEntry entry(std::string path, std::string kind) {
  api::ScopeFileEntry e;
  e.Path = std::move(path);
  e.Kind = std::move(kind);
  return e;
}

// Covers both ways a block can fail: as a whole (no marker, no object, no closing brace, invalid
// JSON), where each field must be empty, and in one member, where the others must survive.
TEST(ExtractTaskMeta, FindsTheHiddenBlock) {
  struct Case {
    const char* name;
    std::string description;
    std::string model;
    std::string provider;
    std::vector<std::string> files;  // scopeEntryTexts of the scope files
    std::vector<std::string> symbols;
  };
  // The brace and quote cases aim at the scanner: in "a}b" the brace is inside a string and must
  // not end the object, and in "q\"}" the escaped quote must not close the string before the
  // brace. A scope file given as a bare string is expected with the kind "existing".
  const Case cases[] = {
      {"no block", "Fix the login page.", "", "", {}, {}},
      {"block at the end",
       "Fix the login page.\n\n<!-- meta: {\"provider\":\"opencode\",\"model\":\"ollama/qwen3\","
       "\"scope_files\":[\"src/a.go\",{\"path\":\" docs/guide.md \",\"kind\":\"new\"}],"
       "\"scope_symbols\":[\"Login\"]} -->",
       "ollama/qwen3",
       "opencode",
       {"existing:src/a.go", "new:docs/guide.md"},
       {"Login"}},
      {"block in the middle",
       "Before.\n<!-- meta:\n{\"scope_symbols\":[\"A\",\"B\"]}\n-->\nAfter.",
       "",
       "",
       {},
       {"A", "B"}},
      {"closing brace inside a string value",
       "<!-- meta: {\"model\":\"a}b\",\"scope_symbols\":[\"x{\",\"}\"]} -->",
       "a}b",
       "",
       {},
       {"x{", "}"}},
      {"escaped quote before a brace in a string",
       R"(<!-- meta: {"model":"q\"}","scope_files":[{"path":"p","kind":"existing"}]} -->)",
       "q\"}",
       "",
       {"existing:p"},
       {}},
      {"nested object", R"(<!-- meta: {"x":{"y":{}},"model":"m"} -->)", "m", "", {}, {}},
      {"unterminated object",
       "<!-- meta: {\"model\":\"m\", \"scope_symbols\":[\"a\"]",
       "",
       "",
       {},
       {}},
      {"no object after the marker", "<!-- meta: none -->", "", "", {}, {}},
      {"invalid JSON", "<!-- meta: {model: m} -->", "", "", {}, {}},
      {"a member of the wrong type leaves the others",
       R"(<!-- meta: {"model":5,"provider":"p","scope_files":"x","scope_symbols":["s"]} -->)",
       "",
       "p",
       {},
       {"s"}},
      {"only the first block counts",
       R"(<!-- meta: {"model":"first"} --> <!-- meta: {"model":"second"} -->)",
       "first",
       "",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    taskMeta meta = extractTaskMeta(c.description);
    EXPECT_EQ(meta.Model, c.model);
    EXPECT_EQ(meta.Provider, c.provider);
    // Compared as "kind:path" texts, which also shows that the blanks around " docs/guide.md " are
    // gone from the output.
    EXPECT_EQ(scopeEntryTexts(meta.ScopeFiles), c.files);
    EXPECT_EQ(meta.ScopeSymbols, c.symbols);
  }
}

// Besides plain cuts, the table covers joins, where removing one block brings the two halves of
// another marker together.
TEST(VisibleTaskDescription, CutsMetaBlocks) {
  struct Case {
    const char* name;
    const char* description;
    const char* want;
  };
  // In "A<!-- <!-- meta:-->meta: x" the cut leaves "A<!-- " before "meta: x"; together they form a
  // new marker without an end, so only "A" remains. In "A<!-- me<!-- meta:-->tb" the halves give
  // "<!-- metb", which is no marker and stays. A block between two line feeds leaves both of them.
  const Case cases[] = {
      {"no block", "  Fix the login page.\n", "Fix the login page."},
      {"only a block", " <!-- meta: {\"scope_symbols\":[\"A\"]} --> ", ""},
      {"block at the end", "Fix it.\n\n<!-- meta: {} -->\n", "Fix it."},
      {"block in the middle joins the rest directly", "Before.\n<!-- meta: {\"a\":1} -->\nAfter.",
       "Before.\n\nAfter."},
      {"two blocks", "A<!-- meta: {} -->B<!-- meta: {} -->C", "ABC"},
      {"unterminated block hides the rest", "Keep this.\n<!-- meta: {\"a\":1}\nLost.",
       "Keep this."},
      {"other comments stay", "<!-- note --> text", "<!-- note --> text"},
      {"a cut completes a marker around it", "A<!-- me<!-- meta: {} -->ta: {} -->B", "AB"},
      {"a cut completes an unterminated marker", "A<!-- <!-- meta:-->meta: x", "A"},
      {"a cut leaves a marker start that stays text", "A<!-- me<!-- meta:-->tb", "A<!-- metb"},
      {"an end inside the marker does not count", "A<!-- meta:-->B", "AB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visibleTaskDescription(c.description), c.want);
  }
}

// Descriptions come from the server up to its body limit; one made of many blocks must not
// cost time in the square of its size.
TEST(VisibleTaskDescription, ManyBlocksInOnePass) {
  std::string description;
  // Each block is 17 bytes, so the text is 3.4 million bytes long; copying or rescanning the
  // remainder at each of the 200000 cuts would make the run very long.
  for (int i = 0; i < 200000; ++i) description += "x<!-- meta:{} -->";
  EXPECT_EQ(visibleTaskDescription(description), std::string(200000, 'x'));
}

TEST(ScopeTextForMeta, ListsFilesAndSymbols) {
  struct Case {
    const char* name;
    std::vector<api::ScopeFileEntry> files;
    std::vector<std::string> symbols;
    const char* want;
  };
  // Paths and symbols made only of blanks must not leave the "Task scope:" heading standing alone,
  // so the last case expects an empty string.
  const Case cases[] = {
      {"nothing", {}, {}, ""},
      {"files only",
       {entry("src/a.go", "existing"), entry("docs/new.md", "new")},
       {},
       "Task scope:\n- Allowed files: existing:src/a.go, new:docs/new.md"},
      {"symbols only",
       {},
       {"Login", "Logout"},
       "Task scope:\n- Preferred functions/classes: Login, Logout"},
      {"both",
       {entry("a", "existing")},
       {"F"},
       "Task scope:\n- Allowed files: existing:a\n- Preferred functions/classes: F"},
      {"entries without a path give no line", {entry(" ", "existing")}, {" "}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    taskMeta meta;
    meta.ScopeFiles = c.files;
    meta.ScopeSymbols = c.symbols;
    EXPECT_EQ(scopeTextForMeta(meta), c.want);
  }
}

// A block that decodes well but names no scope must act like no block at all here, since callers
// add the paragraph only when it is not empty.
TEST(ScopeTextForMeta, BlockWithoutScopeGivesNoParagraph) {
  taskMeta meta = extractTaskMeta("Do it. <!-- meta: {\"model\":\"m\",\"provider\":\"p\"} -->");
  EXPECT_EQ(meta.Model, "m");
  EXPECT_EQ(scopeTextForMeta(meta), "");
}

TEST(ScopeEntryTexts, KindColonPathSkippingEmptyPaths) {
  // Mixes blanks around both parts, an empty path, an empty kind and a path of blanks; the two
  // entries without a path must vanish from both lists.
  const std::vector<api::ScopeFileEntry> entries = {
      entry(" docs/guide.md ", " existing "),
      entry("", "new"),
      entry("src/x.go", ""),
      entry("  ", "existing"),
      entry("a/b", "move"),
  };
  EXPECT_EQ(scopeEntryTexts(entries),
            (std::vector<std::string>{"existing:docs/guide.md", "src/x.go", "move:a/b"}));
  // The paths keep the order of the entries and carry no kind, so "move:a/b" above is "a/b" here.
  EXPECT_EQ(scopeEntryPaths(entries),
            (std::vector<std::string>{"docs/guide.md", "src/x.go", "a/b"}));
}

TEST(WorkstreamText, OneLinePerNonEmptyField) {
  api::Workstream full;
  full.Title = "Billing";
  full.Goal = "Move invoices to the new API";
  full.BranchName = "ws/billing";
  full.ParentBranch = "main";
  full.TargetBranch = "release";
  full.ScopeFiles = {entry("billing/api.go", "existing"), entry("billing/v2.go", "new")};
  full.ScopeSymbols = {"Invoice", "Charge"};

  api::Workstream title_only;
  title_only.Title = "Billing";

  // Each field tests a different way to be skipped or trimmed: blanks around the goal, a branch of
  // blanks only, and a scope file without a path.
  api::Workstream sparse;
  sparse.Goal = "  Ship it ";
  sparse.BranchName = " ";
  sparse.TargetBranch = "main";
  sparse.ScopeFiles = {entry("", "existing")};

  struct Case {
    const char* name;
    std::optional<api::Workstream> ws;
    const char* want;
  };
  // An absent workstream and one with default fields must give the same empty text. The full case
  // also fixes the order of the lines.
  const Case cases[] = {
      {"absent", std::nullopt, ""},
      {"no fields", api::Workstream{}, ""},
      {"only a title", title_only, "Workstream: Billing"},
      {"blank fields skipped", sparse, "Goal: Ship it\nTarget branch: main"},
      {"every field", full,
       "Workstream: Billing\nGoal: Move invoices to the new API\nWorkstream branch: ws/billing\n"
       "Source branch: main\nTarget branch: release\n"
       "Workstream files: existing:billing/api.go, new:billing/v2.go\n"
       "Workstream functions/classes: Invoice, Charge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(workstreamText(c.ws), c.want);
  }
}

// Goes from the raw description to the finished paragraph, so the title's blanks and the blank
// symbol must both be gone by the end.
TEST(CodeTaskKernelContext, NamesScopeBranchWorktreeAndRetry) {
  api::Task task;
  task.ID = 42;
  task.Title = "  Fix login ";
  task.Description =
      "Do it\n<!-- meta: {\"scope_files\":[{\"path\":\"src/a.go\",\"kind\":\"edit\"}],"
      "\"scope_symbols\":[\"Login\",\" \"]} -->";
  // The retry line shows both numbers: the count 2 and the id 40 of the task being retried, not
  // this task's own id 42.
  task.RetryCount = 2;
  task.RetryOfTaskID = 40;
  git::worktreeResult wt;
  wt.Branch = "task/42-fix-login";
  EXPECT_EQ(codeTaskKernelContext(task, extractTaskMeta(task.Description), wt, "/w/task-42"),
            "Ventrel coder kernel:\n"
            "- Task id: 42\n"
            "- Task title: Fix login\n"
            "- Allowed files: edit:src/a.go\n"
            "- Preferred functions/classes: Login\n"
            "- Task branch: task/42-fix-login\n"
            "- Worktree: /w/task-42\n"
            "- This is retry 2 of task 40; inspect the current worktree before editing.");

  // With default meta, worktree and retry fields and an empty directory, only the two
  // unconditional lines may remain, without a trailing line feed.
  api::Task bare;
  bare.ID = 1;
  bare.Title = "t";
  EXPECT_EQ(codeTaskKernelContext(bare, {}, {}, ""),
            "Ventrel coder kernel:\n- Task id: 1\n- Task title: t");
}

}  // namespace
}  // namespace vexa::worker
