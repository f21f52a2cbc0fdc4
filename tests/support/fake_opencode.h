// A stand-in for the OpenCode HTTP interface on 127.0.0.1 for tests of the session driver: one
// session ("ses_1") whose prompts are answered by a script of handlers in turn (the last one
// repeats). Every prompt adds its user message and the answer to the session's history, which
// the message list, the summarize route and the snapshot routes serve. It also answers as a
// configured shared server does (healthy, the role agents listed, every MCP server registered
// as connected), so a handler can call the task's kernel the way the agent's tools would.
//   FakeOpenCode oc;
//   oc.Script({[](FakeOpenCode& f, const nlohmann::json&) { return FakeOpenCode::Answer("hi"); }});
//   session.baseURL = oc.url();
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/kernel_ipc.h"
#include "core/context.h"
#include "core/json.h"
#include "tests/support/fake_server.h"

namespace vexa::testing {

class FakeOpenCode {
 public:
  static constexpr const char* kSession = "ses_1";
  using Json = nlohmann::json;
  // Gives the answer to one prompt (its request body); may add history or fail (a status).
  struct Reply {
    int status = 200;
    Json answer;
    std::string body;  // sent instead of the answer when status is not 200
  };
  using Handler = std::function<Reply(FakeOpenCode&, const Json& body)>;

  FakeOpenCode() {
    server_.On("GET", "/global/health", [](const FakeRequest&) {
      return FakeResponse{200, R"({"healthy":true})"};
    });
    server_.On("GET", "/agent", [](const FakeRequest&) {
      return FakeResponse{200, R"([{"name":"build"},{"name":"vt-plan"},{"name":"vt-code"},)"
                               R"({"name":"vt-review"}])"};
    });
    server_.On("GET", "/mcp", [](const FakeRequest&) { return FakeResponse{200, "{}"}; });
    server_.On("POST", "/mcp", [this](const FakeRequest& r) {
      Json body = Json::parse(r.body, nullptr, false);
      std::string name = body.value("name", "");
      std::lock_guard lock(mu_);
      const Json& env = body["config"]["environment"];
      if (env.is_object() && env.contains("VT_KERNEL_ID")) {
        kernel_id_ = env["VT_KERNEL_ID"];
        kernel_socket_ = env["VT_KERNEL_BRIDGE_SOCKET"];
      }
      return FakeResponse{200, Json{{name, {{"status", mcp_status_}}}}.dump()};
    });
    const std::string base = std::string("/session/") + kSession;
    server_.On("POST", "/session", [](const FakeRequest&) {
      return FakeResponse{200, Json{{"id", kSession}}.dump()};
    });
    server_.On("GET", base, [](const FakeRequest&) {
      return FakeResponse{200, Json{{"id", kSession}, {"title", "t"}}.dump()};
    });
    server_.On("GET", base + "/todo", [](const FakeRequest&) { return FakeResponse{200, "[]"}; });
    server_.On("GET", base + "/diff", [](const FakeRequest&) { return FakeResponse{200, "[]"}; });
    server_.On("GET", base + "/message", [this](const FakeRequest&) {
      std::lock_guard lock(mu_);
      return FakeResponse{200, history_.dump()};
    });
    server_.On("POST", base + "/abort", [this](const FakeRequest&) {
      aborts_++;
      return FakeResponse{200, "true"};
    });
    server_.On("POST", base + "/summarize", [this](const FakeRequest& r) {
      {
        std::lock_guard lock(mu_);
        summarize_bodies_.push_back(Json::parse(r.body, nullptr, false));
      }
      compact(summaryNotes);
      return FakeResponse{200, "true"};
    });
    server_.On("POST", base + "/message", [this](const FakeRequest& r) {
      Json body = Json::parse(r.body, nullptr, false);
      Handler h;
      std::string user_id;
      {
        std::lock_guard lock(mu_);
        prompts_.push_back(body);
        h = script_.empty() ? Handler() : script_[std::min(next_, script_.size() - 1)];
        next_++;
        user_id = "msg_u" + std::to_string(++ids_);
        history_.push_back({{"info", {{"id", user_id}, {"role", "user"}, {"sessionID", kSession}}},
                            {"parts", {{{"type", "text"}, {"text", body["parts"][0]["text"]}}}}});
        lastUser_ = user_id;
      }
      Reply reply = h ? h(*this, body) : Reply{200, Answer("ok")};
      if (reply.status != 200) return FakeResponse{reply.status, reply.body};
      std::lock_guard lock(mu_);
      reply.answer["info"]["parentID"] = user_id;
      reply.answer["info"]["sessionID"] = kSession;
      if (!reply.answer["info"].contains("id")) {
        reply.answer["info"]["id"] = "msg_a" + std::to_string(++ids_);
      }
      reply.answer["info"]["role"] = "assistant";
      history_.push_back(reply.answer);
      return FakeResponse{200, reply.answer.dump()};
    });
  }

