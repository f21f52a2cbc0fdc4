/*
 * Checks BaseKernel mainly through Handle, comparing encoded JSON answers and recorded tool calls
 * with literal texts. testKernel builds a coder kernel whose read_file method echoes its decoded
 * parameters; the tests that use it build a new one, so ids and record counts start afresh.
 * Table-driven cases run under SCOPED_TRACE, which names the case in a failure. Further tests
 * cover a kernel without memory, the JSON forms of requests and responses, envInt, and the
 * directory that vntrlStateDir derives from HOME or the user database.
 */
#include "runtime/kernel/kernel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/json.h"
#include "tests/support/test_env.h"

namespace vexa::runtime {
namespace {

using core::OJson;

// A text that does not parse fails the test but still yields a null value: ASSERT cannot be used
// in a function that returns something, so EXPECT and a fallback stand here.
OJson parse(std::string_view text) {
  auto v = core::parseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(OJson());
}

// A kernel with the memory methods and a read_file method that echoes its decoded params.
std::unique_ptr<BaseKernel> testKernel() {
  // The empty memory state makes the first recorded call take id 0, which expected texts below
  // rely on.
  auto kernel = NewBaseKernel("coder", "/work/tree", KernelMemoryState{});
  EXPECT_TRUE(kernel.has_value());
  (*kernel)->RegisterBaseHandlers();
  (*kernel)->Register(" read_file ", [](const JsonValue& raw) -> HandlerResult {
    std::string path;
    std::int64_t start_line = 0;
    if (auto err = decodeParams(raw, "readFileParams", [&](core::ObjectDecoder& d) {
          d.field("path", path).field("start_line", start_line);
        })) {
      return std::unexpected(*err);
    }
    // Checked after decoding, so a missing path and an empty one end the same way. The details
    // text shows up in the answer and, after a newline, in the record's error_excerpt.
    if (path.empty()) return kernelFail("invalid_path", "path is required", OJson("empty"));
    OJson out = OJson::object();
    out["path"] = path;
    out["start_line"] = start_line;
    return out;
  });
  return std::move(*kernel);
}

// Gives each case a kernel of its own and checks both sides of the call: the encoded Response and
// the one tool-call record, which is written for failures such as a blank or unknown method too.
TEST(BaseKernelHandle, AnswersAndRecordsEveryNonMemoryCall) {
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> params;  // JSON text; nullopt: no params
    std::string want_response;
    std::string want_record;  // the tool-call record's JSON without id and created_at
  };
  // Records leave out empty or false members: a failed call has no ok, and a blank method leaves
  // no method. Absent parameters give no params_excerpt while a JSON null gives "null", although
  // read_file sees its defaults in both cases.
  const Case cases[] = {
      {"trimmed method name", " read_file ", R"({"path":"a.go","start_line":3})",
       R"({"ok":true,"result":{"path":"a.go","start_line":3}})",
       R"({"kind":"tool_call","method":"read_file","params_excerpt":"{\"path\":\"a.go\",\"start_line\":3}","result_excerpt":"{\"path\":\"a.go\",\"start_line\":3}","ok":true})"},
      {"empty method", "", std::nullopt,
       R"({"ok":false,"error":{"code":"invalid_method","message":"method is required"}})",
       R"({"kind":"tool_call","error_excerpt":"method is required"})"},
      {"blank method", " \t ", std::nullopt,
       R"({"ok":false,"error":{"code":"invalid_method","message":"method is required"}})",
       R"({"kind":"tool_call","error_excerpt":"method is required"})"},
      {"unknown method quoted", "write_file", R"({"path":"x"})",
       R"({"ok":false,"error":{"code":"unknown_method","message":"unknown method \"write_file\""}})",
       R"({"kind":"tool_call","method":"write_file","params_excerpt":"{\"path\":\"x\"}","error_excerpt":"unknown method \"write_file\""})"},
      {"unknown method with a quote in its name", "a\"b", std::nullopt,
       R"({"ok":false,"error":{"code":"unknown_method","message":"unknown method \"a\\\"b\""}})",
       R"({"kind":"tool_call","method":"a\"b","error_excerpt":"unknown method \"a\\\"b\""})"},
      {"params absent take defaults", "read_file", std::nullopt,
       R"({"ok":false,"error":{"code":"invalid_path","message":"path is required","details":"empty"}})",
       R"({"kind":"tool_call","method":"read_file","error_excerpt":"path is required\nempty"})"},
      {"params null take defaults", "read_file", "null",
       R"({"ok":false,"error":{"code":"invalid_path","message":"path is required","details":"empty"}})",
       R"({"kind":"tool_call","method":"read_file","params_excerpt":"null","error_excerpt":"path is required\nempty"})"},
      {"keys in another letter case, extra key ignored", "read_file",
       R"({"PATH":"b.go","Start_Line":7,"extra":[1,2]})",
       R"({"ok":true,"result":{"path":"b.go","start_line":7}})",
       R"({"kind":"tool_call","method":"read_file","params_excerpt":"{\"PATH\":\"b.go\",\"Start_Line\":7,\"extra\":[1,2]}","result_excerpt":"{\"path\":\"b.go\",\"start_line\":7}","ok":true})"},
      {"a text where a number belongs", "read_file", R"({"path":"a","start_line":"5"})",
       R"({"ok":false,"error":{"code":"invalid_params","message":"invalid params","details":"json: cannot unmarshal string into field readFileParams.start_line of type int64"}})",
       R"({"kind":"tool_call","method":"read_file","params_excerpt":"{\"path\":\"a\",\"start_line\":\"5\"}","error_excerpt":"invalid params\njson: cannot unmarshal string into field readFileParams.start_line of type int64"})"},
      {"a fractional number for an integer", "read_file", R"({"path":"a","start_line":1.5})",
       R"({"ok":false,"error":{"code":"invalid_params","message":"invalid params","details":"json: cannot unmarshal number into field readFileParams.start_line of type int64"}})",
       R"({"kind":"tool_call","method":"read_file","params_excerpt":"{\"path\":\"a\",\"start_line\":1.5}","error_excerpt":"invalid params\njson: cannot unmarshal number into field readFileParams.start_line of type int64"})"},
      {"params that are not an object", "read_file", R"(["a"])",
       R"({"ok":false,"error":{"code":"invalid_params","message":"invalid params","details":"json: cannot unmarshal array into readFileParams"}})",
       R"({"kind":"tool_call","method":"read_file","params_excerpt":"[\"a\"]","error_excerpt":"invalid params\njson: cannot unmarshal array into readFileParams"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kernel = testKernel();
    Request request{.Method = c.method};
    // Without this assignment Params stays default-constructed, which is how a call without
    // parameters differs from one that sends null.
    if (c.params) request.Params = parse(*c.params);
    Response response = kernel->Handle(core::Context(), request);
    EXPECT_EQ(core::encode(toJson(response)), c.want_response);

    auto state = kernel->MemoryState();
    ASSERT_EQ(state.ToolCalls.size(), 1u);
    OJson record = toJson(state.ToolCalls[0]);
    EXPECT_EQ(record["id"], 0);
    record.erase("id");
    record.erase("created_at");
    EXPECT_EQ(core::encode(record), c.want_record);
  }
}

