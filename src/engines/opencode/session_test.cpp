/*
 * Drives the OpenCode stage driver against a scripted fake server and checks the prompts it sends,
 * the outcome it returns and what it leaves behind. A test scripts one handler per expected
 * prompt, runs the session, then reads the fake's records of prompts, aborts and summarize calls.
 * Handlers play the agent: they can complete the kernel, put a compaction into the history or
 * fail. ReviewRun ties kernel, harness, driver and fake together for the review tests, while the
 * planner tests carry a state file from one run to the next. Further tests call the answer
 * classifiers and carryover helpers directly, with no server.
 */
#include "engines/opencode/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "bridge/agent_harness.h"
#include "bridge/kernel_ipc.h"
#include "bridge/kernel_state_sync.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "git/run_git.h"
#include "runtime/planner/planner_state.h"
#include "tests/support/fake_opencode.h"
#include "tests/support/test_env.h"

namespace vexa::engines::opencode {
namespace {

using nlohmann::json;
using testing::FakeOpenCode;
using testing::ScopedEnv;
using testing::TempDir;
using Reply = FakeOpenCode::Reply;

// Collects task output for later checks. Its socket and planner calls fail, which suffices for
// tests that build the agentSession and harness themselves instead of going through
// executeOpenCode.
class RecordingHost : public TaskHost {
 public:
  void emitTaskOutput(std::int64_t taskID, std::string_view text, std::string_view) override {
    // The same lock guards appends here and the copy made in output(), so a reader never sees a
    // half-written string.
    std::lock_guard lock(mu);
    ids.push_back(taskID);
    out += text;
  }
  core::Result<bridge::kernelIPCServer*> kernelSocket(const core::Context&) override {
    return core::fail("no socket in this test");
  }
  core::Result<std::shared_ptr<runtime::PlannerKernel>> plannerKernel(
      const core::Context&, std::string_view, const runtime::PlannerInit&) override {
    return core::fail("no planner in this test");
  }
  std::string output() {
    std::lock_guard lock(mu);
    return out;
  }
  std::mutex mu;
  std::vector<std::int64_t> ids;
  std::string out;
};

// A review run against the fake server: a reviewer kernel hosted in a harness, the session
// driver with short waits, and a home of its own for the request files.
struct ReviewRun {
  // Members are built in declaration order, so home must stay above env, which reads its path, and
  // oc, host and work must exist before the constructor body wires them into s.
  TempDir home;
  ScopedEnv env{"HOME", home.path()};
  // The driver's limits are cleared so that settings of the calling shell cannot change the
  // defaults the tests count on, such as eight sub-sessions. A test that wants another limit sets
  // it after building the ReviewRun.
  ScopedEnv turns{"VT_OPENCODE_MAX_TURNS_PER_SUBSESSION", std::nullopt};
  ScopedEnv subs{"VT_OPENCODE_MAX_SUBSESSIONS", std::nullopt};
  ScopedEnv reserved{"VT_OPENCODE_COMPACTION_RESERVED", std::nullopt};
  ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};
  TempDir work;
  api::Task task;
  FakeOpenCode oc;
  RecordingHost host;
  agentSession s;

  ReviewRun() {
    task.ID = 7;
    task.ProjectID = "p7";
    task.Title = "Review it";
    // Writes the reviewer kernel's state file first, because the harness below is loaded from that
    // path and the session is given the same one.
    auto path = bridge::syncReviewerKernelState(&task, "/srv/p7", work.path(), "t/7");
    EXPECT_TRUE(path);
    auto harness = bridge::newAgentHarnessFromState(core::Context(), "p7-task-7-review", "review",
                                                    *path, work.path());
    EXPECT_TRUE(harness);
    s.output = TaskOutput(host, 7);
    s.task = &task;
    s.client = newOpenCodeClient("");
    s.baseURL = oc.url();
    s.cwd = work.path();
    s.systemPrompt = "You review.";
    s.prompt = "Check the branch.";
    // The part before the slash becomes providerID and the rest modelID: this value is sent as
    // provider "scripted" and model "m", which the request checks rely on.
    s.model = "scripted/m";
    s.stage = "review";
    s.projectDir = "/srv/p7";
    s.reviewerStatePath = *path;
    s.harness = *harness;
    // Replaces the 750 ms default. An empty answer without a compaction has to sit out this grace
    // before the run goes on, so the default would slow the tests down.
    s.options.noCompactionGrace = std::chrono::milliseconds(30);
    s.options.compactionPollEvery = std::chrono::milliseconds(5);
  }
  // The harness is closed while the members it works with still exist; they are destroyed only
  // after this body has run.
  ~ReviewRun() { s.harness->close(); }

