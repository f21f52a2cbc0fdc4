/*
 * Tests the planner kernel from the outside: most checks send it a method name with JSON params
 * and compare the response, often byte for byte, so member order and wording count too. The shared
 * fixture builds a small project on disk and an input describing one planning pass, then creates a
 * kernel over both. A pass collects candidate files, queues actions and ends in a completion,
 * which goes through at once when something is queued and otherwise needs a confirmation.
 * Completion also writes planned new files into the repo tree and its saved state, and UpdateState
 * starts the next pass on the same kernel. The last tests leave the kernel out and check the JSON
 * forms of the records and the line clamping behind file excerpts.
 */
#include "runtime/planner/planner_kernel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json.h"
#include "tests/support/coder_world.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/record_json.h"

namespace vexa::runtime {
namespace {

using vexa::testing::expectRecordJson;
using vexa::testing::RecordJsonCase;
using vexa::testing::reencode;

using core::OJson;

// Text that does not parse is recorded as a failure without stopping the test; the caller then
// gets a default OJson value.
OJson parse(std::string_view text) {
  auto v = core::parseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(OJson());
}

// The text ends in a line feed after "line10". That lets the range tests tell a whole file, which
// keeps the final line feed, from an excerpt, which ends without one.
std::string tenLines() {
  std::string out;
  for (int i = 1; i <= 10; ++i) out += "line" + std::to_string(i) + "\n";
  return out;
}

// A project directory (walked, not a git repository) under a sandboxed HOME.
class PlannerKernelTest : public ::testing::Test {
 protected:
  // The files must be on disk before a kernel is created, because creation walks the directory.
  // The marker in README.md becomes its summary, "Project readme".
  PlannerKernelTest() : root_(sandbox_.path("project")) {
    sandbox_.writeFile(root_, "README.md", "# VNTRL_SUMMARY: Project readme\n");
    // This file has no marker, so its summary is the empty string wherever a test looks at it.
    sandbox_.writeFile(root_, "src/main.go", tenLines());
    sandbox_.writeFile(root_, "docs/design/plan.md", "plan\n");
  }

  // The baseline input; tests copy it and change single members. The blanks around RootDir, Notes
  // and LastFailure are deliberate: the kernel must trim them, giving for example "next: tests"
  // and "timed out" in the overview.
  PlannerInit init() const {
    PlannerInit in;
    in.RootDir = " " + root_ + " ";
    in.DesignDocs = {"docs/design/plan.md"};
    // The empty Branch exercises leaving a member out: list_active_tasks prints this task without
    // "branch". The empty Summary of the loop event below does the same for read_loop_events.
    in.ActiveTasks = {{.ID = 7,
                       .Title = "Fix",
                       .Stage = "code",
                       .Status = "queued",
                       .Branch = "",
                       .WorkstreamID = 2}};
    in.ActiveWorkstreams = {{.ID = 2, .Title = "Core", .Status = "active", .Branch = "ws/core"}};
    in.LoopEvents = {{.Type = "task_done", .Summary = "", .Fields = OJson{{"task_id", 7}}}};
    in.Notes = "  next: tests  ";
    in.LastFailure = " timed out ";
    in.AllowWorkstreams = true;
    return in;
  }

  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a kernel. After a failure the caller gets a null pointer.
  std::unique_ptr<PlannerKernel> kernel(const PlannerInit& in) {
    auto k = NewPlannerKernel(core::Context(), in);
    EXPECT_TRUE(k.has_value()) << k.error().message();
    return k ? std::move(*k) : nullptr;
  }
  std::unique_ptr<PlannerKernel> kernel() { return kernel(init()); }

  // The response as compact JSON text.
  static std::string call(PlannerKernel& k, std::string method, std::string_view params = "") {
    // Empty params leave req.Params at its default instead of parsing an empty text, which is how
    // a test sends a method without params. Any other text has to be valid JSON, even where the
    // kernel is meant to refuse its shape.
    Request req{.Method = std::move(method)};
    if (!params.empty()) req.Params = parse(params);
    return core::encode(toJson(k.Handle(core::Context(), req)));
  }
  // For tests that look at single members rather than the whole text. The response is encoded and
  // parsed again, so these checks also see what a client would receive.
  static OJson callJson(PlannerKernel& k, std::string method, std::string_view params = "") {
    return parse(call(k, std::move(method), params));
  }
  // Folds success and refusal into one string, so a test can step through a sequence of calls and
  // compare each with "ok" or an error code.
  static std::string errorCode(PlannerKernel& k, std::string method, std::string_view params = "") {
    OJson r = callJson(k, std::move(method), params);
    return r.contains("error") ? r["error"]["code"].get<std::string>() : "ok";
  }

  // The file lies under the sandboxed HOME and carries the name of the project directory,
  // "project". Tests use the path to read the saved state or to put an obstacle in its place.
  std::string repoStateFile() const {
    return core::joinPath(sandbox_.home(), ".vntrl/state/repo-state/project.json");
  }

