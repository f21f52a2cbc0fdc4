#include "engines/local_llm/chat_wire.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace vexa::engines::local_llm {

namespace {

using core::OJson;

OJson specJson(const localToolSpec& spec) {
  OJson properties = OJson::object();
  for (const auto& p : spec.Params) {
    OJson prop{{"type", p.Type}};
    if (!p.Enum.empty()) prop["enum"] = p.Enum;
    if (!p.ItemsType.empty()) prop["items"] = OJson{{"type", p.ItemsType}};
    properties[p.Name] = std::move(prop);
  }
  OJson parameters{{"type", "object"}, {"properties", std::move(properties)}};
  if (!spec.Required.empty()) parameters["required"] = spec.Required;
  parameters["additionalProperties"] = false;
  return OJson{{"type", "function"},
               {"function",
                {{"name", spec.Name},
                 {"description", spec.Description},
                 {"parameters", std::move(parameters)}}}};
}

OJson messageJson(const localChatMessage& m) {
  OJson out{{"role", m.Role}, {"content", m.Content}};
  if (!m.ToolCalls.empty()) {
    OJson calls = OJson::array();
    for (const auto& c : m.ToolCalls) {
      OJson call = OJson::object();
      if (!c.ID.empty()) call["id"] = c.ID;
      if (!c.Type.empty()) call["type"] = c.Type;
      call["function"] = OJson{{"name", c.Function.Name}, {"arguments", c.Function.Arguments}};
      calls.push_back(std::move(call));
    }
    out["tool_calls"] = std::move(calls);
  }
  if (!m.ToolCallID.empty()) out["tool_call_id"] = m.ToolCallID;
  return out;
}

// A text member that may be absent or null; any other type is an error.
core::Result<std::string> textMember(const OJson& object, std::string_view key) {
  const OJson* v = core::findMember(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return core::fail("member " + std::string(key) + ": want string, got " +
                      core::jsonTypeName(*v));
  }
  return v->get<std::string>();
}

core::Result<localToolCall> decodeToolCall(const OJson& value) {
  if (!value.is_object()) return core::fail("tool call is not an object");
  localToolCall call;
  auto id = textMember(value, "id");
  if (!id) return std::unexpected(id.error());
  call.ID = *id;
  auto type = textMember(value, "type");
  if (!type) return std::unexpected(type.error());
  call.Type = *type;
  if (const OJson* fn = core::findMember(value, "function"); fn != nullptr && fn->is_object()) {
    auto name = textMember(*fn, "name");
    if (!name) return std::unexpected(name.error());
    call.Function.Name = *name;
    if (const OJson* a = core::findMember(*fn, "arguments"); a != nullptr && !a->is_null()) {
      call.Function.Arguments = a->is_string() ? a->get<std::string>() : core::encode(*a);
    }
  }
  return call;
}

core::Result<localResponseMessage> decodeMessage(const OJson& value) {
  localResponseMessage out;
  if (value.is_null()) return out;
  if (!value.is_object()) return core::fail("message is not an object");
  struct Text {
    const char* key;
    std::string* into;
  };
  for (const Text& t :
       {Text{"role", &out.Message.Role}, Text{"content", &out.Message.Content},
        Text{"tool_call_id", &out.Message.ToolCallID},
        Text{"reasoning_content", &out.ReasoningContent}, Text{"reasoning", &out.Reasoning}}) {
    auto v = textMember(value, t.key);
    if (!v) return std::unexpected(v.error());
    *t.into = std::move(*v);
  }
  if (const OJson* calls = core::findMember(value, "tool_calls");
      calls != nullptr && !calls->is_null()) {
    if (!calls->is_array()) return core::fail("tool_calls is not a list");
    for (const OJson& c : *calls) {
      auto call = decodeToolCall(c);
      if (!call) return std::unexpected(call.error());
      out.Message.ToolCalls.push_back(std::move(*call));
    }
  }
  return out;
}

}  // namespace

std::string encodeLocalToolSpecs(const std::vector<localToolSpec>& specs) {
  OJson out = OJson::array();
  for (const auto& s : specs) out.push_back(specJson(s));
  return core::encode(out);
}

std::string encodeLocalChatCompletionRequest(const localChatCompletionRequest& req) {
  OJson out{{"model", req.Model}};
  OJson messages = OJson::array();
  for (const auto& m : req.Messages) messages.push_back(messageJson(m));
  out["messages"] = std::move(messages);
  if (!req.Tools.empty()) {
    OJson tools = OJson::array();
    for (const auto& t : req.Tools) tools.push_back(specJson(t));
    out["tools"] = std::move(tools);
  }
  if (!req.ToolChoice.empty()) out["tool_choice"] = req.ToolChoice;
  if (req.Temperature != 0) out["temperature"] = req.Temperature;
  if (req.MaxTokens != 0) out["max_tokens"] = req.MaxTokens;
  if (req.DisableThinking) out["chat_template_kwargs"] = OJson{{"enable_thinking", false}};
  return core::encode(out);
}

core::Result<localChatCompletionResponse> decodeLocalChatCompletionResponse(std::string_view body) {
  auto parsed = core::parseJson(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return core::fail("response is not an object");
  localChatCompletionResponse out;
  const OJson* choices = core::findMember(*parsed, "choices");
  if (choices == nullptr || choices->is_null()) return out;
  if (!choices->is_array()) return core::fail("choices is not a list");
  for (const OJson& choice : *choices) {
    if (!choice.is_object()) return core::fail("choice is not an object");
    const OJson* message = core::findMember(choice, "message");
    auto decoded = decodeMessage(message == nullptr ? OJson() : *message);
    if (!decoded) return std::unexpected(decoded.error());
    out.Choices.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace vexa::engines::local_llm