  // The name is fixed to ses_1 because a reset goes on in the same OpenCode session: prompts of
  // sub-session 2 and later still find their request file here.
  std::string requestPath() const {
    return home.path() + "/.vntrl/state/opencode/compaction/ses_1.json";
  }
  // A handler that checks the request file is in place, then answers.
  FakeOpenCode::Handler answer(json a) {
    // Captures this, so the handler may only run while the ReviewRun is alive. The checks inside
    // are EXPECT because ASSERT returns nothing and cannot be used in a lambda that has to return
    // a Reply.
    return [this, a](FakeOpenCode&, const json&) {
      auto req = core::readFile(requestPath());
      EXPECT_TRUE(req) << "request file missing during a prompt";
      if (req) {
        EXPECT_NE(req->find("VENTREL CARRYOVER REQUEST."), std::string::npos);
      }
      return Reply{200, a};
    };
  }
  FakeOpenCode::Handler complete(json a) {
    return [this, a](FakeOpenCode& f, const json& body) {
      // Completes the kernel while the prompt is still pending, as an agent's tool call would.
      // When the answer arrives the driver finds the completion accepted and ends the run instead
      // of prompting again.
      auto r = s.harness->callKernel("submit_complete",
                                     json{{"verdict", "APPROVED"}, {"summary", "looks right"}});
      EXPECT_TRUE(r.OK);
      return answer(a)(f, body);
    };
  }
};

TEST(AgentSessionRun, OrdinaryAnswerThenCompletion) {
  ReviewRun r;
  // Two prompts with known figures: 3 and 1 steps add up to 4 turns, and 0.25 and 0.5 add up to a
  // cost of 0.75.
  r.oc.Script({r.answer(FakeOpenCode::Answer("reading", 3, 0.25)),
               r.complete(FakeOpenCode::Answer("done", 1, 0.5))});
  auto got = r.s.run();
  ASSERT_FALSE(got.Err) << got.Err->message();
  // The result comes from the completed kernel and not from the model's last text, which was
  // "done".
  EXPECT_TRUE(got.resultText().starts_with("ACTION:")) << got.resultText();
  EXPECT_EQ(got.Turns, 4);
  EXPECT_DOUBLE_EQ(got.CostUSD, 0.75);
  auto texts = r.oc.promptTexts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("Check the branch."), std::string::npos);
  // The second prompt is a bare "continue", because the same session still holds the task text
  // from the first one.
  EXPECT_EQ(texts[1], "continue");
  auto body = r.oc.prompts()[0];
  EXPECT_EQ(body["agent"], "vt-review");
  EXPECT_EQ(body["model"], (json{{"modelID", "m"}, {"providerID", "scripted"}}));
  ASSERT_TRUE(got.SessionRef);
  EXPECT_EQ(got.SessionRef->ProviderName, "opencode");
  EXPECT_EQ(got.SessionRef->SessionID, "ses_1");
  // The reference names the last answer, so it must match the newest message in the fake's
  // history.
  EXPECT_EQ(got.SessionRef->MessageID, r.oc.history().back()["info"]["id"]);
  json data = json::parse(got.SessionRef->SessionData);
  EXPECT_TRUE(data["parts"].is_null());
  // Two prompts and two answers make four messages; no compaction took place, so nothing was
  // filtered out.
  EXPECT_EQ(data["messages"].size(), 4u);
  // The session is aborted once on the way out, even after a successful run.
  EXPECT_EQ(r.oc.aborts(), 1);
  EXPECT_FALSE(core::pathExists(r.requestPath()));
  EXPECT_NE(r.host.output().find("OpenCode review: created local session ses_1\n"),
            std::string::npos);
  EXPECT_EQ(r.host.ids.front(), 7);
}