  // Must stay declared before root_: members are initialised in declaration order, and the
  // constructor computes root_ from sandbox_.
  vexa::testing::GitSandbox sandbox_;
  std::string root_;
};

// A root of blanks counts as missing, since the path is trimmed before it is checked. The ASSERT
// stops the test before error() is read from a result that holds a kernel.
TEST_F(PlannerKernelTest, NeedsARootDirectory) {
  PlannerInit in;
  in.RootDir = "  ";
  auto k = NewPlannerKernel(core::Context(), in);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().message(), "planner kernel rootDir is required");
}

// Read-only methods first, against the untouched fixture, then the same listings after
// UpdateState. The expected texts also fix which empty lists are written as null and which as [].
TEST_F(PlannerKernelTest, OverviewAndListings) {
  auto k = kernel();
  EXPECT_EQ(k->Role(), "planner");
  EXPECT_EQ(k->RootDir(), root_);
  // The array passed as params is ignored: this method takes none and does not decode them. The
  // counts mirror init(), with one task, one workstream, one design doc and one event, and the
  // root's children come sorted by name.
  EXPECT_EQ(call(*k, "get_state_overview", "[1]"),
            R"({"ok":true,"result":{"active_task_count":1,"allow_workstreams":true,)"
            R"("candidate_file_count":0,"design_doc_count":1,"last_failure":"timed out",)"
            R"("loop_event_count":1,"memory_counts":{"annotations":0,"notes":0,"tool_calls":0},)"
            R"("next_session_plan":"next: tests","repo_root_children":["README.md","docs","src"],)"
            R"("role":"planner","workstream_count":1}})");
  EXPECT_EQ(call(*k, "list_design_docs"),
            R"({"ok":true,"result":{"items":["docs/design/plan.md"]}})");
  EXPECT_EQ(
      call(*k, "list_active_tasks"),
      R"({"ok":true,"result":{"items":[{"id":7,"title":"Fix","stage":"code","status":"queued","workstream_id":2}]}})");
  EXPECT_EQ(call(*k, "read_loop_events"),
            R"({"ok":true,"result":{"items":[{"type":"task_done","fields":{"task_id":7}}]}})");
  // With no candidates this listing gives null, whereas clear_candidate_files answers with an
  // empty array.
  EXPECT_EQ(call(*k, "list_candidate_files"), R"({"ok":true,"result":{"items":null}})");
  // Only the root node is returned, with its children given as paths; going deeper takes
  // expand_tree_node.
  EXPECT_EQ(
      call(*k, "list_repo_tree"),
      R"({"ok":true,"result":{"name":".","path":".","kind":"dir","summary":"Repository root","children":["README.md","docs","src"]}})");
  // The path "./docs/" is normalised to "docs" before the lookup. The answer holds the node and
  // its direct children as full nodes; grandchildren such as docs/design/plan.md appear only as
  // paths inside those.
  EXPECT_EQ(
      call(*k, "expand_tree_node", R"({"path":"./docs/"})"),
      R"({"ok":true,"result":{"children":[{"name":"design","path":"docs/design","kind":"dir",)"
      R"("summary":"Directory in the repository tree","children":["docs/design/plan.md"]}],)"
      R"("node":{"name":"docs","path":"docs","kind":"dir","summary":"Directory in the repository tree","children":["docs/design"]}}})");
  // A leading slash is dropped, so "/README.md" means the file in the project root. The start_line
  // member is accepted but has no effect on a summary.
  EXPECT_EQ(
      call(*k, "get_file_summary", R"({"path":"/README.md","start_line":3})"),
      R"({"ok":true,"result":{"kind":"file","path":"README.md","summary":"Project readme"}})");
  EXPECT_EQ(
      call(*k, "get_file_summary", R"({"path":"nope"})"),
      R"({"ok":false,"error":{"code":"not_found","message":"repo node \"nope\" not found"}})");

  PlannerInit empty = init();
  empty.DesignDocs.clear();
  empty.ActiveTasks.clear();
  // The lists are replaced, not merged, so the earlier doc and task disappear. An empty doc list
  // comes back as null but an empty task list as [], and both forms are part of the expected
  // output.
  k->UpdateState(empty);
  EXPECT_EQ(call(*k, "list_design_docs"), R"({"ok":true,"result":{"items":null}})");
  EXPECT_EQ(call(*k, "list_active_tasks"), R"({"ok":true,"result":{"items":[]}})");
}

// The flag gates the workstream methods without removing the data: the input still carries one
// workstream throughout.
TEST_F(PlannerKernelTest, WorkstreamsDisabled) {
  PlannerInit in = init();
  in.AllowWorkstreams = false;
  auto k = kernel(in);
  const std::string disabled =
      R"({"ok":false,"error":{"code":"disabled","message":"workstreams are disabled for this project"}})";
  EXPECT_EQ(call(*k, "create_workstream", R"({"title":"x"})"), disabled);
  EXPECT_EQ(call(*k, "cancel_workstream", "[1]"), disabled);  // refused before decoding
  EXPECT_EQ(call(*k, "list_active_workstreams"), R"({"ok":true,"result":{"items":[]}})");
  // The overview counts the stored workstreams, so it still says 1 while the gated listing above
  // is empty.
  EXPECT_EQ(callJson(*k, "get_state_overview")["result"]["workstream_count"], 1);

  // Switching the flag on through UpdateState takes effect on the same kernel. The action_count of
  // 1 below also shows that the two refused calls queued nothing.
  in.AllowWorkstreams = true;
  k->UpdateState(in);
  EXPECT_EQ(
      call(*k, "list_active_workstreams"),
      R"({"ok":true,"result":{"items":[{"id":2,"title":"Core","status":"active","branch":"ws/core"}]}})");
  EXPECT_EQ(call(*k, "create_workstream", R"({"title":"x"})"),
            R"({"ok":true,"result":{"action_count":1,"queued":true}})");
}

