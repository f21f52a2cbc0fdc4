/*
 * Reads how a run of a served model ended and builds its completion record, with the completion
 * kind deciding the shape. A final text goes through codexActionEnvelope, which normalizeFinalJSON
 * also uses as its acceptance test, first on the whole text and then on what extractJSONObject
 * cuts out of it. A tool call takes a separate path that reads the call's arguments or, for the
 * planner, the reply to the call. No state is kept between calls.
 */
#include "engines/local_llm/final_answer.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"

namespace vexa::engines::local_llm {

namespace {

using core::Json;
using core::OJson;

// A missing member and one that is not a string both read as empty, so callers cannot tell them
// apart from a blank text.
std::string trimmedString(const OJson& object, std::string_view key) {
  const OJson* v = core::findMember(object, key);
  return v != nullptr && v->is_string() ? core::trim(v->get<std::string>()) : std::string();
}

}  // namespace

core::Result<bridge::CompletionRecord> codexActionEnvelope(std::string_view systemPrompt,
                                                           std::string_view stage,
                                                           std::string_view finalMessage) {
  const std::string kind =
      core::trim(runtime::ParseRolePrompt(systemPrompt, stage).Completion.Kind);
  // Both members are decoded for every kind, so a verdict of the wrong type refuses a planner or
  // summary answer too. An absent member leaves its string empty.
  auto parsed = core::parseJson(finalMessage);
  if (!parsed) return std::unexpected(parsed.error());
  std::string summary, verdict;
  core::ObjectDecoder d(*parsed, "finalMessage");
  d.field("summary", summary).field("verdict", verdict);
  if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
  if (!parsed->is_object()) return core::fail("final message is not a JSON object");
  summary = core::trim(summary);
  verdict = core::trim(verdict);
  // The summary becomes the action's reason and is also the record's summary. The verdict is
  // tested after trimming, so " " counts as missing.
  if (kind == "review") {
    if (verdict.empty()) return core::fail("missing review verdict");
    return bridge::CompletionRecord{core::encode(Json{{"reason", summary}, {"verdict", verdict}}),
                                    summary};
  }
  if (kind == "planner") {
    return bridge::CompletionRecord{"", summary.empty() ? std::string(finalMessage) : summary};
  }
  if (kind == "summary") {
    return bridge::CompletionRecord{core::encode(Json{{"summary", summary}}), summary};
  }
  // Any other kind gives no action, and its verdict is dropped.
  return bridge::CompletionRecord{"", summary};
}

std::string extractJSONObject(std::string_view text) {
  const std::string_view trimmed = core::trimView(text);
  // Quotes before the first brace are not tracked, so an apostrophe or stray quote in the prose
  // cannot hide the object.
  const std::size_t start = trimmed.find('{');
  if (start == std::string_view::npos) return "";
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string, while in "c:\\" the second
      // backslash is skipped and the quote after it closes.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      // The scan begins on a brace, so depth is 1 after the first step and cannot go below zero.
      // For {"n":{"a":1}} it runs 1, 2, 1, 0 and the cut ends there.
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return core::trim(trimmed.substr(start, i - start + 1));
    }
  }
  return "";
}

std::string normalizeFinalJSON(std::string_view systemPrompt, std::string_view stage,
                               std::string_view text) {
  std::string trimmed = core::trim(text);
  if (trimmed.empty()) return trimmed;
  // Only acceptance matters here: the record is discarded and the model's own text returned, still
  // to be turned into a record by the caller.
  if (codexActionEnvelope(systemPrompt, stage, trimmed)) return trimmed;
  std::string object = extractJSONObject(trimmed);
  if (!object.empty() && codexActionEnvelope(systemPrompt, stage, object)) return object;
  return trimmed;
}

std::optional<bridge::CompletionRecord> localLLMTerminalActionFromToolCall(
    const runtime::RolePromptDefinition& definition, const localToolCall& call,
    std::string_view toolResult) {
  const std::string arguments = core::trim(call.Function.Arguments);
  // This comes before the kind is looked at, so a planner call also needs a JSON object as
  // arguments, although only its reply is read.
  if (arguments.empty()) return std::nullopt;
  auto parsed = core::parseJson(arguments);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const std::string kind = core::trim(definition.Completion.Kind);
  const std::string& tool = call.Function.Name;
  if (kind == "review" && tool == "submit_complete") {
    // Unlike a final answer, a call with a blank verdict still ends the run. The reason is copied
    // into the action first, so moving it into the record afterwards is fine.
    std::string reason = trimmedString(*parsed, "reason");
    OJson action{{"reason", reason}, {"verdict", trimmedString(*parsed, "verdict")}};
    return bridge::CompletionRecord{core::encode(action), std::move(reason)};
  }
  if (kind == "summary" && tool == "submit_complete") {
    // Sorted members: the action reads the same whatever order the model wrote.
    Json sorted = Json::parse(core::encode(*parsed), nullptr, false);
    // The action keeps the arguments' values untouched, so " s " stays padded there while the
    // record's summary is "s".
    return bridge::CompletionRecord{core::encode(sorted), trimmedString(*parsed, "summary")};
  }
  if (kind == "planner" && (tool == "submit_complete" || tool == "submit_bool")) {
    auto reply = core::parseJson(toolResult);
    if (!reply || !reply->is_object()) return std::nullopt;
    const OJson* accepted = core::findMember(*reply, "accepted");
    // Only a boolean true counts: an error reply without the member, or a text "true", leaves the
    // run going.
    if (accepted == nullptr || !accepted->is_boolean() || !accepted->get<bool>()) {
      return std::nullopt;
    }
    const OJson* summary = core::findMember(*reply, "summary");
    if (summary != nullptr && !summary->is_null() && !summary->is_string()) return std::nullopt;
    // Absent or null actions give an empty array, but one entry that is not an object refuses the
    // whole completion.
    OJson actions = OJson::array();
    if (const OJson* list = core::findMember(*reply, "actions");
        list != nullptr && !list->is_null()) {
      if (!list->is_array()) return std::nullopt;
      for (const OJson& a : *list) {
        if (!a.is_object()) return std::nullopt;
        actions.push_back(a);
      }
    }
    return bridge::CompletionRecord{core::encode(OJson{{"actions", std::move(actions)}}),
                                    trimmedString(*reply, "summary")};
  }
  return std::nullopt;
}

}  // namespace vexa::engines::local_llm
