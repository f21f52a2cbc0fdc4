/*
 * Tests drive a harness in two ways: directly through callKernel, and over the IPC socket with
 * callKernelIPC, where a server passes each call to the harness registered under its id. The first
 * half uses small test kernels, and a Gate lets a test hold the harness thread inside a call while
 * it cancels, closes or queues another. The FromState half builds real coder, reviewer and planner
 * kernels from state files and checks the captured completion, checkpoints and the budget reset.
 * The last test runs socket calls and checkpoints against each other.
 */
#include "bridge/agent_harness.h"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "runtime/coder/coder_state.h"
#include "runtime/planner/planner_kernel.h"
#include "runtime/planner/planner_state.h"
#include "runtime/reviewer/reviewer_kernel.h"
#include "tests/support/running_process.h"
#include "tests/support/test_env.h"
#include "tests/support/test_kernel.h"

namespace vexa::bridge {
namespace {

using core::OJson;

// Encodes the whole answer, so one string comparison covers the ok flag, the result or the error
// code, message and details, and the order of the members.
std::string answerText(const kernelIPCResponse& r) { return core::encode(runtime::toJson(r)); }

// The harness's completion as its result text, and whether there is one.
std::pair<std::string, bool> completed(const agentHarness& harness) {
  // Text and flag come from one completion() call, so they describe the same moment. The flag is
  // needed because "" alone could not tell a missing completion from one with an empty text.
  auto done = harness.completion();
  return {done ? completionText(*done) : "", done.has_value()};
}

TEST(AgentHarness, TrimsItsTextsAndRelaysCallsMemberForMember) {
  // The padding around id, stage and path must be gone from the getters below: a stage compared
  // with its spaces would match none of the known stages.
  auto harness = testing::startHarness(" acme-task-7-code\n", testing::makeTestKernel(), " code ",
                                       " /s/x.json ");
  EXPECT_EQ(harness->kernelID(), "acme-task-7-code");
  EXPECT_EQ(harness->stage(), "code");
  EXPECT_EQ(harness->statePath(), "/s/x.json");
  // "b" is sent before "a" and must come back in that order, so parameters and result pass through
  // without being sorted.
  EXPECT_EQ(answerText(harness->callKernel("echo", OJson{{"b", 1}, {"a", 2}})),
            R"({"ok":true,"result":{"b":1,"a":2}})");
  EXPECT_EQ(
      answerText(harness->callKernel("refuse", {})),
      R"({"ok":false,"error":{"code":"nope","message":"refused by test","details":{"n":1}}})");
  // The echo was accepted, so captureCompletion ran, but the test kernel is none of the three role
  // types. Every cast fails there and the completion stays empty.
  auto [text, done] = completed(*harness);
  EXPECT_EQ(text, "");
  EXPECT_FALSE(done);
}

TEST(AgentHarness, CheckpointOfAKernelWithoutStateFileFails) {
  auto harness =
      testing::startHarness("k", testing::makeTestKernel(), "code", "/nonexistent/x.json");
  auto ok = harness->checkpoint();
  ASSERT_FALSE(ok.has_value());
  // checkpoint tries the three role types in turn and fails only after the last cast. The name is
  // the demangled dynamic type, hence the full namespace. The path is never used.
  EXPECT_EQ(ok.error().message(), "unsupported kernel type vexa::runtime::BaseKernel");
  // The stage is "code", so the stage check lets the call through and it is the cast to a coder
  // kernel that ends it.
  harness->resetSubSessionKernelState();  // nothing to reset; must not fail or block
}

TEST(AgentHarness, ServesConcurrentCallersOneAtATime) {
  auto probe = std::make_shared<testing::KernelProbe>();
  auto harness = testing::startHarness("k", testing::makeTestKernel(probe));
  constexpr int kThreads = 8, kCalls = 40;
  std::atomic<int> wrong{0};
  {
    // The callers join at the end of this scope, so the counters read below are final.
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          // Odd rounds call "busy", even ones "echo". The echoed pair is different for each thread
          // and round, so an answer handed to the wrong caller is counted as wrong.
          auto r = harness->callKernel(i % 2 ? "busy" : "echo", OJson{{"t", t}, {"i", i}});
          bool right = r.OK && (i % 2 ? r.Result.text() == "{}"
                                      : r.Result.text() == core::encode(OJson{{"t", t}, {"i", i}}));
          if (!right) wrong++;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  // 8 threads with 40 calls each make 320. A lost call lowers the count and a repeated one raises
  // it.
  EXPECT_EQ(probe->calls.load(), kThreads * kCalls);
  EXPECT_EQ(probe->max_in_flight.load(), 1);
}

// The caller has its answer before the kernel records the call in memory; whatever comes next
// (a search from another caller, a checkpoint) still sees the record.
TEST(AgentHarness, TheNextCallSeesTheRecordOfTheLastOne) {
  auto harness = testing::startHarness("k", testing::makeTestKernel());
  for (int i = 0; i < 50; ++i) {
    // No earlier word contains a later one ("marker9" does not contain "marker10"), so a record
    // left by a previous round cannot satisfy the search.
    const std::string word = "marker" + std::to_string(i);
    ASSERT_TRUE(harness->callKernel("echo", OJson{{"word", word}}).OK);
    std::string found;
    // The search comes from a second thread because the guarantee is not tied to the caller that
    // got the answer. The harness thread answers inside HandleThen and takes the next call only
    // after HandleThen has returned, with the record made.
    std::jthread other([&] {
      found = harness->callKernel("search_memory", OJson{{"query", word}, {"kind", "tool_call"}})
                  .Result.text();
    });
    other.join();
    EXPECT_NE(found.find(word), std::string::npos) << found;
  }
}

TEST(AgentHarness, CloseAnswersWaitingAndLaterCalls) {
  auto harness = testing::startHarness("k", testing::makeTestKernel());
  // The second close finds nothing left to answer and must do no harm. After it callKernel gets no
  // ticket, and since its Context has not ended it returns closedAnswer with the kernel id in the
  // message.
  harness->close();
  harness->close();
  EXPECT_EQ(
      answerText(harness->callKernel("number", {})),
      R"({"ok":false,"error":{"code":"unknown_kernel_id","message":"unknown kernel_id: k"}})");
}

// A kernel whose n-th "block" call waits until the test has released n of them, whatever its
// Context says: the caller's wait must end on the caller's Context alone.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;  // guarded by mu
  // Counts the "block" calls that have started. It also numbers them, and tests poll it to learn
  // that the harness thread is inside the handler.
  std::atomic<int> entered{0};
  std::atomic<int> ran{0};  // "count" calls that ran

  void releaseOne() {
    {
      // The count changes under the mutex, so a waiter that has just tested its condition cannot
      // fall asleep and miss the notification.
      std::lock_guard lock(mu);
      ++released;
    }
    cv.notify_all();
  }
};

// The handlers hold the gate by shared_ptr, so it lives as long as the kernel does, whichever of
// the two the test drops first.
std::unique_ptr<runtime::BaseKernel> gatedKernel(std::shared_ptr<Gate> gate) {
  auto kernel = testing::makeTestKernel();
  kernel->Register("block", [gate](const runtime::JsonValue&) -> runtime::HandlerResult {
    // Raised before the wait, so a test that sees entered reach n knows that call n is running and
    // not queued.
    int ticket = ++gate->entered;
    std::unique_lock lock(gate->mu);
    // Releases add up and are not lost when they come early. The second call has ticket 2 and
    // passes once released is 2, so the release meant for the first call does not let it through.
    gate->cv.wait(lock, [&] { return gate->released >= ticket; });
    return OJson("released");
  });
  kernel->Register("count", [gate](const runtime::JsonValue&) -> runtime::HandlerResult {
    // Handlers run one at a time on the harness thread, so the value returned on the next line is
    // this call's own position: 1 for the first "count" that runs.
    gate->ran++;
    return OJson(gate->ran.load());
  });
  return kernel;
}

TEST(AgentHarness, CallerStopsWaitingWhenItsContextEnds) {
  auto gate = std::make_shared<Gate>();
  auto harness = testing::startHarness("k", gatedKernel(gate));
  core::Context first_ctx;
  // Cancelling only after the handler was entered makes this the running case and not the queued
  // one. The thread is declared after the Context, so it is joined before the Context goes away.
  std::jthread canceller([&] {
    testing::waitFor([&] { return gate->entered.load() == 1; });
    first_ctx.Cancel();
  });
  // Cancelled while the kernel runs it.
  EXPECT_EQ(answerText(harness->callKernel(first_ctx, "block", {})),
            R"({"ok":false,"error":{"code":"call_cancelled","message":"kernel call was )"
            R"(cancelled","details":"context canceled"}})");
  // Queued behind the blocked call until its deadline: it never runs.
  EXPECT_EQ(answerText(harness->callKernel(
                core::Context().WithTimeout(std::chrono::milliseconds(50)), "count", {})),
            R"({"ok":false,"error":{"code":"call_timeout","message":"kernel call ran out of )"
            R"(time","details":"context deadline exceeded"}})");
  // Lets the harness thread out of the first call. Its answer goes into a reply slot the caller
  // has abandoned; without this release the next call would wait forever.
  gate->releaseOne();
  // The result is 1 and not 2: the call that timed out in the queue was withdrawn before the
  // harness thread could take it.
  EXPECT_EQ(answerText(harness->callKernel("count", {})), R"({"ok":true,"result":1})");
}

