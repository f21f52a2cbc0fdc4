/*
 * Compares the MCP server's behaviour with literal text. The message tests push a whole input
 * through the serving loop with serve() and compare the complete output, so member order, framing
 * and the lack of an answer count as much as the values. The bridge test does the same with a real
 * IPC server and a test kernel behind a socket in a temporary directory, then closes that server
 * to see the connection fail. The command tests start the built program, where environment
 * variables, exit statuses and closed streams come into play. A change to an error text or to key
 * order has to be repeated here.
 */
#include "bridge/mcp_stdio.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "bridge/agent_harness.h"
#include "bridge/kernel_ipc.h"
#include "core/build_info.h"
#include "core/files.h"
#include "core/json.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "tests/support/test_env.h"
#include "tests/support/test_kernel.h"

namespace vexa::bridge {
namespace {

using core::OJson;
using ::testing::HasSubstr;

// Runs the serving loop over input and returns everything it wrote.
std::string serve(const mcpServer& server, std::string_view input) {
  testing::TempDir tmp;
  std::string in_path = tmp.file("in", std::string(input));
  int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  // Both descriptors are files rather than pipes, so the loop meets the end of input by itself and
  // long answers cannot block while nobody reads them; one thread is enough. Writing and reading
  // share this descriptor's offset, so it must go back to 0 before the read loop.
  int out = ::memfd_create("mcp-out", MFD_CLOEXEC);
  EXPECT_TRUE(serveMCPStdIO(server, in, out).has_value());
  std::string written;
  ::lseek(out, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) written.append(buf, n);
  ::close(in);
  ::close(out);
  return written;
}

// The length counts the bytes of the body alone and nothing follows the body: framed("{}") is
// "Content-Length: 2", two CRLF pairs and "{}". The next message starts right after the last body
// byte.
std::string framed(std::string_view body, std::string_view header = "Content-Length") {
  return std::string(header) + ": " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(ServeMCPStdIO, AnswersEachMessageInItsFraming) {
  // The line feeds would split this body if it were read as a line, so only its length, 42 bytes,
  // tells the reader where it ends. Another message follows the closing brace at once, so a byte
  // too many or too few would spoil that one as well.
  const std::string ping = "{\"jsonrpc\":\"2.0\",\n\"id\":7,\n\"method\":\"ping\"}";
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
      "\"2099-01-01\"}}\r\n" +
      // lower-case length header, another header, and a body holding line feeds
      std::string("content-length: ") + std::to_string(ping.size()) +
      "\r\nContent-Type: application/json\r\n\r\n" + ping +
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n" +
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/"
      "cancelled\",\"params\":{\"requestId\":1}}\n" +
      framed("{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"method\":\"tools/frob\"}") +
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}\n";
  // Five answers to six messages, as notifications/initialized gets none. notifications/cancelled
  // has no such exception and draws a method-not-found error, without an id because the request
  // had none. An id of null is present and is echoed. The protocol version is the server's own,
  // not the one the client asked for.
  const std::string want =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2024-11-05\","
      "\"capabilities\":"
      "{\"tools\":{}},\"serverInfo\":{\"name\":\"agent-actions\",\"version\":\"" +
      std::string(core::Version) + "\"}}}\n" +
      framed("{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}") +
      "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"method "
      "\\\"notifications/cancelled\\\" not found\"}}\n" +
      framed(
          "{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"error\":{\"code\":-32601,\"message\":\"method "
          "\\\"tools/frob\\\" not found\"}}") +
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n";
  EXPECT_EQ(serve(agentActionsMCPServer(), input), want);
}

// An error met while reading is answered in the framing of the last message read, or with
// Content-Length framing when there was none yet. So the 1x length after a line message is
// answered as a line, while the same kind of error at the start of the input is framed. A body
// that was read but cannot be decoded is answered in its own framing.
TEST(ServeMCPStdIO, AnswersBadMessagesAndGoesOn) {
  // A line starting with { is taken as a message even while headers are being looked for, which is
  // how this ping is still found after the stray [1,2] line.
  const std::string ping_line = "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n";
  const std::string pong_line = "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n";
  // No id could be taken from the input, so the answer has no id member. Bodies that were read but
  // not decoded carry the same code with the message "invalid request", and are spelled out in the
  // table instead.
  auto parseError = [](std::string data) {
    return "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"parse error\",\"data\":" +
           core::encodeString(data) + "}}";
  };
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Some sizes matter. The ping is 40 bytes without its line feed, so the later length of 40 takes
  // exactly the body, where 3 would leave a fragment. The long line has 8 bytes around its 8388608
  // x's, and the long body is 8388609 bytes, one over the limit. That body consists of {
  // characters: if it were not skipped in full, the rest would be read as the start of a line and
  // swallow the ping behind it.
  const Case cases[] = {
      {"empty line before any header", "\r\n" + ping_line,
       framed(parseError("missing content-length")) + pong_line},
      {"bad length after a line message: answered as a line", ping_line + "Content-Length: 1x\r\n",
       pong_line + parseError("invalid content-length: parsing \"1x\": invalid syntax") + "\n"},
      {"negative length counts as none", "Content-Length: -4\r\n\r\n" + ping_line,
       framed(parseError("missing content-length")) + pong_line},
      {"later length header wins",
       "Content-Length: 3\r\nContent-Length: 40\r\n\r\n" + ping_line.substr(0, 40),
       framed("{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}")},
      {"body cut short by the end of input", "Content-Length: 90\r\n\r\n{\"jsonrpc\"",
       framed(parseError("unexpected EOF"))},
      {"last line without line feed is not used",
       ping_line + "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}", pong_line},
      {"not a request object", framed("[1,2]") + ping_line,
       framed("{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"invalid request\","
              "\"data\":\"json: cannot unmarshal array into mcpRequest\"}}") +
           pong_line},
      {"member of the wrong type", "{\"jsonrpc\":2,\"id\":1,\"method\":\"ping\"}\n",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"invalid request\",\"data\":"
       "\"json: cannot unmarshal number into field mcpRequest.jsonrpc of type string\"}}\n"},
      {"a line not starting with { is skipped as a header", "[1,2]\n" + ping_line, pong_line},
      {"a line past the message limit is dropped",
       "{\"x\":\"" + std::string(kMaxMCPMessageBytes, 'x') + "\"}\n" + ping_line,
       framed(parseError("message exceeds the limit of 8388608 bytes")) + pong_line},
      {"a body past the message limit is dropped unread",
       "Content-Length: 8388609\r\n\r\n" + std::string(8388609, '{') + ping_line,
       framed(parseError("message exceeds the limit of 8388608 bytes")) + pong_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serve(agentActionsMCPServer(), c.input), c.want);
  }
  // Invalid JSON: the decoder's text is the data.
  std::string out = serve(agentActionsMCPServer(), "{nope\n");
  // The comparison stops at the opening quote of data, so the JSON library's own wording is not
  // pinned.
  EXPECT_THAT(out, HasSubstr("\"code\":-32700,\"message\":\"invalid request\",\"data\":\""));
  // Nesting deep enough to exhaust the stack of anything recursive is refused before parsing.
  out = serve(agentActionsMCPServer(), "{\"a\":" + std::string(200'000, '[') + "\n" + ping_line);
  // The line is 200,005 bytes, well below the size limit, so the reader passes it on and the depth
  // check is what refuses it.
  EXPECT_THAT(out, HasSubstr("nesting deeper than 512 levels"));
  EXPECT_THAT(out, HasSubstr(pong_line));
}

// params is pasted in as raw JSON text, so a case can also send something that is not an object,
// such as 7.
std::string callLine(std::string_view params, int id = 1) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"method\":\"tools/call\",\"params\":" + std::string(params) + "}\n";
}

TEST(AgentActionsServer, AcceptsSubmitComplete) {
  struct Case {
    const char* name;
    std::string params;
    std::string want_result;  // the result or error member
  };
  // A call without arguments is still accepted, with the five texts empty. This text serves twice
  // below: quoted as a JSON string inside content, and as the object itself in structuredContent.
  const std::string text_of_empty =
      "{\"accepted\":true,\"details\":\"\",\"reason\":\"\",\"result\":\"\",\"summary\":\"\","
      "\"verdict\":\"\"}";
  // Values that are not strings become text: 3 gives "3", true gives "true", null gives an empty
  // text and an object gives its compact JSON. The unlisted argument extra is dropped. The tool
  // name is trimmed for the lookup but quoted as sent in the error, so " nope" keeps its space.
  const Case cases[] = {
      {"trimmed summary, number verdict",
       R"({"name":" submit_complete ","arguments":{"summary":"  all done \n","verdict":3,"extra":1}})",
       R"("result":{"content":[{"type":"text","text":"{\"accepted\":true,\"details\":\"\",\"reason\":\"\",\"result\":\"\",\"summary\":\"all done\",\"verdict\":\"3\"}"}],"structuredContent":{"accepted":true,"details":"","reason":"","result":"","summary":"all done","verdict":"3"}})"},
      {"other value kinds",
       R"({"name":"submit_complete","arguments":{"reason":true,"result":{"b":[1,2.5]},"details":null}})",
       R"("result":{"content":[{"type":"text","text":"{\"accepted\":true,\"details\":\"\",\"reason\":\"true\",\"result\":\"{\\\"b\\\":[1,2.5]}\",\"summary\":\"\",\"verdict\":\"\"}"}],"structuredContent":{"accepted":true,"details":"","reason":"true","result":"{\"b\":[1,2.5]}","summary":"","verdict":""}})"},
      {"no arguments", R"({"name":"submit_complete"})",
       "\"result\":{\"content\":[{\"type\":\"text\",\"text\":" + core::encodeString(text_of_empty) +
           "}],\"structuredContent\":" + text_of_empty + "}"},
      {"unknown tool", R"({"name":" nope"})",
       R"("error":{"code":-32601,"message":"unknown tool \" nope\""})"},
      {"arguments not an object", R"({"name":"submit_complete","arguments":[1]})",
       R"("error":{"code":-32602,"message":"invalid tools/call params","data":"json: cannot unmarshal array into field toolCallParams.arguments of type object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serve(agentActionsMCPServer(), callLine(c.params)),
              "{\"jsonrpc\":\"2.0\",\"id\":1," + c.want_result + "}\n");
  }
}