// Candidates are identified by normalised path and trimmed kind together, and get ids from 0 in
// the order they are added.
TEST_F(PlannerKernelTest, CandidateIDs) {
  auto k = kernel();
  struct Step {
    const char* name;
    std::string params;
    std::string want;  // the whole response, or only the error code for refusals
  };
  // The steps share one kernel and depend on their order. The second repeats the first as
  // "./src/main.go" with " existing " and gets id 0 back; the third differs only in kind and gets
  // id 1. The refusals check that an existing candidate names a file in the tree, so the directory
  // "src" is reported as not found.
  const Step steps[] = {
      {"first candidate is 0", R"({"path":"src/main.go","kind":"existing"})",
       R"({"ok":true,"result":{"candidate":{"id":0,"path":"src/main.go","kind":"existing"},"candidate_id":0,)"
       R"("items":[{"id":0,"path":"src/main.go","kind":"existing"}]}})"},
      {"repeat in another spelling returns it", R"({"path":"./src/main.go","kind":" existing "})",
       R"({"ok":true,"result":{"candidate":{"id":0,"path":"src/main.go","kind":"existing"},"candidate_id":0,)"
       R"("items":[{"id":0,"path":"src/main.go","kind":"existing"}]}})"},
      {"same path, other kind is new", R"({"path":"src/main.go","kind":"new"})",
       R"({"ok":true,"result":{"candidate":{"id":1,"path":"src/main.go","kind":"new"},"candidate_id":1,)"
       R"("items":[{"id":0,"path":"src/main.go","kind":"existing"},{"id":1,"path":"src/main.go","kind":"new"}]}})"},
      {"kind is case-sensitive", R"({"path":"src/x.go","kind":"New"})",
       R"({"ok":false,"error":{"code":"invalid_params","message":"kind must be existing or new"}})"},
      {"existing must be a file node", R"({"path":"src","kind":"existing"})",
       R"({"ok":false,"error":{"code":"not_found","message":"existing candidate file \"src\" not found"}})"},
      {"existing must exist", R"({"path":"src/gone.go","kind":"existing"})",
       R"({"ok":false,"error":{"code":"not_found","message":"existing candidate file \"src/gone.go\" not found"}})"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(call(*k, "add_candidate_file", s.params), s.want);
  }
  // Six calls leave two candidates: one was a repeat and three were refused, and neither kind
  // stores anything.
  EXPECT_EQ(callJson(*k, "get_state_overview")["result"]["candidate_file_count"], 2);
  EXPECT_EQ(call(*k, "clear_candidate_files"),
            R"({"ok":true,"result":{"cleared":true,"items":[]}})");
  EXPECT_EQ(call(*k, "list_candidate_files"), R"({"ok":true,"result":{"items":null}})");
}

// A task names its files either through candidate ids in files_list, which the kernel resolves to
// scope_files, or through its own scope_files, which win when the member is present, even as null.
TEST_F(PlannerKernelTest, CreateTask) {
  struct Case {
    const char* name;
    std::string params;
    std::string want_action;  // the completed action, or "" when refused
    std::string want_error;   // the refusal message
  };
  const Case cases[] = {
      {"repeated id lists the file twice", R"({"title":"T","files_list":[0,0]})",
       R"({"files_list":[0,0],"scope_files":[{"kind":"existing","path":"src/main.go"},{"kind":"existing","path":"src/main.go"}],"title":"T","type":"create_task"})",
       ""},
      {"fractional id is truncated", R"({"files_list":[1.9]})",
       R"({"files_list":[1.9],"scope_files":[{"kind":"new","path":"src/util.go"}],"type":"create_task"})",
       ""},
      {"negative id", R"({"files_list":[0,-1]})", "",
       "files_list[1] refers to unknown candidate id -1"},
      {"id equal to the count", R"({"files_list":[2]})", "",
       "files_list[0] refers to unknown candidate id 2"},
      {"text element", R"({"files_list":[0,"1"]})", "",
       "files_list[1] must be an integer candidate id"},
      {"empty files_list", R"({"files_list":[]})", "", "create_task requires non-empty files_list"},
      {"no files_list", R"({"title":"T"})", "", "create_task requires non-empty files_list"},
      {"own scope_files ignore the candidates",
       R"({"files_list":[99],"scope_files":[{"path":" a.go ","kind":"existing","ops":[" Edit ",""]}]})",
       R"({"files_list":[99],"scope_files":[{"kind":"existing","ops":[" Edit ",""],"path":" a.go "}],"type":"create_task"})",
       ""},
      {"kind New is refused", R"({"scope_files":[{"path":"a.go","kind":"New"}]})", "",
       "scope_files[0].kind must be existing, new, move, or directory"},
      {"empty scope_files", R"({"scope_files":[]})", "",
       "create_task requires non-empty scope_files"},
      {"null scope_files", R"({"scope_files":null,"files_list":[0]})", "",
       "create_task requires non-empty scope_files"},
      {"scope entry not an object", R"({"scope_files":[{"path":"a","kind":"new"},3]})", "",
       "scope_files[1] must be an object"},
      {"blank scope path", R"({"scope_files":[{"path":" ","kind":"new"}]})", "",
       "scope_files[0].path is required"},
      {"a .git element",
       R"({"scope_files":[{"path":"a.go","kind":"new"},{"path":" .git ","kind":"existing"}]})", "",
       "scope_files[1].path must not have a .git element"},
      {"a .git element in another case, deeper",
       R"({"scope_files":[{"path":"sub/.Git/config","kind":"existing"}]})", "",
       "scope_files[0].path must not have a .git element"},
      {"a move into .git",
       R"({"scope_files":[{"path":"a.go","kind":"move","from":"a.go","to":".GIT/hooks/pre-commit"}]})",
       "", "scope_files[0].to must not have a .git element"},
      {"a move out of .git",
       R"({"scope_files":[{"path":"a.go","kind":"move","from":"x/../.git/config","to":"a.go"}]})",
       "", "scope_files[0].from must not have a .git element"},
      {"names that only begin with .git",
       R"({"scope_files":[{"path":".gitignore","kind":"existing"},{"path":".github/ci.yml","kind":"new"}]})",
       R"({"scope_files":[{"kind":"existing","path":".gitignore"},{"kind":"new","path":".github/ci.yml"}],"type":"create_task"})",
       ""},
      {"own type is replaced", R"({"type":"cancel_task","files_list":[0]})",
       R"({"files_list":[0],"scope_files":[{"kind":"existing","path":"src/main.go"}],"type":"create_task"})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh kernel per case keeps the ids at 0 and 1 and the queue empty, so no case sees the
    // actions of an earlier one.
    auto k = kernel();
    // The order of these two calls fixes the ids the cases refer to.
    ASSERT_EQ(errorCode(*k, "add_candidate_file", R"({"path":"src/main.go","kind":"existing"})"),
              "ok");
    ASSERT_EQ(errorCode(*k, "add_candidate_file", R"({"path":"src/util.go","kind":"new"})"), "ok");
    OJson r = callJson(*k, "create_task", c.params);
    if (!c.want_error.empty()) {
      // The message is pasted into the JSON text without escaping, so a want_error must not
      // contain quotes or backslashes.
      EXPECT_EQ(core::encode(r), R"({"ok":false,"error":{"code":"invalid_completion","message":")" +
                                     c.want_error + R"("}})");
      // Submitting with an empty queue asks for a confirmation, which makes this call a probe for
      // whether anything was queued.
      EXPECT_EQ(errorCode(*k, "submit_complete", R"({"summary":"s"})"), "confirmation_required")
          << "a refused action queues nothing";
      continue;
    }
    EXPECT_EQ(core::encode(r), R"({"ok":true,"result":{"action_count":1,"queued":true}})");
    // The queueing response gives only a count, so the action itself is checked through the
    // completion. Its members come out sorted by key, with "type" set by the method called.
    OJson done = callJson(*k, "submit_complete", R"({"summary":"s"})");
    ASSERT_EQ(done["ok"], true) << done;
    EXPECT_EQ(core::encode(done["result"]["actions"][0]), c.want_action);
  }
}

