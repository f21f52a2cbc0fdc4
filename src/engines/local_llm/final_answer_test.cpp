/*
 * Table tests for the ways a run's ending is read: cutting an object out of prose, decoding a
 * final answer, choosing between the two, and finishing through a tool call. Most tables name a
 * stage whose role prompt is loaded by rolePrompt, so their rows also depend on the completion
 * kind set in that prompt. The last test builds its prompts inline and so depends on the kind
 * alone. Each row runs under a trace with its name, which a failure prints.
 */
#include "engines/local_llm/final_answer.h"

#include <gtest/gtest.h>

#include "runtime/prompts/role_prompt.h"

namespace vexa::engines::local_llm {
namespace {

// A prompt that fails to load becomes an empty text, so the trouble shows up as mismatched rows
// rather than at the load itself.
std::string rolePrompt(const std::string& stage) {
  auto text = runtime::LoadRolePromptFile("", stage);
  return text ? *text : "";
}

TEST(ExtractJSONObject, FindsTheFirstBalancedObject) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // In the escaped backslash row the string closes right after c:\\, so the next brace ends the
  // object and " tail}" is left out. In the row that never closes, depth goes 1, 2, 1 and the text
  // runs out before 0, which gives an empty result rather than a partial object.
  const Case cases[] = {
      {"prose around an object whose string holds a brace",
       "Here you go: {\"summary\":\"closing } brace\",\"n\":{\"a\":1}} and more {\"x\":2}",
       "{\"summary\":\"closing } brace\",\"n\":{\"a\":1}}"},
      {"escaped quote inside a string", R"(x {"a":"say \"}\" now"} y)", R"({"a":"say \"}\" now"})"},
      {"escaped backslash ends the string", R"({"a":"c:\\"} tail})", R"({"a":"c:\\"})"},
      {"no brace", "just words", ""},
      {"never closes", "{\"a\":{\"b\":1}", ""},
      {"brace only in a string never opens", "say \"}\" {\"a\":1}", "{\"a\":1}"},
      {"surrounding blanks", "  \n{}\n ", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractJSONObject(c.in), c.want);
  }
}