// An early taker gets the answer on the harness thread, the one its caller then gets; a caller
// that has stopped waiting by the time the answer is known leaves it untaken.
TEST(AgentHarness, AnEarlyTakerGetsTheAnswerUnlessItsCallerLeft) {
  struct Case {
    const char* name;
    bool cancel_while_running;
    std::string want;
    std::optional<std::size_t> want_early;
  };
  const Case cases[] = {
      {"answered", false, R"({"ok":true,"result":"released"})", 7},
      {"caller left first", true,
       R"({"ok":false,"error":{"code":"call_cancelled","message":"kernel call was cancelled",)"
       R"("details":"context canceled"}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    auto harness = testing::startHarness("k", gatedKernel(gate));
    core::Context ctx;
    // The taker writes on the harness thread while the test body reads, so the list needs a lock
    // of its own.
    std::mutex mu;
    std::vector<std::string> taken;  // guarded by mu
    std::optional<std::size_t> early;
    kernelIPCResponse answer;
    std::jthread caller([&] {
      // Remembered so that the taker can tell where it runs. On the caller's thread it would
      // append " on caller", and the comparison with the wanted text would fail.
      const auto id = std::this_thread::get_id();
      answer = harness->callKernel(
          ctx, "block", {},
          [&](const kernelIPCResponse& r) -> std::size_t {
            std::lock_guard lock(mu);
            taken.push_back(answerText(r) + (std::this_thread::get_id() == id ? " on caller" : ""));
            // An arbitrary value that must travel back through early_result to the caller's
            // variable.
            return 7;
          },
          &early);
    });
    // In both cases the call must be running before the test goes on; cancelled earlier, it could
    // be dropped from the queue and never reach the answer step.
    ASSERT_TRUE(testing::waitFor([&] { return gate->entered.load() == 1; }));
    if (c.cancel_while_running) {
      ctx.Cancel();
      // The join has to come before the release. callKernel marks the reply abandoned before it
      // returns, so once the gate opens the harness thread is certain to see the mark and skip the
      // taker.
      caller.join();  // returns at once, the call still running
    }
    gate->releaseOne();
    // The caller's thread writes answer and early, so both are read only after the join. In the
    // cancelled case it is already joined and no longer joinable.
    if (caller.joinable()) caller.join();
    EXPECT_EQ(answerText(answer), c.want);
    EXPECT_EQ(early, c.want_early);
    // The harness thread is done with the call once the next one is answered.
    EXPECT_EQ(answerText(harness->callKernel("count", {})), R"({"ok":true,"result":1})");
    std::lock_guard lock(mu);
    // Compares the whole list, so a second delivery would fail as well as a missing one.
    EXPECT_EQ(taken, c.want_early ? std::vector<std::string>{c.want} : std::vector<std::string>{});
  }
}

// Whether the thread tid of this process is asleep.
bool threadSleeps(pid_t tid) {
  // Linux lists each thread of a process under task by its kernel thread id, the number gettid
  // returns. State S is an interruptible sleep, which is how a thread waiting on a condition
  // variable appears.
  return testing::procState(fmt::format("/proc/self/task/{}/stat", tid)) == 'S';
}

// A call waiting for the busy harness thread when the harness closes is answered at once,
// though its Context could never end its wait, and never runs.
TEST(AgentHarness, CloseAnswersACallWaitingBehindARunningOne) {
  auto gate = std::make_shared<Gate>();
  auto harness = testing::startHarness("k", gatedKernel(gate));
  std::jthread blocked([&] { (void)harness->callKernel("block", {}); });
  testing::waitFor([&] { return gate->entered.load() == 1; });
  std::string second;
  // Zero means the thread has not started yet; the poll below must not look up a thread with that
  // id.
  std::atomic<pid_t> tid{0};
  std::jthread waiting([&] {
    tid = ::gettid();
    second = answerText(harness->callKernel("count", {}));
  });
  // Asleep in the call: its request is in the hand-off, since nothing else blocks it.
  testing::waitFor([&] { return tid.load() != 0 && threadSleeps(tid.load()); });
  // close takes the request still lying in the hand-off and writes closedAnswer into its reply, on
  // this thread.
  harness->close();
  // Joined while the gate is still shut: the answer cannot have come from the harness thread,
  // which is held in "block".
  waiting.join();
  EXPECT_EQ(second,
            R"({"ok":false,"error":{"code":"unknown_kernel_id","message":"unknown kernel_id: k"}})");
  // The running call is not cut short by close. It has to be released, or blocked and the harness
  // thread could never be joined.
  gate->releaseOne();
  blocked.join();
  EXPECT_EQ(gate->ran.load(), 0);
}

// Callers whose Context ends around the moment the harness takes their call: each either runs
// or is withdrawn, none is lost or run twice, and the harness goes on serving.
TEST(AgentHarness, CallsEndingAsTheyAreTakenAreRunAtMostOnce) {
  auto gate = std::make_shared<Gate>();
  auto harness = testing::startHarness("k", gatedKernel(gate));
  std::atomic<int> answered_ok{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          // Time limits run from 0 to 60 microseconds in steps of 10: thread 3 in round 5 gets 8 %
          // 7 = 1, so 10. The spread makes some Contexts end before the call is taken, some while
          // it is.
          auto ctx = core::Context().WithTimeout(std::chrono::microseconds(10 * ((t + i) % 7)));
          if (harness->callKernel(ctx, "count", {}).OK) answered_ok++;
        }
      });
    }
  }
  // This call has no time limit and comes after all callers have joined, so it runs behind every
  // call that was taken, and its result is the total.
  auto last = harness->callKernel("count", {});
  ASSERT_TRUE(last.OK);
  // Every call that ran counted once; the ones answered ok are among them.
  EXPECT_EQ(last.Result.text(), std::to_string(gate->ran.load()));
  // The 1 stands for the last call, which answered_ok does not count. The total may be larger,
  // because a call that was already running when its caller gave up is counted in ran but not
  // answered ok.
  EXPECT_LE(answered_ok.load() + 1, gate->ran.load());
}

