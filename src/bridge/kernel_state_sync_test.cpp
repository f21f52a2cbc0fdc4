/*
 * Checks how task keys are built, how loop events and workstreams are converted, and how the state
 * files of the three roles are written and read back. The pure helpers run through case tables;
 * the planner input is built against a fake HTTP server whose answers, or 404s, decide which parts
 * come from the server, the task or an earlier state file. State files live under HOME, so a test
 * that touches them first points HOME at a temporary directory and keeps that setting alive until
 * its last check.
 */
#include "bridge/kernel_state_sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "api/records/records.h"
#include "core/files.h"
#include "runtime/coder/coder_state.h"
#include "runtime/planner/planner_state.h"
#include "runtime/reviewer/reviewer_kernel.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_env.h"

namespace vexa::bridge {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;
using testing::ScopedEnv;
using testing::TempDir;

// Both keys are checked on the same inputs because the role key starts with the project key: " p7
// " with id 42 and role "code" gives "p7", then "p7-task-42-code". The trailing slash in
// "/srv/work/alpha/" must not yield an empty base name.
TEST(KernelKeys, ProjectAndRoleTaskKeys) {
  api::Task p7;
  p7.ID = 42;
  p7.ProjectID = " p7 ";
  api::Task blank;
  blank.ID = 5;
  blank.ProjectID = "  ";
  struct Case {
    const char* name;
    const api::Task* task;
    std::string root;
    std::string role;
    std::string project_key;
    std::string role_key;
  };
  const Case cases[] = {
      {"project id wins, trimmed", &p7, "/srv/x", "code", "p7", "p7-task-42-code"},
      {"blank id falls back to the root's base name", &blank, "/srv/work/alpha/", " plan ", "alpha",
       "alpha-task-5-plan"},
      {"no task gives task id 0", nullptr, " /srv/beta ", "review", "beta", "beta-task-0-review"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plannerProjectKey(c.task, c.root), c.project_key);
    EXPECT_EQ(roleTaskKernelKey(c.task, c.root, c.role), c.role_key);
  }
}

// Each event is flattened to one string so a whole list compares at once. Type and summary are
// taken out of the fields, so only the other members show up in the last part.
TEST(ParsePlannerLoopEvents, Lines) {
  struct Case {
    const char* name;
    std::string prompt;
    std::vector<std::string> want;  // "type|summary|fields json"
  };
  // In the second case seven lines surround the heading, yet two events remain: the one above it
  // is cut, as is the metadata block, and the non-JSON line, the blank type and the array are
  // skipped. A summary of 3 is not text, so it reads as empty without costing the event.
  const Case cases[] = {
      {"prose only gives nothing", "Plan the next step.\nThanks.", {}},
      {"heading cuts what comes before it; meta block cut off",
       "{\"type\":\"early\"}\nPlanning-cycle updates (JSONL):\n"
       "{\"type\":\"task_done\",\"summary\":\"  merged \",\"task_id\":7}\n"
       "not json\n{\"type\":\"  \"}\n[1,2]\n"
       "{\"type\":\"x\",\"summary\":3}\n<!-- meta: {\"type\":\"hidden\"} -->",
       {"task_done|merged|{\"task_id\":7}", "x||{}"}},
      {"whole text without heading",
       "  {\"type\":\"a\"}  \n\n{\"type\":\"b\",\"k\":[1]}",
       {"a||{}", "b||{\"k\":[1]}"}},
      {"empty after heading", "Planning-cycle updates (JSONL):\n   ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& e : parsePlannerLoopEvents(c.prompt)) {
      got.push_back(e.Type + "|" + e.Summary + "|" + e.Fields.text());
    }
    EXPECT_EQ(got, c.want);
  }
}

// The status is trimmed for the comparison only: " merged " is dropped, while " open " is kept and
// comes out with its blanks.
TEST(ConvertWorkstreamsToPlannerState, DropsClosedKeepsOrderAndStatusText) {
  std::vector<api::Workstream> in(4);
  in[0] = {.ID = 1, .Title = "a", .BranchName = "ws/a", .Status = "active"};
  in[1] = {.ID = 2, .Title = "b", .Status = " merged "};
  in[2] = {.ID = 3, .Title = "c", .Status = "cancelled"};
  in[3] = {.ID = 4, .Title = "d", .BranchName = "ws/d", .Status = " open "};
  auto out = convertWorkstreamsToPlannerState(in);
  ASSERT_EQ(out.size(), 2u);
  // The planner's record puts the status before the branch, unlike the server's record, so a
  // swapped pair would show here.
  EXPECT_EQ(out[0], (runtime::WorkstreamState{1, "a", "active", "ws/a"}));
  EXPECT_EQ(out[1], (runtime::WorkstreamState{4, "d", " open ", "ws/d"}));
}

// A coordination server holding a project's tasks and workstreams; a route left out answers 404.
struct PlannerServer {
  FakeServer server;
  std::shared_ptr<core::HttpClient> http = std::make_shared<core::HttpClient>();
  // Members are built in declaration order, so the server and the HTTP client must stay above this
  // one, which takes the address of the first and shares the second.
  api::Client client{server.url(), "token", http};
  PlannerServer() {
    // Waits between attempts return at once, so a failing route does not slow the tests down.
    client.sleep = [](const core::Context&, core::Duration) { return true; };
  }
  void tasks(std::string running, std::string queued) {
    // The lambda copies both bodies because it is called after this method has returned. One route
    // serves both lists and tells them apart by the status in the query.
    server.On("GET", "/api/tasks", [=](const FakeRequest& r) {
      if (r.query.find("status=running") != std::string::npos) return FakeResponse{200, running};
      return FakeResponse{200, queued};
    });
  }
};

// The own workstream, id 77, is a marker: it may show up in the planner input only when the server
// gave no list.
api::Task planTask() {
  api::Task t;
  t.ID = 9;
  t.ProjectID = "p7";
  t.Stage = "plan";
  t.Description = "Planning-cycle updates (JSONL):\n{\"type\":\"merged\"}";
  t.Workstream =
      api::Workstream{.ID = 77, .Title = "own", .BranchName = "ws/own", .Status = "active"};
  return t;
}

// The running list holds 9, the task itself, and 3; the queued list holds 3 again and 4. Running
// comes first, so 3 keeps its running title and branch and the result is 3, 4. Of the workstreams,
// 2 is closed and the second 1 is a repeat, which leaves one.
TEST(PlannerInitForTask, ServerQueriesDeduplicatedWithoutTheTaskItself) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  PlannerServer s;
  s.server.On("GET", "/api/project/p7", [](const FakeRequest&) {
    return FakeResponse{200, R"({"id":"p7","allow_workstreams":false})"};
  });
  s.tasks(
      R"([{"id":9,"title":"me","status":"running"},{"id":3,"title":"run","status":"running","git_branch":"b3","workstream_id":1}])",
      R"([{"id":3,"title":"again","status":"queued"},{"id":4,"title":"q","status":"queued"}])");
  s.server.On("GET", "/api/workstreams", [](const FakeRequest&) {
    return FakeResponse{200, R"([{"id":1,"title":"w","status":"active","branch_name":"ws/w"},
                                 {"id":2,"status":"merged"},{"id":1,"title":"dup","status":"active"}])"};
  });
  api::Task task = planTask();
  auto init = plannerInitForTask(&s.client, &task, "/srv/p7");
  EXPECT_EQ(init.RootDir, "/srv/p7");
  EXPECT_EQ(init.DesignDocs.size(), 6u);
  EXPECT_FALSE(init.AllowWorkstreams);
  ASSERT_EQ(init.ActiveTasks.size(), 2u);
  EXPECT_EQ(init.ActiveTasks[0], (runtime::TaskState{3, "run", "", "running", "b3", 1}));
  EXPECT_EQ(init.ActiveTasks[1].ID, 4);
  ASSERT_EQ(init.ActiveWorkstreams.size(), 1u);
  EXPECT_EQ(init.ActiveWorkstreams[0], (runtime::WorkstreamState{1, "w", "active", "ws/w"}));
  ASSERT_EQ(init.LoopEvents.size(), 1u);
  EXPECT_EQ(init.LoopEvents[0].Type, "merged");
}