// Of the six calls five are memory methods and one is read_file, so exactly one tool-call record
// must remain.
TEST(BaseKernelHandle, MemoryMethodsAreNeverRecorded) {
  auto kernel = testKernel();
  const Request requests[] = {
      {.Method = "add_note", .Params = parse(R"({"text":"first"})")},
      {.Method = " add_note ", .Params = parse(R"({"text":7})")},  // refused, still not recorded
      {.Method = "read_file", .Params = parse(R"({"path":"a"})")},
      {.Method = "annotate_tool_call", .Params = parse(R"({"note":"about a"})")},
      {.Method = "search_memory", .Params = parse(R"({"query":"first"})")},
      {.Method = "search_memory", .Params = parse(R"({"query":""})")},
  };
  for (const auto& r : requests) (void)kernel->Handle(core::Context(), r);
  auto state = kernel->MemoryState();
  ASSERT_EQ(state.ToolCalls.size(), 1u);
  EXPECT_EQ(state.ToolCalls[0].Method, "read_file");
  EXPECT_EQ(state.Notes.size(), 1u);
  ASSERT_EQ(state.Annotations.size(), 1u);
  // The annotation named no tool_call_id and ends up on the one recorded call.
  EXPECT_EQ(state.Annotations[0].ToolCallID, state.ToolCalls[0].ID);
}