// A kernel that throws out of Handle itself, past any barrier of its own.
class ThrowingKernel : public runtime::Kernel {
 public:
  // The harness calls HandleThen, which this class leaves to its base; the test depends on that
  // reaching Handle.
  runtime::Response Handle(const core::Context&, const runtime::Request& request) override {
    // Thrown before any answer was given, so run() still has to answer the call itself. The text
    // of what() ends up in the error's details.
    if (request.Method == "throw") throw std::bad_alloc();
    return runtime::Response{.OK = true, .Result = OJson("fine")};
  }
  [[nodiscard]] runtime::Role Role() const override { return "coder"; }
  [[nodiscard]] std::string RootDir() const override { return "/"; }
};

TEST(AgentHarness, AnExceptionFailsOneCallNotTheHarness) {
  auto harness = testing::startHarness("k", std::make_unique<ThrowingKernel>());
  EXPECT_EQ(answerText(harness->callKernel("throw", {})),
            R"({"ok":false,"error":{"code":"internal_error","message":"internal error in )"
            R"(\"throw\"","details":"std::bad_alloc"}})");
  // The unwinding released kernelMu_ and the loop went on to the next request. Had the exception
  // left run(), the process would have been terminated.
  EXPECT_EQ(answerText(harness->callKernel("next", {})), R"({"ok":true,"result":"fine"})");
}