// Checks how each action method turns its params into a queued action, and how the queue appears
// in the completion. The order of the calls is the order of the completed actions.
TEST_F(PlannerKernelTest, ActionMethods) {
  auto k = kernel();
  EXPECT_EQ(
      call(*k, "cancel_task", "[1]"),
      R"({"ok":false,"error":{"code":"invalid_params","message":"invalid params","details":"json: cannot unmarshal array into plannerAction"}})");
  // The caller's "type" is overwritten with the method name: the completion below lists this
  // action as cancel_task, not x.
  EXPECT_EQ(errorCode(*k, "cancel_task", R"({"task_id":3,"type":"x"})"), "ok");
  // A params value of null is taken as an empty action, unlike the array above, which is refused.
  EXPECT_EQ(errorCode(*k, "report_progress", "null"), "ok");
  // The count is 3 because the refused first call queued nothing. The reason is not carried over:
  // the completed action holds only its type.
  EXPECT_EQ(call(*k, "no_action", R"({"reason":"none"})"),
            R"({"ok":true,"result":{"action_count":3,"queued":true}})");
  // The summary is trimmed, and the notes come from the kernel's state because the request gives
  // none.
  EXPECT_EQ(
      call(*k, "submit_complete", R"({"summary":" done "})"),
      R"({"ok":true,"result":{"accepted":true,"action_count":3,"actions":[{"task_id":3,"type":"cancel_task"},)"
      R"({"type":"report_progress"},{"type":"no_action"}],"notes":"next: tests","summary":"done"}})");
  // The stored result holds the same summary, notes and actions as the response, without the
  // accepted flag and the count.
  auto done = k->CompletionResult();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(
      core::encode(toJson(*done)),
      R"({"summary":"done","notes":"next: tests","actions":[{"task_id":3,"type":"cancel_task"},{"type":"report_progress"},{"type":"no_action"}]})");
  // The input set "timed out"; a completion clears the last failure.
  EXPECT_EQ(k->State().LastFailure, "");
}

// Each step is a method call and the error code it must give ("ok" for success).
TEST_F(PlannerKernelTest, ConfirmationFlow) {
  struct Step {
    std::string method;
    std::string params;
    std::string want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::size_t> want_actions;  // nullopt: no completion
  };
  // This and the next step send the same request. Which answer is right depends on the kernel's
  // state: "ok" with a queued action, "confirmation_required" with none.
  const Step complete{"submit_complete", R"({"summary":"finish"})", "ok"};
  const Step confirm{"submit_complete", R"({"summary":"finish"})", "confirmation_required"};
  const Step yes{"submit_bool", R"({"value":true})", "ok"};
  const Step no{"submit_bool", R"({"value":false})", "ok"};
  const Step nothing_pending{"submit_bool", R"({"value":true})", "invalid_confirmation"};
  const Step no_action{"no_action", "", "ok"};
  // A question is open from a confirmation_required answer until a valid submit_bool or a
  // completion settles it; a value of the wrong type leaves it open. Finishing empties the queue,
  // so in {no_action, complete, confirm, yes} the second finish has nothing queued, must be
  // confirmed, and replaces a result of one action with one of 0. In {confirm, yes, no_action,
  // no_action, complete} the final result has 2.
  const Case cases[] = {
      {"nothing pending", {nothing_pending}, std::nullopt},
      {"blank summary",
       {{"submit_complete", R"({"summary":"  "})", "invalid_completion"}},
       std::nullopt},
      {"confirm then finish", {confirm, yes}, 0},
      {"confirm then resume", {confirm, no, nothing_pending}, std::nullopt},
      {"resume, act, finish", {confirm, no, no_action, complete}, 1},
      {"confirm, then finish with an action", {confirm, no_action, complete, nothing_pending}, 1},
      {"action finishes at once", {no_action, complete}, 1},
      {"bad value keeps the question open",
       {confirm, {"submit_bool", R"({"value":"yes"})", "invalid_params"}, yes},
       0},
      {"a completed pass can finish again", {no_action, complete, confirm, yes}, 0},
      {"a later completion replaces the first", {confirm, yes, no_action, no_action, complete}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = kernel();
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.method + " " + s.params);
      EXPECT_EQ(errorCode(*k, s.method, s.params), s.want);
    }
    auto done = k->CompletionResult();
    // Presence is compared first, so want_actions is read below only when it holds a number.
    ASSERT_EQ(done.has_value(), c.want_actions.has_value());
    if (!done) continue;
    EXPECT_EQ(done->Actions.size(), *c.want_actions);
    // Also holds for passes ended by submit_bool, which carries no summary: the kernel keeps the
    // one from the submit_complete that raised the question.
    EXPECT_EQ(done->Summary, "finish");
    EXPECT_EQ(done->Notes, "next: tests");
    EXPECT_EQ(k->State().LastFailure, "");
  }
}

