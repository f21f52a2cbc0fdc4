// A scripted chat model behind the OpenAI-compatible chat-completions interface, for trying the
// worker without a real model. It reads the conversation it is sent and always answers the
// same way for the same point of a task:
//   coding (file tools offered): writes hello.txt, then finishes with a summary (through a
//     submit_complete tool when one is offered, else as the final JSON answer);
//   planning (planner tools offered): takes no action, then submits its completion;
//   review (no tools): approves.
//   std::string reply = scriptedModelReply(request_body);   // a whole chat.completion body
#pragma once

#include <string>
#include <string_view>

namespace vexa::devserver {

// The model name the scripted model lists and answers as.
inline constexpr std::string_view kScriptedModelName = "vexa-scripted";

// The answer to one request body: a chat.completion object, or for a request with
// "stream": true the same message as chat.completion.chunk events ending in "data: [DONE]". A
// body that is not a JSON object gets an OpenAI-style error object and ok=false (the caller
// answers 400).
struct ScriptedReply {
  bool ok = false;
  std::string body;
  std::string contentType = "application/json";
};
[[nodiscard]] ScriptedReply scriptedModelReply(std::string_view requestBody);

// The model-list answer: {"object":"list","data":[{"id":kScriptedModelName,...}]}.
[[nodiscard]] std::string scriptedModelList();

}  // namespace vexa::devserver