TEST(KernelBridgeServer, ForwardsToolCallsToTheKernel) {
  // Declared first and so destroyed last: the directory outlives the server whose socket lies in
  // it.
  testing::TempDir tmp;
  auto server = newKernelIPCServer({.dir = core::joinPath(tmp.path(), "ipc")});
  ASSERT_TRUE(server.has_value());
  // k1 is registered before serving starts, so the calls below can find it. k2 never is, which
  // gives the unknown kernel_id case.
  ASSERT_TRUE((*server)->Register(testing::startHarness("k1", testing::makeTestKernel())));
  // Held by pointer so that serving can be ended midway, while the socket path stays at hand for
  // the last check.
  auto serving = std::make_unique<testing::ServeThread>(**server);
  const std::string socket = (*server)->socketPath();

  struct Case {
    const char* name;
    std::string kernel_id;
    std::string params;
    std::string want_result;
  };
  // Bad params and a missing kernel id give a JSON-RPC error. What the kernel side refuses, an
  // unknown method or kernel id included, comes back as a result with isError and no
  // structuredContent. The echo case also shows the arguments being encoded anew: keys are sorted
  // at both levels and the extra spaces are gone.
  const Case cases[] = {
      {"object result; arguments in ascending key order", "k1",
       R"({"name":" echo ","arguments":{"z":1,"a":{"y":"<",  "b":2}}})",
       R"("result":{"content":[{"type":"text","text":"{\"a\":{\"b\":2,\"y\":\"<\"},\"z\":1}"}],"structuredContent":{"a":{"b":2,"y":"<"},"z":1}})"},
      {"list result becomes items", "k1", R"({"name":"strings"})",
       R"("result":{"content":[{"type":"text","text":"[\"a\",\"b\"]"}],"structuredContent":{"items":["a","b"]}})"},
      {"number result becomes value", "k1", R"({"name":"number","arguments":null})",
       R"("result":{"content":[{"type":"text","text":"42"}],"structuredContent":{"value":42}})"},
      {"no result", "k1", R"({"name":"nothing"})",
       R"("result":{"content":[{"type":"text","text":"null"}],"structuredContent":{"value":null}})"},
      {"kernel refusal is a tool result", "k1", R"({"name":"refuse"})",
       R"("result":{"content":[{"type":"text","text":"refused by test"}],"isError":true})"},
      {"tool outside the catalogue reaches the kernel", "k1", R"({"name":"frob"})",
       R"("result":{"content":[{"type":"text","text":"unknown method \"frob\""}],"isError":true})"},
      {"unknown kernel id", "k2", R"({"name":"echo"})",
       R"("result":{"content":[{"type":"text","text":"unknown kernel_id: k2"}],"isError":true})"},
      {"params not an object", "k1", "7",
       R"("error":{"code":-32602,"message":"invalid tools/call params","data":"json: cannot unmarshal number into toolCallParams"})"},
      {"no kernel id", "", R"({"name":"echo"})",
       R"("error":{"code":-32000,"message":"VT_KERNEL_ID is required"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The kernel id is fixed when a bridge is built, so each case builds its own.
    mcpServer bridge =
        kernelBridgeMCPServer("coder-kernel", coderKernelMCPTools(), socket, c.kernel_id);
    EXPECT_EQ(serve(bridge, callLine(c.params)),
              "{\"jsonrpc\":\"2.0\",\"id\":1," + c.want_result + "}\n");
  }
  serving.reset();  // closes the server
  // Building a bridge to a socket that is gone succeeds; the failure shows in the answer to the
  // call, as a JSON-RPC error rather than a tool result.
  mcpServer gone = kernelBridgeMCPServer("coder-kernel", coderKernelMCPTools(), socket, "k1");
  EXPECT_EQ(serve(gone, callLine(R"({"name":"echo"})")),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":\"dial unix " +
                socket + ": connect: No such file or directory\"}}\n");
}