TEST(PlannerInitForTask, FailedQueriesFallBackToTheTaskAndPreviousState) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  // A previous planning run left notes, a failure and memory behind.
  runtime::PlannerInit previous{.RootDir = "/srv/p7",
                                .Notes = " carry on ",
                                .LastFailure = " broke ",
                                .AllowWorkstreams = true};
  // Must come after HOME is redirected, and under "p7", the key that planTask's project id leads
  // to; otherwise the calls below would not find this file.
  ASSERT_TRUE(runtime::WritePlannerKernelState("p7", previous));

  PlannerServer s;  // every route answers 404
  api::Task task = planTask();
  // The casts give both elements one type, which the braced list needs for deduction.
  for (const api::Client* client :
       {static_cast<const api::Client*>(&s.client), static_cast<const api::Client*>(nullptr)}) {
    SCOPED_TRACE(client ? "server failing" : "no server");
    auto init = plannerInitForTask(client, &task, "/srv/p7");
    EXPECT_TRUE(init.AllowWorkstreams);
    EXPECT_TRUE(init.ActiveTasks.empty());
    ASSERT_EQ(init.ActiveWorkstreams.size(), 1u);
    EXPECT_EQ(init.ActiveWorkstreams[0], (runtime::WorkstreamState{77, "own", "active", "ws/own"}));
    EXPECT_EQ(init.Notes, "carry on");
    EXPECT_EQ(init.LastFailure, "broke");
  }
  // The root's base name is also "p7", so the key alone would match the file written above; the
  // empty notes show that earlier state is not used without a task.
  auto none = plannerInitForTask(&s.client, nullptr, "/srv/p7");
  EXPECT_TRUE(none.Notes.empty());
  EXPECT_TRUE(none.LoopEvents.empty());
  // The four are the project, the running tasks, the queued tasks and the workstreams. A 404 is
  // not retried, or the count would be higher.
  EXPECT_EQ(s.server.requests().size(), 4u);  // one round of queries, none without a task
}