TEST(AgentSessionRun, StateMachineRows) {
  struct Case {
    const char* name;
    // A function rather than a ready list, since the handlers capture a ReviewRun that is only
    // created inside the loop.
    std::function<std::vector<FakeOpenCode::Handler>(ReviewRun&)> script;
    std::string second_prompt_has;  // "" when the run has one prompt
    std::string output_has;
    std::size_t summarize_calls;
  };
  const Case cases[] = {
      {"empty answer without a compaction continues",
       [](ReviewRun& r) {
         // With no compaction in the history, an empty answer is not an error and does not open a
         // sub-session; the driver just prompts again with "continue".
         return std::vector{r.answer(FakeOpenCode::Empty()),
                            r.complete(FakeOpenCode::Answer("ok"))};
       },
       "continue", "", 0},
      {"empty answer after a native compaction starts a sub-session with its notes",
       [](ReviewRun& r) {
         // The compaction is put into the history before the empty answer goes out, so the
         // driver's poll can find it within the short grace. Its notes come from that history,
         // hence no summarize call.
         auto compacting = [&r](FakeOpenCode& f, const json& b) {
           f.compact("native notes");
           return r.answer(FakeOpenCode::Empty())(f, b);
         };
         // The element type is spelled out because a plain lambda and a Handler are different
         // types, from which the vector's type could not be deduced.
         return std::vector<FakeOpenCode::Handler>{compacting,
                                                   r.complete(FakeOpenCode::Answer("ok"))};
       },
       "SUB-SESSION CARRYOVER NOTES:\nnative notes",
       "OpenCode review: native compaction boundary; reset OpenCode context for VT sub-session 2\n",
       0},
      {"error answer with an overflow resets through summarize",
       [](ReviewRun& r) {
         // The overflow arrives inside a normal 200 answer. The driver then asks for a compaction
         // itself, so one summarize call is expected and its notes open the next prompt.
         return std::vector{
             r.answer(FakeOpenCode::Error("prompt is too long: ContextOverflowError")),
             r.complete(FakeOpenCode::Answer("ok"))};
       },
       "SUB-SESSION CARRYOVER NOTES:\nnotes from the compaction",
       "OpenCode review: context overflow; reset OpenCode context for VT sub-session 2\n", 1},
      {"request failing with an overflow in any case resets",
       [](ReviewRun& r) {
         return std::vector<FakeOpenCode::Handler>{
             [](FakeOpenCode&, const json&) {
               // Here the overflow arrives as a failed request in capitals, so both the HTTP error
               // path and matching without regard to case are needed to reach the reset.
               return Reply{500, {}, "CONTEXTOVERFLOWERROR: too big"};
             },
             r.complete(FakeOpenCode::Answer("ok"))};
       },
       "SUB-SESSION CARRYOVER NOTES:", "context overflow; reset", 1},
      {"compaction summary answer collects its notes",
       [](ReviewRun& r) {
         // A summary flag of true marks the answer as the compaction's own output. The driver
         // takes the notes from the history and does not ask for another compaction.
         auto summary = [&r](FakeOpenCode& f, const json& b) {
           f.compact("summary notes");
           json a = FakeOpenCode::Answer("x");
           a["info"]["summary"] = true;
           return r.answer(a)(f, b);
         };
         return std::vector<FakeOpenCode::Handler>{summary, r.complete(FakeOpenCode::Answer("ok"))};
       },
       "SUB-SESSION CARRYOVER NOTES:\nsummary notes", "native compaction boundary", 0},
      {"I/O budget boundary starts a sub-session without a compaction",
       [](ReviewRun& r) {
         // This boundary is recognised from the wording of the answer. No compaction exists to
         // take notes from, so a fixed sentence about the exhausted budget is carried forward
         // instead.
         return std::vector{r.answer(FakeOpenCode::Answer(
                                "The IO budget is exhausted; I need a new sub-session.")),
                            r.complete(FakeOpenCode::Answer("ok"))};
       },
       "Previous sub-session stopped because the coder kernel IO budget was exhausted.",
       "OpenCode review: assistant requested fresh kernel IO budget for VT sub-session 2\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run per row gives a fresh home, fake server and kernel; the abort count and the
    // session id ses_1 would not hold if rows shared them.
    ReviewRun r;
    r.oc.Script(c.script(r));
    auto got = r.s.run();
    ASSERT_FALSE(got.Err) << got.Err->message();
    EXPECT_TRUE(got.resultText().starts_with("ACTION:"));
    auto texts = r.oc.promptTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[1].find(c.second_prompt_has), std::string::npos) << texts[1];
    // Only the "continue" row stays in its sub-session. In the others the context was reset, so
    // the prompt must carry the continuation heading along with the notes.
    if (c.second_prompt_has != "continue") {
      EXPECT_NE(texts[1].find("VENTREL KERNEL CONTINUATION."), std::string::npos);
    }
    EXPECT_NE(r.host.output().find(c.output_has), std::string::npos) << r.host.output();
    auto summarized = r.oc.summarizeBodies();
    ASSERT_EQ(summarized.size(), c.summarize_calls);
    if (!summarized.empty()) {
      // The driver asks for the compaction explicitly, with auto off, and names the same provider
      // and model as the prompts.
      EXPECT_EQ(summarized[0],
                (json{{"auto", false}, {"modelID", "m"}, {"providerID", "scripted"}}));
    }
    EXPECT_EQ(r.oc.aborts(), 1);
    EXPECT_FALSE(core::pathExists(r.requestPath()));
    // Snapshots never show the compaction pair.
    ASSERT_TRUE(got.SessionRef);
    EXPECT_EQ(got.SessionRef->SessionData.find("\"type\":\"compaction\""), std::string::npos)
        << got.SessionRef->SessionData;
  }
}

