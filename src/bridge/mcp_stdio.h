// `vexa mcp-stdio <target>`: MCP (JSON-RPC 2.0) servers on standard input and output for the
// agent program. The three kernel bridges list their role's tools and forward each tool call
// over the kernel IPC socket; agent-actions offers a stand-alone submit_complete. Messages
// arrive either as single JSON lines or with Content-Length headers, and each answer goes out
// in the framing its request came in. Requests are served one at a time.
//   return runMCPStdIOSubcommand({"coder-kernel"});   // serves until standard input ends
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/mcp_tools.h"
#include "core/error.h"
#include "core/line_splitter.h"
#include "runtime/kernel/kernel_protocol.h"

namespace vexa::bridge {

struct mcpError {
  std::int64_t code = 0;
  std::string message;
  runtime::JsonValue data;  // left out when absent
};

struct mcpRequest {
  std::string jsonrpc;
  runtime::JsonValue id;  // absent in notifications; any JSON value otherwise, echoed back
  std::string method;
  runtime::JsonValue params;  // kept raw
};

// Members are written in the order jsonrpc, id, result, error; absent ones are left out.
// result_text, when not empty, is the result already encoded and stands in for result.
struct mcpResponse {
  std::string jsonrpc = "2.0";
  runtime::JsonValue id;
  runtime::JsonValue result;
  std::optional<mcpError> error;
  std::string result_text;
};

[[nodiscard]] core::OJson toJson(const mcpResponse& response);
// Fails when the text is not JSON or not a request object of the right member types.
[[nodiscard]] core::Result<mcpRequest> decodeMCPRequest(std::string_view body);

enum class mcpFraming { Line, Header };

struct mcpMessage {
  std::string body;
  mcpFraming framing = mcpFraming::Line;
};

// Reads messages from a file descriptor through a 4096-byte buffer.
// Largest message the bridge reads, as one line or as a Content-Length body.
inline constexpr std::size_t kMaxMCPMessageBytes = 8u << 20;

class mcpReader {
 public:
  explicit mcpReader(int fd, std::size_t max_message = kMaxMCPMessageBytes)
      : fd_(fd), max_message_(max_message), splitter_(max_message) {}
  // The next message; nullopt at the end of input. Errors: "missing content-length",
  // "invalid content-length: ...", "unexpected EOF" inside a body, "message exceeds the limit
  // of N bytes" (the message is dropped and reading goes on with the next), or the system's read
  // error, after which the input counts as ended.
  [[nodiscard]] core::Result<std::optional<mcpMessage>> readMCPMessage();

 private:
  // One line without its trailing carriage returns and line feeds; nullopt at the end of input
  // (a last line without a line feed is dropped).
  core::Result<std::optional<std::string>> readLine();
  core::Result<std::optional<std::string>> readExactly(std::size_t n);
  core::Result<void> skip(std::size_t n);
  core::Result<bool> fill();

  int fd_;
  std::size_t max_message_;
  core::LineSplitter splitter_;
  char buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool broken_ = false;
};

// Encodes response compactly and writes it in the given framing: a JSON line, or
// "Content-Length: N\r\n\r\n" and the JSON with nothing after it. Never raises SIGPIPE.
[[nodiscard]] core::Result<void> writeMCPMessage(int fd, const mcpResponse& response,
                                                 mcpFraming framing);

// A tools/call result object, as a value or, when encoded is not empty, as its compact text.
struct mcpCallOutput {
  mcpCallOutput(core::OJson result);  // NOLINT(google-explicit-constructor): results are JSON
  static mcpCallOutput Encoded(std::string text);

  runtime::JsonValue value;
  std::string encoded;
};

// The result of a tools/call: a result object or a JSON-RPC error.
using mcpCallResult = std::expected<mcpCallOutput, mcpError>;

// One MCP server: its name in serverInfo, its catalogue and its tools/call.
struct mcpServer {
  std::string name;
  std::vector<mcpTool> tools;
  std::function<mcpCallResult(const runtime::JsonValue& params)> callTool;
};

// A kernel bridge forwarding each tools/call to kernelID over the socket at socketPath.
[[nodiscard]] mcpServer kernelBridgeMCPServer(std::string name, std::vector<mcpTool> tools,
                                              std::string socketPath, std::string kernelID);
// The stand-alone agent-actions server.
[[nodiscard]] mcpServer agentActionsMCPServer();

// The answer to one request, or nullopt for notifications/initialized.
[[nodiscard]] std::optional<mcpResponse> handleMCPRequest(const mcpServer& server,
                                                          const mcpRequest& request);

// A kernel result as an object: an object as it is, a list as {"items": list}, anything else
// (absent included) as {"value": value}.
[[nodiscard]] core::OJson normalizeMCPStructuredContent(const runtime::JsonValue& result);

// Serves requests from in_fd to out_fd until the input ends (success) or writing an answer
// fails (that error). Malformed messages are answered and never stop the loop.
core::Result<void> serveMCPStdIO(const mcpServer& server, int in_fd, int out_fd);

// The `vexa mcp-stdio` command: args are the arguments after "mcp-stdio". Returns the exit
// status: 2 for a missing or unknown target, else 0 when serving ends.
int runMCPStdIOSubcommand(const std::vector<std::string>& args);

}  // namespace vexa::bridge
