#include "bridge/mcp_stdio.h"

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "bridge/kernel_ipc.h"
#include "core/build_info.h"
#include "core/console.h"
#include "core/env.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/text.h"

namespace vexa::bridge {
namespace {

using core::Json;
using core::OJson;

constexpr std::string_view kProtocolVersion = "2024-11-05";

mcpError rpcError(std::int64_t code, std::string message, runtime::JsonValue data = {}) {
  return mcpError{.code = code, .message = std::move(message), .data = std::move(data)};
}

mcpResponse errorResponse(runtime::JsonValue id, mcpError error) {
  return mcpResponse{.id = std::move(id), .result = {}, .error = std::move(error)};
}

// Object keys re-sorted at every level: tool arguments travel in ascending key order.
Json sortedCopy(const OJson& value) { return Json(value); }

// {"content":[{"type":"text","text":text}]}
OJson textContent(std::string text) {
  OJson item = OJson::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  OJson out = OJson::object();
  out["content"] = OJson::array({std::move(item)});
  return out;
}

struct ToolCallParams {
  std::string name;
  runtime::JsonValue arguments;  // absent, or a JSON object
};

std::expected<ToolCallParams, mcpError> decodeToolCallParams(const runtime::JsonValue& raw) {
  ToolCallParams params;
  core::ObjectDecoder d(*raw, "toolCallParams");
  d.field("name", params.name);
  d.with("arguments", [&](const OJson& v) -> core::Result<void> {
    if (!v.is_object()) {
      d.mismatch("arguments", v, "object");
      return {};
    }
    params.arguments = sortedCopy(v);
    return {};
  });
  if (auto ok = d.finish(); !ok) {
    return std::unexpected(
        rpcError(-32602, "invalid tools/call params", OJson(ok.error().message())));
  }
  return params;
}

std::string textForm(const OJson* value) {
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return core::trim(value->get<std::string>());
  return core::trim(core::encode(*value));
}

// The tools/call result for a successful answer line exactly as the worker writes it,
// {"ok":true,"result":R} with R in the encoder's canonical form, built from R's text without
// parsing it: the same text the parsed path gives. Anything else is nullopt: parse it.
std::optional<std::string> passThroughResult(std::string_view line) {
  constexpr std::string_view kPrefix = R"({"ok":true,"result":)";
  if (!line.starts_with(kPrefix) || !line.ends_with('}')) return std::nullopt;
  auto result =
      core::canonicalCompactJson(line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1));
  if (!result || result->empty()) return std::nullopt;
  std::string out;
  // The text form takes a little more than the result for its escapes; the object form as much.
  out.reserve(2 * result->size() + result->size() / 4 + 96);
  out = R"({"content":[{"type":"text","text":)";
  core::appendCanonicalAsString(out, *result);
  out += R"(}],"structuredContent":)";
  // As normalizeMCPStructuredContent: an object as it is, a list as items, else a value.
  const char first = result->front();
  if (first == '{') {
    out += *result;
  } else {
    out += first == '[' ? R"({"items":)" : R"({"value":)";
    out += *result;
    out += '}';
  }
  out += '}';
  return out;
}

void writeStderrLine(std::string_view text) { core::printErr(std::string(text) + "\n"); }

// Every call allocates and frees some tens of KB (the answer line, its canonical form, the
// message around it). By default malloc hands the freed heap top back to the kernel after each
// call and takes it again for the next; each hand-back is a TLB shootdown across CPUs, which on
// a virtual machine cost about 100 us a call, more than the rest of the bridge's work. The
// bridge keeps that much heap instead; messages beyond a few MiB still get (and return) a
// mapping of their own.
void keepHeapBetweenCalls() {
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

}  // namespace

OJson toJson(const mcpResponse& response) {
  OJson out = OJson::object();
  out["jsonrpc"] = response.jsonrpc.empty() ? "2.0" : response.jsonrpc;
  if (response.id.has_value()) out["id"] = *response.id;
  if (response.result.has_value()) out["result"] = *response.result;
  if (response.error) {
    OJson err = OJson::object();
    err["code"] = response.error->code;
    err["message"] = response.error->message;
    if (response.error->data.has_value()) err["data"] = *response.error->data;
    out["error"] = std::move(err);
  }
  return out;
}

core::Result<mcpRequest> decodeMCPRequest(std::string_view body) {
  auto value = core::parseJson(body);
  if (!value) return std::unexpected(value.error());
  mcpRequest request;
  core::ObjectDecoder d(*value, "mcpRequest");
  d.field("jsonrpc", request.jsonrpc).field("method", request.method);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  if (value->is_object()) {
    // A present null id is kept, so it is echoed; an absent one marks a notification.
    if (const OJson* id = core::findMember(*value, "id")) request.id = *id;
    if (const OJson* params = core::findMember(*value, "params")) request.params = *params;
  }
  return request;
}

core::Result<bool> mcpReader::fill() {
  // A failed input stays failed (a closed descriptor fails every read): after reporting the
  // error once the reader behaves as at the end of input instead of answering forever.
  if (broken_) return false;
  for (;;) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    broken_ = true;
    return std::unexpected(core::Error("read stdin: " + core::errnoText(errno)));
  }
}