TEST(AgentSessionRun, Failures) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::function<std::vector<FakeOpenCode::Handler>(ReviewRun&)> script;
    // The words URL, DIR and LOG are placeholders for values known only once the run exists; the
    // loop fills them in before comparing.
    std::string want;
    std::size_t prompts;
  };
  const Case cases[] = {
      {"error answer without an overflow",
       {},
       [](ReviewRun& r) { return std::vector{r.answer(FakeOpenCode::Error("provider said no"))}; },
       "provider said no",
       1},
      {"request failure",
       {},
       [](ReviewRun&) {
         return std::vector<FakeOpenCode::Handler>{[](FakeOpenCode&, const json&) {
           return Reply{500, {}, "broken"};
         }};
       },
       "opencode prompt: opencode api POST URL/session/ses_1/message?directory=DIR: status 500: "
       "broken (OpenCode's log: LOG)",
       1},
      {"turn limit",
       {{"VT_OPENCODE_MAX_TURNS_PER_SUBSESSION", "1"}},
       [](ReviewRun& r) { return std::vector{r.answer(FakeOpenCode::Answer("still going"))}; },
       "OpenCode KernelHarness exceeded 1 turns in sub-session ses_1 without completion or "
       "carryover",
       1},
      {"sub-session limit: the eighth reset still happens",
       {},
       [](ReviewRun& r) {
         // One handler has to serve eight prompts, so this row depends on the fake repeating its
         // last handler when the script has run out.
         return std::vector{r.answer(FakeOpenCode::Error("ContextOverflowError"))};
       },
       "OpenCode KernelHarness exceeded 8 sub-sessions without completion",
       8},
      {"reserved tokens too small: no prompt at all",
       {{"VT_OPENCODE_COMPACTION_RESERVED", "1"}},
       [](ReviewRun& r) { return std::vector{r.answer(FakeOpenCode::Answer("x"))}; },
       "OpenCode carryover max output tokens is non-positive",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewRun r;
    // Declared after r so that these values override the ones ReviewRun cleared, and are undone
    // before r goes away.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    r.oc.Script(c.script(r));
    auto got = r.s.run();
    ASSERT_TRUE(got.Err);
    // The directory is escaped as it is in the query string; the plain path would not match
    // because of its slashes.
    std::string want = core::replaceAll(core::replaceAll(c.want, "URL", r.oc.url()), "DIR",
                                        core::escapeQueryComponent(r.work.path()));
    // With XDG_DATA_HOME unset the log place falls back to the home directory. No log file exists
    // there, so the message names the directory itself.
    want = core::replaceAll(want, "LOG", r.home.path() + "/.local/share/opencode/log");
    EXPECT_EQ(got.Err->message(), want);
    EXPECT_EQ(r.oc.promptTexts().size(), c.prompts);
    // Failing runs abort once too, even the row that never sends a prompt, because its session had
    // already been created.
    EXPECT_EQ(r.oc.aborts(), 1);
    EXPECT_FALSE(core::pathExists(r.requestPath()));
    // The limit is checked after the reset: the eighth overflow is still summarized and announces
    // sub-session 9, but no ninth prompt follows.
    if (c.prompts == 8) {
      EXPECT_EQ(r.oc.summarizeBodies().size(), 8u);
      EXPECT_NE(r.host.output().find("VT sub-session 9\n"), std::string::npos);
    }
  }
}

// The error names the newest log file OpenCode wrote, under XDG_DATA_HOME when it is set.
TEST(AgentSessionRun, FailureNamesTheNewestOpenCodeLog) {
  ReviewRun r;
  TempDir data;
  // Set after r is built, because ReviewRun clears the same variable.
  ScopedEnv xdg{"XDG_DATA_HOME", data.path()};
  const std::string dir = data.path() + "/opencode/log";
  ASSERT_TRUE(core::makeDirs(dir, 0755));
  // By name and by writing order 090012 is the newer log. The file zz.txt comes later still by
  // both measures, so it would be picked if the extension were ignored.
  for (const char* name : {"2026-12-18T084501.log", "2026-12-18T090012.log", "zz.txt"}) {
    ASSERT_TRUE(core::writeFileAtomic(dir + "/" + name, "x", 0644));
  }
  r.oc.Script({[](FakeOpenCode&, const json&) {
    return Reply{500, {}, R"({"name":"UnknownError","data":{"message":"Check server logs"}})"};
  }});
  auto got = r.s.run();
  ASSERT_TRUE(got.Err);
  EXPECT_TRUE(got.Err->message().ends_with(
      R"(status 500: {"name":"UnknownError","data":{"message":"Check server logs"}} (OpenCode's )"
      "log: " +
      dir + "/2026-12-18T090012.log)"))
      << got.Err->message();
}