TEST(SyncKernelState, WritesEachRoleFileForAFreshRun) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  TempDir work;
  work.file("src/a.cc", "int a;\n");
  api::Task task;
  task.ID = 42;
  task.ProjectID = "p7";
  task.Title = "  Fix it ";
  std::vector<api::ScopeFileEntry> scope = {
      {.Path = "src/a.cc", .Kind = "file", .Ops = {"edit"}},
  };

  // The blanks around the branch and the title are there to be trimmed, as the reloaded file
  // shows.
  auto coder = syncCoderKernelState(&task, scope, "/srv/p7", work.path(), " t/42 ");
  ASSERT_TRUE(coder) << coder.error().message();
  EXPECT_EQ(*coder, home.path() + "/.vntrl/state/coder-kernel/p7-task-42-code.json");
  auto cf = runtime::LoadCoderKernelStateFile(*coder);
  ASSERT_TRUE(cf);
  EXPECT_EQ(cf->Init.TaskTitle, "Fix it");
  EXPECT_EQ(cf->Init.TaskBranch, "t/42");
  EXPECT_EQ(cf->Init.Worktree, work.path());
  ASSERT_EQ(cf->Init.Scope.size(), 1u);
  EXPECT_EQ(cf->Init.Scope[0].Path, "src/a.cc");
  EXPECT_GT(cf->Init.IOBudgetBytes, 0);
  // A fresh run starts with its whole I/O budget unspent.
  EXPECT_EQ(cf->ConsumedBytes, 0);

  auto reviewer = syncReviewerKernelState(&task, "/srv/p7", work.path(), "t/42");
  ASSERT_TRUE(reviewer) << reviewer.error().message();
  EXPECT_EQ(*reviewer, home.path() + "/.vntrl/state/reviewer-kernel/p7-task-42-review.json");
  auto rf = runtime::LoadReviewerKernelStateFile(*reviewer);
  ASSERT_TRUE(rf);
  EXPECT_EQ(rf->Init.TaskTitle, "Fix it");
  EXPECT_EQ(rf->Init.TaskBranch, "t/42");

  // Needs a real directory, since the repository state is rebuilt from it; the null client keeps
  // the server out.
  auto planner = syncPlannerKernelState(core::Context(), nullptr, &task, work.path());
  ASSERT_TRUE(planner) << planner.error().message();
  EXPECT_EQ(*planner, home.path() + "/.vntrl/state/planner-kernel/p7.json");

  struct Missing {
    const char* name;
    core::Result<std::string> got;
  };
  // The results are computed while the table is built, so the loop only inspects them. The other
  // arguments are usable, which leaves the null task as the cause of the error.
  Missing missing[] = {
      {"coder", syncCoderKernelState(nullptr, scope, "/p", work.path(), "b")},
      {"reviewer", syncReviewerKernelState(nullptr, "/p", work.path(), "b")},
      {"planner", syncPlannerKernelState(core::Context(), nullptr, nullptr, work.path())},
  };
  for (const auto& m : missing) {
    SCOPED_TRACE(m.name);
    ASSERT_FALSE(m.got);
    EXPECT_EQ(m.got.error().message(), "task is required");
  }
  // Only the root differs from the successful call, so the prefix shows which step failed.
  auto bad_root = syncPlannerKernelState(core::Context(), nullptr, &task, work.path() + "/nope");
  ASSERT_FALSE(bad_root);
  EXPECT_TRUE(bad_root.error().message().starts_with("rebuild repo state: "));
}

TEST(KernelMemoryPromptFromStatePath, UnknownStageOrMissingFileIsEmpty) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  EXPECT_EQ(kernelMemoryPromptFromStatePath("code", home.path() + "/none.json"), "");
  EXPECT_EQ(kernelMemoryPromptFromStatePath("deploy", home.path() + "/none.json"), "");
}

TEST(LoadPlannerKernelInitFromState, RootOverrideFromEnvironment) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  runtime::PlannerInit init{.RootDir = "/srv/p7", .Notes = "n", .AllowWorkstreams = false};
  auto path = runtime::WritePlannerKernelState("p7", init);
  ASSERT_TRUE(path);
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::string root;
  };
  const Case cases[] = {
      {"unset keeps the file's root", std::nullopt, "/srv/p7"},
      {"blanks count as unset", "   ", "/srv/p7"},
      {"the file's own root wins over the setting", "/elsewhere", "/srv/p7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew in each pass; an empty optional stands for an unset variable.
    ScopedEnv root("VT_PLANNER_ROOT_DIR", c.env);
    auto got = loadPlannerKernelInitFromState(*path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->RootDir, c.root);
    EXPECT_EQ(got->Notes, "n");
    EXPECT_FALSE(got->AllowWorkstreams);
  }
  ScopedEnv root("VT_PLANNER_ROOT_DIR", " /elsewhere ");
  // A file that does not exist is no error here: the load succeeds and the root comes from the
  // environment, trimmed from " /elsewhere ".
  auto missing = loadPlannerKernelInitFromState(home.path() + "/none.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->RootDir, "/elsewhere");
}

}  // namespace
}  // namespace vexa::bridge