core::Result<std::optional<std::string>> mcpReader::readLine() {
  std::optional<std::string> line;
  bool truncated = false;
  while (!line) {
    if (pos_ == len_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        splitter_.Finish([](const core::Line&) {});  // a last line without a line feed
        return std::optional<std::string>();
      }
    }
    // Feed up to and including the next line feed only: the bytes after it may be a body
    // that readExactly takes as it stands.
    std::string_view rest(buf_ + pos_, len_ - pos_);
    const void* lf = std::memchr(rest.data(), '\n', rest.size());
    std::size_t take =
        lf == nullptr ? rest.size()
                      : static_cast<std::size_t>(static_cast<const char*>(lf) - rest.data()) + 1;
    splitter_.Feed(rest.substr(0, take), [&](const core::Line& l) {
      line.emplace(l.text);
      truncated = l.truncated;
    });
    pos_ += take;
  }
  if (truncated) {
    return core::fail(fmt::format("message exceeds the limit of {} bytes", max_message_));
  }
  while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
  return line;
}

core::Result<void> mcpReader::skip(std::size_t n) {
  while (n > 0) {
    if (pos_ == len_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return core::fail("unexpected EOF");
    }
    std::size_t take = std::min(n, len_ - pos_);
    pos_ += take;
    n -= take;
  }
  return {};
}

core::Result<std::optional<std::string>> mcpReader::readExactly(std::size_t n) {
  std::string body;
  while (body.size() < n) {
    if (pos_ == len_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        if (body.empty()) return std::optional<std::string>();
        return core::fail("unexpected EOF");
      }
    }
    std::size_t take = std::min(n - body.size(), len_ - pos_);
    body.append(buf_ + pos_, take);
    pos_ += take;
  }
  return std::optional<std::string>(std::move(body));
}

core::Result<std::optional<mcpMessage>> mcpReader::readMCPMessage() {
  std::optional<std::int64_t> length;
  for (;;) {
    auto line = readLine();
    if (!line) return std::unexpected(line.error());
    if (!*line) return std::optional<mcpMessage>();
    const std::string& text = **line;
    if (!length && text.starts_with('{')) {
      return std::optional<mcpMessage>(mcpMessage{.body = text, .framing = mcpFraming::Line});
    }
    if (text.empty()) {
      if (!length) return core::fail("missing content-length");
      if (std::cmp_greater(*length, max_message_)) {
        // Dropped unread, so the stream stays in step for the next message.
        if (auto skipped = skip(static_cast<std::size_t>(*length)); !skipped) {
          return std::unexpected(skipped.error());
        }
        return core::fail(fmt::format("message exceeds the limit of {} bytes", max_message_));
      }
      auto body = readExactly(static_cast<std::size_t>(*length));
      if (!body) return std::unexpected(body.error());
      if (!*body) return std::optional<mcpMessage>();
      return std::optional<mcpMessage>(
          mcpMessage{.body = std::move(**body), .framing = mcpFraming::Header});
    }
    static constexpr std::string_view kHeader = "content-length:";
    if (core::asciiLower(text.substr(0, kHeader.size())) == kHeader) {
      std::string value = core::trim(std::string_view(text).substr(kHeader.size()));
      auto parsed = core::parseInt(value);
      if (!parsed) {
        bool digits = !value.empty();
        std::string_view rest = value;
        if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
        digits = !rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos;
        return core::fail(fmt::format("invalid content-length: parsing {}: {}", core::quote(value),
                                      digits ? "value out of range" : "invalid syntax"));
      }
      // A negative length counts as none.
      length = *parsed >= 0 ? std::optional<std::int64_t>(*parsed) : std::nullopt;
    }
    // Any other header is ignored.
  }
}