TEST(AgentSessionRun, CancellationAbortsThePendingPrompt) {
  ReviewRun r;
  core::Context task;
  // The driver gets a copy of the context, yet cancelling the original below must reach it; the
  // two share their cancelled state.
  r.s.ctx = task;
  r.oc.Script({[&](FakeOpenCode& f, const json&) {
    task.Cancel();
    // The prompt hangs like a busy model until the driver aborts the session.
    testing::waitFor([&] { return f.aborts() > 0; }, std::chrono::seconds(10));
    return Reply{200, FakeOpenCode::Answer("late")};
  }});
  auto got = r.s.run();
  ASSERT_TRUE(got.Err);
  EXPECT_TRUE(got.Err->message().starts_with("opencode prompt: ")) << got.Err->message();
  // The abort that frees the pending prompt is the only one; leaving the run must not send a
  // second.
  EXPECT_EQ(r.oc.aborts(), 1);
  EXPECT_FALSE(core::pathExists(r.requestPath()));
}

TEST(AgentSessionRun, CreateSessionFailures) {
  ReviewRun r;
  r.s.baseURL = r.oc.url() + "/nowhere";
  auto got = r.s.run();
  ASSERT_TRUE(got.Err);
  EXPECT_TRUE(got.Err->message().starts_with("opencode create session: ")) << got.Err->message();
  // No session was created, so there is nothing to abort.
  EXPECT_EQ(r.oc.aborts(), 0);
}