// The bridge's side of the socket ends its wait with its Context too, whether the worker is
// still running the call or not.
TEST(CallKernelIPC, StopsWaitingWhenItsContextEnds) {
  auto gate = std::make_shared<Gate>();
  auto harness = testing::startHarness("k", gatedKernel(gate));
  testing::TempDir dir;
  auto server = newKernelIPCServer({.dir = dir.path() + "/ipc"});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  ASSERT_TRUE((*server)->Register(harness).has_value());
  // Declared after the server, the directory and the harness, so it is destroyed before them.
  testing::ServeThread serving(**server);

  // The gate stays shut until the release below, so only the Context can end this wait.
  auto timed = callKernelIPC(core::Context().WithTimeout(std::chrono::milliseconds(100)),
                             (*server)->socketPath(), "k", "block", {});
  ASSERT_FALSE(timed.has_value());
  // The bridge's own wait ended, so there is no kernel answer here, only an error with the
  // Context's reason. The direct call in the harness test above gets a call_timeout answer
  // instead.
  EXPECT_EQ(timed.error().message(), "context deadline exceeded");

  gate->releaseOne();  // the worker finishes the first call; its answer finds no reader

  core::Context ctx;
  std::jthread canceller([&] {
    // The second "block" starts only when the first has finished, so entered reaching 2 means it
    // is this call that is running when the cancel comes.
    testing::waitFor([&] { return gate->entered.load() == 2; });
    ctx.Cancel();
  });
  auto cancelled = callKernelIPC(ctx, (*server)->socketPath(), "k", "block", {});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  // Without this release the handler would keep waiting whatever the Context says, and the harness
  // destructor would never finish joining its thread.
  gate->releaseOne();
}