mcpCallOutput::mcpCallOutput(OJson result) : value(std::move(result)) {}

mcpCallOutput mcpCallOutput::Encoded(std::string text) {
  mcpCallOutput out{OJson()};
  out.encoded = std::move(text);
  return out;
}

core::Result<void> writeMCPMessage(int fd, const mcpResponse& response, mcpFraming framing) {
  // Header framing puts the length in front; the message is written after room kept for it, so
  // the whole frame is built in one buffer and written at once.
  constexpr std::size_t kHeaderRoom = 40;
  const bool header = framing != mcpFraming::Line;
  std::string out(header ? kHeaderRoom : 0, ' ');
  if (!response.result_text.empty() && !response.error) {
    // The members toJson writes, with the result's text in place.
    out.reserve(out.size() + response.result_text.size() + 64);
    out += R"({"jsonrpc":)";
    core::appendEncodedString(out, response.jsonrpc.empty() ? "2.0" : response.jsonrpc);
    if (response.id.has_value()) {
      out += R"(,"id":)";
      out += response.id.text();
    }
    out += R"(,"result":)";
    out += response.result_text;
    out += '}';
  } else {
    out += core::encode(toJson(response));
  }
  std::string_view frame = out;
  if (header) {
    const std::string head =
        fmt::format("Content-Length: {}\r\n\r\n", out.size() - kHeaderRoom);
    std::memcpy(out.data() + kHeaderRoom - head.size(), head.data(), head.size());
    frame.remove_prefix(kHeaderRoom - head.size());
  } else {
    out += '\n';
    frame = out;
  }
  if (!core::writeAll(fd, frame)) {
    return std::unexpected(core::Error("write stdout: " + core::errnoText(errno)));
  }
  return {};
}

OJson normalizeMCPStructuredContent(const runtime::JsonValue& result) {
  if (result.has_value() && result->is_object()) return *result;
  OJson out = OJson::object();
  if (result.has_value() && result->is_array()) {
    out["items"] = *result;
  } else {
    out["value"] = *result;  // null when absent
  }
  return out;
}

mcpServer kernelBridgeMCPServer(std::string name, std::vector<mcpTool> tools,
                                std::string socketPath, std::string kernelID) {
  auto call = [socketPath = std::move(socketPath),
               kernelID = std::move(kernelID)](const runtime::JsonValue& raw) -> mcpCallResult {
    auto params = decodeToolCallParams(raw);
    if (!params) return std::unexpected(params.error());
    runtime::JsonValue arguments =
        params->arguments.has_value() ? params->arguments : runtime::JsonValue(OJson());
    // The name goes to the kernel unchecked: it refuses methods it does not have.
    auto line = callKernelIPCLine(core::Context(), socketPath, kernelID, core::trim(params->name),
                                  arguments);
    if (!line) return std::unexpected(rpcError(-32000, line.error().message()));
    if (auto passed = passThroughResult(*line)) return mcpCallOutput::Encoded(std::move(*passed));
    auto value = core::parseJson(*line);
    if (!value) return std::unexpected(rpcError(-32000, value.error().message()));
    auto response = runtime::decodeResponse(*value);
    if (!response) return std::unexpected(rpcError(-32000, response.error().message()));
    if (!response->OK) {
      OJson out = textContent(response->Error ? response->Error->Message : "unknown kernel error");
      out["isError"] = true;
      return out;
    }
    OJson out = textContent(response->Result.has_value() ? response->Result.text() : "null");
    out["structuredContent"] = normalizeMCPStructuredContent(response->Result);
    return out;
  };
  return mcpServer{.name = std::move(name), .tools = std::move(tools), .callTool = call};
}