// Memory methods follow the same decoding rules as read_file: keys match in any letter case, as in
// TOOL_CALL_ID, and a text for a number answers invalid_params with the record and field named in
// the details.
TEST(BaseKernelHandle, MemoryMethodsDecodeTheirParams) {
  struct Case {
    const char* name;
    Request request;
    std::string want;
  };
  const Case cases[] = {
      {"add_note",
       {"add_note", parse(R"({"Text":"durable finding"})")},
       R"({"ok":true,"result":{"accepted":true,"note_id":1,"truncated":false}})"},
      {"annotate with relative id",
       {"annotate_tool_call", parse(R"({"note":"n","TOOL_CALL_ID":0})")},
       R"({"ok":true,"result":{"accepted":true,"annotation_id":1,"tool_call_id":0,"truncated":false}})"},
      {"annotate with a text id",
       {"annotate_tool_call", parse(R"({"note":"n","tool_call_id":"0"})")},
       R"({"ok":false,"error":{"code":"invalid_params","message":"invalid params","details":"json: cannot unmarshal string into field annotateToolCallParams.tool_call_id of type int64"}})"},
      {"search with a text limit",
       {"search_memory", parse(R"({"query":"x","limit":"5"})")},
       R"({"ok":false,"error":{"code":"invalid_params","message":"invalid params","details":"json: cannot unmarshal string into field searchMemoryParams.limit of type int64"}})"},
      {"search without params",
       {"search_memory", {}},
       R"({"ok":false,"error":{"code":"invalid_query","message":"query is required"}})"},
      {"search in another kind",
       {"search_memory", parse(R"({"Query":"read_file","KIND":"tool_call"})")},
       ""},  // checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The read_file call sent first takes id 0, so the annotation has a call to point at, and the
    // new note or annotation gets 1: records, notes and annotations draw their ids from one
    // counter.
    auto kernel = testKernel();
    (void)kernel->Handle(core::Context(),
                         {.Method = "read_file", .Params = parse(R"({"path":"a"})")});  // id 0
    Response r = kernel->Handle(core::Context(), c.request);
    if (!c.want.empty()) {
      EXPECT_EQ(core::encode(toJson(r)), c.want);
    } else {
      ASSERT_TRUE(r.OK);
      EXPECT_EQ((*r.Result)["total_matches"], 1);
      EXPECT_EQ((*r.Result)["items"][0]["method"], "read_file");
    }
  }
}

// Register trims names, so "read_file\n" addresses the handler that testKernel registered as "
// read_file ", and the later registration wins.
TEST(BaseKernel, RegisterReplacesAHandlerOfTheSameTrimmedName) {
  auto kernel = testKernel();
  kernel->Register("read_file\n", [](const JsonValue&) -> HandlerResult { return OJson("v2"); });
  // Sent without a path: the first handler would answer invalid_path, so "v2" shows that the new
  // one ran.
  Response r = kernel->Handle(core::Context(), {.Method = "read_file"});
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(*r.Result, OJson("v2"));
  EXPECT_EQ(kernel->Role(), "coder");
  EXPECT_EQ(kernel->RootDir(), "/work/tree");
}