OJson params(std::string_view json) {
  auto v = core::parseJson(json);
  EXPECT_TRUE(v.has_value()) << json;
  // Text that does not parse fails the test through the expectation above and goes on as a null
  // value.
  return v.value_or(OJson());
}

struct Call {
  std::string method;
  std::string params;  // JSON text
};

// Each role's state file in a temporary home, as the worker prepares it before a run.
struct RoleStates {
  // Must stay first: members are initialised in order of declaration, and env and project both
  // read home.path().
  testing::TempDir home;
  testing::ScopedEnv env{"HOME", home.path()};
  testing::CoderTask coder;
  std::string project = home.path() + "/project";

  std::string reviewerState() {
    std::string path = home.path() + "/reviewer.json";
    auto ok = runtime::WriteReviewerKernelState(
        path, runtime::ReviewerInit{.RootDir = coder.worktree, .TaskID = 7});
    // EXPECT and not ASSERT, because ASSERT returns from the function without a value and this one
    // returns a string.
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
    return path;
  }
  std::string plannerState() {
    (void)home.file("project/README.md", "# demo\n");
    // The function picks the file's path itself and returns it, unlike the reviewer's, which is
    // given one.
    auto path = runtime::WritePlannerKernelState("acme", runtime::PlannerInit{.RootDir = project});
    EXPECT_TRUE(path.has_value()) << path.error().message();
    return path.value_or("");
  }
};