mcpServer agentActionsMCPServer() {
  auto call = [](const runtime::JsonValue& raw) -> mcpCallResult {
    auto params = decodeToolCallParams(raw);
    if (!params) return std::unexpected(params.error());
    if (core::trim(params->name) != "submit_complete") {
      return std::unexpected(rpcError(-32601, "unknown tool " + core::quote(params->name)));
    }
    const OJson& args = *params->arguments;
    auto arg = [&](std::string_view key) {
      return textForm(args.is_object() ? core::findMember(args, key) : nullptr);
    };
    // Members in ascending key order, like every object built from a map.
    Json result = {{"accepted", true},          {"summary", arg("summary")},
                   {"verdict", arg("verdict")}, {"reason", arg("reason")},
                   {"result", arg("result")},   {"details", arg("details")}};
    OJson out = textContent(core::encode(result));
    out["structuredContent"] = OJson(result);
    return out;
  };
  return mcpServer{.name = "agent-actions", .tools = agentActionsMCPTools(), .callTool = call};
}

std::optional<mcpResponse> handleMCPRequest(const mcpServer& server, const mcpRequest& request) {
  const std::string& method = request.method;
  if (method == "notifications/initialized") return std::nullopt;
  mcpResponse response{.id = request.id};
  if (method == "initialize") {
    OJson info = OJson::object();
    info["name"] = server.name;
    info["version"] = core::Version;
    OJson result = OJson::object();
    result["protocolVersion"] = kProtocolVersion;
    result["capabilities"] = OJson{{"tools", OJson::object()}};
    result["serverInfo"] = std::move(info);
    response.result = std::move(result);
  } else if (method == "ping") {
    response.result = OJson::object();
  } else if (method == "tools/list") {
    OJson tools = OJson::array();
    for (const mcpTool& tool : server.tools) tools.push_back(toJson(tool));
    response.result = OJson{{"tools", std::move(tools)}};
  } else if (method == "tools/call") {
    if (auto result = server.callTool(request.params)) {
      if (!result->encoded.empty()) {
        response.result_text = std::move(result->encoded);
      } else {
        response.result = std::move(result->value);
      }
    } else {
      response.error = std::move(result.error());
    }
  } else {
    response.error = rpcError(-32601, "method " + core::quote(method) + " not found");
  }
  return response;
}

core::Result<void> serveMCPStdIO(const mcpServer& server, int in_fd, int out_fd) {
  mcpReader reader(in_fd);
  mcpFraming last = mcpFraming::Header;
  for (;;) {
    auto message = reader.readMCPMessage();
    if (message && !*message) return {};
    if (!message) {
      (void)writeMCPMessage(
          out_fd,
          errorResponse({}, rpcError(-32700, "parse error", OJson(message.error().message()))),
          last);
      continue;
    }
    const mcpMessage& msg = **message;
    last = msg.framing;
    auto request = decodeMCPRequest(msg.body);
    if (!request) {
      (void)writeMCPMessage(
          out_fd,
          errorResponse({}, rpcError(-32700, "invalid request", OJson(request.error().message()))),
          msg.framing);
      continue;
    }
    auto response = handleMCPRequest(server, *request);
    if (!response) continue;
    if (auto written = writeMCPMessage(out_fd, *response, msg.framing); !written) {
      return std::unexpected(written.error());
    }
  }
}

int runMCPStdIOSubcommand(const std::vector<std::string>& args) {
  if (args.empty()) {
    writeStderrLine(
        "usage: vexa mcp-stdio <planner-kernel|coder-kernel|reviewer-kernel|agent-actions>");
    return 2;
  }
  const std::string target = core::trim(args[0]);
  mcpServer server;
  if (target == "agent-actions") {
    server = agentActionsMCPServer();
  } else if (target == "planner-kernel" || target == "coder-kernel" ||
             target == "reviewer-kernel") {
    std::vector<mcpTool> tools = target == "planner-kernel" ? plannerKernelMCPTools()
                                 : target == "coder-kernel" ? coderKernelMCPTools()
                                                            : reviewerKernelMCPTools();
    server =
        kernelBridgeMCPServer(target, std::move(tools), core::envText("VT_KERNEL_BRIDGE_SOCKET"),
                              core::envText("VT_KERNEL_ID"));
  } else {
    writeStderrLine("unknown mcp-stdio target: " + args[0]);
    return 2;
  }
  keepHeapBetweenCalls();
  if (auto served = serveMCPStdIO(server, 0, 1); !served) writeStderrLine(served.error().message());
  return 0;
}

}  // namespace vexa::bridge