TEST(OpenCodeAnswers, Classification) {
  struct Case {
    const char* name;
    json answer;
    std::int64_t turns;
    bool empty;
    std::optional<std::string> error;
    bool summary;
  };
  // Each row feeds one answer to four classifiers. Turns are the finished steps, but at least 1.
  // Cache reads of 9 leave an answer empty while a single reasoning token does not. The error text
  // is trimmed, " bad " giving "bad", and falls back to the error's name. A summary must be the
  // boolean true: the string "true" is no summary, and that answer still counts as empty.
  const Case cases[] = {
      {"ordinary, three steps", FakeOpenCode::Answer("x", 3), 3, false, std::nullopt, false},
      {"no step-finish counts 1", json{{"info", json::object()}, {"parts", json::array()}}, 1, true,
       std::nullopt, false},
      {"cache tokens do not count",
       json{{"info", {{"tokens", {{"cache", {{"read", 9}}}}}}}, {"parts", json::array()}}, 1, true,
       std::nullopt, false},
      {"tokens make it not empty",
       json{{"info", {{"tokens", {{"reasoning", 1}}}}}, {"parts", json::array()}}, 1, false,
       std::nullopt, false},
      {"error", FakeOpenCode::Error(" bad "), 1, false, "bad", false},
      {"error with only a name", json{{"info", {{"error", {{"name", "MessageAbortedError"}}}}}}, 1,
       false, "MessageAbortedError", false},
      {"summary true", json{{"info", {{"summary", true}}}}, 1, false, std::nullopt, true},
      {"summary text is not a summary", json{{"info", {{"summary", "true"}}}}, 1, true,
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are built as plain json, while the classifiers take core::OJson, so each answer
    // goes through its text form.
    core::OJson a = core::OJson::parse(c.answer.dump());
    EXPECT_EQ(countOpenCodeTurns(a), c.turns);
    EXPECT_EQ(openCodePromptResponseIsEmpty(a), c.empty);
    EXPECT_EQ(openCodeResponseError(a), c.error);
    EXPECT_EQ(isOpenCodeSummaryTrue(a["info"]), c.summary);
  }
  // The markers are found inside longer messages and in other letter cases; an ordinary provider
  // error such as a rate limit must not trigger a reset.
  const std::pair<const char*, bool> overflow[] = {
      {"x ContextOverflowError y", true},
      {"EXCEED_CONTEXT_SIZE", true},
      {"input exceeds the available context size", true},
      {"Conversation history too large to compact", true},
      {"rate limited", false},
  };
  for (const auto& [text, want] : overflow) {
    SCOPED_TRACE(text);
    EXPECT_EQ(isOpenCodeContextOverflow(text), want);
  }
}

TEST(OpenCodeCarryover, LimitsFromReservedTokens) {
  struct Case {
    const char* name;
    std::optional<std::string> reserved;
    std::int64_t chars;
    std::optional<std::int64_t> tokens;
  };
  // In the rows that set a value the character limit is four per reserved token, 800 giving 3200
  // and 1 giving 4. The output limit is smaller, 400 for 800, and for 1 nothing positive remains,
  // which is an error rather than a limit of zero.
  const Case cases[] = {
      {"default", std::nullopt, 36000, 5000},
      {"800", "800", 3200, 400},
      {"1", "1", 4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("VT_OPENCODE_COMPACTION_RESERVED", c.reserved);
    EXPECT_EQ(openCodeCarryoverMaxChars(), c.chars);
    auto tokens = openCodeCarryoverMaxOutputTokens();
    if (c.tokens) {
      ASSERT_TRUE(tokens);
      EXPECT_EQ(*tokens, *c.tokens);
    } else {
      ASSERT_FALSE(tokens);
      EXPECT_EQ(tokens.error().message(), "OpenCode carryover max output tokens is non-positive");
    }
  }
  std::string big(40000, 'n');
  std::string cut = truncateCarryover(big, 36000);
  // The marker is added after the cut, so the result is 36000 characters plus the 15 of the
  // marker, a little over the limit that was passed in.
  EXPECT_EQ(cut, std::string(36000, 'n') + "... [truncated]");
}

TEST(OpenCodeCarryover, RequestFileAndPrompt) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  TempDir work;
  // The prompt reports the worktree's git status, so the directory has to be a repository; a
  // fresh, empty one yields the "(clean)" line.
  ASSERT_TRUE(git::runGit(core::Context(), work.path(), {"init", "-q"}));
  agentSession s;
  api::Task task;
  task.ID = 3;
  task.Title = " T ";
  s.task = &task;
  s.stage = "code";
  s.cwd = work.path();
  s.prompt = "Do it.";
  s.systemPrompt = "Code well.";
  // The blanks around the cause and the title must be gone in the finished text, where "it broke"
  // and "T" stand alone.
  std::string prompt = s.buildCarryoverRequestPrompt(" it broke ");
  EXPECT_TRUE(prompt.starts_with("VENTREL CARRYOVER REQUEST."));
  EXPECT_NE(prompt.find("\n\nPrevious context ended with error:\nit broke\n\nTask:\n- id: 3\n- "
                        "title: T\n- stage: code\n- worktree: " +
                        work.path() + "\n\nKernel prompt:\n"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("Current git status --short:\n(clean)")) << prompt;
  // With nothing changed there is no diff section at all, not an empty one.
  EXPECT_EQ(prompt.find("git diff --stat"), std::string::npos);

  // The padded id must end up as ses_9.json, the name under which the file is read and later
  // removed.
  ASSERT_TRUE(s.prepareCompactionRequest(" ses_9 ", ""));
  std::string path = home.path() + "/.vntrl/state/opencode/compaction/ses_9.json";
  auto raw = core::readFile(path);
  ASSERT_TRUE(raw);
  // Pins the order of the keys and the two-space layout as well as the values.
  EXPECT_TRUE(raw->starts_with("{\n  \"maxOutputTokens\": 5000,\n  \"prompt\": \"VENTREL"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The request holds the task's prompt and worktree details, so the file is readable by its owner
  // only, and its directory is closed to others too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(core::dirName(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  removeOpenCodeCompactionRequest("ses_9");
  EXPECT_FALSE(core::pathExists(path));

  // An id or a prompt made only of blanks counts as missing; each is refused with its own message.
  auto no_id = writeOpenCodeCompactionRequest(" ", "p", 1);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "OpenCode compaction request requires session id");
  auto no_prompt = writeOpenCodeCompactionRequest("s", " ", 1);
  ASSERT_FALSE(no_prompt);
  EXPECT_EQ(no_prompt.error().message(), "OpenCode compaction request requires prompt");
}

TEST(OpenCodeCarryover, ExtractionAndFiltering) {
  // Merges extra into info, so a message can carry a parentID that ties an answer to the request
  // it belongs to.
  auto msg = [](std::string id, std::string role, json extra, json parts) {
    json info = {{"id", id}, {"role", role}};
    info.update(extra);
    return core::OJson::parse(json{{"info", info}, {"parts", parts}}.dump());
  };
  json text = json::array({{{"type", "text"}, {"text", " notes "}}});
  // The odd case and the blanks are deliberate: the part must still be recognised as a compaction.
  json compaction = json::array({{{"type", " Compaction "}}});
  // Two compaction pairs, c1 with s1 and c2 with s2, surround the ordinary exchange u1 and a1.
  std::vector<core::OJson> history = {
      msg("u1", "user", json::object(), text),
      msg("c1", "user", json::object(), compaction),
      msg("s1", "assistant", {{"parentID", "c1"}, {"summary", true}}, text),
      msg("a1", "assistant", {{"parentID", "u1"}}, text),
      msg("c2", "user", json::object(), compaction),
      msg("s2", "assistant", {{"parentID", "c2"}, {"summary", " TRUE "}}, text),
  };
  // The newest compaction's summary must be a real summary (true), so s2 does not count.
  auto none = extractOpenCodeCompactionCarryover(history);
  ASSERT_TRUE(none);
  // The older s1 is a valid summary but is not used in place of s2: notes from an earlier
  // compaction would be out of date. Finding none is an empty result, not an error.
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(hasOpenCodeCompactionRequest(history));
  auto kept = filterOpenCodeCompactionMessages(history);
  std::vector<std::string> ids;
  for (const auto& m : kept) ids.push_back(m["info"]["id"]);
  // Filtering removes both pairs, including s2, although extraction did not accept it as a
  // summary.
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "a1"}));

  // Removes s2 and c2, which makes c1 the newest compaction, and its summary s1 now yields the
  // trimmed "notes".
  history.pop_back();
  history.pop_back();
  auto found = extractOpenCodeCompactionCarryover(history);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value_or("-"), "notes");
  // Index 2 is s1. An error on the summary wins over its text, and the error's message is
  // preferred to its name, so "quota" is reported.
  history[2]["info"]["error"] = core::OJson{{"name", "APIError"}, {"message", "quota"}};
  auto errored = extractOpenCodeCompactionCarryover(history);
  ASSERT_FALSE(errored);
  EXPECT_EQ(errored.error().message(), "OpenCode compaction assistant errored: quota");
  EXPECT_FALSE(hasOpenCodeCompactionRequest({history[0], history[3]}));
}

}  // namespace
}  // namespace vexa::engines::opencode

