/*
 * Checks the prompt code from single-line clean-up to the composed prompt, both on small made-up
 * texts and on the prompts built into the program. The built-in cases pin tool lists, completion
 * arguments and some exact sentences, so editing a prompt file can require a matching edit here.
 * Most tests loop over a table of cases and name the current one with SCOPED_TRACE. The helpers at
 * the top load a built-in prompt through the same load and parse calls a caller would use, and
 * turn tool lists into vectors that compare item by item.
 */
#include "runtime/prompts/role_prompt.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/error.h"
#include "core/text.h"

namespace vexa::runtime {
namespace {

// Splits at commas, trims each piece and drops blank ones, so spacing or a trailing comma in
// `allowed_tools` doesn't matter: "Read, Bash," gives "Read" and "Bash". Order and duplicates are
// kept and therefore compared.
std::vector<std::string> toolList(const std::string& allowed) {
  std::vector<std::string> out;
  for (const std::string& item : core::split(allowed, ",")) {
    std::string t = core::trim(item);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// `names` is taken by value, so the loop edits a private copy and the caller's list stays as it
// was.
std::vector<std::string> prefixed(std::string_view prefix, std::vector<std::string> names) {
  for (auto& n : names) n = std::string(prefix) + n;
  return names;
}

// Loads and parses the stage's embedded prompt. The directory doesn't exist, which shows that
// loading doesn't depend on projectDir.
RolePromptDefinition builtIn(std::string_view stage) {
  auto text = LoadRolePromptFile("/nonexistent/project", stage);
  // EXPECT and not ASSERT, because ASSERT macros return without a value and can't be used in a
  // function that returns one. After a failed load, value_or("") lets parsing go on with an empty
  // prompt, and the caller's own checks then fail as well.
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message());
  return ParseRolePrompt(text.value_or(""), stage);
}

TEST(NormalizeSummaryLine, StripsCommentDecoration) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Covers each comment style alone, with and without surrounding spaces. The last two rows matter
  // because stripSummaryCommentLines normalizes each line of a prompt, so plain and empty lines
  // have to come through unchanged.
  const Case cases[] = {
      {"<!-- VNTRL_SUMMARY: Active coder role prompt. -->",
       "VNTRL_SUMMARY: Active coder role prompt."},
      {"  // VNTRL_SUMMARY: Go file  ", "VNTRL_SUMMARY: Go file"},
      {"# VNTRL_SUMMARY: script", "VNTRL_SUMMARY: script"},
      {"-- VNTRL_SUMMARY: sql", "VNTRL_SUMMARY: sql"},
      {"; VNTRL_SUMMARY: ini", "VNTRL_SUMMARY: ini"},
      {"/* VNTRL_SUMMARY: block */", "VNTRL_SUMMARY: block"},
      {" * VNTRL_SUMMARY: star line", "VNTRL_SUMMARY: star line"},
      {"\"\"\"VNTRL_SUMMARY: docstring\"\"\"", "VNTRL_SUMMARY: docstring"},
      {"'''VNTRL_SUMMARY: docstring'''", "VNTRL_SUMMARY: docstring"},
      {"'VNTRL_SUMMARY: quoted'", "VNTRL_SUMMARY: quoted"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeSummaryLine(c.in), c.want);
  }
}

TEST(StripSummaryCommentLines, RemovesOnlyMarkerLines) {
  // Mixes both line endings, and has one line with the marker word but no colon, which has to stay
  // because the marker includes the colon.
  EXPECT_EQ(stripSummaryCommentLines("a\r\n<!-- VNTRL_SUMMARY: x -->\r\nb\n# VNTRL_SUMMARY: y\n"
                                     "VNTRL_SUMMARY is a word here\nc"),
            "a\nb\nVNTRL_SUMMARY is a word here\nc");
  // Two trailing newlines split into two empty last items, and joining puts both back.
  EXPECT_EQ(stripSummaryCommentLines("no markers\n\n"), "no markers\n\n");
}

TEST(ParseRolePrompt, BuiltInPromptsDeclareTheirContract) {
  const auto memory = std::vector<std::string>{"add_note", "annotate_tool_call", "search_memory"};
  // Puts the three shared memory tools before a role's own. The vectors are compared in order, so
  // the prompt files have to list them first as well.
  auto with_memory = [&](std::vector<std::string> own) {
    std::vector<std::string> all = memory;
    all.insert(all.end(), own.begin(), own.end());
    return all;
  };
  struct Arg {
    std::string name;
    bool required;
    // Empty means that the prompt declares no `enum` for the argument, not that no value is
    // allowed.
    std::vector<std::string> values;
  };
  struct Case {
    const char* stage;
    bool notes;
    std::vector<std::string> tools;
    const char* server;
    const char* kind;
    const char* fallback;
    const char* intro;
    std::vector<Arg> args;
  };
  // The reviewer mixes three unprefixed tools with kernel tools, so its list can't come from a
  // single prefixed() call. The loop adds the three memory tools and submit_complete, which makes
  // seven entries in this order.
  std::vector<std::string> reviewer_tools = {"Read", "Bash", "Grep"};
  for (auto& t : prefixed("mcp__reviewer-kernel__", with_memory({"submit_complete"}))) {
    reviewer_tools.push_back(t);
  }
  const Case cases[] = {
      {"code",
       true,
       prefixed(
           "mcp__coder-kernel__",
           with_memory({"list_scope", "file_info", "list_dir", "grep_repo", "read_file",
                        "read_diff", "replace_lines", "insert_lines", "delete_lines", "create_file",
                        "delete_file", "move_file", "delete_empty_dir", "submit_complete"})),
       "coder-kernel",
       "summary",
       "",
       "Call the coder-kernel MCP tool `submit_complete(status, summary, commit_message)` now.",
       {{"status", true, {"done", "failed"}},
        {"summary", true, {}},
        {"commit_message", false, {}}}},
      {"plan",
       true,
       prefixed(
           "mcp__planner-kernel__",
           with_memory({"get_state_overview",      "list_design_docs",     "list_active_tasks",
                        "list_active_workstreams", "read_loop_events",     "list_repo_tree",
                        "expand_tree_node",        "get_file_summary",     "read_file",
                        "add_candidate_file",      "list_candidate_files", "clear_candidate_files",
                        "create_workstream",       "create_task",          "cancel_task",
                        "cancel_workstream",       "report_progress",      "no_action",
                        "submit_complete",         "submit_bool"})),
       "planner-kernel",
       "planner",
       "planner_actions_v1",
       "Call `submit_complete(summary)` now to end the planning task.",
       {{"summary", true, {}}}},
      {"review",
       false,
       reviewer_tools,
       "reviewer-kernel",
       "review",
       "",
       "Call the reviewer-kernel MCP tool `submit_complete` now.",
       {{"verdict", true, {"APPROVED", "REJECTED", "NEEDS_REWORK", "OBSOLETE"}},
        {"reason", true, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    RolePromptDefinition def = builtIn(c.stage);
    // The fallback would give this same stage, so this line alone doesn't prove that the front
    // matter was decoded; the completion checks below do. Comparing a std::string with a C string
    // compares the characters, not the pointers.
    EXPECT_EQ(def.Stage, c.stage);
    EXPECT_EQ(def.NotesCarryover, c.notes);
    EXPECT_EQ(toolList(def.AllowedTools), c.tools);
    EXPECT_EQ(def.Completion.Server, c.server);
    EXPECT_EQ(def.Completion.Tool, "submit_complete");
    EXPECT_EQ(def.Completion.Kind, c.kind);
    EXPECT_EQ(def.Completion.FallbackSchema, c.fallback);
    EXPECT_EQ(def.Completion.Intro, c.intro);
    // Has to be an ASSERT: the loop indexes Args by the expected count, and a shorter list would
    // be read past its end. A failure here ends the test, so later stages aren't checked.
    ASSERT_EQ(def.Completion.Args.size(), c.args.size());
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      SCOPED_TRACE(c.args[i].name);
      EXPECT_EQ(def.Completion.Args[i].Name, c.args[i].name);
      EXPECT_EQ(def.Completion.Args[i].Required, c.args[i].required);
      EXPECT_EQ(def.Completion.Args[i].Enum, c.args[i].values);
    }
    // The body starts after the front matter and carries no summary marker.
    EXPECT_TRUE(core::startsWith(def.Body, "You are")) << def.Body.substr(0, 80);
    EXPECT_FALSE(core::contains(def.Body, "VNTRL_SUMMARY"));
    // A front matter that failed to decode would stay in the body with its keys, and this line
    // would notice it.
    EXPECT_FALSE(core::contains(def.Body, "allowed_tools"));
  }
}

TEST(ParseRolePrompt, FallsBackToWholeTextAsBody) {
  struct Case {
    const char* name;
    std::string text;
    const char* want_body;
  };
  // One row for each way to the fallback: no opening line, an unclosed `[` that makes the YAML
  // parser throw, a scalar where `completion` needs a map, and no closing line. In the last three
  // the front matter text has to show up in the body unchanged.
  const Case cases[] = {
      {"no front matter", "  Be helpful.\n<!-- VNTRL_SUMMARY: custom prompt -->\nStay in scope.\n",
       "Be helpful.\nStay in scope."},
      {"front matter that is not valid YAML",
       "---\nstage: [code\nallowed_tools: Read\n---\nBody text.",
       "---\nstage: [code\nallowed_tools: Read\n---\nBody text."},
      {"front matter of the wrong shape", "---\ncompletion: summary\n---\nBody text.",
       "---\ncompletion: summary\n---\nBody text."},
      {"front matter without a closing line", "---\nstage: plan\nBody text.",
       "---\nstage: plan\nBody text."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The padded, capitalised stage shows that the fallback normalizes it to "review". It also
    // differs from the `plan` and `code` written in the rows, so a stage leaking out of a rejected
    // front matter would be noticed.
    RolePromptDefinition def = ParseRolePrompt(c.text, " Review ");
    EXPECT_EQ(def.Stage, "review");
    EXPECT_EQ(def.Body, c.want_body);
    EXPECT_FALSE(def.NotesCarryover);
    EXPECT_EQ(def.AllowedTools, "");
    EXPECT_EQ(def.Completion.Kind, "");
    EXPECT_TRUE(def.Completion.Args.empty());
  }
}

TEST(ParseRolePrompt, FrontMatterFields) {
  struct Case {
    const char* name;
    std::string text;
    const char* want_stage;
    bool want_notes;
    const char* want_kind;
    const char* want_body;
  };
  // The first row keeps the capital in "Review" and reads `yes` as true. The second and third name
  // no stage and get the caller's. In the third, the blank line between the delimiters is needed,
  // since the closing one starts with a newline. The last row shows that CRLF delimiters are
  // recognised and that the body comes out with LF.
  const Case cases[] = {
      {"stage kept as written", "---\nstage: Review\nnotes_carryover: yes\n---\nBody.", "Review",
       true, "", "Body."},
      {"no stage in the front matter", "---\ncompletion:\n  kind: summary\n---\n\nBody.\n", "code",
       false, "summary", "Body."},
      {"empty front matter", "---\n\n---\nBody.", "code", false, "", "Body."},
      {"carriage returns", "---\r\nstage: plan\r\n---\r\nLine 1\r\nLine 2\r\n", "plan", false, "",
       "Line 1\nLine 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passed in capitals so that "code" in the results can only come from normalizing this
    // argument.
    RolePromptDefinition def = ParseRolePrompt(c.text, "CODE");
    EXPECT_EQ(def.Stage, c.want_stage);
    EXPECT_EQ(def.NotesCarryover, c.want_notes);
    EXPECT_EQ(def.Completion.Kind, c.want_kind);
    EXPECT_EQ(def.Body, c.want_body);
  }
}

TEST(PlannerPromptBodyForProject, DropsWorkstreamLinesWhenDisabled) {
  const std::string body =
      "  Intro.\n"
      "1. Find the goal from active tasks, active workstreams, and design docs.\n"
      "2. Capitalised: Active tasks, Active workstreams, and design docs.\n"
      "- active tasks\n"
      "  - Active Workstreams  \n"
      "- active workstreams of other projects\n"
      "Use CREATE_WORKSTREAM for big efforts.\n"
      "Close one with cancel_workstream.\n"
      "When workstreams are enabled, group work.\n"
      "End.\n";
  // With workstreams allowed even the outer white space stays, because the body is returned before
  // any trimming.
  EXPECT_EQ(plannerPromptBodyForProject(body, true), body);
  EXPECT_EQ(plannerPromptBodyForProject(body, false),
            "Intro.\n"
            "1. Find the goal from active tasks and design docs.\n"
            "2. Capitalised: Active tasks, Active workstreams, and design docs.\n"
            "- active tasks\n"
            "- active workstreams of other projects\n"
            "End.");
}

TEST(PlannerPromptBodyForProject, BuiltInPlannerLosesExactlyItsWorkstreamLines) {
  RolePromptDefinition def = builtIn("plan");
  // The expected text is made by editing the real body line by line, so the test also fails when
  // the function touches a line not named here.
  std::vector<std::string> want = core::split(def.Body, "\n");
  // Removes the first line equal to the argument. ASSERT inside a lambda returns from the lambda
  // only, so the test goes on after a missing line.
  auto drop = [&want](std::string_view line) {
    auto it = std::find(want.begin(), want.end(), line);
    ASSERT_NE(it, want.end()) << line;
    want.erase(it);
  };
  drop("- active workstreams");
  drop(
      "- When workstreams are enabled for this project, group a multi-task effort with "
      "`create_workstream` and close an obsolete one with `cancel_workstream`.");
  const std::string protocol =
      "1. Find the next goal from the objectives, planner notes, last failure, loop events, active "
      "tasks, active workstreams, and design docs.";
  // Looked up after both drops, because erasing from a vector invalidates iterators at and behind
  // the erased place.
  auto it = std::find(want.begin(), want.end(), protocol);
  ASSERT_NE(it, want.end());
  *it =
      "1. Find the next goal from the objectives, planner notes, last failure, loop events, "
      "active tasks and design docs.";

  std::string got = plannerPromptBodyForProject(def.Body, false);
  // Can be compared without trimming `want`, since ParseRolePrompt has already trimmed the body.
  EXPECT_EQ(got, core::join(want, "\n"));
  // Guards against a new workstream sentence in the prompt file that none of the drop rules
  // catches.
  EXPECT_FALSE(core::contains(core::asciiLower(got), "workstream"));
  EXPECT_EQ(plannerPromptBodyForProject(def.Body, true), def.Body);
}

TEST(RolePromptWithAdapter, ComposesSectionsInOrder) {
  // These three are declared before the table because its rows hold pointers to them. The reviewer
  // leaves NotesCarryover at its default, false.
  RolePromptDefinition coder;
  coder.Stage = "code";
  coder.NotesCarryover = true;
  RolePromptDefinition reviewer;
  reviewer.Stage = "review";
  RolePromptDefinition planner;
  planner.Stage = "plan";
  planner.NotesCarryover = true;

  struct Case {
    const char* name;
    // Rows are filled by position and these four share a type, so a swapped pair would compile and
    // show up as a wrong prompt.
    std::string body, prompt, runtime, provider;
    const RolePromptDefinition* def;
    std::string notes, failure;
    bool workstreams;
    std::string want;
  };
  // Each row turns sections on or off through blank input, the role or the carry-over flag. White
  // space differs by section: body, notes, failure and provider are trimmed, so " vllm " gives
  // "Provider: vllm.", while "  Task text  " keeps its spaces. The last row shows the smallest
  // result, the runtime line alone.
  const Case cases[] = {
      {"coder with notes and a task", "\n Implement it. \n", "Fix the bug.\n", "OpenCode worker",
       "", &coder, "  read a.go first \n", "ignored for the coder", false,
       "SYSTEM INSTRUCTIONS:\nImplement it.\n\nROLE CARRYOVER NOTES:\nread a.go first\n\n"
       "Runtime: Ventrel OpenCode worker.\n\nTASK:\nFix the bug.\n"},
      {"coder without notes", "Implement it.", "Fix the bug.", "OpenCode worker", "", &coder, " ",
       "", false,
       "SYSTEM INSTRUCTIONS:\nImplement it.\n\nRuntime: Ventrel OpenCode worker.\n\nTASK:\nFix the "
       "bug."},
      {"reviewer notes are never added", "Review it.", "  Task text  ", "OpenCode worker", "",
       &reviewer, "some notes", "failure", false,
       "SYSTEM INSTRUCTIONS:\nReview it.\n\nRuntime: Ventrel OpenCode worker.\n\nTASK:\n  Task "
       "text  "},
      {"planner with notes, failure and provider, no task", "Plan.\n- active workstreams\n", "",
       "served model worker", " vllm ", &planner, "next: billing", " tests failed \n", false,
       "SYSTEM INSTRUCTIONS:\nPlan.\n\n"
       "NEXT PLANNING TASK PLAN FROM THE PREVIOUS SESSION:\nnext: billing\n\n"
       "LAST PLANNER FAILURE:\ntests failed\n\n"
       "Runtime: Ventrel served model worker.\nProvider: vllm.\n"},
      {"planner with workstreams keeps the body", "Plan.\n- active workstreams", "",
       "served model worker", "", &planner, "", "", true,
       "SYSTEM INSTRUCTIONS:\nPlan.\n- active workstreams\n\n"
       "Runtime: Ventrel served model worker.\n"},
      {"blank body, blank prompt", "  \n", " \n", "OpenCode worker", " ", &coder, "", "", false,
       "Runtime: Ventrel OpenCode worker.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RolePromptWithAdapter(c.body, c.prompt, c.runtime, c.provider, *c.def, c.notes,
                                    c.failure, c.workstreams),
              c.want);
  }
}

TEST(RolePromptWithAdapter, BuiltInPromptsPerStage) {
  struct Case {
    const char* stage;
    const char* notes_heading;  // empty when the role gets no notes
    bool shows_failure;
  };
  const Case cases[] = {
      {"code", "ROLE CARRYOVER NOTES:\n", false},
      {"plan", "NEXT PLANNING TASK PLAN FROM THE PREVIOUS SESSION:\n", true},
      {"review", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    RolePromptDefinition def = builtIn(c.stage);
    // Computed with the function under use, so this test checks the composition only; the
    // workstream edit has its own tests above.
    std::string body =
        def.Stage == "plan" ? plannerPromptBodyForProject(def.Body, false) : def.Body;
    std::string instructions = "SYSTEM INSTRUCTIONS:\n" + body + "\n\n";

    // Without notes, failure and provider, the three stages give the same layout, planner
    // included.
    EXPECT_EQ(
        RolePromptWithAdapter(def.Body, "Do the task.", "OpenCode worker", "", def, "", "", false),
        instructions + "Runtime: Ventrel OpenCode worker.\n\nTASK:\nDo the task.");

    // All stages now get notes and a failure, and the table says which of them may show up. For
    // `review` both are left out, so only the instructions and the runtime and provider lines
    // remain.
    std::string want = instructions;
    if (*c.notes_heading != '\0') want += std::string(c.notes_heading) + "carry this\n\n";
    if (c.shows_failure) want += "LAST PLANNER FAILURE:\nit broke\n\n";
    want += "Runtime: Ventrel served model worker.\nProvider: llama.cpp.\n";
    EXPECT_EQ(RolePromptWithAdapter(def.Body, "", "served model worker", "llama.cpp", def,
                                    " carry this ", "it broke", false),
              want);
  }
}

TEST(RolePromptNameForStage, KnownStagesOnly) {
  struct Case {
    const char* stage;
    const char* name;
  };
  // Padding, capitals and a trailing newline are accepted; an unknown and an empty stage both give
  // an empty name, which the loop takes as the sign to expect errors.
  const Case cases[] = {
      {"code", "coder"},        {" Code ", "coder"}, {"PLAN", "planner"},
      {"review\n", "reviewer"}, {"merge", ""},       {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    EXPECT_EQ(RolePromptNameForStage(c.stage), c.name);
    auto path = RolePromptAssetPath(c.stage);
    auto text = LoadRolePromptFile("", c.stage);
    if (*c.name == '\0') {
      // Built from the stage as passed, since the message quotes the caller's text. Loading hands
      // on the path error unchanged, so both calls have to give the same message.
      const std::string want = "no role prompt exists for stage " + core::quote(c.stage);
      // Needed before error(), which may not be called on a result that holds a value.
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(path.error().message(), want);
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().message(), want);
    } else {
      EXPECT_EQ(path.value_or(""), std::string("prompts/") + c.name + ".md");
      ASSERT_TRUE(text.has_value());
      // Requires each prompt file to open with its front matter and to have `stage` as the first
      // key, in lower case: " Code " has to find "---\nstage: code\n".
      EXPECT_TRUE(
          core::startsWith(*text, "---\nstage: " + core::asciiLower(core::trim(c.stage)) + "\n"));
    }
  }
}

}  // namespace
}  // namespace vexa::runtime