// Fixes the exact wording, which tells the caller what to do next. The calls run as one sequence,
// as each answer depends on whether a question is open.
TEST_F(PlannerKernelTest, ConfirmationMessages) {
  auto k = kernel();
  EXPECT_EQ(
      call(*k, "submit_complete", R"({"summary":"idle"})"),
      R"({"ok":false,"error":{"code":"confirmation_required","message":"no planner action was taken. )"
      R"(Finishing now will end this planning task and let the scheduler create a later planning task. )"
      R"(If you want to finish now, call submit_bool(true). If you want to continue planning in this )"
      R"(session, call submit_bool(false)."}})");
  EXPECT_EQ(
      call(*k, "submit_bool", R"({"value":false})"),
      R"({"ok":true,"result":{"accepted":false,"message":"planning resumed; continue researching and )"
      R"(create actions before finishing, or submit completion again later if you still want to end )"
      R"(without actions","resumed":true}})");
  EXPECT_EQ(
      call(*k, "submit_bool", R"({"value":true})"),
      R"({"ok":false,"error":{"code":"invalid_confirmation","message":"there is no pending boolean confirmation"}})");
  // The false answer closed the earlier question, so a new submission is needed before true can be
  // accepted. The accepted response then has the same members as a direct completion, with the
  // summary "idle" from this call.
  ASSERT_EQ(errorCode(*k, "submit_complete", R"({"summary":"idle"})"), "confirmation_required");
  EXPECT_EQ(
      call(*k, "submit_bool", R"({"value":true})"),
      R"({"ok":true,"result":{"accepted":true,"action_count":0,"actions":[],"notes":"next: tests","summary":"idle"}})");
}

// Follows files planned with kind new from the queued task into the tree and the state file.
// Neither new file exists on disk, so whatever is found under these paths comes from the plan.
TEST_F(PlannerKernelTest, PlannedNewFileJoinsTheTreeAndTheSavedState) {
  auto k = kernel();
  // The new kind needs no node in the tree, unlike existing. The parents pkg and pkg/net are
  // missing as well.
  ASSERT_EQ(errorCode(*k, "add_candidate_file", R"({"path":"pkg/net/http.go","kind":"new"})"),
            "ok");
  ASSERT_EQ(errorCode(*k, "create_task", R"({"title":"HTTP","files_list":[0]})"), "ok");
  // The path is normalised for the tree, giving src/extra.go, but the summary quotes the trimmed
  // text as sent, "./src/extra.go". README.md has kind existing, so it keeps its own summary.
  ASSERT_EQ(
      errorCode(
          *k, "create_task",
          R"({"scope_files":[{"path":" ./src/extra.go ","kind":"new"},{"path":"README.md","kind":"existing"}]})"),
      "ok");
  ASSERT_EQ(errorCode(*k, "submit_complete", R"({"summary":"planned"})"), "ok");

  EXPECT_EQ(
      call(*k, "get_file_summary", R"({"path":"pkg/net/http.go"})"),
      R"({"ok":true,"result":{"kind":"file","path":"pkg/net/http.go","summary":"Planned new file for scoped task: pkg/net/http.go"}})");
  EXPECT_EQ(
      call(*k, "get_file_summary", R"({"path":"src/extra.go"})"),
      R"({"ok":true,"result":{"kind":"file","path":"src/extra.go","summary":"Planned new file for scoped task: ./src/extra.go"}})");
  // The missing parent directories were added along with the file: pkg now appears among the
  // root's children, in sorted position.
  EXPECT_EQ(
      call(*k, "list_repo_tree"),
      R"({"ok":true,"result":{"name":".","path":".","kind":"dir","summary":"Repository root","children":["README.md","docs","pkg","src"]}})");
  EXPECT_EQ(callJson(*k, "expand_tree_node", R"({"path":"pkg"})")["result"]["node"]["children"],
            OJson::array({"pkg/net"}));
  // The candidates went with the completion.
  EXPECT_EQ(call(*k, "list_candidate_files"), R"({"ok":true,"result":{"items":null}})");

  auto saved = core::readFile(repoStateFile());
  ASSERT_TRUE(saved.has_value());
  auto state = decodeRepoState(parse(*saved));
  ASSERT_TRUE(state.has_value());
  std::vector<std::string> files;
  // The saved entries also cover directories; only files are compared here, as "path: summary".
  for (const auto& e : state->Entries) {
    if (e.Kind == "file") files.push_back(e.Path + ": " + e.Summary);
  }
  // ElementsAre fixes the number of entries and their order, which is by path. The design doc has
  // a summary although its text has no marker, while src/main.go keeps an empty one.
  EXPECT_THAT(
      files,
      ::testing::ElementsAre(
          "README.md: Project readme", "docs/design/plan.md: Design document for plan",
          "pkg/net/http.go: Planned new file for scoped task: pkg/net/http.go",
          "src/extra.go: Planned new file for scoped task: ./src/extra.go", "src/main.go: "));

  // A new pass keeps the planned files: the state is not rescanned.
  k->UpdateState(init());
  EXPECT_EQ(errorCode(*k, "get_file_summary", R"({"path":"pkg/net/http.go"})"), "ok");
}