// Each call runs under its own child of the caller's Context: the kernel's time limit ends
// it, the caller's cancellation ends it, and a call that throws answers internal_error; the
// kernel goes on serving and records each such call.
TEST(BaseKernelHandle, BoundsEachCallAndContainsExceptions) {
  auto kernel = testKernel();
  // The wait handler returns when its Context ends, so this limit sets how long the first case
  // takes.
  kernel->SetCallTimeout(std::chrono::milliseconds(50));
  // Register also takes a handler with the call's Context as first parameter. callEndedError turns
  // the way that Context ended into call_timeout or call_cancelled.
  kernel->Register("wait", [](const core::Context& call, const JsonValue&) -> HandlerResult {
    call.Wait();  // returns at the call's time limit or when the caller cancels
    return std::unexpected(callEndedError(call));
  });
  kernel->Register("throw", [](const JsonValue&) -> HandlerResult {
    throw std::length_error("cannot reserve");
  });
  // An int has no what() text, so the answer carries "unknown exception" instead.
  kernel->Register("throw_other", [](const JsonValue&) -> HandlerResult { throw 7; });
  core::Context cancelled;
  // Cancelled before the call starts, so the answer must be call_cancelled although a time limit
  // is set too.
  cancelled.Cancel();
  struct Case {
    const char* name;
    std::string method;
    core::Context ctx;
    std::string want;
  };
  const Case cases[] = {
      {"the time limit passes", "wait", core::Context(),
       R"({"ok":false,"error":{"code":"call_timeout","message":"kernel call ran out of time","details":"context deadline exceeded"}})"},
      {"the caller cancelled", "wait", cancelled,
       R"({"ok":false,"error":{"code":"call_cancelled","message":"kernel call was cancelled","details":"context canceled"}})"},
      {"a standard exception", "throw", core::Context(),
       R"({"ok":false,"error":{"code":"internal_error","message":"internal error in \"throw\"","details":"cannot reserve"}})"},
      {"any other exception", "throw_other", core::Context(),
       R"({"ok":false,"error":{"code":"internal_error","message":"internal error in \"throw_other\"","details":"unknown exception"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::encode(toJson(kernel->Handle(c.ctx, {.Method = c.method}))), c.want);
  }
  EXPECT_TRUE(
      kernel->Handle(core::Context(), {.Method = "read_file", .Params = parse(R"({"path":"a"})")})
          .OK);
  // Four cases and the read_file call make five records: calls that timed out, were cancelled or
  // threw are recorded as well.
  EXPECT_EQ(kernel->MemoryState().ToolCalls.size(), std::size(cases) + 1);
}

// A kernel on a default KernelMemory still has the memory methods, but they answer
// memory_unavailable. Its state stays equal to an empty one even after a call to the unregistered
// method "other".
TEST(BaseKernel, WithoutMemory) {
  BaseKernel kernel("reviewer", "/r", KernelMemory());
  kernel.RegisterBaseHandlers();
  for (const char* method : {"add_note", "annotate_tool_call", "search_memory"}) {
    SCOPED_TRACE(method);
    // add_note gets no text here and still answers memory_unavailable, so the memory is checked
    // ahead of the missing text.
    Response r = kernel.Handle(core::Context(),
                               {.Method = method, .Params = parse(R"({"query":"x","note":"y"})")});
    EXPECT_EQ(
        core::encode(toJson(r)),
        R"({"ok":false,"error":{"code":"memory_unavailable","message":"kernel memory is unavailable"}})");
  }
  (void)kernel.Handle(core::Context(), {.Method = "other"});
  EXPECT_EQ(kernel.MemoryState(), KernelMemoryState{});
  EXPECT_EQ(kernel.MemoryPromptSection(), "");

  // A memory set after construction serves the registered handlers.
  auto memory = NewKernelMemory(KernelMemoryState{.NextID = 5});
  ASSERT_TRUE(memory.has_value());
  // The handlers were registered before this point, so they have to look up the kernel's memory at
  // each call and not keep the one present at registration.
  kernel.SetMemory(std::move(*memory));
  Response r =
      kernel.Handle(core::Context(), {.Method = "add_note", .Params = parse(R"({"text":"t"})")});
  // note_id 5 comes from NextID in the given state: numbering continues from there and does not
  // restart.
  EXPECT_EQ(core::encode(toJson(r)),
            R"({"ok":true,"result":{"accepted":true,"note_id":5,"truncated":false}})");
}