namespace vexa::engines::opencode {
namespace {

TEST(AgentSessionRun, PlannerCarryoverNotesAreStoredAndFedToTheNextRun) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  // One sub-session is enough: the first reset stores its notes, then the limit ends the run
  // before another prompt goes out.
  ScopedEnv subs("VT_OPENCODE_MAX_SUBSESSIONS", "1");
  ScopedEnv reserved("VT_OPENCODE_COMPACTION_RESERVED", std::nullopt);
  TempDir project;
  project.file("README.md", "hello\n");
  api::Task task;
  task.ID = 11;
  task.ProjectID = "p9";
  task.Stage = "plan";
  auto path = bridge::syncPlannerKernelState(core::Context(), nullptr, &task, project.path());
  ASSERT_TRUE(path) << path.error().message();

  // Each call builds a new harness from the same state file, so what the second run knows of the
  // first can only have come through that file.
  auto runOnce = [&](FakeOpenCode& oc) {
    // Declared before s, whose output refers to it, so that it outlives the session.
    RecordingHost host;
    auto harness = bridge::newAgentHarnessFromState(core::Context(), "p9-task-11-plan", "plan",
                                                    *path, project.path());
    EXPECT_TRUE(harness);
    agentSession s;
    s.output = TaskOutput(host, 11);
    s.task = &task;
    s.client = newOpenCodeClient("");
    s.baseURL = oc.url();
    s.cwd = project.path();
    s.systemPrompt = *runtime::LoadRolePromptFile(project.path(), "plan");
    s.prompt = "Plan the work.";
    s.model = "scripted/m";
    s.stage = "plan";
    s.projectDir = project.path();
    s.plannerStatePath = *path;
    s.harness = *harness;
    auto got = s.run();
    (*harness)->close();
    return got;
  };

  // A compaction whose summary has no text: the fixed replacement becomes the stored notes.
  FakeOpenCode first;
  first.Script({[](FakeOpenCode& f, const json&) {
    f.compact("");
    json a = FakeOpenCode::Answer("x");
    a["info"]["summary"] = true;
    return Reply{200, a};
  }});
  auto got = runOnce(first);
  // The run fails, yet its notes must have been stored by then; the check on the state file below
  // depends on that order.
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->message(),
            "OpenCode KernelHarness exceeded 1 sub-sessions without completion");
  const std::string replacement =
      "Carryover notes collection failed: OpenCode context reset completed but the carryover "
      "summary was empty. Recover from Ventrel kernel state and the current worktree.";
  auto stored = runtime::LoadPlannerKernelStateFile(*path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Notes, replacement);

  FakeOpenCode second;
  // An error that is not an overflow ends this run after one prompt, and that prompt is what the
  // test looks at.
  second.Script({[](FakeOpenCode&, const json&) {
    return Reply{200, FakeOpenCode::Error("stop here")};
  }});
  (void)runOnce(second);
  auto texts = second.promptTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find(replacement), std::string::npos) << texts[0];
}

}  // namespace
}  // namespace vexa::engines::opencode