// A completion must take effect as a whole: if the state cannot be written, the queue, the result
// and the tree stay as they were. The unlink needs the state file to exist already, which shows
// that creating the kernel saved it.
TEST_F(PlannerKernelTest, FailedStateSaveKeepsTheQueue) {
  auto k = kernel();
  ASSERT_EQ(errorCode(*k, "create_task", R"({"scope_files":[{"path":"new.go","kind":"new"}]})"),
            "ok");
  // A directory where the state file belongs makes the save fail.
  ASSERT_EQ(::unlink(repoStateFile().c_str()), 0);
  ASSERT_TRUE(core::makeDirs(repoStateFile(), 0755).has_value());
  OJson r = callJson(*k, "submit_complete", R"({"summary":"s"})");
  EXPECT_EQ(r["error"]["code"], "state_persist_failed");
  EXPECT_EQ(r["error"]["message"], "failed to persist repo state");
  // The details depend on the system's error, so only their type is checked.
  EXPECT_TRUE(r["error"]["details"].is_string());
  // Neither a result nor the planned file may be visible after the failed save, since the tree
  // would otherwise disagree with the state on disk.
  EXPECT_FALSE(k->CompletionResult().has_value());
  EXPECT_EQ(errorCode(*k, "get_file_summary", R"({"path":"new.go"})"), "not_found");

  // With the obstacle gone, the same request succeeds without creating the task again;
  // action_count 1 shows the queued action survived.
  ASSERT_EQ(::rmdir(repoStateFile().c_str()), 0);
  OJson done = callJson(*k, "submit_complete", R"({"summary":"s"})");
  EXPECT_EQ(done["result"]["action_count"], 1) << done;
  EXPECT_EQ(errorCode(*k, "get_file_summary", R"({"path":"new.go"})"), "ok");
}

// Reads go through the kernel here; the ExcerptLines test covers the clamping function on its own.
TEST_F(PlannerKernelTest, ReadFileRanges) {
  auto k = kernel();
  struct Case {
    const char* name;
    std::string params;
    std::string want_content;
  };
  // Lines count from 1 and both ends are included; 0 means the same as leaving the bound out. On
  // the ten-line file a start of 50 is pulled back to 10, an end of 99 to 10, and an end of 2
  // below a start of 4 is raised to 4. A range yields no final line feed, the whole file does.
  const Case cases[] = {
      {"zero and zero is the whole file", R"({"path":"src/main.go","start_line":0,"end_line":0})",
       tenLines()},
      {"no range is the whole file", R"({"path":"src/main.go"})", tenLines()},
      {"start past the end gives the last line", R"({"path":"src/main.go","start_line":50})",
       "line10"},
      {"end below start gives the start line",
       R"({"path":"src/main.go","start_line":4,"end_line":2})", "line4"},
      {"a range", R"({"path":"src/main.go","start_line":2,"end_line":4})", "line2\nline3\nline4"},
      {"only an end", R"({"path":"src/main.go","end_line":2})", "line1\nline2"},
      {"end past the end", R"({"path":"src/main.go","start_line":9,"end_line":99})",
       "line9\nline10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OJson r = callJson(*k, "read_file", c.params);
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["result"]["content"], c.want_content);
    EXPECT_EQ(r["result"]["path"], "src/main.go");
    EXPECT_EQ(r["result"]["summary"], "");
  }
  // A directory and a missing path get different codes: invalid_node for a node of the wrong kind,
  // not_found for no node.
  EXPECT_EQ(
      call(*k, "read_file", R"({"path":"src"})"),
      R"({"ok":false,"error":{"code":"invalid_node","message":"repo node \"src\" is not a file"}})");
  EXPECT_EQ(
      call(*k, "read_file", R"({"path":"src/none.go"})"),
      R"({"ok":false,"error":{"code":"not_found","message":"repo node \"src/none.go\" not found"}})");
  // Line numbers sent as text are refused rather than converted.
  EXPECT_EQ(errorCode(*k, "read_file", R"({"path":"src/main.go","start_line":"2"})"),
            "invalid_params");
}