// Parses each text, decodes it to a struct and encodes it again, expecting the same bytes. That
// covers key order, as "z" stays before "a", and the leaving out of absent params, result, error
// and details.
TEST(KernelProtocol, JsonFormsRoundTrip) {
  const char* texts[] = {
      R"({"method":"read_file","params":{"b":1,"a":[true,null]}})",
      R"({"method":"x"})",
      R"({"ok":true,"result":{"z":1,"a":2}})",
      R"({"ok":false,"error":{"code":"c","message":"m","details":{"limit":3,"used":4}}})",
      R"({"ok":false,"error":{"code":"c","message":"m"}})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    OJson v = parse(text);
    if (v.contains("method")) {
      auto r = decodeRequest(v);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(core::encode(toJson(*r)), text);
    } else {
      auto r = decodeResponse(v);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(core::encode(toJson(*r)), text);
    }
  }
  // Members of the wrong JSON type must fail the decoding: a text for ok, then a number for
  // error.code.
  EXPECT_FALSE(decodeResponse(parse(R"({"ok":"yes"})")).has_value());
  EXPECT_FALSE(decodeResponse(parse(R"({"ok":false,"error":{"code":1}})")).has_value());
}

// Each case passes 42 as fallback and no value is 42 itself, so a want of 42 means that the value
// was refused.
TEST(EnvInt, ParsesTrimmedDecimalOrFallsBack) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::int64_t want;
  };
  // The overflow value has 20 digits, while the largest signed 64-bit integer,
  // 9223372036854775807, has 19; it falls back and is not clamped.
  const Case cases[] = {
      {"unset", std::nullopt, 42}, {"empty", "", 42},
      {"blank", "  \t", 42},       {"number", "7", 7},
      {"trimmed", " 12\n", 12},    {"zero kept", "0", 0},
      {"negative kept", "-3", -3}, {"plus sign", "+4", 4},
      {"not a number", "abc", 42}, {"fraction", "1.5", 42},
      {"trailing text", "5x", 42}, {"overflow", "99999999999999999999", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env("VEXA_TEST_ENV_INT", c.value);
    EXPECT_EQ(envInt("VEXA_TEST_ENV_INT", 42), c.want);
  }
}

// HOME is trimmed and its trailing slash is not doubled: "  /home/someone/ " gives
// "/home/someone/.vntrl/state". A blank HOME counts as unset, and the home directory then comes
// from the user's password entry.
TEST(VntrlStateDir, UsesTrimmedHomeElseTheUserDatabase) {
  {
    testing::ScopedEnv home("HOME", "  /home/someone/ ");
    EXPECT_EQ(vntrlStateDir(), "/home/someone/.vntrl/state");
  }
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // Copied into a string at once, because getpwuid returns storage that a later lookup may
  // overwrite.
  std::string want = std::string(pw->pw_dir) + "/.vntrl/state";
  for (std::optional<std::string> value :
       {std::optional<std::string>(" "), std::optional<std::string>(std::nullopt)}) {
    SCOPED_TRACE(value ? "blank HOME" : "unset HOME");
    testing::ScopedEnv home("HOME", value);
    EXPECT_EQ(vntrlStateDir(), want);
  }
}

}  // namespace
}  // namespace vexa::runtime
