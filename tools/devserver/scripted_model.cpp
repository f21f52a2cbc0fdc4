/*
 * Answers chat-completion requests from a fixed script, without keeping any state between them.
 * The offered tools choose the stage, and the assistant turns in the messages tell how far the
 * script has gone, so the same request gets the same reply. The stage functions pick a tool call
 * or a text, callTool and say shape it into a message, and completion wraps that message in a
 * response body. When streaming is asked for, the finished completion is cut into events at the
 * very end, so both forms share one path.
 */
#include "tools/devserver/scripted_model.h"

#include <nlohmann/json.hpp>
#include <optional>

namespace vexa::devserver {

namespace {

using nlohmann::json;

// True when a tool named `s` is `name`, or `name` behind a server's prefix ("<server>_name"):
// agent programs put the MCP server's name in front of its tools.
bool isTool(std::string_view s, std::string_view name) {
  // For "coder-kernel_create_file" (24 characters) and "create_file" (11), the character at 24 -
  // 11 - 1 = 12 is the underscore, so it matches; "mycreate_file" does not. The strict size test
  // keeps that index from going below zero.
  return s == name ||
         (s.size() > name.size() && s.ends_with(name) && s[s.size() - name.size() - 1] == '_');
}

// The first offered tool that isTool(name).
std::optional<std::string> findTool(const json& request, std::string_view name) {
  auto tools = request.find("tools");
  if (tools == request.end() || !tools->is_array()) return std::nullopt;
  for (const auto& tool : *tools) {
    if (!tool.is_object()) continue;
    auto fn = tool.find("function");
    if (fn == tool.end() || !fn->is_object()) continue;
    auto n = fn->find("name");
    if (n == fn->end() || !n->is_string()) continue;
    const std::string& s = n->get_ref<const std::string&>();
    // Returns the name as offered, prefix included, because the reply has to call the tool by the
    // name the client knows.
    if (isTool(s, name)) return s;
  }
  return std::nullopt;
}

// How many times the model has answered with tool calls so far in this conversation: the
// script's step.
int stepsTaken(const json& messages) {
  int steps = 0;
  for (const auto& m : messages) {
    if (!m.is_object() || m.value("role", "") != "assistant") continue;
    auto calls = m.find("tool_calls");
    // A turn with several calls is still one step, and an empty tool_calls array is none.
    if (calls != m.end() && calls->is_array() && !calls->empty()) ++steps;
  }
  return steps;
}

// True once the model has called the tool `name` (or "<server>_name") in this conversation:
// after its completion tool, the script has nothing more to do. An agent program that loops
// until the model answers without tools needs that answer.
bool called(const json& messages, std::string_view name) {
  for (const auto& m : messages) {
    if (!m.is_object() || m.value("role", "") != "assistant") continue;
    auto calls = m.find("tool_calls");
    if (calls == m.end() || !calls->is_array()) continue;
    for (const auto& call : *calls) {
      if (!call.is_object() || !call.contains("function") || !call["function"].is_object())
        continue;
      if (isTool(call["function"].value("name", ""), name)) return true;
    }
  }
  return false;
}

// The first line of the first user message: the task as the worker put it.
std::string taskLine(const json& messages) {
  for (const auto& m : messages) {
    if (!m.is_object() || m.value("role", "") != "user") continue;
    auto content = m.find("content");
    // Content that is not a plain string, such as a list of parts, is passed over and the next
    // user message is tried.
    if (content == m.end() || !content->is_string()) continue;
    std::string text = content->get<std::string>();
    auto end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    if (text.size() > 200) text.resize(200);
    return text;
  }
  return "the task";
}

// Wraps an assistant message as a whole response. The finish reason follows from the message
// itself: "tool_calls" if it has that key, else "stop". It is read before the message is moved
// into the choice.
json completion(json message) {
  const char* finish = message.contains("tool_calls") ? "tool_calls" : "stop";
  return json{
      {"id", "chatcmpl-scripted"},
      {"object", "chat.completion"},
      {"created", 0},
      {"model", kScriptedModelName},
      {"choices", json::array({json{
                      {"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})},
      {"usage", {{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}}}};
}

// The arguments go in as JSON text inside a string, as the chat-completions format has them. The
// call id comes from the step, so step 0 gives "call_1" and ids differ from one step to the next.
json callTool(const std::string& name, const json& arguments, int step) {
  json call{{"id", "call_" + std::to_string(step + 1)},
            {"type", "function"},
            {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
  return completion(
      json{{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array({call})}});
}

json say(const std::string& text) {
  return completion(json{{"role", "assistant"}, {"content", text}});
}

// Writes a file at step 0 if a tool for it is offered, with write_file preferred over create_file.
// With neither, as when only replace_lines is offered, step 0 goes straight to finishing.
json codeStep(const json& request, const json& messages, int step) {
  const std::string task = taskLine(messages);
  if (step == 0) {
    const std::string content = "Hello from the scripted model.\nChanged for: " + task + "\n";
    if (auto write = findTool(request, "write_file")) {
      return callTool(*write, {{"path", "hello.txt"}, {"content", content}}, step);
    }
    if (auto create = findTool(request, "create_file")) {
      return callTool(*create, {{"path", "scripted/change.txt"}, {"content", content}}, step);
    }
  }
  const json done{{"status", "done"},
                  {"summary", "Wrote the scripted change for: " + task},
                  {"commit_message", "Scripted change: " + task}};
  // This test must come before the submit below: the tool is still offered after it was called, so
  // the script would otherwise submit again on every turn.
  if (called(messages, "submit_complete")) return say(done["summary"].get<std::string>());
  if (auto submit = findTool(request, "submit_complete")) return callTool(*submit, done, step);
  return say(json{{"summary", done["summary"]}}.dump());
}

// With all three planner tools offered, step 0 calls no_action, step 1 submit_complete and step 2
// submit_bool, and after that the reply is text.
json planStep(const json& request, const json& messages, int step) {
  if (called(messages, "submit_bool")) return say("The scripted planner is done.");
  if (step == 0) {
    if (auto none = findTool(request, "no_action")) return callTool(*none, json::object(), step);
  }
  const json done{{"summary", "The scripted planner sees nothing to plan."}};
  // The step limit lets the script move on to submit_bool at step 2 although submit_complete is
  // still offered. Without a submit_bool tool, step 2 ends with the summary as text.
  if (auto submit = findTool(request, "submit_complete"); submit && step <= 1) {
    return callTool(*submit, done, step);
  }
  if (auto confirm = findTool(request, "submit_bool")) {
    return callTool(*confirm, {{"value", true}}, step);
  }
  return say(done.dump());
}

// The completion as a stream: one chunk with the whole message as its delta (tool calls
// indexed), then one with the finish reason and usage.
std::string streamed(const json& completion) {
  const json& choice = completion["choices"][0];
  // A copy, since the index added to each call belongs only to the streamed form and the
  // completion stays as it was.
  json delta = choice["message"];
  if (delta.contains("tool_calls")) {
    int index = 0;
    for (auto& call : delta["tool_calls"]) call["index"] = index++;
  }
  auto chunk = [&](json d, json finish) {
    json c{{"id", completion["id"]},
           {"object", "chat.completion.chunk"},
           {"created", 0},
           {"model", kScriptedModelName},
           {"choices",
            json::array({json{
                {"index", 0}, {"delta", std::move(d)}, {"finish_reason", std::move(finish)}}})}};
    // Usage goes only on the chunk that carries a finish reason; the first chunk is built with
    // null there.
    if (!c["choices"][0]["finish_reason"].is_null()) c["usage"] = completion["usage"];
    return "data: " + c.dump() + "\n\n";
  };
  return chunk(delta, nullptr) + chunk(json::object(), choice["finish_reason"]) +
         "data: [DONE]\n\n";
}

}  // namespace

ScriptedReply scriptedModelReply(std::string_view requestBody) {
  // With exceptions turned off, text that does not parse, an empty body included, comes back as a
  // discarded value and is answered as an error below.
  json request = json::parse(requestBody, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    return {false, json{{"error",
                         {{"message", "request body is not a JSON object"},
                          {"type", "invalid_request_error"}}}}
                       .dump()};
  }
  json messages = request.value("messages", json::array());
  // Messages of another type are treated as an empty conversation: step 0, with "the task" as the
  // task line.
  if (!messages.is_array()) messages = json::array();
  const int step = stepsTaken(messages);
  json reply;
  // The planner check comes first, so a request offering both no_action and file tools is planned,
  // not coded. A request with none of the tools named in these two checks, or no tools at all,
  // gets the approval.
  if (findTool(request, "no_action")) {
    reply = planStep(request, messages, step);
  } else if (findTool(request, "write_file") || findTool(request, "create_file") ||
             findTool(request, "replace_lines")) {
    reply = codeStep(request, messages, step);
  } else {
    reply = say(json{{"verdict", "APPROVED"},
                     {"reason", "The scripted reviewer approves the change as asked."}}
                    .dump());
  }
  auto stream = request.find("stream");
  // Only the JSON value true turns streaming on; a string "true" or a number gets the plain body.
  if (stream != request.end() && stream->is_boolean() && stream->get<bool>()) {
    return {true, streamed(reply), "text/event-stream"};
  }
  return {true, reply.dump()};
}

// The listed id is the same constant that replies carry as their model and that openCodeConfig
// uses as its model key, so a client can pass it back unchanged.
std::string scriptedModelList() {
  return json{{"object", "list"},
              {"data", json::array({json{{"id", kScriptedModelName},
                                         {"object", "model"},
                                         {"owned_by", "vexa-devserver"}}})}}
      .dump();
}

}  // namespace vexa::devserver