// The links must exist before the kernel is created, so that its walk meets them. One points to a
// file outside the root, one to a directory outside it, and inside.go to a file within it.
TEST_F(PlannerKernelTest, ReadFileStaysInsideTheRoot) {
  sandbox_.writeFile(sandbox_.root(), "secret.txt", "secret\n");
  std::string secret = sandbox_.path("secret.txt");
  ASSERT_EQ(::symlink(secret.c_str(), core::joinPath(root_, "leak.txt").c_str()), 0);
  ASSERT_EQ(::symlink(sandbox_.root().c_str(), core::joinPath(root_, "up").c_str()), 0);
  ASSERT_EQ(::symlink("src/main.go", core::joinPath(root_, "inside.go").c_str()), 0);
  auto k = kernel();
  // A planned file may name a path outside the root; it is still not readable.
  ASSERT_EQ(
      errorCode(*k, "create_task", R"({"scope_files":[{"path":"../secret.txt","kind":"new"}]})"),
      "ok");
  ASSERT_EQ(errorCode(*k, "submit_complete", R"({"summary":"s"})"), "ok");
  // Confirms that the planned path really is in the tree, so the not_found from read_file below
  // cannot be blamed on a missing node.
  ASSERT_EQ(errorCode(*k, "get_file_summary", R"({"path":"../secret.txt"})"), "ok");

  struct Case {
    const char* path;
    std::string want;
  };
  const Case cases[] = {{"leak.txt", "not_found"},
                        {"up", "not_found"},
                        {"../secret.txt", "not_found"},
                        {"inside.go", "ok"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(errorCode(*k, "read_file", R"({"path":")" + std::string(c.path) + R"("})"), c.want);
  }
  // The refusal has the same code and wording as for a node that does not exist.
  EXPECT_EQ(
      call(*k, "read_file", R"({"path":"leak.txt"})"),
      R"({"ok":false,"error":{"code":"not_found","message":"repo node \"leak.txt\" not found"}})");
}

TEST_F(PlannerKernelTest, ReadFileRefusesGitMetadataAndSpecialFiles) {
  // Git's metadata is never walked, but a link can lead into it.
  sandbox_.writeFile(root_, ".GIT/config", "[core]\n");
  // The name "cfg" has no .git element, so the refusal has to come from the link's target. The
  // upper-case .GIT checks that case is ignored, and the message names the requested node, not the
  // target.
  ASSERT_EQ(::symlink(".GIT/config", core::joinPath(root_, "cfg").c_str()), 0);
  std::string pipe = core::joinPath(root_, "pipe");
  // Opening a FIFO for reading normally blocks until a writer opens it, and nothing here does. The
  // kernel therefore has to find out the file type without such a wait, both for the pipe itself
  // and through the link.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  ASSERT_EQ(::symlink("pipe", core::joinPath(root_, "to_pipe").c_str()), 0);
  auto k = kernel();
  struct Case {
    const char* path;
    std::string want;
  };
  const Case cases[] = {
      {"cfg",
       R"({"ok":false,"error":{"code":"git_path_denied","message":"repo node \"cfg\" has a .git element"}})"},
      {"pipe",
       R"({"ok":false,"error":{"code":"not_regular_file","message":"repo node \"pipe\" is not a regular file"}})"},
      {"to_pipe",
       R"({"ok":false,"error":{"code":"not_regular_file","message":"repo node \"to_pipe\" is not a regular file"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The helper receives the pipe's path and the read as a callback, and its result is the
    // response text compared here.
    EXPECT_EQ(
        runtime::testing::answeredWithoutWaitingOn(
            pipe,
            [&] { return call(*k, "read_file", R"({"path":")" + std::string(c.path) + R"("})"); }),
        c.want);
  }
}

// The file is removed after the kernel has walked the project, so its node is still listed and the
// failure comes from the disk. That is why the code is read_failed and not not_found.
TEST_F(PlannerKernelTest, ReadFailureOfAListedFile) {
  auto k = kernel();
  ASSERT_EQ(::unlink(core::joinPath(root_, "src/main.go").c_str()), 0);
  OJson r = callJson(*k, "read_file", R"({"path":"src/main.go"})");
  EXPECT_EQ(r["error"]["code"], "read_failed");
  EXPECT_EQ(r["error"]["message"], "failed reading \"src/main.go\"");
  EXPECT_TRUE(r["error"]["details"].is_string());
}

// Fills all the state a pass can leave behind, then checks that UpdateState replaces it.
TEST_F(PlannerKernelTest, UpdateStateStartsANewPass) {
  PlannerInit in = init();
  in.Memory.Notes = {{.ID = 4, .Kind = "note", .CreatedAt = "2024-01-01T00:00:00Z", .Text = "old"}};
  auto k = kernel(in);
  ASSERT_EQ(errorCode(*k, "add_candidate_file", R"({"path":"README.md","kind":"existing"})"), "ok");
  ASSERT_EQ(errorCode(*k, "no_action"), "ok");
  ASSERT_EQ(errorCode(*k, "submit_complete", R"({"summary":"s"})"), "ok");
  // The completion just above emptied the candidates and the queue, so both are filled again here;
  // otherwise the checks after UpdateState would pass with nothing to clear.
  ASSERT_EQ(errorCode(*k, "add_candidate_file", R"({"path":"README.md","kind":"existing"})"), "ok");
  ASSERT_EQ(errorCode(*k, "cancel_task", R"({"id":1})"), "ok");
  // Memory is not part of what a completion clears; it changes below because the new input carries
  // an empty one.
  EXPECT_EQ(k->MemoryState().Notes.size(), 1u);

  PlannerInit next = init();
  next.Notes = " fresh plan ";
  next.LastFailure = "";
  next.AllowWorkstreams = false;
  next.Memory = {};
  k->UpdateState(next);
  EXPECT_FALSE(k->CompletionResult().has_value());
  PlannerState state = k->State();
  EXPECT_EQ(state.Notes, "fresh plan");
  EXPECT_EQ(state.LastFailure, "");
  EXPECT_FALSE(state.AllowWorkstreams);
  EXPECT_EQ(k->MemoryState(), KernelMemoryState{});
  EXPECT_EQ(call(*k, "list_candidate_files"), R"({"ok":true,"result":{"items":null}})");
  // The queued cancel_task is gone: finishing now needs a confirmation.
  EXPECT_EQ(errorCode(*k, "submit_complete", R"({"summary":"s"})"), "confirmation_required");
  EXPECT_EQ(core::encode(toJson(state)).find(R"("notes":"fresh plan")") != std::string::npos, true);
}

