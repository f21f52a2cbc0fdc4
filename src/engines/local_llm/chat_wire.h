// The chat-completions records exchanged with a served model (OpenAI-compatible interface) and
// the tool definitions offered in a request. Bodies are built and read here so that the JSON
// library stays out of the headers.
//   localChatCompletionRequest req{.Model = "qwen", .Messages = {{.Role = "user", .Content =
//   "hi"}}}; std::string body = encodeLocalChatCompletionRequest(req); auto resp =
//   decodeLocalChatCompletionResponse(http_body);   // "decode" errors as values
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vexa::engines::local_llm {

// One parameter of a tool: its JSON type, the allowed values (`enum`) and, for arrays, the type
// of the items.
struct localToolParam {
  std::string Name;
  std::string Type;  // string, integer, boolean or array
  std::vector<std::string> Enum;
  std::string ItemsType;  // only for arrays
};

// A function tool: written as {"type":"function","function":{name, description, parameters}}
// with an object schema that refuses additional properties and leaves `required` out when
// no parameter is required.
struct localToolSpec {
  std::string Name;
  std::string Description;
  std::vector<localToolParam> Params;
  std::vector<std::string> Required;
};

struct localToolFunction {
  std::string Name;
  std::string Arguments;  // a JSON text carried inside a string
};

struct localToolCall {
  std::string ID;    // left out when empty
  std::string Type;  // left out when empty
  localToolFunction Function;
};

struct localChatMessage {
  std::string Role;
  std::string Content;                   // always written, also when empty
  std::vector<localToolCall> ToolCalls;  // left out when empty
  std::string ToolCallID;                // left out when empty
};

// Members are written in declared order; empty ones are left out as commented.
struct localChatCompletionRequest {
  std::string Model;
  std::vector<localChatMessage> Messages;
  std::vector<localToolSpec> Tools;  // left out when empty
  std::string ToolChoice;            // left out when empty
  double Temperature = 0;            // left out when zero
  std::int64_t MaxTokens = 0;        // left out when zero
  bool DisableThinking = false;      // chat_template_kwargs {"enable_thinking":false} when set
};

// A message of the first choice: the four members of a chat message plus the reasoning texts
// some servers return beside (or instead of) the content.
struct localResponseMessage {
  localChatMessage Message;
  std::string ReasoningContent;
  std::string Reasoning;
};

struct localChatCompletionResponse {
  std::vector<localResponseMessage> Choices;
};

[[nodiscard]] std::string encodeLocalToolSpecs(const std::vector<localToolSpec>& specs);
[[nodiscard]] std::string encodeLocalChatCompletionRequest(const localChatCompletionRequest& req);
// Null members read as empty; tool-call arguments sent as a JSON object instead of a text are
// taken as that object's compact text. Members that are not part of the records are ignored.
[[nodiscard]] core::Result<localChatCompletionResponse> decodeLocalChatCompletionResponse(
    std::string_view body);

}  // namespace vexa::engines::local_llm