namespace vexa::engines::opencode {
namespace {

// A task host with a real kernel IPC socket, so OpenCode's MCP servers (here the fake's kernel
// calls) reach the hosted kernel.
class SocketHost : public TaskHost {
 public:
  // The server must be in place before the thread starts, because the thread's loop reads the
  // member straight away.
  explicit SocketHost(std::string dir) {
    auto s = bridge::newKernelIPCServer({.dir = std::move(dir)});
    EXPECT_TRUE(s) << s.error().message();
    server = std::move(*s);
    loop = std::jthread([this] { (void)server->serve(stop); });
  }
  // Cancelling and closing make serve return. The thread is declared last and therefore destroyed
  // first, so it is joined before the server is freed; without these two calls that join could
  // wait forever.
  ~SocketHost() override {
    stop.Cancel();
    server->close();
  }
  void emitTaskOutput(std::int64_t, std::string_view, std::string_view) override {}
  core::Result<bridge::kernelIPCServer*> kernelSocket(const core::Context&) override {
    // The host keeps ownership; the pointer is good only as long as the host lives.
    return server.get();
  }
  core::Result<std::shared_ptr<runtime::PlannerKernel>> plannerKernel(
      const core::Context&, std::string_view, const runtime::PlannerInit&) override {
    return core::fail("not used");
  }
  core::Context stop;
  std::unique_ptr<bridge::kernelIPCServer> server;
  std::jthread loop;
};

// A planning run that ends with an error leaves that error as the planner's last failure, and
// the next planning run shows it to the agent; a run that fails while it is being prepared
// leaves the recorded failure as it was.
TEST(ExecuteOpenCode, AFailedPlanningRunBecomesThePlannersLastFailure) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  ScopedEnv subs("VT_OPENCODE_MAX_SUBSESSIONS", std::nullopt);
  ScopedEnv turns("VT_OPENCODE_MAX_TURNS_PER_SUBSESSION", std::nullopt);
  FakeOpenCode oc;
  // Points the shared server at the fake, while the variables cleared below keep the caller's own
  // OpenCode settings out of the test.
  ScopedEnv url("OPENCODE_BASE_URL", oc.url());
  ScopedEnv port("OPENCODE_PORT", std::nullopt);
  ScopedEnv config("OPENCODE_CONFIG", std::nullopt);
  ScopedEnv password("OPENCODE_SERVER_PASSWORD", std::nullopt);
  TempDir project;
  project.file("README.md", "hello\n");
  TempDir sock;
  SocketHost host(sock.path() + "/ipc");
  // Shared by the three runs, so the failed MCP status in the second step has to be noticed
  // although the first step connected.
  SharedOpenCodeServer shared;
  api::Task task;
  task.ID = 12;
  task.ProjectID = "p9";
  task.Stage = "plan";

  struct Step {
    const char* name;
    std::string mcp_status;  // what OpenCode says of the worktree's MCP servers
    std::string answer_error;
    std::string want_err;
    std::string want_last_failure;
    std::string want_in_prompt;  // "" when no prompt may be sent
  };
  // The steps build on one another through the planner's state file and must keep their order. The
  // first records "the model refused"; the second fails before any prompt and leaves that in
  // place; the third shows it to the agent, then replaces it with "out of credit".
  const Step steps[] = {
      {"the agent's answer fails", "connected", "the model refused", "the model refused",
       "the model refused", "Plan the work."},
      {"the MCP servers do not start", "failed", "unused",
       "prepare OpenCode MCPs for worktree: openCode MCP agent-actions status=failed",
       "the model refused", ""},
      {"the next run is told the last failure", "connected", "out of credit", "out of credit",
       "out of credit", "LAST PLANNER FAILURE:\nthe model refused\n\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    oc.setMCPStatus(step.mcp_status);
    // The fake keeps its prompts across steps, so each step compares against the count taken
    // before it ran.
    const std::size_t prompts_before = oc.prompts().size();
    oc.Script({[&](FakeOpenCode&, const json&) {
      return Reply{200, FakeOpenCode::Error(step.answer_error)};
    }});
    EngineOutcome got =
        executeOpenCode(host, core::Context(),
                        {.Output = TaskOutput(host, 12),
                         .Task = &task,
                         .Prompt = "Plan the work.",
                         .Cwd = project.path(),
                         .SystemPrompt = *runtime::LoadRolePromptFile(project.path(), "plan"),
                         .Model = "scripted/m",
                         .Stage = "plan",
                         .ProjectDir = project.path(),
                         .Server = &shared},
                        {.noCompactionGrace = std::chrono::milliseconds(30)});
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err->message(), step.want_err);
    // Works out the state path from the task and project, since executeOpenCode writes that file
    // itself and does not return where it is.
    auto path = runtime::PlannerKernelStatePath(bridge::plannerProjectKey(&task, project.path()));
    ASSERT_TRUE(path);
    auto stored = runtime::LoadPlannerKernelStateFile(*path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->LastFailure, step.want_last_failure);
    auto texts = oc.promptTexts();
    if (step.want_in_prompt.empty()) {
      // A failure during preparation must not reach the agent, so the count has not moved.
      EXPECT_EQ(texts.size(), prompts_before);
    } else {
      ASSERT_EQ(texts.size(), prompts_before + 1);
      EXPECT_NE(texts.back().find(step.want_in_prompt), std::string::npos) << texts.back();
    }
  }
}

}  // namespace
}  // namespace vexa::engines::opencode