TEST(AgentHarnessFromState, CapturesTheCompletionOfEachKernelKind) {
  RoleStates states;
  struct Case {
    const char* name;
    std::string stage;
    std::string state;
    std::vector<Call> calls;
    // Coder and reviewer give "ACTION:", the record and then the summary; the planner's record
    // stands alone because its Envelope is false. Its actions start as null and turn into an array
    // at the first push_back, hence null in one planner case and a list in the other. Empty means
    // no completion.
    std::string want;  // captured completion after all calls
    std::string want_summary;
  };
  // The coder cases share one state file. Each loads it afresh and none calls checkpoint, so the
  // decision of one case must not show up in the next; the third case, whose "done" lacks a commit
  // message, expects none.
  const Case cases[] = {
      {"coder failed without commit message",
       "code",
       states.coder.statePath,
       {{"submit_complete", R"({"status":"failed","summary":" cannot build "})"}},
       "ACTION:{\"status\":\"failed\",\"summary\":\"cannot build\"}\ncannot build",
       "cannot build"},
      {"coder done; a later refusal changes nothing",
       "code",
       states.coder.statePath,
       {{"submit_complete",
         R"({"status":"done","summary":"greeted","commit_message":"Greet <all> & more"})"},
        {"submit_complete", R"({"status":"maybe","summary":"x"})"},
        {"read_file", R"({"path":"../escape","start_line":1,"end_line":1})"}},
       "ACTION:{\"status\":\"done\",\"summary\":\"greeted\",\"commit_message\":\"Greet <all> & "
       "more\"}\ngreeted",
       "greeted"},
      {"coder without a decision",
       "code",
       states.coder.statePath,
       {{"list_scope", "{}"}, {"submit_complete", R"({"status":"done","summary":"x"})"}},
       "",
       ""},
      {"reviewer",
       "review",
       states.reviewerState(),
       {{"submit_complete", R"({"verdict":"APPROVED","summary":"fine"})"}},
       "ACTION:{\"verdict\":\"APPROVED\",\"summary\":\"fine\"}\nfine",
       "fine"},
      {"planner without actions",
       "plan",
       states.plannerState(),
       {{"submit_complete", R"({"summary":"nothing to do"})"},
        {"submit_bool", R"({"value":true})"}},
       R"({"actions":null,"notes":"","summary":"nothing to do"})",
       "nothing to do"},
      {"planner with an action",
       " plan ",
       states.plannerState(),
       {{"no_action", "{}"}, {"submit_complete", R"({"summary":"done"})"}},
       R"({"actions":[{"type":"no_action"}],"notes":"","summary":"done"})",
       "done"},
  };
  // The calls arrive over the socket, as the bridge sends them.
  auto server = newKernelIPCServer({.dir = states.home.path() + "/ipc"});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  testing::ServeThread serving(**server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The padded path, like the padded " plan " above, must be trimmed before the kernel is chosen
    // and its file opened. The project directory is passed for every stage but used only by
    // "plan".
    auto harness = newAgentHarnessFromState(core::Context(), "acme-task-7-x", c.stage,
                                            " " + c.state + " ", states.project);
    ASSERT_TRUE(harness.has_value()) << harness.error().message();
    ASSERT_TRUE((*server)->Register(*harness).has_value());
    for (const auto& call : c.calls) {
      auto sent = callKernelIPC(core::Context(), (*server)->socketPath(), "acme-task-7-x",
                                call.method, params(call.params));
      // Checks only that an answer arrived, not that it is ok, since some of the calls are meant
      // to be refused. A refusal does not reach captureCompletion, so the earlier record stays.
      ASSERT_TRUE(sent.has_value()) << sent.error().message();
    }
    (*server)->unregister("acme-task-7-x");
    auto [text, done] = completed(**harness);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(done, !c.want.empty());
    auto completion = (*harness)->completion();
    EXPECT_EQ(completion ? completion->Summary : "", c.want_summary);
  }
}