// Decodes each text into a record and encodes it again, so a case shows both what is accepted and
// how it is written back. Expected texts that begin with "error: " are decoding failures. Missing
// members take zero values: {"branch":""} comes back with id 0 and empty strings, but without the
// branch. Free-form objects, such as event fields and actions, come back with sorted keys, and
// null actions become [].
TEST(PlannerRecordJson, MembersQuirksAndErrors) {
  const RecordJsonCase cases[] = {
      {"task state with every member", reencode<decodeTaskState>,
       R"({"id":7,"title":"Fix","stage":"code","status":"queued","branch":"b","workstream_id":2})",
       nullptr},
      {"task state: empty branch left out", reencode<decodeTaskState>, R"({"branch":""})",
       R"({"id":0,"title":"","stage":"","status":"","workstream_id":0})"},
      {"workstream state", reencode<decodeWorkstreamState>,
       R"({"id":2,"title":"Core","status":"active","branch":"ws/core"})", nullptr},
      {"loop event with every member", reencode<decodeLoopEvent>,
       R"({"type":"task_done","summary":"s","fields":{"task_id":7,"a":1}})",
       R"({"type":"task_done","summary":"s","fields":{"a":1,"task_id":7}})"},
      {"loop event: empty summary and fields left out", reencode<decodeLoopEvent>,
       R"({"type":"t","summary":"","fields":{}})", R"({"type":"t"})"},
      {"completion: actions keep sorted keys", reencode<decodePlannerCompletionResult>,
       R"({"summary":"s","notes":"n","actions":[{"type":"cancel_task","id":1}]})",
       R"({"summary":"s","notes":"n","actions":[{"id":1,"type":"cancel_task"}]})"},
      {"completion: empty notes left out, null actions", reencode<decodePlannerCompletionResult>,
       R"({"summary":"s","notes":"","actions":null})", R"({"summary":"s","actions":[]})"},
      {"task state id as text", reencode<decodeTaskState>, R"({"id":"7"})",
       "error: json: cannot unmarshal string into field TaskState.id of type int64"},
      {"workstream state member", reencode<decodeWorkstreamState>, R"({"branch":1})",
       "error: json: cannot unmarshal number into field WorkstreamState.branch of type string"},
      {"loop event fields not an object", reencode<decodeLoopEvent>, R"({"fields":[1]})",
       "error: json: cannot unmarshal array into field LoopEvent.fields of type object"},
      {"loop event not an object", reencode<decodeLoopEvent>, R"("x")",
       "error: json: cannot unmarshal string into LoopEvent"},
      {"completion actions not a list", reencode<decodePlannerCompletionResult>,
       R"({"actions":{}})",
       "error: json: cannot unmarshal object into field PlannerCompletionResult.actions"},
      {"completion action not an object", reencode<decodePlannerCompletionResult>,
       R"({"actions":[{},2]})", "error: json: cannot unmarshal number into an action object"},
      {"completion summary", reencode<decodePlannerCompletionResult>, R"({"summary":[]})",
       "error: json: cannot unmarshal array into field PlannerCompletionResult.summary of type "
       "string"},
  };
  expectRecordJson(cases);
}

TEST(PlannerRecordJson, StateAndCandidates) {
  // The tree's encoding is computed rather than written out, so this test covers only the members
  // around it.
  const std::string tree = core::encode(toJson(RepoTree{}));
  // In an empty state the lists and allow_workstreams are still written, while empty notes and
  // last_failure are left out. The filled state below shows both in their places.
  EXPECT_EQ(core::encode(toJson(PlannerState{})),
            R"({"design_docs":[],"active_tasks":[],"active_workstreams":[],"loop_events":[],)"
            R"("allow_workstreams":false,"repo_tree":)" +
                tree + "}");
  PlannerState state{.DesignDocs = {"d.md"},
                     .ActiveTasks = {{.ID = 1, .Title = "t"}},
                     .ActiveWorkstreams = {{.ID = 2, .Branch = "ws"}},
                     .LoopEvents = {{.Type = "e"}},
                     .Notes = "n",
                     .LastFailure = "f",
                     .AllowWorkstreams = true,
                     .RepoTree = {}};
  EXPECT_EQ(core::encode(toJson(state)),
            R"({"design_docs":["d.md"],)"
            R"("active_tasks":[{"id":1,"title":"t","stage":"","status":"","workstream_id":0}],)"
            R"("active_workstreams":[{"id":2,"title":"","status":"","branch":"ws"}],)"
            R"("loop_events":[{"type":"e"}],"notes":"n","last_failure":"f",)"
            R"("allow_workstreams":true,"repo_tree":)" +
                tree + "}");
  // The id is written even when it is 0, since 0 is a valid id: the first candidate gets it.
  EXPECT_EQ(core::encode(toJson(plannerCandidateFile{.ID = 0, .Path = "p", .Kind = "new"})),
            R"({"id":0,"path":"p","kind":"new"})");
}

// Calls excerptLines directly with bounds and texts that the read_file cases do not cover.
TEST(ExcerptLines, Clamping) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t start, end;
    std::string want;
  };
  const Case cases[] = {
      {"whole text unchanged", "a\nb\n", 0, -3, "a\nb\n"},
      {"no final line feed", "a\nb\nc", 3, 3, "c"},
      {"empty text", "", 1, 1, ""},
      {"negative start is line 1", "a\nb\n", -4, 1, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(excerptLines(c.text, c.start, c.end), c.want);
  }
}

}  // namespace
}  // namespace vexa::runtime