TEST(NormalizeMCPStructuredContent, AlwaysGivesAnObject) {
  struct Case {
    const char* name;
    runtime::JsonValue in;
    std::string want;
  };
  // The first case has b before a to show that member order is kept, not sorted. Absent and null
  // are different inputs with the same outcome, and false is wrapped like other values instead of
  // being taken for a missing one.
  const Case cases[] = {
      {"object as it is", OJson{{"b", 1}, {"a", 2}}, R"({"b":1,"a":2})"},
      {"list", OJson::array({1, "x"}), R"({"items":[1,"x"]})"},
      {"text", OJson("hi"), R"({"value":"hi"})"},
      {"boolean", OJson(false), R"({"value":false})"},
      {"null", OJson(), R"({"value":null})"},
      {"absent", {}, R"({"value":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::encode(normalizeMCPStructuredContent(c.in)), c.want);
  }
}

// The command as the agent program runs it.
TEST(MCPStdIOCommand, TargetsAndEnvironment) {
  const std::string init = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string input;
    int want_exit;
    std::string want_out;
    std::string want_err;
  };
  // Missing settings do not stop the program: it starts, answers initialize and tools/list,
  // reports the missing variable for each tool call and exits with 0. An empty or blank value
  // counts as missing. The kernel id is checked before any connection, so /nonexistent.sock never
  // appears in an error.
  const Case cases[] = {
      {"no target",
       {"mcp-stdio"},
       {},
       "",
       2,
       "",
       "usage: vexa mcp-stdio <planner-kernel|coder-kernel|reviewer-kernel|agent-actions>\n"},
      {"unknown target shown untrimmed",
       {"mcp-stdio", " coder "},
       {},
       "",
       2,
       "",
       "unknown mcp-stdio target:  coder \n"},
      {"target is case-sensitive",
       {"mcp-stdio", "Coder-Kernel"},
       {},
       "",
       2,
       "",
       "unknown mcp-stdio target: Coder-Kernel\n"},
      {"trimmed target; VT_KERNEL_ID unset",
       {"mcp-stdio", " reviewer-kernel\t"},
       {{"VT_KERNEL_ID", ""}, {"VT_KERNEL_BRIDGE_SOCKET", "/nonexistent.sock"}},
       init + "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n" +
           callLine(R"({"name":"submit_complete","arguments":{"verdict":"APPROVED"}})", 3),
       0,
       "",
       ""},
      {"socket unset",
       {"mcp-stdio", "planner-kernel"},
       {{"VT_KERNEL_ID", "x"}, {"VT_KERNEL_BRIDGE_SOCKET", " "}},
       callLine(R"({"name":"no_action"})", 4),
       0,
       "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32000,\"message\":\"VT_KERNEL_BRIDGE_"
       "SOCKET "
       "is required\"}}\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = testing::runVexa(c.args, c.env, c.input);
    EXPECT_EQ(run.exit_code, c.want_exit);
    EXPECT_EQ(run.err, c.want_err);
    // An empty want_out leaves standard output uncompared here; the trimmed case examines its
    // lines below.
    if (!c.want_out.empty()) {
      EXPECT_EQ(run.out, c.want_out);
    }
    if (std::string(c.name).starts_with("trimmed")) {
      auto lines = core::split(run.out, "\n");
      // Three answers, each ended by a line feed, split into four pieces, the last one empty.
      ASSERT_EQ(lines.size(), 4u) << run.out;
      EXPECT_THAT(lines[0], HasSubstr("\"serverInfo\":{\"name\":\"reviewer-kernel\""));
      auto list = core::parseJson(lines[1]);
      ASSERT_TRUE(list.has_value());
      // The three shared memory tools and submit_complete; adding a tool to either list changes
      // this number.
      EXPECT_EQ((*list)["result"]["tools"].size(), 4u);
      EXPECT_EQ(
          lines[2],
          "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32000,\"message\":\"VT_KERNEL_ID "
          "is required\"}}");
    }
  }
}

TEST(MCPStdIOCommand, BrokenStreamsEndWithStatusZero) {
  testing::TempDir tmp;
  // Quoted because the path goes into a shell script and may hold spaces.
  const std::string vexa = std::string("\"") + VEXA_BINARY_PATH + "\" mcp-stdio agent-actions";
  struct Case {
    const char* name;
    std::string shell;
    std::string want_out;
    std::string want_err;
  };
  // A failed read is answered once, like a parse error, and then counts as the end of input; with
  // no message read before it, that answer is framed. A failed write ends serving with a line on
  // standard error. Both leave the exit status at 0.
  const Case cases[] = {
      {"standard output closed",
       "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}' | " + vexa + " >&-", "",
       "write stdout: Bad file descriptor\n"},
      {"standard input closed: one parse error, then the end", vexa + " <&-",
       framed("{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"parse error\","
              "\"data\":\"read stdin: Bad file descriptor\"}}"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = core::joinPath(tmp.path(), "run.sh");
    // In the piped case $? is still the status of vexa, since a pipeline takes the status of its
    // last command. It is printed on standard error to keep standard output purely the server's,
    // hence the "exit 0" added to want_err.
    testing::writeScript(script, c.shell + "\necho \"exit $?\" >&2\n");
    core::Context ctx;
    // The time limit ends a run that would otherwise wait for ever, and the two streams are kept
    // apart so each can be compared.
    auto res = core::runProcess(ctx.WithTimeout(std::chrono::seconds(30)),
                                core::Command{.program = script, .combine_output = false});
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->output, c.want_out);
    EXPECT_EQ(res->error_output, c.want_err + "exit 0\n");
  }
}

}  // namespace
}  // namespace vexa::bridge
