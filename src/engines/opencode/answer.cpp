/*
 * Classifies an OpenCode prompt answer by picking single fields out of its JSON and mapping them
 * to counts, flags and texts. The functions keep no state between calls. An error object passes
 * through openCodeErrorMessage to become the text that openCodeResponseError returns, which
 * isOpenCodeContextOverflow can then search.
 */
#include "engines/opencode/answer.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "engines/opencode/internal/answer_json.h"

namespace vexa::engines::opencode {

using core::OJson;
using internal::member;
using internal::numberOf;
using internal::partsText;
using internal::textOf;

std::int64_t countOpenCodeTurns(const OJson& answer) {
  std::int64_t n = 0;
  const OJson& parts = member(answer, "parts");
  if (parts.is_array()) {
    for (const auto& p : parts) {
      const OJson& type = member(p, "type");
      if (type.is_string() && type.get<std::string>() == "step-finish") ++n;
    }
  }
  // An answer without a step-finish part still counts as one turn, so the result is never 0.
  return n == 0 ? 1 : n;
}

bool isOpenCodeSummaryTrue(const OJson& info) {
  const OJson& summary = member(info, "summary");
  return summary.is_boolean() && summary.get<bool>();
}

bool openCodePromptResponseIsEmpty(const OJson& answer) {
  const OJson& info = member(answer, "info");
  // An error or a compaction summary is an outcome of its own, so such an answer is not empty even
  // without parts.
  if (!member(info, "error").is_null() || isOpenCodeSummaryTrue(info)) return false;
  const OJson& parts = member(answer, "parts");
  if (parts.is_array() && !parts.empty()) return false;
  const OJson& tokens = member(info, "tokens");
  // A non-zero count in one of these fields is enough: no parts but 12 output tokens is not empty.
  for (const char* k : {"input", "output", "total", "reasoning"}) {
    if (numberOf(member(tokens, k)) != 0) return false;
  }
  return true;
}

std::string openCodeErrorMessage(const OJson& error) {
  // The first non-empty text wins, so {"name":"X"} alone gives "X".
  std::string msg = textOf(member(error, "message"));
  if (msg.empty()) msg = textOf(member(member(error, "data"), "message"));
  if (msg.empty()) msg = textOf(member(error, "name"));
  if (msg.empty()) msg = "unknown OpenCode structured output error";
  return msg;
}

std::optional<std::string> openCodeResponseError(const OJson& answer) {
  const OJson& error = member(member(answer, "info"), "error");
  if (error.is_null()) return std::nullopt;
  return openCodeErrorMessage(error);
}

bool isOpenCodeContextOverflow(std::string_view text) {
  // The needles are compared with lowered text, so a new one must be all lower case to match.
  std::string lower = core::asciiLower(text);
  for (const char* needle :
       {"contextoverflowerror", "exceed_context_size", "exceeds the available context size",
        "conversation history too large to compact"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string openCodePromptResponseText(const OJson& answer) { return partsText(answer); }

std::pair<double, std::int64_t> openCodePromptTotals(const OJson& answer,
                                                     const std::vector<OJson>& messages) {
  const OJson& info = member(answer, "info");
  std::string parent = textOf(member(info, "parentID"));
  double cost = 0;
  std::int64_t steps = 0;
  bool found = false;
  if (!parent.empty()) {
    for (const auto& m : messages) {
      const OJson& mi = member(m, "info");
      if (textOf(member(mi, "role")) != "assistant" || textOf(member(mi, "parentID")) != parent) {
        continue;
      }
      found = true;
      cost += numberOf(member(mi, "cost"));
      const OJson& parts = member(m, "parts");
      if (parts.is_array()) {
        for (const auto& p : parts) {
          if (textOf(member(p, "type")) == "step-finish") ++steps;
        }
      }
    }
  }
  // The fallback depends on a match, not on the sums: matching messages that cost 0 give 0. Two
  // matches costing 0.25 and 0.5, with one step-finish each, give {0.75, 2}.
  if (!found) return {numberOf(member(info, "cost")), countOpenCodeTurns(answer)};
  return {cost, steps == 0 ? 1 : steps};
}

}  // namespace vexa::engines::opencode
