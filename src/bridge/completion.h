// The completion envelope: how an agent's terminal action travels from the kernel that
// recorded it to the report. Harness and engines hand over a CompletionRecord; the result text
// ("ACTION:" + the action as compact JSON + "\n" + the summary) is written by completionText
// alone, and a result text that arrives as text is read back by readCompletion.
//   CompletionRecord done{.Action = R"({"verdict":"approved"})", .Summary = "fine"};
//   completionText(done);                          // "ACTION:{\"verdict\":\"approved\"}\nfine"
//   auto action = completionAction(done);          // action->verdict == "approved"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexa::bridge {

struct CompletionRecord {
  std::string Action;  // the terminal action, compact JSON; "" when the role records none
  std::string Summary;
  // False for a decision that is sent as it is: the result text is then the action alone,
  // without the prefix and the summary (the planner's decision from its kernel).
  bool Envelope = true;
};

// The result text of a completion: "ACTION:" + action + "\n" + summary for an envelope with an
// action, the action alone for a record sent as it is, else the summary.
[[nodiscard]] std::string completionText(const CompletionRecord& completion);

// The envelope a result text begins with: the text after "ACTION:" up to the first line feed
// is the action, the rest after that line feed the summary. nullopt without the prefix.
[[nodiscard]] std::optional<CompletionRecord> readCompletion(std::string_view text);

// The members of an action that task execution reads; absent members are empty.
struct CompletionAction {
  std::string verdict, result, commit_message, status, summary;
};

// The action's members; nullopt for a record sent as it is, an action that is not a JSON
// object, or one whose read members are not texts.
[[nodiscard]] std::optional<CompletionAction> completionAction(const CompletionRecord& completion);

}  // namespace vexa::bridge
