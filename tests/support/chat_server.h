// A scripted OpenAI-compatible model server on 127.0.0.1 for tests of the served-model engine:
// the chat-completions route answers with a script of replies in turn (the last one repeats),
// the model-list route with a fixed list, and every request body is kept for assertions.
//   ScriptedChatServer chat;
//   chat.Script({ScriptedChatServer::ToolCalls({{"read_file", R"({"path":"a.txt"})"}}),
//                ScriptedChatServer::Text(R"({"summary":"done"})")});
//   ScopedEnv base("VT_LLAMA_CPP_BASE_URL", chat.baseURL());
//   ... run ...; chat.chatBodies()[1]["messages"] holds the tool result
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_server.h"

namespace vexa::testing {

class ScriptedChatServer {
 public:
  static constexpr const char* kChatPath = "/v1/chat/completions";
  static constexpr const char* kModelsPath = "/v1/models";

  ScriptedChatServer() { Models({}); }

  void Script(std::vector<FakeResponse> replies) {
    server_.Sequence("POST", kChatPath, std::move(replies));
  }
  void Models(const std::vector<std::string>& ids) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
    server_.On("GET", kModelsPath,
               [body = nlohmann::json{{"data", data}}.dump()](const FakeRequest&) {
                 return FakeResponse{200, body};
               });
  }

  std::string baseURL() const { return server_.url() + "/v1"; }
  std::vector<FakeRequest> chatRequests() const { return server_.requests("POST", kChatPath); }
  std::vector<nlohmann::json> chatBodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : chatRequests())
      out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    return out;
  }
  std::size_t modelListCalls() const { return server_.requests("GET", kModelsPath).size(); }

  // A reply whose message is assistant text (with optional reasoning members).
  static FakeResponse Text(const std::string& content, const std::string& reasoning_content = "") {
    nlohmann::json message{{"role", "assistant"}, {"content", content}};
    if (!reasoning_content.empty()) message["reasoning_content"] = reasoning_content;
    return Reply(message);
  }
  // A reply whose message calls tools: (name, arguments text) with ids call_1, call_2, ...
  static FakeResponse ToolCalls(const std::vector<std::pair<std::string, std::string>>& calls) {
    nlohmann::json list = nlohmann::json::array();
    int n = 0;
    for (const auto& [name, arguments] : calls) {
      list.push_back({{"id", "call_" + std::to_string(++n)},
                      {"type", "function"},
                      {"function", {{"name", name}, {"arguments", arguments}}}});
    }
    return Reply({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", list}});
  }
  static FakeResponse Reply(const nlohmann::json& message) {
    nlohmann::json body{
        {"id", "chatcmpl-1"},
        {"object", "chat.completion"},
        {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}}}};
    return FakeResponse{200, body.dump()};
  }
  static FakeResponse Status(int status, const std::string& body) {
    return FakeResponse{status, body, "text/plain"};
  }

 private:
  FakeServer server_;
};

}  // namespace vexa::testing