// Uses the loaded prompts of three stages: review needs a verdict, code gives a summary action,
// and plan gives no action.
TEST(CodexActionEnvelope, ByCompletionKind) {
  struct Case {
    const char* name;
    std::string stage;
    std::string message;
    bool want_ok;
    std::string want_action;
    std::string want_summary;  // the error text when refused; "" when any error will do
  };
  // Padded values check that trimming reaches both the action and the summary. The status member
  // in the code row is ignored and must not show up in the action. {"x":1} has no summary, so the
  // planner record carries the message itself.
  const Case cases[] = {
      {"review", "review", R"({"summary":" fine ","verdict":" approved "})", true,
       R"({"reason":"fine","verdict":"approved"})", "fine"},
      {"review without verdict", "review", R"({"summary":"fine"})", false, "",
       "missing review verdict"},
      {"code summary", "code", R"({"summary":" did it ","status":"done"})", true,
       R"({"summary":"did it"})", "did it"},
      {"planner summary", "plan", R"({"summary":" planned "})", true, "", "planned"},
      {"planner blank summary gives the message", "plan", R"({"x":1})", true, "", R"({"x":1})"},
      {"not JSON", "code", "done!", false, "", ""},
      {"not an object", "code", "[1]", false, "", ""},
      {"summary of the wrong type", "code", R"({"summary":3})", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = codexActionEnvelope(rolePrompt(c.stage), c.stage, c.message);
    // Has to stop the test on a mismatch, since the lines below read either the value or the error
    // according to which one is held.
    ASSERT_EQ(env.has_value(), c.want_ok);
    if (env) {
      EXPECT_EQ(env->Action, c.want_action);
      EXPECT_EQ(env->Summary, c.want_summary);
    } else if (!c.want_summary.empty()) {
      // Reached only for rows with a fixed error text; the parser's and decoder's own wording is
      // left open.
      EXPECT_EQ(env.error().message(), c.want_summary);
    }
  }
}

TEST(NormalizeFinalJSON, TakesTheObjectOnlyWhenThatHelps) {
  struct Case {
    const char* name;
    std::string stage;
    std::string in;
    std::string want;
  };
  // The refused row holds a well-formed object without a verdict. Extraction succeeds but the
  // review check fails, so the full prose comes back instead of the object. The empty row is blank
  // on input and returns before any prompt is consulted.
  const Case cases[] = {
      {"empty", "review", "  ", ""},
      {"accepted as it is", "code", R"(  {"summary":"s"} )", R"({"summary":"s"})"},
      {"object inside prose", "review",
       "Verdict below.\n{\"summary\":\"ok\",\"verdict\":\"approved\"}\nThanks",
       R"({"summary":"ok","verdict":"approved"})"},
      {"object inside prose that is refused", "review", "Note {\"summary\":\"ok\"} end",
       "Note {\"summary\":\"ok\"} end"},
      {"prose only", "code", " all done ", "all done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeFinalJSON(rolePrompt(c.stage), c.stage, c.in), c.want);
  }
}

// The arguments feed the review and summary rows, and the tool result feeds the planner rows, so
// each row fills in the side its kind reads.
TEST(LocalLLMTerminalActionFromToolCall, FinishesOnlyThroughTheCompletionTool) {
  struct Case {
    const char* name;
    std::string stage;
    std::string tool;
    std::string arguments;
    std::string tool_result;
    bool want_finished;
    std::string want_action;
    std::string want_summary;
  };
  // The review row gives verdict before reason to show that the action's order does not follow the
  // model's. The accepted planner row carries an action_count that must vanish, because only the
  // actions list is copied. The kernel error row is an object with no accepted member, which
  // counts as not accepted.
  const Case cases[] = {
      {"review", "review", "submit_complete", R"({"verdict":" rejected ","reason":" no tests "})",
       "", true, R"({"reason":"no tests","verdict":"rejected"})", "no tests"},
      {"review with a non-string verdict", "review", "submit_complete", R"({"verdict":1})", "",
       true, R"({"reason":"","verdict":""})", ""},
      {"summary sorted", "code", "submit_complete",
       R"({"summary":" s ","status":"done","commit_message":"m"})", "submit_complete acknowledged",
       true, R"({"commit_message":"m","status":"done","summary":" s "})", "s"},
      {"summary kind, other tool", "code", "edit_file", R"({"summary":"s"})", "", false, "", ""},
      {"empty arguments", "code", "submit_complete", "  ", "", false, "", ""},
      {"arguments not an object", "code", "submit_complete", "[1]", "", false, "", ""},
      {"planner accepted", "plan", "submit_complete", R"({"summary":"x"})",
       R"({"accepted":true,"action_count":1,"actions":[{"type":"no_action"}],"summary":" planned "})",
       true, R"({"actions":[{"type":"no_action"}]})", "planned"},
      {"planner confirmation", "plan", "submit_bool", R"({"value":true})",
       R"({"accepted":true,"actions":[],"summary":"idle"})", true, R"({"actions":[]})", "idle"},
      {"planner not accepted", "plan", "submit_complete", R"({"summary":"x"})",
       R"({"accepted":false,"message":"continue"})", false, "", ""},
      {"planner kernel error", "plan", "submit_complete", R"({"summary":"x"})",
       R"({"code":"confirmation_required","message":"confirm"})", false, "", ""},
      {"planner other tool", "plan", "create_task", R"({"title":"t"})", R"({"accepted":true})",
       false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto def = runtime::ParseRolePrompt(rolePrompt(c.stage), c.stage);
    localToolCall call{.ID = "c1", .Type = "function", .Function = {c.tool, c.arguments}};
    auto got = localLLMTerminalActionFromToolCall(def, call, c.tool_result);
    // A plain expectation is enough here, because the two checks below replace a missing record
    // with empty texts, matching the empty columns of unfinished rows.
    EXPECT_EQ(got.has_value(), c.want_finished);
    EXPECT_EQ(got ? got->Action : "", c.want_action);
    EXPECT_EQ(got ? got->Summary : "", c.want_summary);
  }
  // The record's text form puts the action on a line of its own, marked ACTION:, before the
  // summary. Without an action the summary stands alone, with no marker or blank line.
  EXPECT_EQ(bridge::completionText({.Action = R"({"a":1})", .Summary = "s"}),
            "ACTION:{\"a\":1}\ns");
  EXPECT_EQ(bridge::completionText({.Summary = "s"}), "s");
}

// Pins the kind as the deciding input: every row passes the stage "review", yet the planner,
// summary and custom prompts each give their own result.
TEST(CodexActionEnvelope, ByRoleCompletionKind) {
  auto prompt = [](const std::string& kind) {
    return "---\nstage: x\ncompletion:\n  kind: " + kind + "\n---\nbody";
  };
  struct Case {
    const char* name;
    std::string kind;
    std::string message;
    // An empty error means the row must be accepted; action and summary are not looked at
    // otherwise.
    std::string action, summary, error;
  };
  // The blank verdict " " is refused just like a missing one. The summary kind row keeps < and >
  // as they are, so the encoder must not escape them. The custom row shows an unknown kind giving
  // the summary with no action, even though a verdict was sent.
  const Case cases[] = {
      {"review", "review", R"({"summary":" ok ","verdict":" approved "})",
       R"({"reason":"ok","verdict":"approved"})", "ok", ""},
      {"review without verdict", "review", R"({"summary":"ok","verdict":" "})", "", "",
       "missing review verdict"},
      {"planner with summary", "planner", R"({"summary":" planned "})", "", "planned", ""},
      {"planner without summary", "planner", R"({"other":1})", "", R"({"other":1})", ""},
      {"summary kind", "summary", R"({"summary":"did <it>"})", R"({"summary":"did <it>"})",
       "did <it>", ""},
      {"other kind", "custom", R"({"summary":"s","verdict":"v"})", "", "s", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = codexActionEnvelope(prompt(c.kind), "review", c.message);
    if (!c.error.empty()) {
      // Must hold before error() is read, as a result that holds a value has no error to give.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Action, c.action);
    EXPECT_EQ(got->Summary, c.summary);
  }
  // The message comes from the JSON parser, so only the refusal is checked.
  EXPECT_FALSE(codexActionEnvelope(prompt("review"), "review", "not json"));
}

}  // namespace
}  // namespace vexa::engines::local_llm