  // An ordinary answer with the text and steps step-finish parts.
  static Json Answer(const std::string& text, int steps = 1, double cost = 0.5) {
    Json parts = Json::array({{{"type", "step-start"}}, {{"type", "text"}, {"text", text}}});
    for (int i = 0; i < steps; ++i) parts.push_back({{"type", "step-finish"}});
    return {{"info",
             {{"cost", cost},
              {"tokens", {{"input", 5}, {"output", 5}, {"total", 10}, {"reasoning", 0}}}}},
            {"parts", parts}};
  }
  static Json Empty() {
    return {{"info", {{"cost", 0}, {"tokens", {{"input", 0}, {"output", 0}, {"total", 0}}}}},
            {"parts", Json::array()}};
  }
  static Json Error(const std::string& message) {
    return {{"info",
             {{"cost", 0}, {"error", {{"name", "APIError"}, {"data", {{"message", message}}}}}}},
            {"parts", Json::array()}};
  }

  // Adds a finished compaction to the history: the request and its summary with notes.
  void compact(const std::string& notes) {
    std::lock_guard lock(mu_);
    std::string req = "msg_c" + std::to_string(++ids_);
    history_.push_back({{"info", {{"id", req}, {"role", "user"}, {"sessionID", kSession}}},
                        {"parts", {{{"type", "compaction"}, {"auto", false}}}}});
    Json parts = Json::array();
    if (!notes.empty()) parts.push_back({{"type", "text"}, {"text", notes}});
    history_.push_back({{"info",
                         {{"id", "msg_s" + std::to_string(++ids_)},
                          {"role", "assistant"},
                          {"parentID", req},
                          {"summary", true},
                          {"mode", "compaction"}}},
                        {"parts", parts}});
  }

  // Calls a method of the kernel registered last through POST /mcp, over its IPC socket.
  bridge::kernelIPCResponse callKernel(const std::string& method, const Json& params) {
    std::string id, socket;
    {
      std::lock_guard lock(mu_);
      id = kernel_id_;
      socket = kernel_socket_;
    }
    auto got = bridge::callKernelIPC(core::Context().WithTimeout(std::chrono::seconds(30)), socket,
                                     id, method, core::JsonValue(params));
    if (!got) return bridge::ipcFailure("call_failed", got.error().message());
    return *got;
  }
  // The status every MCP registration answers ("connected" by default).
  void setMCPStatus(std::string status) {
    std::lock_guard lock(mu_);
    mcp_status_ = std::move(status);
  }

  void Script(std::vector<Handler> handlers) {
    std::lock_guard lock(mu_);
    script_ = std::move(handlers);
    next_ = 0;
  }
  std::string url() const { return server_.url(); }
  std::vector<Json> prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }
  std::vector<std::string> promptTexts() const {
    std::vector<std::string> out;
    for (const auto& p : prompts()) out.push_back(p["parts"][0]["text"]);
    return out;
  }
  Json history() const {
    std::lock_guard lock(mu_);
    return history_;
  }
  int aborts() const { return aborts_; }
  std::vector<Json> summarizeBodies() const {
    std::lock_guard lock(mu_);
    return summarize_bodies_;
  }
  const FakeServer& server() const { return server_; }

  std::string summaryNotes = "notes from the compaction";

 private:
  mutable std::mutex mu_;  // guards everything below but aborts_
  std::vector<Handler> script_;
  std::size_t next_ = 0;
  std::vector<Json> prompts_;
  Json history_ = Json::array();
  std::vector<Json> summarize_bodies_;
  std::string lastUser_;
  int ids_ = 0;
  std::string kernel_id_, kernel_socket_;
  std::string mcp_status_ = "connected";
  std::atomic<int> aborts_{0};
  FakeServer server_;  // last: its threads use the members above
};

}  // namespace vexa::testing
