/*
 * Converts a completion to and from its one-string form and picks the text members out of its
 * action; a record from readCompletion keeps Envelope at its default of true, so completionAction
 * can parse it directly.
 */
#include "bridge/completion.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/json.h"
#include "core/text.h"

namespace vexa::bridge {

namespace {

constexpr std::string_view kActionPrefix = "ACTION:";

}  // namespace

std::string completionText(const CompletionRecord& completion) {
  // Tested before Envelope, so a record without an action yields its summary even when Envelope is
  // false.
  if (completion.Action.empty()) return completion.Summary;
  if (!completion.Envelope) return completion.Action;
  return std::string(kActionPrefix) + completion.Action + "\n" + completion.Summary;
}

std::optional<CompletionRecord> readCompletion(std::string_view text) {
  if (!core::startsWith(text, kActionPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kActionPrefix.size());
  const std::size_t line_end = rest.find('\n');
  if (line_end == std::string_view::npos) return CompletionRecord{.Action = std::string(rest)};
  // Only the first line feed splits: "ACTION:{}\na\nb" gives the summary "a\nb", and an action
  // containing a raw line feed would be cut short.
  return CompletionRecord{.Action = std::string(rest.substr(0, line_end)),
                          .Summary = std::string(rest.substr(line_end + 1))};
}

std::optional<CompletionAction> completionAction(const CompletionRecord& completion) {
  if (!completion.Envelope || completion.Action.empty()) return std::nullopt;
  auto parsed = core::parseJson(completion.Action);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  CompletionAction action;
  const std::pair<const char*, std::string*> members[] = {
      {"verdict", &action.verdict},
      {"result", &action.result},
      {"commit_message", &action.commit_message},
      {"status", &action.status},
      {"summary", &action.summary}};
  for (const auto& [key, out] : members) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    // One wrong type discards the members already copied: {"verdict":"approved","status":1} gives
    // nullopt, whereas a null status just stays empty.
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return action;
}

}  // namespace vexa::bridge