TEST(AgentHarnessFromState, CheckpointWritesAStateFileThatResumes) {
  RoleStates states;
  struct Case {
    const char* name;
    std::string stage;
    std::string state;
    Call call;
  };
  const Case cases[] = {
      {"coder",
       "code",
       states.coder.statePath,
       {"submit_complete", R"({"status":"done","summary":"ok","commit_message":"m"})"}},
      {"reviewer",
       "review",
       states.reviewerState(),
       {"submit_complete", R"({"verdict":"REJECTED","summary":"no","reason":"tests fail"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = newAgentHarnessFromState(core::Context(), "k", c.stage, c.state, "");
    ASSERT_TRUE(first.has_value()) << first.error().message();
    (void)(*first)->callKernel("add_note", OJson{{"text", "remember the parser"}});
    (void)(*first)->callKernel(c.call.method, params(c.call.params));
    // Writes to the path the state was loaded from, so the second harness below reads what this
    // one saved.
    ASSERT_TRUE((*first)->checkpoint().has_value());
    // A harness built from the saved file has the same completion and memory.
    auto second = newAgentHarnessFromState(core::Context(), "k", c.stage, c.state, "");
    ASSERT_TRUE(second.has_value()) << second.error().message();
    (void)(*second)->callKernel("list_scope", {});  // any accepted call captures
    (void)(*second)->callKernel("search_memory", OJson{{"query", "parser"}});
    // The harness does not store its completion; a new one starts with none and asks the restored
    // kernel after an accepted call. Equality therefore shows that the decision itself was in the
    // file.
    EXPECT_EQ(completed(**second), completed(**first));
    auto found = (*second)->callKernel("search_memory", OJson{{"query", "parser"}});
    EXPECT_THAT(found.Result.text(), ::testing::HasSubstr("remember the parser"));
  }
  // The planner keeps its result and memory in its state file.
  std::string planner_state = states.plannerState();
  auto planner =
      newAgentHarnessFromState(core::Context(), "k", "plan", planner_state, states.project);
  ASSERT_TRUE(planner.has_value()) << planner.error().message();
  (void)(*planner)->callKernel("no_action", {});
  (void)(*planner)->callKernel("submit_complete", OJson{{"summary", "s"}});
  ASSERT_TRUE((*planner)->checkpoint().has_value());
  // Reads the file directly, so the result is checked as it was saved, without a second kernel in
  // between.
  auto saved = runtime::LoadPlannerKernelStateFile(planner_state);
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(saved->Completion.LastResult.has_value());
  EXPECT_EQ(saved->Completion.LastResult->Summary, "s");
}

TEST(AgentHarnessFromState, ResetSubSessionGivesTheCoderItsBudgetBack) {
  testing::CoderTask task;
  auto harness = newAgentHarnessFromState(core::Context(), "k", "code", task.statePath, "");
  ASSERT_TRUE(harness.has_value());
  // The state file shows the count as of the last save, so each reading writes a checkpoint first.
  // The -1 for a file that does not load satisfies neither expectation below.
  auto consumed = [&] {
    EXPECT_TRUE((*harness)->checkpoint().has_value());
    auto state = runtime::LoadCoderKernelStateFile(task.statePath);
    EXPECT_TRUE(state.has_value());
    return state ? state->ConsumedBytes : -1;
  };
  ASSERT_TRUE(
      (*harness)
          ->callKernel("read_file", params(R"({"path":"hello.txt","start_line":1,"end_line":2})"))
          .OK);
  EXPECT_GT(consumed(), 0);
  (*harness)->resetSubSessionKernelState();
  EXPECT_EQ(consumed(), 0);
}

TEST(AgentHarnessFromState, Failures) {
  testing::TempDir tmp;
  std::string missing = tmp.path() + "/missing.json";
  // Takes the expected message from the constructor itself, so the last case checks that the error
  // is passed on unchanged without fixing its wording here.
  auto coder_error = runtime::NewCoderKernelFromStateFile(missing);
  ASSERT_FALSE(coder_error.has_value());
  struct Case {
    const char* name;
    std::string stage;
    std::string want;
  };
  // Both unknown stages are turned down before the missing file matters. The first is quoted
  // without its spaces because trimming comes before the comparison.
  const Case cases[] = {
      {"unknown stage", " deploy ", "unsupported agent stage \"deploy\""},
      {"stage is case-sensitive", "Code", "unsupported agent stage \"Code\""},
      {"constructor error as it is", "code", coder_error.error().message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto harness = newAgentHarnessFromState(core::Context(), "k", c.stage, missing, tmp.path());
    ASSERT_FALSE(harness.has_value());
    EXPECT_EQ(harness.error().message(), c.want);
  }
}

// Eight clients hammer one coder kernel over the socket with reads, edits, notes and a probe
// method while another thread checkpoints: the kernel sees one call at a time and the state file on
// disk always loads.
TEST(AgentHarnessConcurrency, CallsAndCheckpointsInterleaveSafely) {
  testing::CoderTask task;
  // Built here and not by newAgentHarnessFromState, because the probe must be registered before
  // the harness takes the kernel over and starts its thread.
  auto kernel = runtime::NewCoderKernelFromStateFile(task.statePath);
  ASSERT_TRUE(kernel.has_value());
  auto in_flight = std::make_shared<std::atomic<int>>(0);
  auto overlaps = std::make_shared<std::atomic<int>>(0);
  (*kernel)->Base().Register(
      "probe", [in_flight, overlaps](const runtime::JsonValue&) -> runtime::HandlerResult {
        // Two handlers inside at once would raise in_flight to 2 and count an overlap. The yield
        // gives another thread the chance to get in between the two steps.
        if (++*in_flight > 1) ++*overlaps;
        std::this_thread::yield();
        --*in_flight;
        return OJson::object();
      });
  auto harness = testing::startHarness("k", std::move(*kernel), "code", task.statePath);
  auto server = newKernelIPCServer({.dir = task.tmp.path() + "/ipc"});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  ASSERT_TRUE((*server)->Register(harness).has_value());
  testing::ServeThread serving(**server);

  constexpr int kThreads = 8, kRounds = 25;
  const Call mixed[] = {
      {"list_scope", "{}"},
      {"read_file", R"({"path":"hello.txt","start_line":1,"end_line":2})"},
      {"replace_lines", R"({"path":"hello.txt","start_line":1,"end_line":1,"content":"hi"})"},
      {"add_note", R"({"text":"note"})"},
      {"probe", "{}"},
      {"delete_file", R"({"path":"secret.txt"})"},  // refused: outside the scope
  };
  std::atomic<bool> stop{false};
  std::atomic<int> checkpoints{0}, unloadable{0}, failed_checkpoints{0}, wrong{0};
  std::jthread checkpointer([&] {
    while (!stop) {
      if (!harness->checkpoint()) failed_checkpoints++;
      if (!runtime::LoadCoderKernelStateFile(task.statePath)) unloadable++;
      (void)harness->completion();
      harness->resetSubSessionKernelState();
      checkpoints++;
    }
  });
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // Each thread starts at another place in the list, so different methods meet: thread 2
          // in round 5 takes 7 % 6 = 1, read_file.
          const Call& c = mixed[(t + i) % std::size(mixed)];
          auto r = callKernelIPC(core::Context(), (*server)->socketPath(), "k", c.method,
                                 params(c.params));
          // An answer is wrong if delete_file succeeds or if any other method is refused; a failed
          // exchange counts too.
          if (!r || r->OK == (c.method == "delete_file")) wrong++;
        }
      });
    }
  }
  ASSERT_TRUE(testing::waitFor([&] { return checkpoints.load() >= 2; }));
  stop = true;
  checkpointer.join();
  EXPECT_EQ(overlaps->load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed_checkpoints.load(), 0);
  EXPECT_EQ(unloadable.load(), 0);
  // The checkpointer may have saved before the last calls ran. This save brings the file up to
  // date for the checks below.
  ASSERT_TRUE(harness->checkpoint().has_value());
  auto state = runtime::LoadCoderKernelStateFile(task.statePath);
  ASSERT_TRUE(state.has_value());
  // Memory ids were handed out one at a time: none twice, all below the next id.
  std::set<std::int64_t> ids;
  // Notes and tool calls draw their ids from one counter, so both lists go into the same set.
  for (const auto* list : {&state->Memory.Notes, &state->Memory.ToolCalls}) {
    for (const auto& entry : *list) {
      EXPECT_TRUE(ids.insert(entry.ID).second) << entry.ID;
      EXPECT_LT(entry.ID, state->Memory.NextID);
    }
  }
  // With both lists empty the loop above would pass without having checked anything.
  EXPECT_FALSE(state->Memory.ToolCalls.empty());
}

}  // namespace
}  // namespace vexa::bridge
